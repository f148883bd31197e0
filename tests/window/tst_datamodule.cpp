// The server module against a scripted in-process server behind the real client component.

#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>
#include <optional>

#include "ClassReg.h"
#include "ClassTable.h"
#include "DataModuleUnit.h"
#include "MBComMasterDisp.h"
#include "MainFormUnit.h"
#include "Messages.h"
#include "TestEnv.h"
#include "TestWindow.h"

using namespace QuornaSrv_TLB;

namespace {

const QString kOpen = QStringLiteral("Канал связи открыт...");
const QString kClosed = QStringLiteral("Канал связи закрыт...");

// Answers the channel switch and the device-name request the way a server does: by notifications that
// arrive later through the event loop.
class ScriptedServer : public TMBComMasterObject {
 public:
  using TMBComMasterObject::NotifyChangeConnected;
  using TMBComMasterObject::NotifyExchange;

  int setConnectedCalls = 0;
  QVariant nameValue = QStringLiteral("Meter 2.10.7.1234 rev");
  std::uint32_t nameResult = 0;
  // Set: the channel does not open, and the notification says this (none: a server of an older kind).
  std::optional<QString> openFailure;

  HRESULT Set_Connected(bool value) override {
    ++setConnectedCalls;
    if (value && openFailure)
      NotifyChangeConnected(false, *openFailure);
    else
      NotifyChangeConnected(value);
    return platform::ole::S_OK;
  }
  HRESULT GetDeviceName(std::int32_t QID) override {
    NotifyExchange(QID, 1, 0x2B, nameValue, nameResult);
    return platform::ole::S_OK;
  }
};

// Counts the results posted to the window and keeps them from the window's own handler.
class ResultCounter : public QObject {
 public:
  int count = 0;
  bool eventFilter(QObject *, QEvent *e) override {
    if (e->type() != WM_EXCHANGE_RESULT) return false;
    ++count;
    return true;
  }
};

}  // namespace

