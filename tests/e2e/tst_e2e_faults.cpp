// The link to the server lost in the middle of a search, with real programs: the local server killed, the
// listening server of another machine killed, and a network path that goes silent without closing. The
// user sees the request in flight fail, the sweep halt, a Stop that returns at once, Russian texts only,
// and a next search that reaches a server again.

#include <sys/socket.h>
#include <sys/types.h>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QLocalSocket>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTreeWidget>
#include <QtTest>
#include <csignal>
#include <memory>

#include "ClassReg.h"
#include "DataModuleUnit.h"
#include "MainFormUnit.h"
#include "MbsimProcess.h"
#include "OleServer.h"
#include "QuornaSrv_TLB.h"
#include "RemoteMachine.h"
#include "ServerFixture.h"
#include "TestEnv.h"
#include "TestWindow.h"
#include "UserTexts.h"

namespace {

const QString kPort = QStringLiteral("COM44");
constexpr int kPortNumber = 44;
const QString kCannotSend = QStringLiteral("Не удается отправить запрос");
const QString kClosed = QStringLiteral("Канал связи закрыт...");
const QString kInterrupted = QStringLiteral("Поиск прибора прерван пользоватлем");
const QString kServerProgram = QStringLiteral("quornasrv/quornasrv");

// The process that serves a Unix socket, as the kernel tells it.
pid_t ServerPid(const QString &socketPath) {
  QLocalSocket s;
  s.connectToServer(socketPath);
  if (!s.waitForConnected(5000)) return -1;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(int(s.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return cred.pid;
}

// Forwards one TCP connection at a time to a target until frozen; frozen, it swallows every byte in both
// directions and closes nothing, as a network path to a machine that lost power.
class Relay : public QObject {
 public:
  explicit Relay(quint16 target) : target_(target) {
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket *in = server_.nextPendingConnection()) {
        auto *out = new QTcpSocket(in);
        out->connectToHost(QHostAddress::LocalHost, target_);
        connect(in, &QTcpSocket::readyRead, in, [this, in, out] {
          const QByteArray b = in->readAll();
          if (!frozen) out->write(b);
        });
        connect(out, &QTcpSocket::readyRead, in, [this, in, out] {
          const QByteArray b = out->readAll();
          if (!frozen) in->write(b);
        });
        connect(in, &QTcpSocket::disconnected, in, &QObject::deleteLater);
      }
    });
  }
  bool listen() { return server_.listen(QHostAddress::LocalHost, 0); }
  quint16 port() const { return server_.serverPort(); }
  bool frozen = false;

 private:
  QTcpServer server_;
  quint16 target_;
};

}  // namespace

class TestE2EFaults : public QObject {
  Q_OBJECT
  std::unique_ptr<TestEnv> env_;
  MbsimProcess sim_;

  static void Prepare(TestWindow &window, const QString &addresses, const QString &machine, int delayMs) {
    QCOMPARE(window.SelectPorts({kPortNumber}), 1);
    window.Setup(addresses, 19200, 19200);
    window.SetOneAttempt(delayMs, machine);
    window.form().StopOnFoundCB->setChecked(false);
  }

  static void ExpectRussian(const platform::RecordingMessageSink &messages, const QStringList &hosts = {}) {
    for (const QString &text : messages.messages + messages.errors) {
      const QStringList foreign = ForeignWords(text, hosts);
      QVERIFY2(foreign.isEmpty(), qPrintable(text + QStringLiteral("\n  English: ") + foreign.join(' ')));
    }
  }

