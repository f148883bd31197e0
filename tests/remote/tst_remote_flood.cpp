// quornasrv with --listen under a flood of stalled TLS hellos from many loopback addresses: clients with the
// key still get in, the server's local client keeps its answer times, and refused peers are logged for the
// administrator without --verbose.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSslPreSharedKeyAuthenticator>
#include <QSslSocket>
#include <QtTest>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "MbsimProcess.h"
#include "OleServer.h"
#include "PreSharedKey.h"
#include "QuornaSrv_TLB.h"
#include "ServerFixture.h"
#include "TestEnv.h"
#include "Thrown.h"

using namespace QuornaSrv_TLB;
using platform::ole::EOleSysError;

namespace {

const QString kPort = QStringLiteral("COM5");
const QString kServer = QStringLiteral("quornasrv/quornasrv");
constexpr int kAnswerMs = 300;
constexpr int kSilentAddress = 9;
// Far from the noise of a loaded machine, far below the seconds a server busy with handshakes takes.
constexpr int kMarginMs = 250;

QByteArray Loopback(int n) {
  return "127.0.0." + QByteArray::number(n);
}

// Attackers on `from` addresses, `perAddress` connections each, to the listener on 127.0.0.1:port. Each
// connection sends the start of a TLS ClientHello (every other one: nothing) and then stalls; one that the
// server ends is made again at once. One thread, non-blocking sockets.
class HelloFlood {
 public:
  HelloFlood(QList<QByteArray> from, int perAddress, quint16 port) {
    thread_ = std::thread([this, from = std::move(from), perAddress, port] { run(from, perAddress, port); });
  }
  ~HelloFlood() {
    stop_ = true;
    thread_.join();
  }
  HelloFlood(const HelloFlood &) = delete;
  HelloFlood &operator=(const HelloFlood &) = delete;
  // Connections made so far (connected and their bytes sent).
  int made() const { return made_; }

 private:
  struct Peer {
    sockaddr_in source{};
    int fd = -1;
    bool connecting = false;
    bool sendsNothing = false;
  };

