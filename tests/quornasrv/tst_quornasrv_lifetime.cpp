// The server's lifetime: started on first use, gone after its last client, one server per socket
// whoever starts it, stale sockets taken over, the connection cap.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <QFileInfo>
#include <QLocalSocket>
#include <QtTest>

#include "MbsimProcess.h"
#include "OleServer.h"
#include "QuornaSrv_TLB.h"
#include "ServerFixture.h"
#include "TestEnv.h"

using platform::wire::Kind;

namespace {
const QString kServer = QStringLiteral("quornasrv/quornasrv");

// Whether a process holds the lock beside a socket.
bool LockHeld(const QString &lockPath) {
  const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// A socket file nobody listens on, as a crashed server leaves it.
bool MakeStaleSocket(const QString &path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray p = QFile::encodeName(path);
  qstrncpy(addr.sun_path, p.constData(), sizeof addr.sun_path);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

class TestLifetime : public QObject {
  Q_OBJECT
  TestEnv env_;

  QString ownSocket(const char *name) const { return env_.runtimeDir() + "/" + name + ".sock"; }

 private Q_SLOTS:
  void initTestCase() {
    const QString registered = TestEnv::registerServer();
    QVERIFY2(registered.isEmpty(), qPrintable(registered));
  }

  void startedOnFirstUseAndGoneAfterLastClient() {
    const QString socket = platform::ole::LocalServerSocketPath();
    QVERIFY(!QFileInfo::exists(socket));
    {
      RecordingClient c;
      c.comp.Connect();  // running or new: nothing runs, so the registration's server starts
      QVERIFY(QFileInfo::exists(socket));
      QCOMPARE(c.comp.ComPort(), QStringLiteral("COM1"));
      // A second client reaches the same server.
      RecordingClient d;
      d.comp.SetConnectKind(platform::ole::ckRunningInstance);
      d.comp.Connect();
      d.comp.SetComPort("COM9");
      QCOMPARE(d.comp.ComPort(), QStringLiteral("COM9"));
      QCOMPARE(c.comp.ComPort(), QStringLiteral("COM1"));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(socket), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!LockHeld(QFileInfo(socket).absolutePath() + "/quornasrv.lock"), 5000);
  }

  void embeddedWithoutClientsLeaves() {
    Program p;
    QVERIFY(p.start(kServer, {"--embedding", "--socket", ownSocket("alone")}));
    QTRY_VERIFY_WITH_TIMEOUT(p.process.state() == QProcess::NotRunning, 15000);
    QCOMPARE(p.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.process.exitCode(), 0);
    QVERIFY(!QFileInfo::exists(ownSocket("alone")));
  }

  // Clients that hang up at once, many before the server has taken them in, are counted out: an embedded
  // server still leaves once they are gone, and serves a client that comes after them.
  void clientsThatHangUpAtOnceAreCountedOut() {
    const QString socket = ownSocket("hangups");
    Program p;
    QVERIFY(p.start(kServer, {"--embedding", "--socket", socket}));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 10000);
    platform::wire::Message hello;
    hello.kind = Kind::Hello;
    hello.clsid = QuornaSrv_TLB::CLASS_MBComMaster;
    const QByteArray helloBytes = platform::wire::Encode(hello);
    for (int i = 0; i < 96; ++i) {
      QLocalSocket s;
      s.connectToServer(socket);
      QVERIFY(s.waitForConnected(5000));
      if (i % 3 == 1) s.write(helloBytes);
      if (i % 3 == 2) s.write(helloBytes.left(3));
      s.flush();
      if (i % 2)
        s.abort();
      else
        s.disconnectFromServer();
    }
    RawClient last;
    QVERIFY(last.connectTo(socket));
    QVERIFY(last.hello());
    last.socket.abort();
    QTRY_VERIFY_WITH_TIMEOUT(p.process.state() == QProcess::NotRunning, 20000);
    QCOMPARE(p.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.process.exitCode(), 0);
  }

  void twoStartedAtOnceMakeOneServer() {
    const QString socket = ownSocket("race");
    Program a, b;
    QVERIFY(a.start(kServer, {"--embedding", "--socket", socket}));
    QVERIFY(b.start(kServer, {"--embedding", "--socket", socket}));
    QTRY_VERIFY_WITH_TIMEOUT(
        (a.process.state() == QProcess::NotRunning) != (b.process.state() == QProcess::NotRunning), 10000);
    Program &gone = a.process.state() == QProcess::NotRunning ? a : b;
    Program &serving = &gone == &a ? b : a;
    QCOMPARE(gone.process.exitCode(), 0);
    QVERIFY2(gone.waitFor("another quornasrv already serves"), gone.out.constData());
    {
      RawClient raw;
      QVERIFY(raw.connectTo(socket));
      QVERIFY(raw.hello());
    }
    QTRY_VERIFY_WITH_TIMEOUT(serving.process.state() == QProcess::NotRunning, 15000);
    QCOMPARE(serving.process.exitCode(), 0);
  }

  void staleSocketIsTakenOver() {
    const QString socket = ownSocket("stale");
    QVERIFY(MakeStaleSocket(socket));
    QVERIFY(QFileInfo::exists(socket));
    Program p;
    QVERIFY(p.start(kServer, {"--socket", socket}));
    RawClient raw;
    QTRY_VERIFY_WITH_TIMEOUT(raw.connectTo(socket), 10000);
    QVERIFY(raw.hello());
    QVERIFY(p.process.state() == QProcess::Running);
  }

  void aFileInTheWayIsNotDeleted() {
    const QString socket = ownSocket("file");
    QFile f(socket);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("mine");
    f.close();
    Program p;
    QVERIFY(p.start(kServer, {"--socket", socket}));
    QTRY_VERIFY_WITH_TIMEOUT(p.process.state() == QProcess::NotRunning, 10000);
    QCOMPARE(p.process.exitCode(), 1);
    QVERIFY2(p.out.contains("is not a socket"), p.out.constData());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("mine"));
  }

  // Clients that said hello and hold nothing make way for a new one, the quietest first.
  void connectionCap() {
    const QString socket = ownSocket("cap");
    Program p;
    QVERIFY(p.start(kServer, {"--socket", socket}));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 10000);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 64; ++i) {
      clients.push_back(std::make_unique<RawClient>());
      QVERIFY(clients.back()->connectTo(socket));
      QVERIFY(clients.back()->hello());
    }
    RawClient extra;
    QVERIFY(extra.connectTo(socket));
    QVERIFY(extra.hello());
    QVERIFY(clients.front()->waitClosed(5000));
    for (std::size_t i = 1; i < clients.size(); ++i)
      QVERIFY(clients[i]->socket.state() == QLocalSocket::ConnectedState);
    QVERIFY(extra.socket.state() == QLocalSocket::ConnectedState);
  }

  void connectionCapWithoutIdleClients() {
    // 64 that never greet hold nothing: the one connected longest makes way for a client that does.
    const QString socket = ownSocket("mute");
    Program p;
    QVERIFY(p.start(kServer, {"--socket", socket}));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 10000);
    std::vector<std::unique_ptr<RawClient>> mute;
    for (int i = 0; i < 64; ++i) {
      mute.push_back(std::make_unique<RawClient>());
      QVERIFY(mute.back()->connectTo(socket));
    }
    RawClient newcomer;
    QVERIFY(newcomer.connectTo(socket));
    QVERIFY(newcomer.hello());
    QVERIFY(mute.front()->waitClosed(5000));
    for (std::size_t i = 1; i < mute.size(); ++i)
      QVERIFY(mute[i]->socket.state() == QLocalSocket::ConnectedState);
  }

  // A client without an open channel or a request is let go after the idle bound, and its component
  // reconnects on its next call without a word; one with an open channel stays.
  void idleClientsAreLetGo() {
    MbsimProcess sim;
    QVERIFY2(sim.start({"--port", "COM47", "--speed", "19200", "5:2b:name=Pump"}), qPrintable(sim.error()));
    QCOMPARE(sim.portName(), QStringLiteral("COM47"));
    Program p;
    QVERIFY(p.start(kServer, {"--idle-timeout", "1"}));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(platform::ole::LocalServerSocketPath()), 10000);

    RecordingClient busy;
    busy.comp.SetConnectKind(platform::ole::ckRunningInstance);
    busy.comp.Connect();
    QVERIFY(busy.open(QStringLiteral("COM47")));
    RawClient idle;
    QVERIFY(idle.connectTo(platform::ole::LocalServerSocketPath()));
    QVERIFY(idle.hello());
    QVERIFY(idle.waitClosed(10000));
    // Past the bound, the client with the open channel is still served on the same link.
    QCOMPARE(busy.name(5).value.toString(), QStringLiteral("Pump"));
    QCOMPARE(busy.changes, QList<bool>{true});

    busy.comp.SetConnected(false);
    QTRY_COMPARE(busy.changes, (QList<bool>{true, false}));
    QTRY_VERIFY_WITH_TIMEOUT(!busy.comp.HasLiveInterface(), 10000);
    QVERIFY(!busy.comp.LinkLostState());
    QCOMPARE(busy.comp.ComPort(), QStringLiteral("COM1"));
    QCOMPARE(busy.changes, (QList<bool>{true, false}));
    p.stop();
    sim.stop();
  }
};

QTEST_GUILESS_MAIN(TestLifetime)
#include "tst_quornasrv_lifetime.moc"