  // Searches 1, 3, 5 at 19200 where 3 is silent with a long answer delay; `cut` ends the link while the
  // request for 3 is in flight. Then: the row within `rowWithinMs`, the next request's failure in the
  // general report, the halted sweep, a Stop that returns at once, and a next search (after `heal`) that
  // finds the device.
  void LoseTheLinkMidSearch(const QString &machine, const std::function<void()> &cut, int rowWithinMs,
                            const std::function<void()> &heal, const QStringList &hosts) {
    TestWindow window;
    TMainForm &form = window.form();
    const platform::RecordingMessageSink &messages = window.messages;
    form.show();
    Prepare(window, QStringLiteral("1, 3, 5"), machine, 10000);
    form.BtnSearch->click();
    QVERIFY2(messages.messages.isEmpty(), qPrintable(messages.messages.join('\n')));
    QTRY_COMPARE_WITH_TIMEOUT(form.MainSBPanel(1)->text(),
                              QStringLiteral("Идет поиск прибора по адресу 3..."), 30000);
    QCOMPARE(window.Rows(), QStringList{QStringLiteral("1|19200|Pump A")});

    cut();
    QElapsedTimer clock;
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(form.DevLV->topLevelItemCount(), 2, rowWithinMs);
    qInfo() << "the request in flight failed after" << clock.elapsed() << "ms";
    QCOMPARE(window.Rows().last(), QStringLiteral("3|19200|") + kCannotSend);
    // The sweep went on to its next request, which failed at once in the general report; it halts there.
    QTRY_COMPARE_WITH_TIMEOUT(messages.errors.size(), 1, 5000);
    QVERIFY(form.Searching());
    QCOMPARE(form.MainSBPanel(1)->text(), kClosed);
    QVERIFY(!form.BtnSearch->isEnabled());
    QCOMPARE(form.DevLV->topLevelItemCount(), 2);

    clock.restart();
    form.BtnStop->click();
    const qint64 stopMs = clock.elapsed();
    QVERIFY2(stopMs < 1000, qPrintable(QStringLiteral("Stop took %1 ms").arg(stopMs)));
    QVERIFY(!form.Searching());
    QCOMPARE(form.MainSBPanel(1)->text(), kInterrupted);
    QCOMPARE(messages.errors.size(), 1);
    QVERIFY(messages.messages.isEmpty());

    heal();
    Prepare(window, QStringLiteral("5"), machine, 500);
    form.BtnSearch->click();
    QTRY_VERIFY_WITH_TIMEOUT(!form.Searching(), 60000);
    QCOMPARE(window.Rows(), QStringList{QStringLiteral("5|19200|Pump B")});
    QVERIFY2(messages.messages.isEmpty(), qPrintable(messages.messages.join('\n')));
    QCOMPARE(messages.errors.size(), 1);
    ExpectRussian(messages, hosts);
  }

  static int RunServer(const QStringList &args) {
    QProcess p;
    p.start(TestEnv::program(kServerProgram), args);
    if (!p.waitForFinished(15000)) return -1;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  }

  static quint16 ListeningPort(const Program &server) {
    const auto m = QRegularExpression(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+) "))
                       .match(QString::fromUtf8(server.out));
    return m.hasMatch() ? quint16(m.captured(1).toUInt()) : 0;
  }

 private Q_SLOTS:
  void initTestCase() {
    env_ = std::make_unique<TestEnv>();
    QCOMPARE(RunServer({QStringLiteral("--register")}), 0);
    QCOMPARE(RunServer({QStringLiteral("--new-key")}), 0);
    QVERIFY2(sim_.start({"--port", kPort, "--speed", "19200", "1:2b:name=Pump A", "3:none:silent",
                         "5:2b:name=Pump B"}),
             qPrintable(sim_.error()));
    QCOMPARE(sim_.portName(), kPort);
  }

  void cleanupTestCase() { sim_.stop(); }

