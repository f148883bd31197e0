// The whole search with real programs: simulated lines (mbsim), the Modbus server (quornasrv) started
// by the component on first use, and the window with its server module in this process.

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>
#include <memory>
#include <vector>

#include "DataModuleUnit.h"
#include "MainFormUnit.h"
#include "MbsimProcess.h"
#include "OleServer.h"
#include "ResultExport.h"
#include "TestEnv.h"
#include "TestFiles.h"
#include "TestWindow.h"

namespace {

const QString kNoAnswer = QStringLiteral("Прибор не отвечает");

}  // namespace

// Both tests share one environment and one growing list of simulated lines. A line started by the
// first test keeps running during the second, so each test uses ports of its own (41 and 42, then
// 43 and 44) and selects only those in the window.
class TestE2ESearch : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnv> env;
  // Declared after env, so it is destroyed before it.
  std::vector<std::unique_ptr<MbsimProcess>> lines;

  // Starts a simulated line and waits for its ready line.
  void StartLine(const QString &port, int speed, const QStringList &devices) {
    auto p = std::make_unique<MbsimProcess>();
    QVERIFY2(p->start(QStringList{QStringLiteral("--port"), port, QStringLiteral("--speed"),
                                  QString::number(speed)} +
                          devices,
                      15000),
             qPrintable(p->error()));
    QCOMPARE(p->portName(), port);
    // Reached only when every check above passed, so cleanupTestCase stops only lines that came up
    // on the port asked for.
    lines.push_back(std::move(p));
  }

 private Q_SLOTS:
  void initTestCase() {
    env = std::make_unique<TestEnv>();
    // The returned text is the reason for a failure; empty means success.
    const QString registered = TestEnv::registerServer();
    QVERIFY2(registered.isEmpty(), qPrintable(registered));
  }

  void cleanupTestCase() {
    for (auto &p : lines) p->stop();
  }

  void sweepFindsEachDeviceAtItsSpeed() {
    // Address 2 is not simulated here and 3 is silent; the rows expected below are the same for
    // both.
    StartLine(QStringLiteral("COM41"), 4800,
              {QStringLiteral("1:2b:name=Acme Pump X 2.01"), QStringLiteral("3:none:silent")});
    StartLine(QStringLiteral("COM42"), 19200,
              {QStringLiteral("2:11:name=Meter 7"), QStringLiteral("3:2b:exception=4")});

    // The window reads the ports at creation, so the lines exist first.
    TestWindow window;
    TMainForm &form = window.form();
    const platform::RecordingMessageSink &messages = window.messages;
    QStringList texts;
    {
      TMainDM &dm = window.dm();
      form.show();

      // Panel 1 just before and just after each channel notification.
      const auto original = dm.MBComMaster->OnChangeConnected();
      // The window's own handler is wrapped, not replaced, so the panel still changes as usual.
      // Each finished notification adds two texts, before and after. The wrapper refers to
      // original, a local of this block, so it must not be called after the block ends.
      dm.MBComMaster->OnChangeConnected([&](QuornaSrvComp::TMBComMaster &sender, bool connected) {
        texts << form.MainSBPanel(1)->text();
        original(sender, connected);
        texts << form.MainSBPanel(1)->text();
      });

      QCOMPARE(window.SelectPorts({41, 42}), 2);
      window.Setup(QStringLiteral("1-3"), 4800, 19200);
      window.SetOneAttempt(100);

      form.BtnSearch->click();
      QVERIFY2(messages.messages.isEmpty(), qPrintable(messages.messages.join('\n')));
      QVERIFY(form.Searching());
      QTRY_VERIFY_WITH_TIMEOUT(!form.Searching(), 60000);
      QVERIFY2(messages.errors.isEmpty(), qPrintable(messages.errors.join('\n')));
      // The channel may close after Searching() turns false, hence a second wait. An odd count
      // means a handler is still between its two texts, and the emptiness test keeps last() off an
      // empty list.
      QTRY_COMPARE_WITH_TIMEOUT(texts.size() % 2 == 0 && !texts.isEmpty() ? texts.last() : QString(),
                                QStringLiteral("Канал связи закрыт..."), 10000);
      // The text just before the closing notification: the completion message was on the panel
      // until the closed text replaced it.
      QCOMPARE(texts.at(texts.size() - 2), QStringLiteral("Поиск завершен"));
      // The server was started on first use, on the user's socket.
      QVERIFY(QFileInfo::exists(platform::ole::LocalServerSocketPath()));
      window.EndModule();
    }

    const QStringList rows = window.Rows();
    QStringList expected;
    // Rows run by speed first, then by address: three speeds times three addresses give nine rows,
    // starting with "1   COM41|4800|Acme Pump X 2.01". The device is found only at the speed of
    // its line.
    for (const QString &speed : {QStringLiteral("4800"), QStringLiteral("9600"), QStringLiteral("19200")})
      for (int a = 1; a <= 3; ++a) {
        const bool found = a == 1 && speed == QStringLiteral("4800");
        expected << QStringLiteral("%1   COM41|%2|%3")
                        .arg(a)
                        .arg(speed, found ? QStringLiteral("Acme Pump X 2.01") : kNoAnswer);
      }
    // An empty row parts the two ports, making 19 rows in all.
    expected << QStringLiteral("||");
    for (const QString &speed : {QStringLiteral("4800"), QStringLiteral("9600"), QStringLiteral("19200")})
      for (int a = 1; a <= 3; ++a) {
        QString third = kNoAnswer;
        if (speed == QStringLiteral("19200") && a == 2) third = QStringLiteral("Meter 7");
        // An exception reply is still an answer, so the row shows its code instead of the
        // no-answer text.
        if (speed == QStringLiteral("19200") && a == 3) third = QStringLiteral("Ошибка доступа (4)");
        expected << QStringLiteral("%1   COM42|%2|%3").arg(a).arg(speed, third);
      }
    QCOMPARE(rows, expected);
  }

  // A search on simulated lines, its rows saved to a file and read back as a spreadsheet would.
  void searchSavedToFile() {
    // The semicolon and quotes in this name force the export to quote and escape the field.
    StartLine(QStringLiteral("COM43"), 9600,
              {QStringLiteral("1:11:name=Pump;\"B\" 3"), QStringLiteral("2:2b:exception=4")});
    StartLine(QStringLiteral("COM44"), 9600, {QStringLiteral("1:2b:name=Meter 9")});

    TestWindow window;
    TMainForm &form = window.form();
    const platform::RecordingMessageSink &messages = window.messages;
    form.show();
    window.SelectPorts({43, 44});
    window.Setup(QStringLiteral("1-3"), 9600, 9600);
    window.SetOneAttempt(100);

    // Widened by a millisecond at each end, so a row stamped right at a boundary still falls
    // inside.
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
    form.BtnSearch->click();
    QVERIFY(form.Searching());
    QTRY_VERIFY_WITH_TIMEOUT(!form.Searching(), 60000);
    const QDateTime after = QDateTime::currentDateTime().addMSecs(1);
    QVERIFY2(messages.errors.isEmpty(), qPrintable(messages.errors.join('\n')));
    // Three rows per port plus the empty one between them; the panel below counts only the six
    // requests.
    QCOMPARE(form.DevLV->topLevelItemCount(), 7);
    QVERIFY2(form.MainSBPanel(2)->text().startsWith(QStringLiteral("6 за ")),
             qPrintable(form.MainSBPanel(2)->text()));

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("результаты.csv"));
    // Supplies the path in place of a user's choice, so it must be set before the action is
    // triggered.
    form.SetSaveFileChooser([&] { return path; });
    form.SaveResultsAction()->trigger();
    QVERIFY2(messages.messages.isEmpty(), qPrintable(messages.messages.join('\n')));

    QByteArray bytes = ReadAll(path);
    // The UTF-8 byte order mark; its three bytes are cut off before decoding, so the header
    // compares as plain text.
    QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
    const QString text = QString::fromUtf8(bytes.mid(3));
    QVERIFY(text.endsWith(QStringLiteral("\r\n")));
    QStringList records = text.split(QStringLiteral("\r\n"));
    // The text ends with a line break, so split leaves an empty last item. The seven left are the
    // header and six results: the empty row of the window is not exported.
    records.removeLast();
    QCOMPARE(records.size(), 7);
    QCOMPARE(
        records.takeFirst(),
        QStringLiteral("Порт;Адрес;Скорость;Имя прибора или результат;Код;Найден;Время;Исключение Modbus"));
    // Each record with its time, the last field but one, cut out: it lies within the search.
    QStringList fields;
    for (const QString &r : records) {
      // Cutting from the right keeps the semicolon inside the quoted name out of the way.
      // "COM43;2;9600;Ошибка доступа (4);6;нет;<time>;4" becomes "COM43;2;9600;Ошибка доступа
      // (4);6;нет;4"; without an exception the last field is empty and the record ends in a
      // semicolon.
      const qsizetype exceptionCut = r.lastIndexOf(';');
      const qsizetype cut = r.lastIndexOf(';', exceptionCut - 1);
      const QDateTime time = QDateTime::fromString(r.mid(cut + 1, exceptionCut - cut - 1),
                                                   QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
      QVERIFY2(time.isValid() && time >= before && time <= after, qPrintable(r));
      fields << r.left(cut) + r.mid(exceptionCut);
    }
    // The name with special characters is wrapped in quotes and its inner quotes are doubled. Only
    // the exception row fills the last field.
    QCOMPARE(
        fields,
        QStringList({"COM43;1;9600;\"Pump;\"\"B\"\" 3\";0;да;", "COM43;2;9600;Ошибка доступа (4);6;нет;4",
                     "COM43;3;9600;" + kNoAnswer + ";1;нет;", "COM44;1;9600;Meter 9;0;да;",
                     "COM44;2;9600;" + kNoAnswer + ";1;нет;", "COM44;3;9600;" + kNoAnswer + ";1;нет;"}));
  }
};

// The class is defined in a .cpp file, so its moc output has to be included after it.
QTEST_MAIN(TestE2ESearch)
#include "tst_e2e_search.moc"
