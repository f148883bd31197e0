// quornasrv serving another machine, played on the loopback: the client component over TLS with the key,
// peers without it, and a local client of the same server that must not notice them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSslPreSharedKeyAuthenticator>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Changes.h"
#include "ClassReg.h"
#include "MbsimProcess.h"
#include "OleServer.h"
#include "PreSharedKey.h"
#include "QuornaSrv_TLB.h"
#include "RemoteEndpoint.h"
#include "RemoteMachine.h"
#include "ServerFixture.h"
#include "TestEnv.h"
#include "Thrown.h"

using namespace QuornaSrv_TLB;
using platform::ole::EOleSysError;
using platform::ole::HRESULT;

namespace {

const QString kPort = QStringLiteral("COM3");
// The simulator is given the parts vendor=Acme, product=Pump X and revision=2.01; the server
// answers with them joined by spaces, so this text must change together with the device line in
// initTestCase.
const QString kPumpName = QStringLiteral("Acme Pump X 2.01");
const QString kServer = QStringLiteral("quornasrv/quornasrv");

// Points this process's key lookup at another configuration folder for a while.
class ConfigHome {
 public:
  // Keeps the old value before overwriting it, and the destructor puts it back even when a check
  // returns early. The variable belongs to the whole process, so programs started while the object
  // lives see the other folder too.
  explicit ConfigHome(const QString &dir) : saved_(qgetenv("XDG_CONFIG_HOME")) {
    qputenv("XDG_CONFIG_HOME", dir.toUtf8());
  }
  ~ConfigHome() { qputenv("XDG_CONFIG_HOME", saved_); }
  ConfigHome(const ConfigHome &) = delete;
  ConfigHome &operator=(const ConfigHome &) = delete;

