// The search sweep against a scripted server behind the real client component and server module.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTreeWidget>
#include <QtTest>
#include <memory>

#include "ClassReg.h"
#include "ClassTable.h"
#include "DataModuleUnit.h"
#include "MainFormUnit.h"
#include "SweepServer.h"
#include "TestEnv.h"
#include "TestWindow.h"

using namespace sweeptest;

namespace {

// These are compared with the window's texts letter for letter, so a change of wording or spelling
// there must be repeated here.
const QString kFinished = QStringLiteral("Поиск завершен");
const QString kInterrupted = QStringLiteral("Поиск прибора прерван пользоватлем");
const QString kClosed = QStringLiteral("Канал связи закрыт...");
const QString kOpenFailed = QStringLiteral("Ошибка при открытии порта");
const QString kNoAnswer = QStringLiteral("Прибор не отвечает");

// The three columns: address (with the port when several are searched), speed, and the device's
// name or the error text.
QStringList Row(const QTreeWidgetItem *item) {
  return {item->text(0), item->text(1), item->text(2)};
}

// The texts a label had each time it painted.
class PaintedTexts : public QObject {
 public:
  // The label must outlive this object's use of it: only the pointer is kept. Changes of text made
  // between two paints leave no entry, which is how the tests tell a held paint from a delivered
  // one.
  explicit PaintedTexts(QLabel *label) : label_(label) { label->installEventFilter(this); }
  QString Last() const { return texts_.isEmpty() ? QString() : texts_.last(); }
  QStringList All() const { return texts_; }

 protected:
  bool eventFilter(QObject *watched, QEvent *e) override {
    // The text is read as the paint event arrives, before the label handles it, so it is the text
    // about to be drawn. Returning false lets the label paint as usual.
    if (watched == label_ && e->type() == QEvent::Paint) texts_ << label_->text();
    return false;
  }

 private:
  QLabel *label_;
  QStringList texts_;
};

}  // namespace