class TestDataModule : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    env_ = std::make_unique<TestEnv>();
    classes_.Register(CLASS_MBComMaster, [this]() -> platform::ole::DispatchPtr {
      server_ = std::make_shared<ScriptedServer>();
      return server_;
    });
  }

  void init() {
    server_.reset();
    window_ = std::make_unique<TestWindow>(&classes_);
    counter_.count = 0;
    window_->form().installEventFilter(&counter_);
  }

  void cleanup() { window_.reset(); }

  void creation() {
    QCOMPARE(window_->form().MainSBPanel(1)->text(), kClosed);
    QCOMPARE(window_->dm().ServerConnected(), false);
    QCOMPARE(window_->dm().ChangeConnectionAppeared, false);
    QCOMPARE(window_->dm().MBComMaster->AutoConnect(), false);
    QCOMPARE(window_->dm().MBComMaster->ConnectKind(), platform::ole::ckRunningOrNew);
    QVERIFY(!server_);  // nothing connects before the search asks
    QVERIFY(window_->messages.messages.isEmpty() && window_->messages.errors.isEmpty());
  }

  void serverConnectedShowsState() {
    window_->dm().SetServerConnected(true);
    QCOMPARE(window_->form().MainSBPanel(1)->text(), kOpen);
    QCOMPARE(window_->dm().ServerConnected(), true);
    window_->dm().SetServerConnected(false);
    QCOMPARE(window_->form().MainSBPanel(1)->text(), kClosed);
    QCOMPARE(window_->dm().ServerConnected(), false);
  }

  // The channel's notifications set the flag, the state and the text, and announce the change.
  void channelNotifications() {
    QSignalSpy appeared(&window_->dm(), &TMainDM::ChangeConnectionAppearedSet);
    window_->dm().MBComMaster->SetConnected(true);
    QVERIFY(server_);
    QCOMPARE(server_->setConnectedCalls, 1);
    // Delivered from the event loop, never inside the call.
    QCOMPARE(window_->dm().ChangeConnectionAppeared, false);
    QVERIFY(appeared.wait(5000));
    QCOMPARE(appeared.count(), 1);
    QCOMPARE(window_->dm().ChangeConnectionAppeared, true);
    QCOMPARE(window_->dm().ServerConnected(), true);
    QCOMPARE(window_->form().MainSBPanel(1)->text(), kOpen);

    window_->dm().ChangeConnectionAppeared = false;
    window_->dm().MBComMaster->SetConnected(false);
    QVERIFY(appeared.wait(5000));
    QCOMPARE(appeared.count(), 2);
    QCOMPARE(window_->dm().ChangeConnectionAppeared, true);
    QCOMPARE(window_->dm().ServerConnected(), false);
    QCOMPARE(window_->form().MainSBPanel(1)->text(), kClosed);
    QCOMPARE(counter_.count, 0);
  }

  // Why the channel is closed shows as panel 1's tooltip, the panel's text staying that of the state; an
  // open channel clears it. Each step: "open", "close", or "lose <reason>" (the server's notice of a lost
  // channel); an open fails with openFailure when it is set.
  void channelFailureTooltip_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("openFailure");  // "<none>": the open fails without a reason
    QTest::addColumn<QString>("tooltip");
    const QString why = QStringLiteral("cannot open /dev/ttyUSB0: the device is gone");
    QTest::newRow("open fails") << QStringList{"open"} << why << QStringLiteral("Порт не открыт: ") + why;
    QTest::newRow("open fails, older server") << QStringList{"open"} << "<none>"
                                              << "";
    QTest::newRow("opens") << QStringList{"open"} << ""
                           << "";
    QTest::newRow("closed by request") << QStringList{"open", "close"} << ""
                                       << "";
    QTest::newRow("lost while open") << QStringList{"open", "lose " + why} << ""
                                     << QStringLiteral("Канал связи потерян: ") + why;
    QTest::newRow("fails, then opens") << QStringList{"open", "opens", "open"} << why << "";
    QTest::newRow("fails, then fails without a reason") << QStringList{"open", "silent", "open"} << why << "";
  }
  void channelFailureTooltip() {
    QFETCH(QStringList, steps);
    QFETCH(QString, openFailure);
    QFETCH(QString, tooltip);
    window_->dm().MBComMaster->Connect();
    QVERIFY(server_);
    if (!openFailure.isEmpty()) server_->openFailure = openFailure == u"<none>" ? QString() : openFailure;
    QSignalSpy appeared(&window_->dm(), &TMainDM::ChangeConnectionAppearedSet);
    for (const QString &step : steps) {
      // Between steps the server changes its mind: the port comes back, or fails without saying why.
      if (step == u"opens") {
        server_->openFailure.reset();
        continue;
      }
      if (step == u"silent") {
        server_->openFailure = QString();
        continue;
      }
      const qsizetype before = appeared.count();
      if (step == u"open")
        window_->dm().MBComMaster->SetConnected(true);
      else if (step == u"close")
        window_->dm().MBComMaster->SetConnected(false);
      else
        server_->NotifyChangeConnected(false, step.mid(5));
      QTRY_COMPARE_WITH_TIMEOUT(appeared.count(), before + 1, 5000);
    }
    QCOMPARE(window_->form().MainSBPanel(1)->toolTip(), tooltip);
    QCOMPARE(window_->form().MainSBPanel(1)->text(), window_->dm().ServerConnected() ? kOpen : kClosed);
    QVERIFY(window_->messages.messages.isEmpty() && window_->messages.errors.isEmpty());
  }

  void exchangeWithOtherQidIgnored() {
    window_->form().DevName = QStringLiteral("before");
    window_->form().MBRes = QStringLiteral("before");
    window_->form().Res = 77;
    window_->dm().MBComMaster->Connect();
    QVERIFY(server_);
    server_->nameResult = 11;
    window_->dm().MBComMaster->GetDeviceName(5);
    // A channel notification after it marks the point where the exchange has surely been handled.
    QSignalSpy appeared(&window_->dm(), &TMainDM::ChangeConnectionAppearedSet);
    server_->NotifyChangeConnected(false);
    QVERIFY(appeared.wait(5000));
    QCoreApplication::sendPostedEvents(&window_->form(), WM_EXCHANGE_RESULT);
    QCOMPARE(counter_.count, 0);
    QCOMPARE(window_->form().DevName, QStringLiteral("before"));
    QCOMPARE(window_->form().MBRes, QStringLiteral("before"));
    QCOMPARE(window_->form().Res, 77);
  }

  void exchangeFillsWindow_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<quint32>("result");
    QTest::addColumn<QString>("devName");
    QTest::addColumn<QString>("mbRes");
    QTest::addColumn<int>("res");
    QTest::newRow("found") << QVariant(QStringLiteral("  Meter 2.10.7.1234 rev ")) << 0u << "Meter 2.10.7.12"
                           << "Команда выполнена успешно" << 0;
    QTest::newRow("silent") << QVariant(QString()) << 1u << ""
                            << "Прибор не отвечает" << 1;
    QTest::newRow("exception 2") << QVariant(QStringLiteral("x")) << 11u << "x"
                                 << "Недопустимый адрес данных (2)" << 11;
    QTest::newRow("unknown code") << QVariant(QStringLiteral("Dev")) << 42u << "Dev"
                                  << "" << 42;
    QTest::newRow("all bits") << QVariant(QStringLiteral("Dev")) << 0xFFFFFFFFu << "Dev"
                              << "" << -1;
    QTest::newRow("null value") << QVariant() << 0u << ""
                                << "Команда выполнена успешно" << 0;
    QTest::newRow("list value") << QVariant(QVariantList{1, 2}) << 0u << ""
                                << "Команда выполнена успешно" << 0;
  }
  void exchangeFillsWindow() {
    QFETCH(QVariant, value);
    QFETCH(quint32, result);
    QFETCH(QString, devName);
    QFETCH(QString, mbRes);
    QFETCH(int, res);
    window_->dm().MBComMaster->Connect();
    QVERIFY(server_);
    server_->nameValue = value;
    server_->nameResult = result;
    window_->dm().MBComMaster->GetDeviceName(0);
    QTRY_COMPARE_WITH_TIMEOUT(counter_.count, 1, 5000);
    QCOMPARE(window_->form().DevName, devName);
    QCOMPARE(window_->form().MBRes, mbRes);
    QCOMPARE(window_->form().Res, res);
    // Exactly one: nothing else is waiting for the window.
    QCoreApplication::sendPostedEvents(&window_->form(), WM_EXCHANGE_RESULT);
    QCOMPARE(counter_.count, 1);
  }

  // The result reaches the window only through its event loop, after the handler has returned.
  void exchangeIsPostedNotSent() {
    window_->dm().MBComMasterExchange(*window_->dm().MBComMaster, 0, 1, 0x2B, QStringLiteral("Dev"), 0);
    QCOMPARE(window_->form().DevName, QStringLiteral("Dev"));
    QCOMPARE(counter_.count, 0);
    QCoreApplication::sendPostedEvents(&window_->form(), WM_EXCHANGE_RESULT);
    QCOMPARE(counter_.count, 1);
  }

  void serverPresent_data() {
    QTest::addColumn<QString>("version");  // "<none>": not registered
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("message");
    QTest::newRow("none") << "<none>" << false << "Не установлен ModBus сервер";
    QTest::newRow("empty version") << "" << false << "Не установлен ModBus сервер";
    QTest::newRow("1.2") << "1.2" << false << "Необходимо установить ModBus сервер версии 1.3 или выше";
    QTest::newRow("x.y") << "x.y" << false << "Ошибка при получении версии ModBus сервера";
    QTest::newRow("1.3") << "1.3" << true << "";
    QTest::newRow("2.0.1") << "2.0.1" << true << "";
  }
  void serverPresent() {
    QFETCH(QString, version);
    QFETCH(bool, present);
    QFETCH(QString, message);
    QString error;
    QVERIFY(platform::classreg::RemoveUser(CLASS_MBComMaster, &error));
    if (version != QStringLiteral("<none>")) {
      platform::classreg::Registration reg;
      reg.version = version;
      reg.localServer = QStringLiteral("/nonexistent/quornasrv");
      QVERIFY2(platform::classreg::WriteUser(CLASS_MBComMaster, reg, &error), qPrintable(error));
    }
    QCOMPARE(window_->dm().ServerPresent(), present);
    QCOMPARE(window_->messages.messages, message.isEmpty() ? QStringList{} : QStringList{message});
    QVERIFY(window_->messages.errors.isEmpty());
    QVERIFY(platform::classreg::RemoveUser(CLASS_MBComMaster, &error));
  }

  // Releasing the module detaches from the server without closing the channel, and a notification
  // still on its way reaches nobody.
  void releaseDetachesWithoutClosing() {
    window_->dm().MBComMaster->SetConnected(true);
    QVERIFY(server_);
    QCOMPARE(server_->SinkCount(), 1);
    server_->NotifyExchange(0, 1, 0x2B, QStringLiteral("late"), 0);
    window_->EndModule();
    QCOMPARE(server_->SinkCount(), 0);
    QCOMPARE(server_->setConnectedCalls, 1);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(&window_->form(), WM_EXCHANGE_RESULT);
    QCOMPARE(counter_.count, 0);
    QVERIFY(window_->form().DevName != QStringLiteral("late"));
  }

 private:
  std::unique_ptr<TestEnv> env_;
  platform::ole::ClassTable classes_;
  std::shared_ptr<ScriptedServer> server_;
  std::unique_ptr<TestWindow> window_;
  ResultCounter counter_;
};

QTEST_MAIN(TestDataModule)
#include "tst_datamodule.moc"