 private:
  QByteArray saved_;
};

// The mode is set with chmod after the file is closed, because a mode given at creation would be
// cut by the umask and a row asking for 0644 might not get it. A short write counts as failure, so
// no case runs with half a key.
bool WriteKey(const QString &configHome, const QByteArray &text, mode_t mode) {
  QDir().mkpath(configHome + QStringLiteral("/Quorna"));
  const QString path = configHome + QStringLiteral("/Quorna/quornasrv.key");
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size()) return false;
  f.close();
  return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// What a failed connect threw; nothing when it connected.
std::optional<EOleSysError> ConnectError(QuornaSrvComp::TMBComMaster &comp) {
  return ThrownBy<EOleSysError>([&] { comp.Connect(); });
}

// The error's text for a check's message.
QString TextOf(const std::optional<EOleSysError> &e) {
  return e ? e->text() : QString();
}

// A raw TCP peer that says what it is told and records what comes back.
struct RawPeer {
  QTcpSocket socket;
  QByteArray got;
  bool connectTo(quint16 port) {
    // Connected before the socket is opened, so bytes that arrive early are kept. The lambda holds
    // this, so a peer must stay where it was built; the lists of peers hold pointers for that
    // reason.
    QObject::connect(&socket, &QTcpSocket::readyRead, [this] { got += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(5000);
  }
  bool closedByServer(int timeoutMs) {
    Changes changes;
    QObject::connect(&socket, &QAbstractSocket::stateChanged, &changes, &Changes::notify);
    // Leaving the connected state is what counts, so a socket still closing is already taken as
    // closed. Nothing here closes the socket itself, so the change comes from the other end.
    return changes.waitUntil([this] { return socket.state() != QAbstractSocket::ConnectedState; }, timeoutMs);
  }
  // Whether anything it received reads as a message of the wire protocol.
  bool gotWireMessage() const {
    // A fresh reader gets the whole of what was received, so the call can be repeated without side
    // effects. Only the first message is looked at: one complete message is enough for true, while
    // an incomplete or unreadable one gives false.
    platform::wire::FrameReader r;
    r.append(got);
    platform::wire::Message m;
    QString error;
    return r.next(&m, &error) == platform::wire::FrameReader::Status::Ready;
  }
};

// Peers from one loopback address that keep `places` connections open, each having sent the start of a TLS
// record and nothing more; a connection the server ends is opened again, at most one every 50 ms.
class StalledFlood {
 public:
  StalledFlood(const char *from, quint16 port, int places) {
    // The thread starts in the constructor's body, when stop_ and opened_ already have their
    // values; started from the initializer list, it could read them too early, as they are
    // declared after thread_. The address is copied into the lambda because the caller's string
    // may be gone before the thread uses it.
    thread_ = std::thread([this, from = QByteArray(from), port, places] { Run(from, port, places); });
  }
  ~StalledFlood() {
    // The flag has to come before the join, or the loop would never end. A pass waits at most 10
    // ms in poll, so the join is short, and after it no thread touches the members being
    // destroyed.
    stop_ = true;
    thread_.join();
  }
  StalledFlood(const StalledFlood &) = delete;
  StalledFlood &operator=(const StalledFlood &) = delete;
  int opened() const { return opened_; }

 private:
  void Run(const QByteArray &from, quint16 port, int places) {
    std::vector<int> fds;
    auto nextOpen = std::chrono::steady_clock::now();
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      // At most one connection is tried per pass, and the next time is set before the attempt, so
      // a failed one waits its 50 ms too. With four places the first opens at once and the fourth
      // after about 150 ms.
      if (int(fds.size()) < places && now >= nextOpen) {
        nextOpen = now + std::chrono::milliseconds(50);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Binding the source address makes the server see each flood as a different machine,
        // though all run in this process. The source port stays 0, which lets the system choose a
        // free one for every connection.
        sockaddr_in src{};
        src.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.constData(), &src.sin_addr);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(port);
        dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) == 0) {
          const char start[] = {0x16, 0x03, 0x01, 0x02, 0x00};  // a handshake record that never comes
          (void)!::write(fd, start, sizeof start);
          fds.push_back(fd);
          ++opened_;
        } else if (fd >= 0) {
          ::close(fd);
        }
      }
      // The list is rebuilt each pass because connections come and go. The 10 ms timeout also
      // paces the loop: with no connection open, poll is simply a short sleep.
      std::vector<pollfd> p;
      for (const int fd : fds) p.push_back({fd, POLLIN, 0});
      ::poll(p.data(), p.size(), 10);
      for (const pollfd &e : p) {
        if (!e.revents) continue;
        char b[256];
        // Received bytes are thrown away and the connection stays. Zero or an error means the
        // server ended it: the descriptor is closed and taken out of fds, which frees a place for
        // the next pass to fill. Erasing during the loop does no harm, since the loop walks p and
        // not fds.
        if (::read(e.fd, b, sizeof b) > 0) continue;
        ::close(e.fd);
        fds.erase(std::find(fds.begin(), fds.end(), e.fd));
      }
    }
    for (const int fd : fds) ::close(fd);
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Counts every connection ever opened, including those that replace ended ones, so it only grows
  // and can exceed the number of places. Atomic because the test reads it while the thread writes
  // it.
  std::atomic<int> opened_{0};
};

}  // namespace

// One simulator, one listening server and one local client serve all the cases, which Qt Test runs
// in the order they are declared. Most cases put a remote peer through its paces and then ask
// localStillServed, so harm done to the shared server shows up in the case that caused it. Cases
// that need different server options or key files start a server of their own.
class TestRemote : public QObject {
  Q_OBJECT
  TestEnv env_;
  MbsimProcess sim_;
  Program server_;
  quint16 port_ = 0;
  // The key as text, without the newline. It is written into other configuration folders, parsed
  // for the raw TLS peers, and searched for in output and error texts, where it must not appear.
  QByteArray keyText_;
  std::unique_ptr<RecordingClient> local_;