  // The checker below must catch what it is there for.
  void foreignWordsAreFound_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("foreign");
    QTest::newRow("russian") << QStringLiteral("Связь с сервером ModBus потеряна: сервер закрыл соединение")
                             << QStringList();
    QTest::newRow("english") << QStringLiteral("the connection to the server is lost")
                             << QStringList{"the", "connection", "to", "the", "server", "is", "lost"};
    QTest::newRow("path, port, code")
        << QStringLiteral("Ошибка %1: /run/user/quorna/quornasrv.sock, COM12, 0x8000FFFF") << QStringList();
    QTest::newRow("mixed") << QStringLiteral("Порт COM3: channel is closed")
                           << QStringList{"channel", "is", "closed"};
  }
  void foreignWordsAreFound() {
    QFETCH(QString, text);
    QFETCH(QStringList, foreign);
    QCOMPARE(ForeignWords(text), foreign);
  }

  void localServerKilled() {
    LoseTheLinkMidSearch(
        QString(),
        [] {
          const pid_t pid = ServerPid(platform::ole::LocalServerSocketPath());
          QVERIFY(pid > 0);
          QCOMPARE(::kill(pid, SIGKILL), 0);
        },
        1000, [] {}, {});
  }

  void remoteServerKilled() {
    const QString socket = env_->root() + QStringLiteral("/remote.sock");
    auto server = std::make_unique<Program>();
    QVERIFY(server->start(kServerProgram, {"--listen", "127.0.0.1:0", "--socket", socket}));
    QVERIFY2(server->waitFor("for other machines"), server->out.constData());
    const quint16 port = ListeningPort(*server);
    QVERIFY(port != 0);
    const QString machine = QStringLiteral("127.0.0.1:%1").arg(port);
    LoseTheLinkMidSearch(
        machine, [&] { server->process.kill(); }, 1000,
        [&] {
          // The machine is back, on the same port.
          server = std::make_unique<Program>();
          QVERIFY(server->start(kServerProgram, {"--listen", machine, "--socket", socket}));
          QVERIFY2(server->waitFor("for other machines"), server->out.constData());
        },
        {machine, QStringLiteral("127.0.0.1")});
    server->stop();
  }

  // Nothing closes: the client notices the silence by its pings.
  void remotePathGoesSilent() {
    const QString socket = env_->root() + QStringLiteral("/silent.sock");
    Program server;
    QVERIFY(server.start(kServerProgram, {"--listen", "127.0.0.1:0", "--socket", socket}));
    QVERIFY2(server.waitFor("for other machines"), server.out.constData());
    Relay relay(ListeningPort(server));
    QVERIFY(relay.listen());
    const QString machine = QStringLiteral("127.0.0.1:%1").arg(relay.port());
    LoseTheLinkMidSearch(
        machine, [&] { relay.frozen = true; },
        platform::ole::kRemoteSilenceLimitMs + platform::ole::kRemotePingIntervalMs + 2000,
        [&] { relay.frozen = false; }, {machine, QStringLiteral("127.0.0.1")});
    server.stop();
  }

  // A registration that is there but cannot be read is reported with its reason, not as a missing server.
  void unreadableRegistration() {
    const QString file = platform::classreg::UserFile(QuornaSrv_TLB::CLASS_MBComMaster);
    const QString saved = file + QStringLiteral(".saved");
    QVERIFY(QFile::rename(file, saved));
    // A regular file whose read fails, even for root.
    QVERIFY(QFile::link(QStringLiteral("/proc/self/mem"), file));
    TestWindow window;
    Prepare(window, QStringLiteral("1"), QString(), 100);
    window.form().BtnSearch->click();
    QVERIFY(!window.form().Searching());
    window.Close();
    const platform::RecordingMessageSink &messages = window.messages;
    QVERIFY(QFile::remove(file));
    QVERIFY(QFile::rename(saved, file));
    QCOMPARE(messages.errors.size(), 1);
    QVERIFY2(messages.errors.at(0).startsWith(
                 QStringLiteral("Не удается прочитать регистрацию сервера ModBus ") + file),
             qPrintable(messages.errors.at(0)));
    QVERIFY(messages.messages.isEmpty());
  }
};

QTEST_MAIN(TestE2EFaults)
#include "tst_e2e_faults.moc"