  void run(const QList<QByteArray> &from, int perAddress, quint16 port) {
    std::vector<Peer> peers;
    for (const QByteArray &a : from) {
      for (int i = 0; i < perAddress; ++i) {
        Peer p;
        p.source.sin_family = AF_INET;
        ::inet_pton(AF_INET, a.constData(), &p.source.sin_addr);
        p.sendsNothing = peers.size() % 2 == 1;
        peers.push_back(p);
      }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A ClientHello record of 512 bytes of which only the first few ever come.
    static const char kStart[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, static_cast<char>(0xfc),
                                  0x03, 0x03};
    std::vector<pollfd> fds;
    std::vector<Peer *> of;
    while (!stop_) {
      fds.clear();
      of.clear();
      for (Peer &p : peers) {
        if (p.fd < 0) {
          p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          if (p.fd < 0) continue;
          if (::bind(p.fd, reinterpret_cast<const sockaddr *>(&p.source), sizeof p.source) != 0 ||
              (::connect(p.fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 &&
               errno != EINPROGRESS)) {
            ::close(p.fd);
            p.fd = -1;
            continue;
          }
          p.connecting = true;
        }
        fds.push_back({p.fd, short(p.connecting ? POLLOUT : POLLIN), 0});
        of.push_back(&p);
      }
      ::poll(fds.data(), fds.size(), 5);
      for (size_t i = 0; i < fds.size(); ++i) {
        Peer &p = *of[i];
        if (!fds[i].revents) continue;
        bool gone = false;
        if (p.connecting) {
          int error = 0;
          socklen_t len = sizeof error;
          ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
          gone = error != 0;
          if (!gone) {
            p.connecting = false;
            if (!p.sendsNothing) (void)!::send(p.fd, kStart, sizeof kStart, MSG_NOSIGNAL);
            ++made_;
          }
        } else {
          char b[512];
          gone = ::read(p.fd, b, sizeof b) <= 0;
        }
        if (gone) {
          ::close(p.fd);
          p.fd = -1;
        }
      }
    }
    for (const Peer &p : peers)
      if (p.fd >= 0) ::close(p.fd);
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> made_{0};
};

}  // namespace

class TestRemoteFlood : public QObject {
  Q_OBJECT
  TestEnv env_;
  MbsimProcess sim_;
  Program server_;
  quint16 port_ = 0;
  QByteArray keyText_;
  std::unique_ptr<RecordingClient> local_;

  // Waits until the flood has made `count` connections: by then the server's handshake places are full.
  bool flooding(const HelloFlood &flood, int count) {
    return QTest::qWaitFor([&] { return flood.made() >= count; }, 10000);
  }

  // How many of `tries` clients with the key connect (a hello answered by a welcome).
  int keyedClientsIn(int tries, QStringList *failures) {
    int in = 0;
    for (int i = 0; i < tries; ++i) {
      QuornaSrvComp::TMBComMaster comp;
      comp.SetConnectKind(platform::ole::ckRemote);
      comp.SetRemoteMachineName(QStringLiteral("127.0.0.1:%1").arg(port_));
      comp.SetRemoteTimeout(3000);
      QElapsedTimer clock;
      clock.start();
      const auto e = ThrownBy<EOleSysError>([&] { comp.Connect(); });
      if (!e)
        ++in;
      else
        *failures << QStringLiteral("%1 ms: %2").arg(clock.elapsed()).arg(e->text());
    }
    return in;
  }

  // The local client's slowest of `count` requests to a silent address, each of which takes its answer time.
  qint64 worstLocalRequestMs(int count) {
    qint64 worst = 0;
    for (int i = 0; i < count; ++i) {
      QElapsedTimer clock;
      clock.start();
      const Exchange e = local_->name(kSilentAddress, 100 + i);
      worst = std::max(worst, clock.elapsed());
      if (e.result != mrNoAnswer) {
        qWarning() << "local request" << i << "ended with" << e.result;
        return -1;
      }
    }
    return worst;
  }

 private Q_SLOTS:
  void initTestCase() {
    QProcess p;
    p.start(TestEnv::program(kServer), {QStringLiteral("--new-key")});
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 0);
    QFile key(platform::ole::DefaultKeyPath());
    QVERIFY(key.open(QIODevice::ReadOnly));
    keyText_ = key.readAll().trimmed();
    QVERIFY2(
        sim_.start({"--port", kPort, "--speed", "19200", "5:2b:vendor=Acme:product=Pump X:revision=2.01"}),
        qPrintable(sim_.error()));
    // Without --verbose: what it logs then is what an administrator reads.
    QVERIFY(server_.start(kServer, {"--listen", "127.0.0.1:0"}));
    QVERIFY2(server_.waitFor("for other machines"), server_.out.constData());
    const auto m = QRegularExpression(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+) "))
                       .match(QString::fromUtf8(server_.out));
    QVERIFY2(m.hasMatch(), server_.out.constData());
    port_ = quint16(m.captured(1).toUInt());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(platform::ole::LocalServerSocketPath()), 10000);

    local_ = std::make_unique<RecordingClient>();
    local_->comp.SetConnectKind(platform::ole::ckRunningInstance);
    local_->comp.Connect();
    QVERIFY(local_->open(kPort));
    local_->comp.SetAnswerDelay(kAnswerMs);
    local_->comp.SetRetries(1);
    QCOMPARE(local_->name(5, 1).result, quint32(mrOk));
    const qint64 quiet = worstLocalRequestMs(2);
    qInfo() << "local request without a flood:" << quiet << "ms";
    QVERIFY(quiet >= kAnswerMs);
  }

  void cleanupTestCase() {
    local_.reset();
    server_.stop();
    sim_.stop();
    QVERIFY2(!keyText_.isEmpty() && !server_.out.contains(keyText_), "the server logged the key");
  }