  // Only sets the component up; the caller connects, so that a case can change the timeout first
  // and catch what the connect throws.
  std::unique_ptr<RecordingClient> remoteClient(const QString &machine) {
    auto c = std::make_unique<RecordingClient>();
    c->comp.SetConnectKind(platform::ole::ckRemote);
    c->comp.SetRemoteMachineName(machine);
    return c;
  }
  QString here() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }

  // The server's local client still gets its answers.
  bool localStillServed(int qid) {
    // Returns a bool instead of using QVERIFY, which would leave only this helper and let the
    // calling case go on. On failure it prints the server's output, since the cause usually lies
    // there.
    const Exchange e = local_->name(5, qid);
    if (e.result != mrOk || e.value.toString() != kPumpName) {
      qWarning() << "local client: result" << e.result << e.value << "\nserver:" << server_.out;
      return false;
    }
    return true;
  }

  // Runs a server until it either listens or ends. Gives 0 once it says it is listening, after
  // which it is terminated; its own exit code if it ends by itself; and -1 if it did not start,
  // crashed, or did neither within 10 s. Everything it printed is appended to output.
  static int RunServer(const QStringList &args, const QString &configHome, QByteArray *output) {
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    // A server that does start must not meet the test's own socket.
    e.insert(QStringLiteral("XDG_RUNTIME_DIR"), configHome);
    p.setProcessEnvironment(e);
    p.setProcessChannelMode(QProcess::MergedChannels);
    Changes changes;
    QObject::connect(&p, &QProcess::readyRead, &changes, [&] {
      *output += p.readAll();
      changes.notify();
    });
    QObject::connect(&p, &QProcess::finished, &changes, &Changes::notify);
    p.start(TestEnv::program(kServer), args);
    if (!p.waitForStarted(10000)) return -1;
    // Woken both by new output and by the end of the process, so a refusal is noticed at once
    // instead of after the full 10 s.
    changes.waitUntil([&] { return output->contains("listening on") || p.state() == QProcess::NotRunning; },
                      10000);
    if (output->contains("listening on")) {
      p.terminate();
      p.waitForFinished(5000);
      *output += p.readAll();
      return 0;
    }
    *output += p.readAll();
    if (p.state() != QProcess::NotRunning) {
      p.kill();
      p.waitForFinished(5000);
      return -1;
    }
    // A crash is kept apart from an ordinary exit, so that a case expecting code 1 or 2 does not
    // pass because the server died.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  }

 private Q_SLOTS:
  void initTestCase() {
    // The key is made the way an administrator makes it.
    {
      // Has to come before the server starts: with --listen and no key file it refuses to run, as
      // serverRefusesToListenWithoutAPrivateKey shows.
      QProcess p;
      p.setProcessChannelMode(QProcess::MergedChannels);
      p.start(TestEnv::program(kServer), {QStringLiteral("--new-key")});
      QVERIFY(p.waitForFinished(10000));
      QCOMPARE(p.exitCode(), 0);
      QFile key(platform::ole::DefaultKeyPath());
      QVERIFY(key.open(QIODevice::ReadOnly));
      keyText_ = key.readAll().trimmed();
      QCOMPARE(keyText_.size(), 64);
      QVERIFY2(!p.readAll().contains(keyText_), "--new-key shows the key");
    }
    QVERIFY2(
        sim_.start({"--port", kPort, "--speed", "19200", "5:2b:vendor=Acme:product=Pump X:revision=2.01"}),
        qPrintable(sim_.error()));
    QCOMPARE(sim_.portName(), kPort);
    // Port 0 lets the system pick a free port, so runs side by side do not collide. The number is
    // then read from the server's own message; the space at the end of the pattern makes sure all
    // the digits have arrived.
    QVERIFY(server_.start(kServer, {"--listen", "127.0.0.1:0", "--verbose"}));
    QVERIFY2(server_.waitFor("for other machines"), server_.out.constData());
    const auto m = QRegularExpression(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+) "))
                       .match(QString::fromUtf8(server_.out));
    QVERIFY2(m.hasMatch(), server_.out.constData());
    port_ = quint16(m.captured(1).toUInt());
    QVERIFY(port_ != 0);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(platform::ole::LocalServerSocketPath()), 10000);

    local_ = std::make_unique<RecordingClient>();
    // Attaches to the server already running, hence the wait for its socket just before. This
    // client keeps the line open through all the cases.
    local_->comp.SetConnectKind(platform::ole::ckRunningInstance);
    local_->comp.Connect();
    QVERIFY(local_->open(kPort));
    QVERIFY(localStillServed(1));
  }

  void cleanupTestCase() {
    // Clients go first, then the server, then the simulator it talks to. The log is searched only
    // after the stop, so it covers the last lines too; an empty key text fails the check, because
    // searching for nothing would prove nothing.
    local_.reset();
    server_.stop();
    sim_.stop();
    QVERIFY2(!keyText_.isEmpty() && !server_.out.contains(keyText_), "the server logged the key");
  }

  // The handshake places are capped: a peer past them waits its turn, and a stalled peer gives way to it
  // well before its deadline, the oldest first. First, while no peer of another case may still hold a place.
  void stalledPeersGiveWayPastTheCap() {
    const int cap = quornasrv::RemoteLimits{}.maxUnauthenticated;
    std::vector<std::unique_ptr<RawPeer>> silent;
    // Each peer is connected before the next one starts, so the front of the list is the oldest.
    // They fill exactly the cap, and the extra peer is the first one past it.
    for (int i = 0; i < cap; ++i) {
      silent.push_back(std::make_unique<RawPeer>());
      QVERIFY(silent.back()->connectTo(port_));
    }
    RawPeer extra;
    QVERIFY(extra.connectTo(port_));
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(silent.front()->closedByServer(10000), "the oldest stalled peer kept its place");
    // The time tells the two reasons for a close apart: ending before the handshake timeout means
    // the peer gave way to the extra one, not that its own deadline ran out.
    QVERIFY2(clock.elapsed() < quornasrv::RemoteLimits{}.handshakeTimeoutMs,
             qPrintable(QStringLiteral("%1 ms").arg(clock.elapsed())));
    int stillOpen = 0;
    for (const auto &p : silent) stillOpen += p->socket.state() == QAbstractSocket::ConnectedState ? 1 : 0;
    // Exactly one place was needed, so exactly one peer may have been closed.
    QCOMPARE(stillOpen, cap - 1);
    QVERIFY(extra.socket.state() == QAbstractSocket::ConnectedState);
    QVERIFY(localStillServed(7));
    // Waits for the remaining peers to run into their deadline, so that neither the client below
    // nor the following cases start with the places taken.
    for (const auto &p : silent) QVERIFY(p->closedByServer(15000));
    // With the places free again, a client with the key gets in.
    auto remote = remoteClient(here());
    const auto o = ConnectError(remote->comp);
    QVERIFY2(!o, qPrintable(TextOf(o)));
    QVERIFY(remote->open(kPort));
    QCOMPARE(remote->name(5, 80).value.toString(), kPumpName);
  }

  void deviceNameThroughTheListeningServer_data() {
    QTest::addColumn<bool>("registered");
    QTest::newRow("port in the name") << false;
    QTest::newRow("port from the registration") << true;
  }
  void deviceNameThroughTheListeningServer() {
    QFETCH(bool, registered);
    // In this row the machine name carries no port, so the connect can succeed only by taking it
    // from the registration written here.
    if (registered) {
      platform::classreg::Registration reg;
      reg.version = QStringLiteral("1.3");
      reg.localServer = TestEnv::program(kServer);
      reg.port = port_;
      QString error;
      QVERIFY2(platform::classreg::WriteUser(CLASS_MBComMaster, reg, &error), qPrintable(error));
    }
    auto remote = remoteClient(registered ? QStringLiteral("127.0.0.1") : here());
    const auto o = ConnectError(remote->comp);
    // Removed right after the connect and before its result is checked: a failing check returns
    // from the case, and the registration would stay behind for the cases after it.
    if (registered) {
      QString error;
      platform::classreg::RemoveUser(CLASS_MBComMaster, &error);
    }
    QVERIFY2(!o, qPrintable(TextOf(o) + "\n" + server_.out));
    QVERIFY(remote->open(kPort));
    const Exchange e = remote->name(5, 77);
    QCOMPARE(e.result, quint32(mrOk));
    QCOMPARE(e.value.toString(), kPumpName);
    QCOMPARE(remote->comp.ComPort(), kPort);
    QVERIFY(localStillServed(2));
  }

  void peersWithoutTheKeyAreRefused_data() {
    QTest::addColumn<QString>("keyText");  // empty: no key file
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("says");
    QTest::addColumn<HRESULT>("status");
    // As long as the real key text, 64 characters, so the client gets as far as offering it and
    // the refusal is about the key, not about an unreadable file.
    QTest::newRow("wrong key") << QString(64, QLatin1Char('7')) << 0600 << "did not accept the key"
                               << platform::ole::E_ACCESSDENIED;
    QTest::newRow("no key file") << QString() << 0600 << "there is no key file"
                                 << platform::ole::E_ACCESSDENIED;
    QTest::newRow("key file others can read")
        << QString() << 0644 << "chmod 600" << platform::ole::E_ACCESSDENIED;
  }
  void peersWithoutTheKeyAreRefused() {
    QFETCH(QString, keyText);
    QFETCH(int, mode);
    QFETCH(QString, says);
    QFETCH(HRESULT, status);
    // Every row gets its own folder, named after its tag, for example client-wrong-key, so a key
    // file of one row cannot help another. For the row without a key file nothing creates the
    // folder.
    const QString home =
        env_.root() + QStringLiteral("/client-") +
        QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    if (!keyText.isEmpty()) QVERIFY(WriteKey(home, keyText.toLatin1(), mode_t(mode)));
    // The right key, but open to others: refused before anything is sent.
    if (keyText.isEmpty() && mode != 0600) QVERIFY(WriteKey(home, keyText_, mode_t(mode)));
    // Must live until the connect is over, since that is when the client looks for its key. The
    // local client is already connected and is not affected.
    ConfigHome config(home);
    auto remote = remoteClient(here());
    QElapsedTimer clock;
    clock.start();
    const auto o = ConnectError(remote->comp);
    QVERIFY(o);
    QVERIFY2(o->text().contains(says), qPrintable(o->text()));
    QVERIFY2(o->text().contains(here()), qPrintable(o->text()));
    QCOMPARE(o->ErrorCode(), status);
    // The 3 s on top of the client's own timeout leave room for a loaded machine.
    QVERIFY(clock.elapsed() < remote->comp.RemoteTimeout() + 3000);
    QVERIFY(!o->text().contains(QString::fromLatin1(keyText_)));
    QVERIFY(localStillServed(3));
  }

  void plainTextInsteadOfTlsIsRefused() {
    RawPeer peer;
    QVERIFY(peer.connectTo(port_));
    platform::wire::Message hello;
    hello.kind = platform::wire::Kind::Hello;
    hello.clsid = CLASS_MBComMaster;
    peer.socket.write(platform::wire::Encode(hello));
    peer.socket.write(platform::wire::Encode(Call(1, 2, {QStringLiteral("COM9")})));
    QVERIFY(localStillServed(4));
    QVERIFY2(peer.closedByServer(10000), "the server kept a peer that speaks no TLS");
    // The peer may have received a TLS alert, so the check is not for silence but for the absence
    // of any answer in the wire protocol.
    QVERIFY(!peer.gotWireMessage());
    QVERIFY(localStillServed(5));
  }

  void silentPeerIsDroppedWhileOthersAreServed() {
    RawPeer peer;
    QVERIFY(peer.connectTo(port_));
    // The silent peer does not stand in the way of anyone.
    QVERIFY(localStillServed(6));
    auto remote = remoteClient(here());
    const auto o = ConnectError(remote->comp);
    QVERIFY2(!o, qPrintable(TextOf(o)));
    QVERIFY(remote->open(kPort));
    QCOMPARE(remote->name(5, 78).value.toString(), kPumpName);
    QVERIFY2(peer.closedByServer(15000), "a silent peer was kept past the handshake deadline");
    // In TLS the client speaks first, so a peer that has sent nothing must have received nothing,
    // not even when it is dropped.
    QVERIFY(peer.got.isEmpty());
    QCOMPARE(remote->name(5, 79).value.toString(), kPumpName);
  }

  void tlsPeersThatMisbehave_data() {
    QTest::addColumn<bool>("rightKey");
    QTest::addColumn<QByteArray>("identity");
    QTest::addColumn<QByteArray>("sends");
    const QByteArray ours = platform::ole::PskIdentity();
    QTest::newRow("our identity with another key") << false << ours << QByteArray();
    QTest::newRow("another identity with the key") << true << QByteArrayLiteral("quorna-1") << QByteArray();
    QTest::newRow("the key, then junk") << true << ours << QByteArray("\xff\xff\xff\xffjunk", 8);
    QTest::newRow("the key, then a call before the hello")
        << true << ours << platform::wire::Encode(Call(1, 1, {}));
    // An empty last column means that the peer stays silent after the handshake. In the two rows
    // where the handshake fails, nothing would be sent anyway.
    QTest::newRow("the key, then nothing") << true << ours << QByteArray();
  }
  void tlsPeersThatMisbehave() {
    QFETCH(bool, rightKey);
    QFETCH(QByteArray, identity);
    QFETCH(QByteArray, sends);
    QString error;
    const auto real = platform::ole::ParseKey(keyText_, &error);
    QVERIFY(real);
    const platform::ole::PreSharedKey other(QByteArray(32, 'x'));
    // Both have to match: the right key under another identity is refused just like another key
    // under the right identity.
    const bool accepted = rightKey && identity == platform::ole::PskIdentity();
    QSslSocket s;
    s.setSslConfiguration(platform::ole::PskTlsConfiguration());
    // Called during the handshake, when the socket needs a key. This stands in for what the client
    // component does, so that identity and key can be varied one by one.
    connect(&s, &QSslSocket::preSharedKeyAuthenticationRequired, &s, [&](QSslPreSharedKeyAuthenticator *a) {
      a->setIdentity(identity);
      a->setPreSharedKey(rightKey ? real->bytes() : other.bytes());
    });
    QSignalSpy encrypted(&s, &QSslSocket::encrypted);
    QSignalSpy errors(&s, &QSslSocket::errorOccurred);
    QByteArray got;
    connect(&s, &QSslSocket::readyRead, &s, [&] { got += s.readAll(); });
    s.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port_);
    // Waits for whichever comes first, success or failure, and the branches below then decide
    // which one the row should have seen.
    QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty() || !encrypted.isEmpty(), 10000);
    if (!accepted) {
      QVERIFY(encrypted.isEmpty());
      QCOMPARE(errors.first().first().value<QAbstractSocket::SocketError>(),
               QAbstractSocket::SslHandshakeFailedError);
    } else {
      QCOMPARE(encrypted.size(), 1);
      if (!sends.isEmpty()) s.write(sends);
      // Dropped by the server: for bad input at once, for silence at the greeting deadline.
      QTRY_VERIFY_WITH_TIMEOUT(s.state() == QAbstractSocket::UnconnectedState, 15000);
      platform::wire::FrameReader r;
      r.append(got);
      platform::wire::Message m;
      // Goes through all the messages received, not just the first, because other kinds are
      // allowed; only a Return would mean that the call was carried out.
      while (r.next(&m, &error) == platform::wire::FrameReader::Status::Ready)
        QVERIFY2(m.kind != platform::wire::Kind::Return, "a call before the hello was answered");
    }
    QVERIFY(localStillServed(9));
  }

  // Sixteen other addresses keep the handshake places full of stalled hellos; clients with the key still
  // get in, each within 2 s.
  void keyedClientsGetInDuringAFlood() {
    std::vector<std::unique_ptr<StalledFlood>> flood;
    for (int i = 0; i < 16; ++i) {
      const QByteArray from = "127.0.0." + QByteArray::number(2 + i);
      // Sixteen sources with four places each want 64 connections in all. Each has its own
      // loopback address, and none is the one the keyed clients come from.
      flood.push_back(std::make_unique<StalledFlood>(from.constData(), port_, 4));
    }
    const int places = quornasrv::RemoteLimits{}.maxUnauthenticated;
    // The measuring starts only when at least as many connections have been opened as there are
    // handshake places; earlier, the clients would meet a server with room to spare.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          int n = 0;
          for (const auto &f : flood) n += f->opened();
          return n >= places;
        }(),
        10000);
    int inTime = 0;
    QStringList failures;
    for (int i = 0; i < 20; ++i) {
      QElapsedTimer clock;
      clock.start();
      auto remote = remoteClient(here());
      // The timeout is longer than the 2 s being measured, so a slow client still finishes and is
      // listed with its real time. Such an entry has an empty error text, as the connect did
      // succeed.
      remote->comp.SetRemoteTimeout(5000);
      const auto o = ConnectError(remote->comp);
      const qint64 ms = clock.elapsed();
      if (!o && ms <= 2000)
        ++inTime;
      else
        failures << QStringLiteral("%1 ms: %2").arg(ms).arg(TextOf(o));
    }
    int opened = 0;
    for (const auto &f : flood) opened += f->opened();
    qInfo() << "keyed connects in time:" << inTime << "of 20; flood connections opened:" << opened;
    // One of the twenty may be late, which allows for a hiccup of the machine; a second one fails
    // the case.
    QVERIFY2(inTime >= 19, qPrintable(failures.join('\n')));
    QVERIFY(localStillServed(11));
  }

  void unreachableMachineFailsWithinTheDeadline_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("says");
    QTest::addColumn<HRESULT>("status");
    // Each row stops the connect at a different stage: no listener, a TCP connection with no
    // reply, a reply that is not TLS, and a name rejected for its port.
    QTest::newRow("closed port") << "closed"
                                 << "refused the connection" << platform::ole::kStatusServerUnavailable;
    QTest::newRow("silent listener") << "silent"
                                     << "did not complete the secure handshake"
                                     << platform::ole::RPC_E_TIMEOUT;
    QTest::newRow("not a TLS server") << "plain"
                                      << "secure handshake with" << platform::ole::E_ACCESSDENIED;
    QTest::newRow("bad port in the name") << "badname"
                                          << "not a machine name" << platform::ole::E_INVALIDARG;
  }
  void unreachableMachineFailsWithinTheDeadline() {
    QFETCH(QString, kind);
    QFETCH(QString, says);
    QFETCH(HRESULT, status);
    QTcpServer listener;
    QList<QTcpSocket *> taken;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    const quint16 port = listener.serverPort();
    // Listening first and closing afterwards yields a port number that was just free, so nothing
    // should answer there. In the silent row the listener stays open, so TCP connects but no
    // handshake follows.
    if (kind == QLatin1String("closed")) listener.close();
    if (kind == QLatin1String("plain")) {
      connect(&listener, &QTcpServer::newConnection, &listener, [&] {
        QTcpSocket *s = listener.nextPendingConnection();
        s->write("HTTP/1.0 400 Bad Request\r\n\r\n");
      });
    }
    // 70000 is above 65535, the highest TCP port, so the name cannot be valid.
    const QString machine = kind == QLatin1String("badname") ? QStringLiteral("127.0.0.1:70000")
                                                             : QStringLiteral("127.0.0.1:%1").arg(port);
    auto remote = remoteClient(machine);
    // Short, so that the silent row, which has to wait it out, ends soon; the limit below is then
    // 1500 + 3000 = 4500 ms.
    remote->comp.SetRemoteTimeout(1500);
    QElapsedTimer clock;
    clock.start();
    const auto o = ConnectError(remote->comp);
    QVERIFY(o);
    QVERIFY2(o->text().contains(says), qPrintable(o->text()));
    QVERIFY2(o->text().contains(machine), qPrintable(o->text()));
    QCOMPARE(o->ErrorCode(), status);
    QVERIFY(clock.elapsed() < remote->comp.RemoteTimeout() + 3000);
    // Nothing is held after a failed connect: using the component tries again and fails again.
    QVERIFY(ThrownBy<EOleSysError>([&] { remote->comp.ComPort(); }));
  }

  void ipv6Loopback() {
    const QString socket = env_.root() + QStringLiteral("/v6.sock");
    Program v6;
    // A socket path of its own keeps this second server from meeting the local socket of the
    // shared one.
    QVERIFY(v6.start(kServer, {"--listen", "[::1]:0", "--socket", socket}));
    if (!v6.waitFor("for other machines", 10000)) {
      // A machine without IPv6 is no failure of the server, so the case is skipped; any other
      // reason for not listening fails it.
      if (v6.out.contains("cannot listen")) QSKIP("no IPv6 loopback here");
      QFAIL(v6.out.constData());
    }
    const auto m =
        QRegularExpression(QStringLiteral("listening on \\[::1\\]:(\\d+) ")).match(QString::fromUtf8(v6.out));
    QVERIFY2(m.hasMatch(), v6.out.constData());
    auto remote = remoteClient(QStringLiteral("[::1]:%1").arg(m.captured(1)));
    const auto o = ConnectError(remote->comp);
    QVERIFY2(!o, qPrintable(TextOf(o)));
    // Calls go through (the line stays with the other server, which has it open).
    remote->comp.SetComSpeed(38400);
    QCOMPARE(remote->comp.ComSpeed(), 38400);
    // It listens on that address only.
    auto v4 = remoteClient(QStringLiteral("127.0.0.1:%1").arg(m.captured(1)));
    // Same port over IPv4: a refusal shows that the server did not open the port on the other
    // loopback address as well.
    const auto refused = ConnectError(v4->comp);
    QVERIFY(refused);
    QVERIFY2(refused->text().contains(QStringLiteral("refused")), qPrintable(refused->text()));
  }

  void serverRefusesToListenWithoutAPrivateKey_data() {
    QTest::addColumn<int>("mode");  // -1: no key file
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");
    QTest::newRow("no key file") << -1 << 1 << "quornasrv --new-key";
    QTest::newRow("world-readable") << 0644 << 1 << "chmod 600";
    QTest::newRow("group-readable") << 0640 << 1 << "chmod 600";
    // Write permission alone is enough for a refusal, even though others cannot read the key:
    // whoever can write the file could replace it.
    QTest::newRow("others may write") << 0602 << 1 << "chmod 600";
    QTest::newRow("owner only") << 0600 << 0 << "listening on 127.0.0.1:";
    QTest::newRow("owner read-only") << 0400 << 0 << "listening on 127.0.0.1:";
  }
  void serverRefusesToListenWithoutAPrivateKey() {
    QFETCH(int, mode);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    const QString home =
        env_.root() +
        QStringLiteral("/server-%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    QDir().mkpath(home);
    // RunServer also uses this folder as the runtime directory, which by convention belongs to its
    // owner alone. The key file's mode is then the only thing that differs between the rows.
    QFile::setPermissions(home, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (mode >= 0) QVERIFY(WriteKey(home, keyText_ + '\n', mode_t(mode)));
    QByteArray output;
    // Here 0 means that the server reached listening and was then stopped by RunServer, not that
    // it ended by itself.
    QCOMPARE(RunServer({"--listen", "127.0.0.1:0"}, home, &output), exitCode);
    QVERIFY2(output.contains(says.toUtf8()), output.constData());
    QVERIFY(!output.contains(keyText_));
  }

  void badListenLines_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("a name") << QStringList{"--listen", "localhost:50502"};
    QTest::newRow("no port") << QStringList{"--listen", "127.0.0.1"};
    QTest::newRow("with --embedding") << QStringList{"--listen", "127.0.0.1:0", "--embedding"};
    QTest::newRow("--force alone") << QStringList{"--force"};
  }
  void badListenLines() {
    QFETCH(QStringList, args);
    QByteArray output;
    // Code 2 marks a command line that was not accepted, as opposed to code 1, with which the
    // server ends when its key file is missing or too open.
    QCOMPARE(RunServer(args, env_.configHome(), &output), 2);
    QVERIFY(!output.contains("listening on"));
  }
};

QTEST_GUILESS_MAIN(TestRemote)
#include "tst_remote.moc"