class TestSearchSweep : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnv> env;
  // The window is given a pointer to this table, so the table is declared before it and outlives
  // it.
  platform::ole::ClassTable classes;
  // Shared with each server object made during a test, so the log and the call counts run on
  // across connections.
  std::shared_ptr<Script> script;
  std::unique_ptr<TestWindow> window;

  // A failed check here returns from this helper only; the test is marked as failed but its caller
  // goes on. The registered program does not exist, so the server objects come from the factory in
  // the class table.
  void Register(const QString &version) {
    platform::classreg::Registration reg;
    reg.version = version;
    reg.localServer = env->root() + QStringLiteral("/no-such-server");
    QString error;
    QVERIFY2(platform::classreg::WriteUser(QuornaSrv_TLB::CLASS_MBComMaster, reg, &error), qPrintable(error));
  }

  // Each row's columns joined by a bar, in list order. The blank row between two ports therefore
  // reads "||" and counts as a row.
  QStringList Rows() const {
    QStringList out;
    for (int i = 0; i < window->form().DevLV->topLevelItemCount(); ++i)
      out << Row(window->form().DevLV->topLevelItem(i)).join('|');
    return out;
  }

  QString State() const { return window->form().MainSBPanel(1)->text(); }

  // Not the opposite of SearchingState(): each requires the flag and the buttons and address field
  // to agree, so a window that is half switched over satisfies neither.
  bool Idle() const {
    return !window->form().Searching() && window->form().BtnSearch->isEnabled() &&
           window->form().AddrE->isEnabled() && !window->form().BtnStop->isEnabled();
  }
  bool SearchingState() const {
    return window->form().Searching() && !window->form().BtnSearch->isEnabled() &&
           !window->form().AddrE->isEnabled() && window->form().BtnStop->isEnabled();
  }

  // Holds the channel notification of the call that makes this log entry the n-th of its kind.
  void HoldChannelAt(const QString &entry, int n) {
    // The counter is shared because the hook is stored and runs long after this helper has
    // returned.
    auto seen = std::make_shared<int>(0);
    script->onCall = [this, entry, n, seen](const QString &e) {
      // The hook runs before the call takes effect, so the flag already holds the notification of
      // this very call. With "connected 0" and 2, the first close is notified as usual and the
      // second waits. The flag stays set for later notifications, even after a release, until a
      // test clears it.
      if (e == entry && ++*seen == n) script->holdChannel = true;
    };
  }

  // Delivers what is posted already, such as a result the server sent late.
  static void Flush() { QCoreApplication::sendPostedEvents(); }

 private Q_SLOTS:
  void initTestCase() {
    env = std::make_unique<TestEnv>();
    QApplication::setQuitOnLastWindowClosed(false);
  }

  void init() {
    // A version the window accepts. openFailsAtStart() writes its own over it, after the window
    // has been built.
    Register(QStringLiteral("1.3"));
    script = std::make_shared<Script>();
    // The factory holds this test's script by value and makes a new server object for each request
    // from the class table.
    classes.Register(QuornaSrv_TLB::CLASS_MBComMaster, [s = script]() -> platform::ole::DispatchPtr {
      return std::make_shared<SweepServer>(s);
    });
    window = std::make_unique<TestWindow>(&classes);
    window->form().SetConnectionWaitTimeout(5000);
    window->form().DelayUD->SetPosition(100);
    // COM1 and COM3 are listed and only COM1 is chosen; tests that need two ports call this again.
    window->SetPorts({1, 3}, {1});
    window->form().show();
  }

  void cleanup() {
    // Cleared before the window goes, because taking the window down can still call the server.
    // The hooks use the window, and one refers to a local variable of a test that has already
    // returned.
    script->onCall = nullptr;
    // The window goes while its server class is still registered.
    window.reset();
    classes.Unregister(QuornaSrv_TLB::CLASS_MBComMaster);
  }

  void orderOnePortTwoSpeeds() {
    window->Setup(QStringLiteral("1, 2"), 9600, 19200);
    script->devices.insert(QStringLiteral("COM1 19200 2"), {mrOk, QStringLiteral("Meter v.1.2.345")});
    script->devices.insert(QStringLiteral("COM1 9600 1"), {mrIllegalAddress, QString()});
    // The last close's notification waits, so the end text can be seen before the channel's.
    HoldChannelAt(QStringLiteral("connected 0"), 2);

    window->form().BtnSearch->click();
    // The search counts as ended although the notification of the last close is still held: the
    // end does not wait for it.
    QTRY_VERIFY_WITH_TIMEOUT(!window->form().Searching(), 10000);
    QVERIFY(Idle());
    QCOMPARE(State(), kFinished);
    QCOMPARE(script->Entries("ask "),
             QStringList({"COM1 9600 1", "COM1 9600 2", "COM1 19200 1", "COM1 19200 2"}));
    // Each request leaves a row, answered or not. The name 1.2.345 is shown as 1.2.34, and an
    // exception shows its text with the code in brackets.
    QCOMPARE(Rows(), QStringList({"1|9600|Недопустимый адрес данных (2)", "2|9600|" + kNoAnswer,
                                  "1|19200|" + kNoAnswer, "2|19200|Meter v.1.2.34"}));
    // Closed and opened once between the speeds, closed at the end.
    QCOMPARE(script->Entries("connected "), QStringList({"1", "0", "1", "0"}));
    QCOMPARE(script->Entries("speed "), QStringList({"9600", "19200"}));
    QCOMPARE(window->form().MainSBPanel(0)->text(), QStringLiteral("19200"));
    QCOMPARE(window->form().focusWidget(), window->form().AddrE);

    // Only now may the channel's own text replace the text of the finished search.
    script->ReleaseChannel();
    QTRY_COMPARE(State(), kClosed);
    QVERIFY(window->messages.messages.isEmpty());
    QVERIFY(window->messages.errors.isEmpty());
  }

  void channelSettingsAndRequest() {
    window->Setup(QStringLiteral("7"), 4800, 4800);
    window->form().LinkTypeRG->SetItemIndex(1);
    window->form().RetriesUD->SetPosition(3);
    window->form().DelayUD->SetPosition(250);
    window->form().BtnSearch->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window->form().Searching(), 10000);
    // Compared by position: a call added, dropped or moved before the first request shifts the
    // entries and fails the test. The channel is opened only after all its settings are written.
    QCOMPARE(script->log.mid(0, 7), QStringList({"port COM1", "speed 4800", "link 1", "mode 0", "parity 2",
                                                 "interbyte 50", "connected 1"}));
    // The request's own settings are written after the opening and before the question itself.
    QCOMPARE(script->log.mid(7, 4), QStringList({"address 7", "retries 3", "delay 250", "ask COM1 4800 7"}));
  }

  // The items and the server's parity values run in opposite directions: items 0, 1 and 2 write 2,
  // 1 and 0. With no item chosen (-1) the search writes 2, as for item 0, and leaves item 0 chosen
  // in the group.
  void parity_data() {
    QTest::addColumn<int>("item");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("itemAfter");
    QTest::newRow("none") << 0 << 2 << 0;
    QTest::newRow("odd") << 1 << 1 << 1;
    QTest::newRow("even") << 2 << 0 << 2;
    QTest::newRow("no item chosen") << -1 << 2 << 0;
  }
  void parity() {
    QFETCH(int, item);
    QFETCH(int, parity);
    QFETCH(int, itemAfter);
    window->Setup(QStringLiteral("1"), 9600, 9600);
    window->form().LinkParityControlRG->SetItemIndex(item);
    window->form().BtnSearch->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window->form().Searching(), 10000);
    QCOMPARE(script->Entries("parity "), QStringList({QString::number(parity)}));
    QCOMPARE(window->form().LinkParityControlRG->ItemIndex(), itemAfter);
  }

  void twoPorts() {
    window->Setup(QStringLiteral("1"), 9600, 19200);
    window->SetPorts({1, 2, 3}, {1, 3});
    script->devices.insert(QStringLiteral("COM3 9600 1"), {mrOk, QStringLiteral("Pump")});
    // Two ports at two speeds make four openings and four closings, so the fourth close is the one
    // that ends the search.
    HoldChannelAt(QStringLiteral("connected 0"), 4);
    window->form().BtnSearch->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window->form().Searching(), 10000);
    QCOMPARE(State(), kFinished);
    QCOMPARE(script->Entries("ask "),
             QStringList({"COM1 9600 1", "COM1 19200 1", "COM3 9600 1", "COM3 19200 1"}));
    // With more than one port the address column also names the port, and an empty row parts the
    // ports. With one port it holds the address alone.
    QCOMPARE(Rows(), QStringList({"1   COM1|9600|" + kNoAnswer, "1   COM1|19200|" + kNoAnswer, "||",
                                  "1   COM3|9600|Pump", "1   COM3|19200|" + kNoAnswer}));
  }

  // With the lower speed above the upper one, each port is still searched once, at the lower
  // speed: one row for each of the two ports and the empty row between them make 3.
  void lowerAboveUpper() {
    window->Setup(QStringLiteral("5"), 19200, 9600);
    window->SetPorts({1, 3}, {1, 3});
    window->form().BtnSearch->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window->form().Searching(), 10000);
    QCOMPARE(script->Entries("ask "), QStringList({"COM1 19200 5", "COM3 19200 5"}));
    QCOMPARE(Rows().size(), 3);
  }

  void controlsReadAtUse() {
    window->Setup(QStringLiteral("1, 2"), 9600, 9600);
    window->SetPorts({1, 3}, {1, 3});
    bool changed = false;
    script->onCall = [&](const QString &e) {
      // The hook acts as the first question is asked, when that request's retries and delay are
      // already written. So the first request logs 1 and 100, and the second 4 and 300.
      if (e != QStringLiteral("ask COM1 9600 1") || changed) return;
      changed = true;
      window->form().RetriesUD->SetPosition(4);
      window->form().DelayUD->SetPosition(300);
      // COM1 began with 9600 as both limits and now goes on to 19200. COM3 begins at 4800 and
      // takes 9600 and 19200 as well. With two addresses that is 4 requests on COM1 and 6 on COM3.
      window->form().MaxComSpeedCB->setCurrentIndex(window->SpeedIndex(19200));
      window->form().MinComSpeedCB->setCurrentIndex(window->SpeedIndex(4800));
      window->form().LinkTypeRG->SetItemIndex(1);
    };
    window->form().BtnSearch->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window->form().Searching(), 10000);
    // The upper speed at every step, the lower one at the port change, retries and delay per request.
    QCOMPARE(script->Entries("ask "),
             QStringList({"COM1 9600 1", "COM1 9600 2", "COM1 19200 1", "COM1 19200 2", "COM3 4800 1",
                          "COM3 4800 2", "COM3 9600 1", "COM3 9600 2", "COM3 19200 1", "COM3 19200 2"}));
    QCOMPARE(script->Entries("retries ").mid(0, 2), QStringList({"1", "4"}));
    QCOMPARE(script->Entries("delay ").mid(0, 2), QStringList({"100", "300"}));
    // The link type is a setting of the channel, so the change shows at the next opening and not
    // at the next request.
    QCOMPARE(script->Entries("link ").mid(0, 2), QStringList({"0", "1"}));
  }

  void stopOnFound_data() {
    QTest::addColumn<QString>("found");
    QTest::addColumn<QString>("busy");  // a device before it that answers exception 6, if any
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("closes");  // which close of the channel ends the search
    QTest::newRow("first address") << "COM1 9600 1"
                                   << "" << 1 << 1;
    // Two addresses at 9600 and two at 19200 make 4 rows. The channel is closed once between the
    // speeds, so the second close ends the search.
    QTest::newRow("second speed") << "COM1 19200 2"
                                  << "" << 4 << 2;
    // An exception is an answer but not a find: it gets its row and the search goes on to the next
    // address.
    QTest::newRow("after an exception") << "COM1 9600 2"
                                        << "COM1 9600 1" << 2 << 1;
  }
  void stopOnFound() {
    QFETCH(QString, found);
    QFETCH(QString, busy);
    QFETCH(int, rows);
    QFETCH(int, closes);
    window->Setup(QStringLiteral("1, 2"), 9600, 19200);
    window->form().StopOnFoundCB->setChecked(true);
    script->devices.insert(found, {mrOk, QStringLiteral("Found")});
    if (!busy.isEmpty()) script->devices.insert(busy, {mrBusy, QString()});
    // Holding the last close keeps the end text in place, so it can be read before the channel's
    // text replaces it.
    HoldChannelAt(QStringLiteral("connected 0"), closes);
    window->form().BtnSearch->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window->form().Searching(), 10000);
    QVERIFY(Idle());
    QCOMPARE(State(), kFinished);
    QCOMPARE(Rows().size(), rows);
    QCOMPARE(Row(window->form().DevLV->topLevelItem(rows - 1))[2], QStringLiteral("Found"));
    if (!busy.isEmpty())
      QCOMPARE(Row(window->form().DevLV->topLevelItem(0))[2], QStringLiteral("Прибор занят (6)"));
    // As many requests as rows: nothing was asked after the device was found.
    QCOMPARE(script->Entries("ask ").size(), rows);
    QCOMPARE(script->log.last(), QStringLiteral("connected 0"));
    script->ReleaseChannel();
    QTRY_COMPARE(State(), kClosed);
  }

  void silentDeviceRow() {
    window->Setup(QStringLiteral("7, 8"), 9600, 9600);
    script->devices.insert(QStringLiteral("COM1 9600 8"), {mrOk, QStringLiteral("Eight")});
    window->form().BtnSearch->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window->form().Searching(), 10000);
    QCOMPARE(Rows(), QStringList({"7|9600|" + kNoAnswer, "8|9600|Eight"}));
  }

  void lastRowWhollyVisible() {
    // Low enough that the 81 rows cannot all fit, so the last one is visible only if the list
    // scrolls.
    window->form().resize(window->form().width(), 330);
    window->Setup(QStringLiteral("1-40"), 9600, 9600);
    window->SetPorts({1, 3}, {1, 3});
    window->form().BtnSearch->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window->form().Searching(), 20000);
    // 40 addresses on each of two ports, and the empty row between them; the last row therefore
    // has index 80.
    QCOMPARE(Rows().size(), 81);
    QTreeWidget *lv = window->form().DevLV;
    QTreeWidgetItem *last = lv->topLevelItem(80);
    // The list lays out at most once a frame; the scroll follows that layout.
    QTRY_VERIFY(lv->verticalScrollBar()->value() > 0);
    QTRY_VERIFY(lv->viewport()->rect().contains(lv->visualItemRect(last)));
    QCOMPARE(lv->topLevelItem(80)->text(0), QStringLiteral("40   COM3"));
  }

  void stopDuringRequest() {
    window->Setup(QStringLiteral("1, 2"), 9600, 19200);
    // The first request stays open until the test releases its answer, so Stop surely comes while
    // it is pending.
    script->holdAnswers = true;
    window->form().BtnSearch->click();
    QTRY_COMPARE(script->Entries("ask "), QStringList({"COM1 9600 1"}));
    QVERIFY(SearchingState());
    window->form().BtnStop->click();
    QVERIFY(Idle());
    QCOMPARE(State(), kInterrupted);
    // The pending request is freed first and the channel closed after it.
    QCOMPARE(script->log.mid(script->log.size() - 2), QStringList({"free 0", "connected 0"}));
    // The dropped request's answer still comes: it adds no row and asks nothing further.
    script->ReleaseAnswers();
    // The late answer does reach the window, which stores its result here. Waiting for that value
    // shows that the answer has been delivered, so the counts below are not taken too early.
    QTRY_COMPARE(window->form().Res, int(mrNoAnswer));
    Flush();
    QCOMPARE(Rows().size(), 0);
    QCOMPARE(script->Entries("ask ").size(), 1);
    QTRY_COMPARE(State(), kClosed);
  }

  // Esc is Останов wherever the focus is in the window; each row still takes the focus to the list, and
  // the end of the search gives it to the address field.
  void escapeStops_data() {
    QTest::addColumn<QString>("focus");
    QTest::newRow("result list after a row") << "DevLV";
    QTest::newRow("speed box") << "MinComSpeedCB";
    QTest::newRow("computer name") << "MachineNameE";
  }
  void escapeStops() {
    QFETCH(QString, focus);
    window->Setup(QStringLiteral("1-3"), 9600, 9600);
    // Without a search Esc does nothing at all.
    window->form().AddrE->setFocus();
    const QString idleState = State();
    const QStringList idleLog = script->log;
    QTest::keyClick(window->form().AddrE, Qt::Key_Escape);
    Flush();
    QVERIFY(Idle());
    // The log and the state text were saved before the key press, so this catches a stray call to
    // the server as well as a changed window.
    QCOMPARE(script->log, idleLog);
    QCOMPARE(State(), idleState);
    script->holdAnswers = true;
    window->form().BtnSearch->click();
    QTRY_COMPARE(script->heldAnswers.size(), 1);
    // The answers stay on hold, so releasing this one brings one row and the next request is held
    // again. That leaves exactly one row and one pending request when Esc is pressed.
    script->ReleaseAnswers();
    QTRY_COMPARE(Rows().size(), 1);
    QTRY_COMPARE(QApplication::focusWidget(), window->form().DevLV);
    auto *target = window->form().findChild<QWidget *>(focus);
    QVERIFY(target);
    // A row moves the focus to the list, so the focus is set only after the first row has done so.
    // The second answer is held, and no further row can take the focus away before the key press.
    target->setFocus();
    QCOMPARE(QApplication::focusWidget(), target);
    QTRY_COMPARE(script->heldAnswers.size(), 1);
    QVERIFY(SearchingState());
    QTest::keyClick(target, Qt::Key_Escape);
    QVERIFY(Idle());
    QCOMPARE(State(), kInterrupted);
    QCOMPARE(script->log.mid(script->log.size() - 2), QStringList({"free 0", "connected 0"}));
    QCOMPARE(QApplication::focusWidget(), window->form().AddrE);
    script->ReleaseAnswers();
    QTRY_COMPARE(State(), kClosed);
    Flush();
    QCOMPARE(Rows().size(), 1);
    // Address 1 was answered, address 2 was dropped by Esc, and address 3 was never asked.
    QCOMPARE(script->Entries("ask ").size(), 2);
  }

  void stopDuringWait() {
    window->Setup(QStringLiteral("1"), 9600, 19200);
    // The close between the speeds is never notified until released; Stop comes during that wait.
    script->onCall = [this](const QString &e) {
      if (e != QStringLiteral("connected 0")) return;
      script->holdChannel = true;
      // Posted, not called here: the hook runs inside the server's close, and the click must come
      // from the event loop while the window waits for the notification.
      QTimer::singleShot(0, window->form().BtnStop, &QPushButton::click);
    };
    window->form().BtnSearch->click();
    QTRY_COMPARE(State(), kInterrupted);
    QVERIFY(Idle());
    // Stop frees the task even though the only request has already been answered.
    QCOMPARE(script->Entries("free "), QStringList({"0"}));
    script->ReleaseChannel();
    QTRY_COMPARE(State(), kClosed);
    Flush();
    // Nothing continued the sweep: no reopening, no second speed.
    QCOMPARE(script->Entries("ask "), QStringList({"COM1 9600 1"}));
    // The close between the speeds is the only one: Stop during that wait does not close the
    // channel again.
    QCOMPARE(script->Entries("connected "), QStringList({"1", "0"}));
    QCOMPARE(Rows().size(), 1);
  }

  void openFailsAtStart_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("noServer");
    QTest::addColumn<QString>("machine");
    QTest::addColumn<QString>("failOp");
    QTest::addColumn<QString>("message");
    QTest::newRow("port write") << "1.3" << false << ""
                                << "Set_ComPort" << kOpenFailed;
    QTest::newRow("connected write") << "1.3" << false << ""
                                     << "Set_Connected" << kOpenFailed;
    // The server itself would work here; the registered version alone is below what the search
    // requires and stops it.
    QTest::newRow("old server") << "1.2" << false << ""
                                << ""
                                << "Необходимо установить ModBus сервер версии 1.3 или выше";
    QTest::newRow("no local server") << "1.3" << true << ""
                                     << ""
                                     << "Не могу связаться с локальным сервером ModBus";
    QTest::newRow("no remote server")
        << "1.3" << true << "nosuchhost.invalid"
        << ""
        << "Не могу связаться с сервером ModBus на удаленном компьютере: nosuchhost.invalid";
  }
  void openFailsAtStart() {
    QFETCH(QString, version);
    QFETCH(bool, noServer);
    QFETCH(QString, machine);
    QFETCH(QString, failOp);
    QFETCH(QString, message);
    // Replaces the registration made in init(). It takes effect although the window already
    // exists, because the version is looked at when the search starts.
    Register(version);
    if (noServer)
      classes.Register(QuornaSrv_TLB::CLASS_MBComMaster, [] { return platform::ole::DispatchPtr(); });
    window->Setup(QStringLiteral("1"), 9600, 9600);
    window->form().MachineNameE->setText(machine);
    // The failing call count stays 0, so the named operation fails whenever it is called. An empty
    // name matches no operation and leaves the server's calls alone.
    script->failOp = failOp;
    window->form().BtnSearch->click();
    // Checked without waiting: a failed start is reported before the click returns. It comes as a
    // message to the user, not among the errors.
    QCOMPARE(window->messages.messages, QStringList({message}));
    QVERIFY(window->messages.errors.isEmpty());
    QVERIFY(Idle());
    Flush();
    QVERIFY(script->Entries("ask ").isEmpty());
  }

  void noPortSelected() {
    window->SetPorts({1, 3}, {});
    window->form().BtnSearch->click();
    QCOMPARE(window->messages.messages, QStringList({QStringLiteral("Выберите COM-порт")}));
    QVERIFY(Idle());
    // The missing port is noticed before any call to the server.
    QVERIFY(script->log.isEmpty());
  }

  void interByteFailureIgnored() {
    window->Setup(QStringLiteral("1"), 9600, 9600);
    // A failed call is not logged, so the proof that the search went on is the question asked
    // after it.
    script->failOp = QStringLiteral("Set_InterByte");
    HoldChannelAt(QStringLiteral("connected 0"), 1);
    window->form().BtnSearch->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window->form().Searching(), 10000);
    QCOMPARE(State(), kFinished);
    QVERIFY(window->messages.messages.isEmpty());
    QCOMPARE(script->Entries("ask "), QStringList({"COM1 9600 1"}));
  }

  void haltsInTheMiddle_data() {
    QTest::addColumn<QString>("failOp");
    QTest::addColumn<QStringList>("unopenable");
    QTest::addColumn<QString>("message");
    // Both speed limits are 9600, so each port is opened once and the second write of the port is
    // the opening of COM3.
    QTest::newRow("open fails") << "Set_ComPort" << QStringList() << kOpenFailed;
    // Here the opening call succeeds but the server then tells that the channel is closed. No
    // operation is named, so the failing call count has no effect.
    QTest::newRow("channel stays closed") << "" << QStringList({"COM3"}) << "";
  }
  void haltsInTheMiddle() {
    QFETCH(QString, failOp);
    QFETCH(QStringList, unopenable);
    QFETCH(QString, message);
    window->Setup(QStringLiteral("1, 2"), 9600, 9600);
    window->SetPorts({1, 3}, {1, 3});
    script->failOp = failOp;
    script->failCall = 2;
    script->unopenable = unopenable;
    window->form().BtnSearch->click();
    // What the test sees, it sees between two events: the step that halted has returned.
    if (message.isEmpty()) {
      QTRY_COMPARE(script->Entries("connected "), QStringList({"1", "0", "1"}));
      QCOMPARE(State(), kClosed);
      QVERIFY(window->messages.messages.isEmpty());
    } else {
      QTRY_COMPARE(window->messages.messages, QStringList({message}));
      // The second opening failed at the port name, before the channel was told to connect.
      QCOMPARE(script->Entries("connected "), QStringList({"1", "0"}));
    }
    Flush();
    // A halt is not an end: the window stays in its searching state, with COM1's two rows, until
    // Stop is pressed.
    QVERIFY(SearchingState());
    QCOMPARE(Rows().size(), 2);
    QCOMPARE(script->Entries("ask ").size(), 2);
    window->form().BtnStop->click();
    QVERIFY(Idle());
    QCOMPARE(State(), kInterrupted);
  }

  void requestWriteFails_data() {
    QTest::addColumn<QString>("failOp");
    QTest::newRow("address") << "Set_DeviceAddres";
    QTest::newRow("retries") << "Set_Retries";
    QTest::newRow("request") << "GetDeviceName";
  }
  void requestWriteFails() {
    QFETCH(QString, failOp);
    window->Setup(QStringLiteral("1, 2"), 9600, 9600);
    script->failOp = failOp;
    // The first address goes through whole and the same write fails for the second, so exactly one
    // row and one question come before the error.
    script->failCall = 2;
    window->form().BtnSearch->click();
    QTRY_COMPARE(window->messages.errors.size(), 1);
    // The error names the server operation that failed.
    QVERIFY2(window->messages.errors[0].contains(failOp), qPrintable(window->messages.errors[0]));
    QVERIFY(window->messages.messages.isEmpty());
    Flush();
    QVERIFY(SearchingState());
    QCOMPARE(Rows().size(), 1);
    // The row before the failed step is counted all the same.
    QCOMPARE(window->form().MainSBPanel(2)->text(), QStringLiteral("1/2"));
    // Holds for all three cases: a failed question is not logged either.
    QCOMPARE(script->Entries("ask ").size(), 1);
    window->form().BtnStop->click();
    QVERIFY(Idle());
    QCOMPARE(script->Entries("connected "), QStringList({"1", "0"}));
  }

  // Rows come faster than a screen paints, so the window paints at most once a frame while they stream
  // in; when they stop, what the window holds is painted all the same, though the search goes on.
  void heldPaintComes() {
    window->Setup(QStringLiteral("1-60"), 9600, 9600);
    QVERIFY(QTest::qWaitForWindowExposed(&window->form()));
    // The 60th request gets no answer: the search waits on it.
    script->onCall = [this](const QString &e) {
      // Set before the question takes effect, so the 60th answer itself is held while the 59
      // before it arrive.
      if (e == QStringLiteral("ask COM1 9600 60")) script->holdAnswers = true;
    };
    // These record what was drawn, apart from what the labels hold: the text may be ahead of the
    // screen for a while.
    PaintedTexts state(window->form().MainSBPanel(1)), progress(window->form().MainSBPanel(2));
    window->form().BtnSearch->click();
    QTRY_COMPARE(script->Entries("ask ").size(), 60);
    QVERIFY(SearchingState());
    QCOMPARE(State(), QStringLiteral("Идет поиск прибора по адресу 60..."));
    QCOMPARE(window->form().DevLV->topLevelItemCount(), 59);
    QTRY_COMPARE(state.Last(), State());
    QTRY_COMPARE(progress.Last(), window->form().MainSBPanel(2)->text());
    // Only the beginning is compared; whatever follows the count is left open.
    QVERIFY2(progress.Last().startsWith(QStringLiteral("59/60")), qPrintable(progress.Last()));
    window->form().BtnStop->click();
    QVERIFY(Idle());
    // The search's end is painted, and then what the channel's closing tells.
    QTRY_VERIFY(state.All().contains(kInterrupted));
    QTRY_COMPARE(state.Last(), State());
  }

  // Rows alone paint at a steady pace; input to the window brings what it holds within a frame, with the
  // list laid out and the last row in view.
  void inputBringsTheHeldPaint() {
    window->Setup(QStringLiteral("1-40"), 9600, 9600);
    TMainForm &form = window->form();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    script->holdAnswers = true;
    PaintedTexts state(form.MainSBPanel(1));
    form.BtnSearch->click();
    // The text of the first request, which must stay the last one painted until the pointer moves.
    const QString atFirst = QStringLiteral("Идет поиск прибора по адресу 1...");
    QTRY_COMPARE(state.Last(), atFirst);
    // From here on rows alone would wait an hour for their paint.
    form.SetQuietPaintInterval(3600 * 1000);
    // The answers are let go below and held again from the 40th on, so the search stands still
    // with 39 rows while the paints are compared.
    script->onCall = [this](const QString &e) {
      if (e == QStringLiteral("ask COM1 9600 40")) script->holdAnswers = true;
    };
    // Cleared before the release; otherwise the second request would be held too and the rows
    // would not stream.
    script->holdAnswers = false;
    script->ReleaseAnswers();
    QTRY_COMPARE(script->Entries("ask ").size(), 40);
    QCOMPARE(State(), QStringLiteral("Идет поиск прибора по адресу 40..."));
    QCOMPARE(form.DevLV->topLevelItemCount(), 39);
    Flush();
    // The label already holds the text for address 40, but the screen still shows the one for
    // address 1.
    QCOMPARE(state.Last(), atFirst);
    // Through the native window, as the user's pointer comes.
    QTest::mouseMove(form.windowHandle(), form.DevLV->mapTo(&form, QPoint(10, 10)));
    QTRY_COMPARE(state.Last(), State());
    // The 39th row, the last one the list holds.
    QTreeWidgetItem *last = form.DevLV->topLevelItem(38);
    QTRY_VERIFY(form.DevLV->viewport()->rect().contains(form.DevLV->visualItemRect(last)));
    form.BtnStop->click();
    QVERIFY(Idle());
    // The closing of the channel may already have replaced this text, so it is looked for among
    // all the paints and not just the last.
    QTRY_VERIFY(state.All().contains(kInterrupted));
    QTRY_COMPARE(state.Last(), State());
  }

  // A burst of rows, far faster than the window paints: each is in the list in order, and once the
  // search ends the last one is in view.
  void burstShowsEveryRow() {
    window->Setup(QStringLiteral("1-200"), 9600, 9600);
    TMainForm &form = window->form();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.BtnSearch->click();
    QTRY_VERIFY(Idle());
    QCOMPARE(form.DevLV->topLevelItemCount(), 200);
    // One port is searched, so the first column is the bare address and must equal the row's
    // position plus one.
    for (int i = 0; i < 200; ++i) QCOMPARE(form.DevLV->topLevelItem(i)->text(0), QString::number(i + 1));
    QTreeWidgetItem *last = form.DevLV->topLevelItem(199);
    QTRY_VERIFY(form.DevLV->viewport()->rect().contains(form.DevLV->visualItemRect(last)));
  }

  void serverNeverNotifies_data() {
    QTest::addColumn<int>("notices");
    QTest::addColumn<bool>("halted");
    // The first opening is never confirmed: the search ends by itself, with nothing asked.
    QTest::newRow("at the start") << 0 << false;
    // The opening is confirmed and the first speed is searched, then the close between the speeds
    // is not. The search halts with one question asked and needs Stop to end.
    QTest::newRow("between speeds") << 1 << true;
  }
  void serverNeverNotifies() {
    QFETCH(int, notices);
    QFETCH(bool, halted);
    window->Setup(QStringLiteral("1"), 9600, 19200);
    script->channelNotices = notices;
    // In place of the 5000 from init(), so that the window gives up well within the time the test
    // allows.
    window->form().SetConnectionWaitTimeout(200);
    window->form().BtnSearch->click();
    QTRY_COMPARE_WITH_TIMEOUT(State(), QStringLiteral("Сервер ModBus не сообщил о состоянии канала"), 5000);
    Flush();
    QCOMPARE(halted ? SearchingState() : Idle(), true);
    QCOMPARE(script->Entries("ask ").size(), halted ? 1 : 0);
    if (halted) {
      window->form().BtnStop->click();
      QVERIFY(Idle());
      QCOMPARE(State(), kInterrupted);
    }
  }

  void freeTaskFailsOnStop() {
    window->Setup(QStringLiteral("1"), 9600, 9600);
    script->holdAnswers = true;
    // The failure is reported once and does not keep Stop from closing the channel or from making
    // the window idle.
    script->failOp = QStringLiteral("FreeTask");
    window->form().BtnSearch->click();
    QTRY_COMPARE(script->Entries("ask ").size(), 1);
    window->form().BtnStop->click();
    QVERIFY(Idle());
    QCOMPARE(State(), kInterrupted);
    QCOMPARE(script->log.last(), QStringLiteral("connected 0"));
    QCOMPARE(window->messages.errors.size(), 1);
    QVERIFY2(window->messages.errors[0].contains(QStringLiteral("FreeTask")),
             qPrintable(window->messages.errors[0]));
    // The server answers the request it kept: the search has ended, so nothing comes of it.
    script->ReleaseAnswers();
    // The answer is delivered to the window all the same; waiting for its result makes the row
    // count below meaningful.
    QTRY_COMPARE(window->form().Res, int(mrNoAnswer));
    Flush();
    QCOMPARE(Rows().size(), 0);
  }

  void startIsNotRepeated_data() {
    QTest::addColumn<QString>("during");
    QTest::newRow("second press") << "press";
    QTest::newRow("address text emptied") << "empty";
    QTest::newRow("address text invalid") << "invalid";
  }
  void startIsNotRepeated() {
    QFETCH(QString, during);
    window->Setup(QStringLiteral("1, 2"), 9600, 9600);
    // The first open's notification is held while the window takes the press or the new text.
    script->holdChannel = true;
    script->onCall = [this, during](const QString &e) {
      // The second condition makes this act once: after the hold is cleared, later openings pass
      // untouched.
      if (e != QStringLiteral("connected 1") || !script->holdChannel) return;
      // Posted so that it runs while the window waits for the notification, not inside the
      // server's call.
      QTimer::singleShot(0, &window->form(), [this, during] {
        if (during == QStringLiteral("press"))
          window->form().BtnSearch->click();
        else
          window->form().AddrE->setText(during == QStringLiteral("empty") ? QString()
                                                                          : QStringLiteral("1, x"));
        // Cleared before the release, so that the notification of the closing that follows is not
        // held as well.
        script->holdChannel = false;
        script->ReleaseChannel();
      });
    };
    // The wait for the opening takes place inside this click: the posted press or new text is
    // handled and the notification delivered before it returns. That is why the checks below need
    // no waiting at first.
    window->form().BtnSearch->click();
    if (during == QStringLiteral("press")) {
      QVERIFY(window->form().Searching());
      QTRY_VERIFY_WITH_TIMEOUT(!window->form().Searching(), 10000);
      // One opening and one pass over the addresses: the second press started nothing.
      QCOMPARE(script->Entries("ask "), QStringList({"COM1 9600 1", "COM1 9600 2"}));
      QCOMPARE(script->Entries("connected "), QStringList({"1", "0"}));
      QCOMPARE(Rows().size(), 2);
    } else {
      // The address text is read again after the opening. Empty or invalid, it ends the start: the
      // channel is closed again and no device is asked.
      QVERIFY(!window->form().Searching());
      QVERIFY(!window->form().BtnStop->isEnabled());
      QVERIFY(script->Entries("ask ").isEmpty());
      QCOMPARE(script->Entries("connected "), QStringList({"1", "0"}));
    }
  }

  void closeDuringWait_data() {
    QTest::addColumn<int>("opens");
    QTest::newRow("first open") << 1;
    QTest::newRow("between speeds") << 2;
  }
  void closeDuringWait() {
    QFETCH(int, opens);
    window->Setup(QStringLiteral("1"), 9600, 19200);
    auto seen = std::make_shared<int>(0);
    script->onCall = [this, opens, seen](const QString &e) {
      if (e != QStringLiteral("connected 0") && e != QStringLiteral("connected 1")) return;
      // Openings and closings alternate, so the n-th opening is entry 2n - 1: the first entry for
      // 1, the third (open, close, open) for 2.
      if (++*seen != 2 * opens - 1) return;
      script->holdChannel = true;
      // Posted, so the window is closed from the event loop during its wait for the held
      // notification.
      QTimer::singleShot(0, &window->form(), [this] { window->form().close(); });
    };
    window->form().BtnSearch->click();
    QTRY_VERIFY(!window->form().isVisible());
    QVERIFY(!window->form().Searching());
    script->holdChannel = false;
    script->ReleaseChannel();
    // The late notification still arrives and the data module reports the connection, but the
    // closed window must not take the search up again.
    QTRY_VERIFY(window->dm().ServerConnected());
    Flush();
    // No request if closed at the first opening, one if closed at the second, since the first
    // speed was already searched.
    QCOMPARE(script->Entries("ask ").size(), opens - 1);
  }

  // Last: runs the application's own loop, as the program does, and closes the window in a wait.
  void closingEndsTheProgram() {
    // initTestCase() turned this off so that closing windows did not end the run; it is not turned
    // back here.
    QApplication::setQuitOnLastWindowClosed(true);
    window->Setup(QStringLiteral("1"), 9600, 9600);
    script->onCall = [this](const QString &e) {
      if (e != QStringLiteral("connected 1")) return;
      script->holdChannel = true;
      QTimer::singleShot(0, &window->form(), [this] { window->form().close(); });
    };
    // Posted, because the search must start inside the loop that exec() runs below.
    QTimer::singleShot(0, window->form().BtnSearch, &QPushButton::click);
    QTimer guard;
    guard.setSingleShot(true);
    // If closing the window does not end the loop, this does after 20 seconds, with a code other
    // than 0, so the test fails instead of hanging.
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    guard.start(20000);
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(!window->form().Searching());
    QVERIFY(script->Entries("ask ").isEmpty());
  }
};

QTEST_MAIN(TestSearchSweep)
#include "tst_searchsweep.moc"