  void keyedClientsGetInDuringAFlood_data() {
    QTest::addColumn<int>("addresses");
    QTest::addColumn<int>("perAddress");
    QTest::addColumn<bool>("clientsOwn");  // the flood comes from 127.0.0.1, the keyed client's address
    QTest::newRow("1 address") << 1 << 64 << false;
    QTest::newRow("8 addresses") << 8 << 8 << false;
    QTest::newRow("48 from the client's own address") << 1 << 48 << true;
    QTest::newRow("64 addresses") << 64 << 1 << false;
    QTest::newRow("128 addresses") << 128 << 1 << false;
  }
  void keyedClientsGetInDuringAFlood() {
    QFETCH(int, addresses);
    QFETCH(int, perAddress);
    QFETCH(bool, clientsOwn);
    QList<QByteArray> from;
    for (int i = 0; i < addresses; ++i) from << Loopback(clientsOwn ? 1 : 2 + i);
    HelloFlood flood(from, perAddress, port_);
    QVERIFY(flooding(flood, addresses * perAddress));
    QStringList failures;
    const int in = keyedClientsIn(8, &failures);
    const qint64 worst = worstLocalRequestMs(2);
    qInfo() << "keyed clients in:" << in << "of 8; worst local request:" << worst
            << "ms; flood connections made:" << flood.made();
    QVERIFY2(in == 8, qPrintable(failures.join('\n')));
    QVERIFY(worst >= kAnswerMs);
    QVERIFY2(worst <= kAnswerMs + kMarginMs, qPrintable(QStringLiteral("%1 ms").arg(worst)));
  }

  // The local client's requests take their answer time while 128 addresses flood the listener.
  void localClientKeepsItsTimesDuringAFlood() {
    QList<QByteArray> from;
    for (int i = 0; i < 128; ++i) from << Loopback(2 + i);
    HelloFlood flood(from, 1, port_);
    QVERIFY(flooding(flood, 256));
    const qint64 worst = worstLocalRequestMs(8);
    qInfo() << "worst local request during the flood:" << worst << "ms (answer time" << kAnswerMs
            << "ms); flood connections made:" << flood.made();
    QVERIFY(worst >= kAnswerMs);
    QVERIFY2(worst <= kAnswerMs + kMarginMs, qPrintable(QStringLiteral("%1 ms").arg(worst)));
  }

  // A refused handshake is logged with the peer's address and why, once a minute per address however
  // often it comes.
  void refusedHandshakesAreLogged_data() {
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<bool>("tls");  // a TLS client with another key; otherwise plain text
    QTest::addColumn<QString>("why");
    QTest::newRow("plain text") << Loopback(201) << false << "handshake failed";
    QTest::newRow("another key") << Loopback(202) << true << "handshake failed";
  }
  void refusedHandshakesAreLogged() {
    QFETCH(QByteArray, from);
    QFETCH(bool, tls);
    QFETCH(QString, why);
    const platform::ole::PreSharedKey other(QByteArray(32, 'x'));
    for (int i = 0; i < 5; ++i) {
      QSslSocket s;
      QVERIFY(s.bind(QHostAddress(QString::fromLatin1(from)), 0));
      QSignalSpy errors(&s, &QAbstractSocket::errorOccurred);
      if (tls) {
        s.setSslConfiguration(platform::ole::PskTlsConfiguration());
        connect(&s, &QSslSocket::preSharedKeyAuthenticationRequired, &s,
                [&](QSslPreSharedKeyAuthenticator *a) {
                  a->setIdentity(platform::ole::PskIdentity());
                  a->setPreSharedKey(other.bytes());
                });
        s.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port_);
      } else {
        s.connectToHost(QHostAddress::LocalHost, port_);
        QVERIFY(s.waitForConnected(5000));
        s.write("GET / HTTP/1.0\r\n\r\n");
      }
      QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 10000);
    }
    const QRegularExpression line(QStringLiteral("^.*%1[: ].*$").arg(QRegularExpression::escape(from)),
                                  QRegularExpression::MultilineOption);
    QTRY_VERIFY2_WITH_TIMEOUT(line.match(QString::fromUtf8(server_.out)).hasMatch(), server_.out.constData(),
                              5000);
    const QString log = QString::fromUtf8(server_.out);
    QStringList lines;
    for (auto it = line.globalMatch(log); it.hasNext();) lines << it.next().captured(0);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains(why), qPrintable(lines.first()));
    QVERIFY(!server_.out.contains(keyText_));
  }
};

QTEST_GUILESS_MAIN(TestRemoteFlood)
#include "tst_remote_flood.moc"
