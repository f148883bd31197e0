// The result rows a user takes away (clipboard, file) and the progress panel, with the real window and
// server module against a scripted server.

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>
#include <memory>

#include "ClassReg.h"
#include "ClassTable.h"
#include "DataModuleUnit.h"
#include "MainFormUnit.h"
#include "ResultExport.h"
#include "SweepServer.h"
#include "TestEnv.h"
#include "TestFiles.h"
#include "TestWindow.h"

using namespace sweeptest;

namespace {

const QString kNoAnswer = QStringLiteral("Прибор не отвечает");
const QString kOpenFailed = QStringLiteral("Ошибка при открытии порта");

QString AccessibleName(QWidget *w) {
  QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(w);
  return iface ? iface->text(QAccessible::Name) : QStringLiteral("<no interface>");
}

// Texts of the labels that assistive technology finds for a control.
QStringList LabelsOf(QWidget *w) {
  QStringList out;
  QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(w);
  if (!iface) return {QStringLiteral("<no interface>")};
  for (const auto &rel : iface->relations(QAccessible::Label)) out << rel.first->text(QAccessible::Name);
  return out;
}

}  // namespace

class TestResultsWindow : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnv> env;
  platform::ole::ClassTable classes;
  std::shared_ptr<Script> script;
  std::unique_ptr<TestWindow> window;

  QString Progress() const { return window->form().MainSBPanel(2)->text(); }
  int RowCount() const { return window->form().DevLV->topLevelItemCount(); }

  // With answers held: lets the one request in flight be answered and waits for its row.
  void AnswerOne() {
    const int rows = RowCount();
    QTRY_COMPARE(script->heldAnswers.size(), 1);
    script->ReleaseAnswers();
    QTRY_VERIFY(RowCount() > rows);
  }

  // Two ports, addresses 1 and 2, one speed: four results and the empty row between the ports.
  void SearchTwoPorts() {
    window->Setup(QStringLiteral("1, 2"), 9600, 9600);
    window->SetPorts({1, 3}, {1, 3});
    script->devices.insert(QStringLiteral("COM3 9600 2"), {mrOk, QStringLiteral("Pump;\"A\"")});
    script->devices.insert(QStringLiteral("COM1 9600 1"), {mrIllegalAddress, QString()});
    window->form().BtnSearch->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window->form().Searching(), 10000);
    QCOMPARE(RowCount(), 5);
  }

 private Q_SLOTS:
  void initTestCase() {
    env = std::make_unique<TestEnv>();
    QApplication::setQuitOnLastWindowClosed(false);
  }

  void init() {
    platform::classreg::Registration reg;
    reg.version = QStringLiteral("1.3");
    reg.localServer = env->root() + QStringLiteral("/no-such-server");
    QString error;
    QVERIFY2(platform::classreg::WriteUser(QuornaSrv_TLB::CLASS_MBComMaster, reg, &error), qPrintable(error));
    script = std::make_shared<Script>();
    classes.Register(QuornaSrv_TLB::CLASS_MBComMaster, [s = script]() -> platform::ole::DispatchPtr {
      return std::make_shared<SweepServer>(s);
    });
    window = std::make_unique<TestWindow>(&classes);
    window->form().SetConnectionWaitTimeout(5000);
    window->form().DelayUD->SetPosition(100);
    window->SetPorts({1, 3}, {1});
    window->form().show();
    QVERIFY(QTest::qWaitForWindowActive(&window->form()));
  }

  void cleanup() {
    script->onCall = nullptr;
    window.reset();
    classes.Unregister(QuornaSrv_TLB::CLASS_MBComMaster);
  }

  // Each row keeps port, address, code and time; the first cell joins port and address, the data does
  // not, and the empty row between the ports is no result.
  void rowsKeepWhatTheSearchKnew() {
    const QDateTime before = QDateTime::currentDateTime();
    SearchTwoPorts();
    const QDateTime after = QDateTime::currentDateTime();
    QCOMPARE(window->form().DevLV->topLevelItem(3)->text(0), QStringLiteral("1   COM3"));
    const QList<ResultRow> rows = window->form().ResultRows(false);
    QStringList seen;
    for (const ResultRow &r : rows) {
      seen << QStringLiteral("%1|%2|%3|%4|%5").arg(r.port).arg(r.address).arg(r.speed, r.text).arg(r.code);
      QVERIFY(r.time >= before && r.time <= after);
    }
    QCOMPARE(seen,
             QStringList({"COM1|1|9600|Недопустимый адрес данных (2)|11", "COM1|2|9600|" + kNoAnswer + "|1",
                          "COM3|1|9600|" + kNoAnswer + "|1", "COM3|2|9600|Pump;\"A\"|0"}));
    for (int i = 1; i < rows.size(); ++i) QVERIFY(rows[i - 1].time <= rows[i].time);
  }

  void copyWithCtrlC_data() {
    QTest::addColumn<QList<int>>("selected");  // rows of DevLV
    QTest::addColumn<QList<int>>("copied");    // indexes into the results
    QTest::newRow("nothing selected: all") << QList<int>{} << QList<int>{0, 1, 2, 3};
    QTest::newRow("one row") << QList<int>{3} << QList<int>{2};
    QTest::newRow("rows across the empty one") << QList<int>{1, 2, 3, 4} << QList<int>{1, 2, 3};
    QTest::newRow("only the empty row") << QList<int>{2} << QList<int>{};
  }

  void copyWithCtrlC() {
    QFETCH(QList<int>, selected);
    QFETCH(QList<int>, copied);
    SearchTwoPorts();
    window->form().DevLV->clearSelection();
    for (int row : selected) window->form().DevLV->topLevelItem(row)->setSelected(true);
    const QList<ResultRow> all = window->form().ResultRows(false);
    QList<ResultRow> expected;
    for (int i : copied) expected << all[i];

    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    window->form().DevLV->setFocus();
    QTest::keyClick(window->form().DevLV, Qt::Key_C, Qt::ControlModifier);
    const QString text = QGuiApplication::clipboard()->text();
    QCOMPARE(text, ResultsTsv(expected));
    QCOMPARE(text.count('\n'), copied.size() + 1);
    QVERIFY(text.startsWith(QStringLiteral(
        "Порт\tАдрес\tСкорость\tИмя прибора или результат\tКод\tНайден\tВремя\tИсключение Modbus\n")));
  }

  void contextMenu() {
    QCOMPARE(window->form().DevLV->contextMenuPolicy(), Qt::ActionsContextMenu);
    QStringList texts;
    for (QAction *a : window->form().DevLV->actions()) texts << a->text();
    QCOMPARE(texts, QStringList({QStringLiteral("Копировать"), QStringLiteral("Сохранить в файл...")}));
    QCOMPARE(window->form().CopyResultsAction()->shortcut(), QKeySequence(QKeySequence::Copy));

    SearchTwoPorts();
    window->form().DevLV->topLevelItem(0)->setSelected(true);
    window->form().CopyResultsAction()->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), ResultsTsv({window->form().ResultRows(false).first()}));
  }

  // "Сохранить в файл..." writes every row, selected or not.
  void saveWritesAllRows() {
    SearchTwoPorts();
    window->form().DevLV->topLevelItem(0)->setSelected(true);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("поиск.csv"));
    int asked = 0;
    window->form().SetSaveFileChooser([&] {
      ++asked;
      return path;
    });
    window->form().SaveResultsAction()->trigger();
    QCOMPARE(asked, 1);
    QVERIFY2(window->messages.messages.isEmpty(), qPrintable(window->messages.messages.join('\n')));
    const QByteArray csv = ReadAll(path);
    QCOMPARE(csv, ResultsCsv(window->form().ResultRows(false)));
    QVERIFY(csv.contains(";\"Pump;\"\"A\"\"\";0;да;"));
    QCOMPARE(csv.count("\r\n"), 5);
  }

  void saveCancelled() {
    SearchTwoPorts();
    window->form().SetSaveFileChooser([] { return QString(); });
    window->form().SaveResultsAction()->trigger();
    QVERIFY(window->messages.messages.isEmpty());
    QVERIFY(window->messages.errors.isEmpty());
  }

  // A file that cannot be written: a message with its name and the system's reason, and the rows stay.
  void saveFails_data() {
    QTest::addColumn<QString>("target");
    QTest::newRow("folder is missing") << "missing/out.csv";
    QTest::newRow("folder is a file") << "plain.txt/out.csv";
    QTest::newRow("target is a folder") << "folder";
  }

  void saveFails() {
    QFETCH(QString, target);
    SearchTwoPorts();
    QTemporaryDir dir;
    WriteAll(dir.filePath(QStringLiteral("plain.txt")), "plain");
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    const QString path = dir.filePath(target);
    window->form().SetSaveFileChooser([&] { return path; });
    window->form().SaveResultsAction()->trigger();
    QCOMPARE(window->messages.messages.size(), 1);
    const QString prefix = QStringLiteral("Не удалось сохранить файл «%1»: ").arg(path);
    QVERIFY2(window->messages.messages[0].startsWith(prefix), qPrintable(window->messages.messages[0]));
    QVERIFY(window->messages.messages[0].size() > prefix.size());
    QVERIFY(window->messages.errors.isEmpty());
    QCOMPARE(ReadAll(dir.filePath(QStringLiteral("plain.txt"))), QByteArray("plain"));
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("folder"))).isDir());
    QCOMPARE(window->form().ResultRows(false).size(), 4);

    // Another place works at once.
    const QString other = dir.filePath(QStringLiteral("out.csv"));
    window->form().SetSaveFileChooser([&] { return other; });
    window->form().SaveResultsAction()->trigger();
    QCOMPARE(window->messages.messages.size(), 1);
    QCOMPARE(ReadAll(other), ResultsCsv(window->form().ResultRows(false)));
  }

  // Empty before the first search; done/total from the start, recounted with each row from what the
  // boxes hold; the final count and elapsed time after.
  void progressThroughASearch() {
    QCOMPARE(Progress(), QString());
    window->Setup(QStringLiteral("1-3"), 9600, 38400);
    script->holdAnswers = true;
    window->form().BtnSearch->click();
    QTRY_COMPARE(script->heldAnswers.size(), 1);
    QCOMPARE(Progress(), QStringLiteral("0/9"));
    QVERIFY(
        window->form().MainSBPanel(2)->toolTip().startsWith(QStringLiteral("Выполнено запросов: 0 из 9\n")));
    AnswerOne();
    QCOMPARE(Progress(), QStringLiteral("1/9"));
    // The upper speed lowered during the search: the total follows at the next row.
    window->form().MaxComSpeedCB->setCurrentIndex(window->SpeedIndex(19200));
    QCOMPARE(Progress(), QStringLiteral("1/9"));
    AnswerOne();
    QCOMPARE(Progress(), QStringLiteral("2/6"));
    // From the third request at this speed, the estimate of the time left.
    AnswerOne();
    QVERIFY2(QRegularExpression(QStringLiteral("^3/6 \\d+ с$")).match(Progress()).hasMatch(),
             qPrintable(Progress()));
    QVERIFY(window->form().MainSBPanel(2)->toolTip().contains(QStringLiteral("Осталось: около ")));
    for (int i = 0; i < 3; ++i) AnswerOne();
    QTRY_VERIFY_WITH_TIMEOUT(!window->form().Searching(), 10000);
    QCOMPARE(RowCount(), 6);
    QVERIFY2(QRegularExpression(QStringLiteral("^6 за \\d+ с$")).match(Progress()).hasMatch(),
             qPrintable(Progress()));
    const QString tip = window->form().MainSBPanel(2)->toolTip();
    QVERIFY2(tip.startsWith(QStringLiteral("Выполнено запросов: 6 из 6\nНайдено приборов: 0\nПрошло: 0:00:")),
             qPrintable(tip));
    QVERIFY(!tip.contains(QStringLiteral("Осталось")));
  }

  void progressCountsFoundDevices() {
    window->Setup(QStringLiteral("1-4"), 9600, 9600);
    script->devices.insert(QStringLiteral("COM1 9600 2"), {mrOk, QStringLiteral("A")});
    script->devices.insert(QStringLiteral("COM1 9600 4"), {mrOk, QStringLiteral("B")});
    window->form().BtnSearch->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window->form().Searching(), 10000);
    QVERIFY(window->form().MainSBPanel(2)->toolTip().contains(QStringLiteral("\nНайдено приборов: 2\n")));
    QVERIFY(Progress().startsWith(QStringLiteral("4 за ")));
  }

  // A halted sweep keeps its last text; Stop then gives the final count.
  void haltKeepsTheText() {
    window->Setup(QStringLiteral("1, 2"), 9600, 19200);
    script->failOp = QStringLiteral("Set_ComSpeed");
    script->failCall = 2;
    window->form().BtnSearch->click();
    QTRY_COMPARE(window->messages.messages, QStringList({kOpenFailed}));
    QCoreApplication::sendPostedEvents();
    QVERIFY(window->form().Searching());
    QCOMPARE(RowCount(), 2);
    QCOMPARE(Progress(), QStringLiteral("2/4"));
    window->form().BtnStop->click();
    QVERIFY(!window->form().Searching());
    QVERIFY2(Progress().startsWith(QStringLiteral("2 за ")), qPrintable(Progress()));
    QVERIFY(
        window->form().MainSBPanel(2)->toolTip().startsWith(QStringLiteral("Выполнено запросов: 2 из 4\n")));
  }

  // A new search starts its count from nothing.
  void nextSearchStartsAgain() {
    window->Setup(QStringLiteral("1-3"), 9600, 9600);
    window->form().BtnSearch->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window->form().Searching(), 10000);
    QVERIFY(Progress().startsWith(QStringLiteral("3 за ")));
    window->Setup(QStringLiteral("1"), 9600, 9600);
    script->holdAnswers = true;
    window->form().BtnSearch->click();
    QTRY_COMPARE(script->heldAnswers.size(), 1);
    QCOMPARE(Progress(), QStringLiteral("0/1"));
    AnswerOne();
    QTRY_VERIFY_WITH_TIMEOUT(!window->form().Searching(), 10000);
    QVERIFY(Progress().startsWith(QStringLiteral("1 за ")));
  }

  // Found devices stand out among the failures: their rows are bold, carry a check mark before the name
  // and are described as found to assistive technology; their texts and everything else stay, so copies
  // are what they were.
  void foundRowsStandOut() {
    window->Setup(QStringLiteral("1-3"), 9600, 9600);
    window->SetPorts({1, 3}, {1, 3});
    script->devices.insert(QStringLiteral("COM1 9600 2"), {mrOk, QStringLiteral("Meter 7")});
    script->devices.insert(QStringLiteral("COM3 9600 3"), {mrOk, QStringLiteral("Pump")});
    script->devices.insert(QStringLiteral("COM3 9600 1"), {mrBusy, QString()});
    window->form().BtnSearch->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window->form().Searching(), 10000);
    QCOMPARE(RowCount(), 7);
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(window->form().DevLV);
    QVERIFY(list && list->tableInterface());
    // Assistive technology sees the rows once the list has laid them out (at most once a frame).
    QTRY_VERIFY(list->tableInterface()->cellAt(RowCount() - 1, 2));
    const QList<int> found{1, 6};
    for (int row = 0; row < RowCount(); ++row) {
      const QTreeWidgetItem *item = window->form().DevLV->topLevelItem(row);
      for (int column = 0; column < 3; ++column) {
        const QString where = QStringLiteral("row %1, column %2").arg(row).arg(column);
        QCOMPARE(item->font(column).bold(), found.contains(row));
        QVERIFY2(!item->data(column, Qt::ForegroundRole).isValid(), qPrintable(where));
        QVERIFY2(!item->data(column, Qt::BackgroundRole).isValid(), qPrintable(where));
        // The check mark goes before the device's name, nowhere else.
        QCOMPARE(!item->icon(column).isNull(), found.contains(row) && column == 2);
        QAccessibleInterface *cell = list->tableInterface()->cellAt(row, column);
        QVERIFY2(cell, qPrintable(where));
        QCOMPARE(cell->text(QAccessible::Name), item->text(column));
        QCOMPARE(cell->text(QAccessible::Description),
                 found.contains(row) ? QStringLiteral("Прибор найден") : QString());
      }
    }
    QCOMPARE(window->form().DevLV->topLevelItem(1)->text(2), QStringLiteral("Meter 7"));
    QCOMPARE(window->form().DevLV->topLevelItem(6)->text(0), QStringLiteral("3   COM3"));
    // Painted bold: the row's text is wider than the same text in the list's own font.
    const QRect plain = QFontMetrics(window->form().DevLV->font()).boundingRect(QStringLiteral("Meter 7"));
    QVERIFY(QFontMetrics(window->form().DevLV->topLevelItem(1)->font(2).resolve(window->form().DevLV->font()))
                .boundingRect(QStringLiteral("Meter 7"))
                .width() > plain.width());
    QCOMPARE(ResultsTsv(window->form().ResultRows(false)).count(QStringLiteral("\tда\t")), 2);
    // The mark is no taller than the text and the rows keep their height, the found ones too.
    QVERIFY(window->form().DevLV->iconSize().height() <=
            QFontMetrics(window->form().DevLV->topLevelItem(1)->font(2).resolve(window->form().DevLV->font()))
                .height());
    QTreeWidget plainList;
    plainList.setFont(window->form().DevLV->font());
    plainList.setColumnCount(3);
    new QTreeWidgetItem(&plainList, QStringList{"1   COM1", "9600", kNoAnswer});
    const int height = plainList.sizeHintForRow(0);
    for (int row : found) QCOMPARE(window->form().DevLV->sizeHintForRow(row), height);
    QCOMPARE(window->form().DevLV->sizeHintForRow(0), height);
  }

  // Assistive technology reads the status panels by what they show, and finds a label for both speed
  // boxes.
  void accessibility() {
    window->Setup(QStringLiteral("1"), 19200, 19200);
    window->form().BtnSearch->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window->form().Searching(), 10000);
    for (int i = 0; i < 3; ++i) {
      QLabel *panel = window->form().MainSBPanel(i);
      QVERIFY(!panel->text().isEmpty());
      QCOMPARE(AccessibleName(panel), panel->text());
    }
    QCOMPARE(AccessibleName(window->form().MainSBPanel(0)), QStringLiteral("19200"));
    QCOMPARE(LabelsOf(window->form().MinComSpeedCB), QStringList({window->form().Label2->text()}));
    QCOMPARE(LabelsOf(window->form().MaxComSpeedCB), QStringList({QStringLiteral("до")}));
    QVERIFY(!window->form().MaxComSpeedLabel->isVisible());
  }

  // The third panel takes the rest of the bar, and the long texts a large search gives fit in it.
  void progressPanelFits_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("running, minutes") << "4939/4940 59 мин";
    QTest::newRow("running, hours") << "2470/4940 1 ч 59 м";
    QTest::newRow("finished") << "4940 за 23 ч 59 м";
  }

  void progressPanelFits() {
    QFETCH(QString, text);
    // At the narrowest the window gets, its client width without a frame.
    window->form().setFixedWidth(TMainForm::kClientWidth);
    QTRY_COMPARE(window->form().MainSB->width(), TMainForm::kClientWidth);
    QLabel *p0 = window->form().MainSBPanel(0);
    QLabel *p1 = window->form().MainSBPanel(1);
    QLabel *p2 = window->form().MainSBPanel(2);
    QCOMPARE(p0->width(), 70);
    QCOMPARE(p1->width(), 250);
    QVERIFY(p1->geometry().right() < p2->x());
    QVERIFY(p2->geometry().right() < window->form().MainSB->width());
    QVERIFY2(p2->width() >= 100, qPrintable(QString::number(p2->width())));
    p2->setText(text);
    QVERIFY2(p2->fontMetrics().horizontalAdvance(text) <= p2->contentsRect().width(),
             qPrintable(QStringLiteral("%1 > %2")
                            .arg(p2->fontMetrics().horizontalAdvance(text))
                            .arg(p2->contentsRect().width())));
    // A text too long for it never widens the window or moves the other panels.
    p2->setText(text + text + text);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(window->form().width(), TMainForm::kClientWidth);
    QCOMPARE(window->form().MainSB->width(), TMainForm::kClientWidth);
    QCOMPARE(p1->width(), 250);
    QVERIFY(p2->geometry().right() < window->form().MainSB->width());
  }
};

QTEST_MAIN(TestResultsWindow)
#include "tst_resultswindow.moc"
