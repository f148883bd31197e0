// The pieces of the remote link on their own: machine names, listen addresses, key text and key files,
// what a client is told when its handshake fails past the key, and how the link stream ends.

#include <sys/stat.h>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSslPreSharedKeyAuthenticator>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <memory>

#include "LinkStream.h"
#include "PreSharedKey.h"
#include "RemoteEndpoint.h"
#include "RemoteMachine.h"
#include "TestEnv.h"
#include "TlsConnect.h"

using platform::ole::CreateKeyFile;
using platform::ole::LoadKey;
using platform::ole::ParseKey;
using platform::ole::ParseRemoteMachine;
using platform::ole::PreSharedKey;
using platform::ole::TlsFailure;

namespace {

// The mode is set by chmod() after the write, because the mode a new file gets at creation is cut
// down by the umask and an existing file keeps the one it had. A short write or a failed chmod()
// gives false, so a test never goes on with a file in the wrong state.
bool WriteFile(const QString &path, const QByteArray &bytes, mode_t mode) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  const bool ok = f.write(bytes) == bytes.size();
  f.close();
  return ok && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Gives 0 when stat() fails, so a missing file never compares equal to 0600 or 0700. The mask
// drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of those fails
// the comparison too.
mode_t ModeOf(const QString &path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A TLS server with a pre-shared key.
class PskBackend : public QTcpServer {
 public:
  explicit PskBackend(PreSharedKey key) : key_(std::move(key)) {}

 protected:
  // Takes the raw descriptor so that the connection becomes a QSslSocket instead of the plain
  // socket QTcpServer would make. The socket is not queued as a pending connection: the server
  // owns it as parent, and its signals drive it from here on.
  void incomingConnection(qintptr descriptor) override {
    auto *s = new QSslSocket(this);
    if (!s->setSocketDescriptor(descriptor)) {
      delete s;
      return;
    }
    // The configuration and the key handler must both be in place before startServerEncryption(),
    // since the handshake asks for the key through the signal.
    s->setSslConfiguration(platform::ole::PskTlsConfiguration());
    QObject::connect(s, &QSslSocket::preSharedKeyAuthenticationRequired, s,
                     [this](QSslPreSharedKeyAuthenticator *a) {
                       // A client with another identity gets no key set, so its handshake cannot
                       // succeed. A client with the right identity but another key passes this
                       // point and fails later in the handshake.
                       if (a->identity() == platform::ole::PskIdentity()) a->setPreSharedKey(key_.bytes());
                     });
    s->startServerEncryption();
  }

 private:
  PreSharedKey key_;
};

// A relay in front of a PskBackend. With hangUp it passes the handshake until the client has sent its
// key exchange and switches to encryption, then closes without an alert.
class PskTestServer : public QTcpServer {
 public:
  // The backend listens on a free loopback port chosen by the system; incomingConnection() reads
  // it back through serverPort().
  PskTestServer(PreSharedKey key, bool hangUp) : backend_(std::move(key)), hangUp_(hangUp) {
    backend_.listen(QHostAddress::LocalHost);
  }

 protected:
  // Joins each client to its own connection to the backend. Bytes from the backend are passed on
  // as they come, while bytes from the client are first split into TLS records, so that the relay
  // can stop at an exact point of the handshake.
  void incomingConnection(qintptr descriptor) override {
    auto *client = new QTcpSocket(this);
    if (!client->setSocketDescriptor(descriptor)) {
      delete client;
      return;
    }
    auto *upstream = new QTcpSocket(this);
    // The handlers outlive this call and capture by value; copies of a shared_ptr still point to
    // one buffer and one flag, so all three handlers see the same state.
    auto pending = std::make_shared<QByteArray>();
    auto cut = std::make_shared<bool>(false);
    upstream->connectToHost(QHostAddress::LocalHost, backend_.serverPort());
    QObject::connect(upstream, &QTcpSocket::readyRead, client, [=] {
      // Read even after the cut, so that whatever the backend still sends, an alert included, is
      // dropped here and never reaches the client.
      const QByteArray b = upstream->readAll();
      if (!*cut) client->write(b);
    });
    // The backend hanging up is passed on to the client. disconnectFromHost() sends buffered data
    // before it closes, so an alert relayed just before still arrives.
    QObject::connect(upstream, &QTcpSocket::disconnected, client, [=] {
      if (!*cut) client->disconnectFromHost();
    });
    // One readyRead may bring part of a record or several at once, so the bytes are collected and
    // the loop takes off whole records only.
    QObject::connect(client, &QTcpSocket::readyRead, upstream, [=, this] {
      *pending += client->readAll();
      // Whole TLS records: type, version, length.
      while (!*cut && pending->size() >= 5) {
        // The length is big-endian and excludes the 5 header bytes: 01 2C means 300, so the record
        // takes 305 bytes. Without quint8 a byte of 0x80 or more could be negative where char is
        // signed.
        const int len = (quint8(pending->at(3)) << 8) | quint8(pending->at(4));
        // The rest of the record comes with a later readyRead; what is here stays in the buffer.
        if (pending->size() < 5 + len) break;
        const QByteArray record = pending->left(5 + len);
        pending->remove(0, 5 + len);
        // Content type 20 is ChangeCipherSpec. Records before it, the key exchange among them,
        // have been forwarded already; this one is not. The flag is set before closing so that the
        // other handlers neither write to the client nor close it again.
        if (hangUp_ && record.at(0) == 20) {
          *cut = true;
          client->disconnectFromHost();
          return;
        }
        upstream->write(record);
      }
    });
  }

 private:
  PskBackend backend_;
  bool hangUp_;
};

}  // namespace

// Qt Test runs each slot once per row of the slot with the same name and _data, or once if there
// is none. env_ lives as long as the object, so files made by one test are still there for the
// next; the key file tests therefore use different names.
class TestRemoteParts : public QObject {
  Q_OBJECT
  TestEnv env_;

 private Q_SLOTS:
  // Both ends rely on it: the end is told once, and never from inside the call that caused it, whose
  // caller is still handling the stream.
  void streamEndIsToldOnceAndNotInsideTheCall_data() {
    // The third row ends the connection from the other side, so it expects a different text from
    // the two rows where this end does it.
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("why");
    QTest::newRow("abort here") << "abort" << platform::ole::kClosedHereText;
    QTest::newRow("close here") << "close" << platform::ole::kClosedHereText;
    QTest::newRow("peer hangs up") << "peer" << platform::ole::kServerClosedText;
  }
  void streamEndIsToldOnceAndNotInsideTheCall() {
    QFETCH(QString, how);
    QFETCH(QString, why);
    TestEnv env;
    QLocalServer server;
    QVERIFY(server.listen(env.runtimeDir() + QStringLiteral("/stream.sock")));
    QString error;
    auto stream = platform::ole::ConnectLocalSocket(server.fullServerName(), 5000, &error);
    QVERIFY2(stream, qPrintable(error));
    QVERIFY(server.waitForNewConnection(5000));
    // nextPendingConnection() gives a child of the server. The pointer is declared after the
    // server and so deletes the socket first, which takes it off the server's list of children.
    std::unique_ptr<QLocalSocket> peer(server.nextPendingConnection());
    // Attached before the stream is ended, so a signal sent from inside abort() or close() would
    // be counted.
    QSignalSpy closed(stream.get(), &platform::ole::LinkStream::closed);
    QVERIFY(stream->write("last words"));
    if (how == QLatin1String("abort")) {
      stream->abort();
    } else if (how == QLatin1String("close")) {
      stream->close();
    } else {
      peer->abort();
    }
    // No event loop has run since the ending call, so a count above 0 here would mean the signal
    // came from inside it.
    QCOMPARE(closed.count(), 0);
    // After abort() or close() a write is refused at once, even though closed has not been sent
    // yet. When the peer hangs up, this end may not have noticed, so either answer is accepted.
    QVERIFY(!stream->write("more") || how == QLatin1String("peer"));
    QTRY_COMPARE(closed.count(), 1);
    QCOMPARE(closed.at(0).at(0).toString(), why);
    QVERIFY(!stream->isOpen());
    // Ending it again tells nothing more.
    stream->abort();
    stream->close();
    // Lets a second signal that was merely queued arrive before the count is checked.
    QCoreApplication::processEvents();
    QCOMPARE(closed.count(), 1);
  }

  void machineNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    // 50502 is the default port machineNames() passes in, expected wherever the name has none. In
    // refused rows the host and port columns are fillers that are not read.
    QTest::newRow("name") << "plant-pc" << true << "plant-pc" << 50502;
    QTest::newRow("name and port") << "plant-pc:6000" << true << "plant-pc" << 6000;
    // Spaces are dropped around the whole text, not inside it: "host: 80" further down is refused.
    QTest::newRow("spaces around") << "  10.1.2.3:7 " << true << "10.1.2.3" << 7;
    QTest::newRow("windows form") << "\\\\PLANT" << true << "PLANT" << 50502;
    QTest::newRow("bracketed v6 with port") << "[::1]:5020" << true << "::1" << 5020;
    QTest::newRow("bracketed v6") << "[fe80::1]" << true << "fe80::1" << 50502;
    // More than one colon without brackets means an address and no port, so the 1 at the end is
    // not taken for port 1.
    QTest::newRow("bare v6") << "::1" << true << "::1" << 50502;
    QTest::newRow("port 0") << "host:0" << false << "" << 0;
    // One past the highest port; cut to 16 bits it would turn into 0.
    QTest::newRow("port too big") << "host:65536" << false << "" << 0;
    QTest::newRow("port not a number") << "host:http" << false << "" << 0;
    QTest::newRow("port signed") << "host:+80" << false << "" << 0;
    QTest::newRow("port with a space") << "host: 80" << false << "" << 0;
    QTest::newRow("port with leading zeros") << "host:0080" << true << "host" << 80;
    QTest::newRow("bracketed v6, colon without port") << "[::1]:" << false << "" << 0;
    QTest::newRow("colon without port") << "host:" << false << "" << 0;
    QTest::newRow("no host") << ":5020" << false << "" << 0;
    QTest::newRow("empty") << "   " << false << "" << 0;
    QTest::newRow("unclosed bracket") << "[::1:5020" << false << "" << 0;
    QTest::newRow("v4 in brackets") << "[127.0.0.1]:5020" << false << "" << 0;
    QTest::newRow("text after bracket") << "[::1]x" << false << "" << 0;
    QTest::newRow("bare v6 that is not one") << "a:b:c" << false << "" << 0;
    QTest::newRow("a path") << "host/share" << false << "" << 0;
    QTest::newRow("inner space") << "plant pc" << false << "" << 0;
    QTest::newRow("user part") << "me@host" << false << "" << 0;
  }
  void machineNames() {
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QString error;
    const auto t = ParseRemoteMachine(name, 50502, &error);
    QCOMPARE(t.has_value(), valid);
    if (!valid) {
      // The message must quote the name as it was typed. For the row "empty" that means all three
      // spaces, not the trimmed text.
      QVERIFY(error.contains(name));
      return;
    }
    QFETCH(QString, host);
    QFETCH(int, port);
    QCOMPARE(t->host, host);
    QCOMPARE(int(t->port), port);
  }

  // Stricter than machine names: the port must be given and the host must be a numeric address.
  // Port 0 is allowed here, where it asks for a free port.
  void listenAddresses_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::newRow("any v4") << "0.0.0.0:50502" << true << "0.0.0.0" << 50502;
    QTest::newRow("loopback, free port") << "127.0.0.1:0" << true << "127.0.0.1" << 0;
    QTest::newRow("any v6") << "[::]:50502" << true << "::" << 50502;
    QTest::newRow("loopback v6") << "[::1]:6" << true << "::1" << 6;
    QTest::newRow("a name") << "localhost:50502" << false << "" << 0;
    QTest::newRow("no port") << "127.0.0.1" << false << "" << 0;
    QTest::newRow("empty port") << "127.0.0.1:" << false << "" << 0;
    // Cut to 16 bits, 70000 would become 4464, a port that looks valid, so the range has to be
    // checked before narrowing.
    QTest::newRow("port too big") << "127.0.0.1:70000" << false << "" << 0;
    QTest::newRow("negative port") << "127.0.0.1:-1" << false << "" << 0;
    QTest::newRow("v6 without brackets") << "::1:50502" << false << "" << 0;
    QTest::newRow("v4 in brackets") << "[127.0.0.1]:1" << false << "" << 0;
    QTest::newRow("brackets without port") << "[::1]" << false << "" << 0;
    QTest::newRow("bad v4") << "300.1.1.1:1" << false << "" << 0;
    QTest::newRow("port with a space") << "127.0.0.1: 1" << false << "" << 0;
    QTest::newRow("highest port") << "127.0.0.1:65535" << true << "127.0.0.1" << 65535;
  }
  void listenAddresses() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QString error;
    const auto a = quornasrv::ParseListenAddress(text, &error);
    QCOMPARE(a.has_value(), valid);
    if (!valid) {
      QVERIFY(!error.isEmpty());
      return;
    }
    QFETCH(QString, address);
    QFETCH(int, port);
    // Compared as addresses, so the spelling of the text does not matter.
    QCOMPARE(a->address, QHostAddress(address));
    QCOMPARE(int(a->port), port);
  }

  void keyText_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("key");  // empty: refused
    const QByteArray k32 =
        QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    QTest::newRow("hex with newline") << k32.toHex() + "\n" << k32;
    QTest::newRow("upper-case hex, spaces around") << "  " + k32.toHex().toUpper() + " \r\n" << k32;
    QTest::newRow("base64") << k32.toBase64() + "\n" << k32;
    // 32 letters "a" are also valid base64, for 24 bytes. Expecting 16 bytes of 0xAA settles that
    // the hex reading wins.
    QTest::newRow("16 bytes") << QByteArray(32, 'a') << QByteArray(16, '\xaa');
    // 30 hex digits make 15 bytes, one fewer than the row above that is accepted.
    QTest::newRow("too short") << QByteArray(30, 'a') << QByteArray();
    QTest::newRow("too long") << QByteArray(130, 'b') << QByteArray();
    QTest::newRow("empty") << QByteArray("\n") << QByteArray();
    // The spaces and the comma belong to neither hex nor base64.
    QTest::newRow("not a key") << QByteArray("this is my password, it is long") << QByteArray();
  }
  void keyText() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, key);
    QString error;
    const auto k = ParseKey(text, &error);
    QCOMPARE(k.has_value(), !key.isEmpty());
    if (k) {
      QCOMPARE(k->bytes(), key);
    } else {
      QVERIFY(!error.isEmpty());
    }
  }

  void identityIsTheSameForEveryKey() {
    // The identity travels in clear: nothing of the key may be learnt from it.
    QVERIFY(!platform::ole::PskIdentity().isEmpty());
    const QByteArray id = platform::ole::PskIdentity();
    QCOMPARE(platform::ole::PskTlsConfiguration().preSharedKeyIdentityHint(), id);
    for (char c : {'a', 'b'}) {
      const PreSharedKey k(QByteArray(32, c));
      // Looks for the start of the key both raw and as hex: for the key of "a" bytes that is
      // "aaaa" and "61616161".
      QVERIFY(!id.contains(k.bytes().left(4)));
      QVERIFY(!id.contains(k.bytes().toHex().left(8)));
    }
  }

  // How a handshake past the key ends tells the client its key was not taken: the server's alert,
  // or the server hanging up without one.
  void otherKeyIsReportedAsSuch_data() {
    QTest::addColumn<QByteArray>("serverKey");
    QTest::addColumn<bool>("hangUpAfterKey");
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("says");
    // The client in otherKeyIsReportedAsSuch() always uses this key, so a row changes just the
    // server's side.
    const QByteArray ours(32, 'k');
    QTest::newRow("same key") << ours << false << int(TlsFailure::None) << QString();
    QTest::newRow("other key") << QByteArray(32, 'o') << false << int(TlsFailure::KeyRejected)
                               << "did not accept the key: its key file differs";
    // The keys are equal here, so the failure can come from nothing but the hang-up.
    QTest::newRow("hang-up after the key") << ours << true << int(TlsFailure::KeyRejected)
                                           << "did not accept the key: it closed the connection after";
  }
  void otherKeyIsReportedAsSuch() {
    QFETCH(QByteArray, serverKey);
    QFETCH(bool, hangUpAfterKey);
    QFETCH(int, failure);
    QFETCH(QString, says);
    PskTestServer server(PreSharedKey(serverKey), hangUpAfterKey);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QString error;
    // Starts with a value that no row expects, so a ConnectTls() that leaves it unset fails the
    // test.
    TlsFailure got = TlsFailure::Unreachable;
    // The relay and its backend live in this same thread, so they can answer only while this call
    // lets events be handled.
    auto t = platform::ole::ConnectTls(QStringLiteral("127.0.0.1"), server.serverPort(),
                                       PreSharedKey(QByteArray(32, 'k')), 10000, &error, &got);
    QCOMPARE(int(got), failure);
    QCOMPARE(bool(t), failure == int(TlsFailure::None));
    if (!says.isEmpty()) QVERIFY2(error.contains(says), qPrintable(error));
    // The key is 32 bytes of 0x6B; its hex form must not show up in the message, whatever the
    // outcome.
    QVERIFY(!error.contains(QString::fromLatin1(QByteArray(32, 'k').toHex())));
  }

  void keyFileModes_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("accepted");
    // Access for the owner alone is accepted, with or without the write bit. One bit for group or
    // others, read or write, is enough to refuse the file.
    QTest::newRow("0600") << 0600 << true;
    QTest::newRow("0400") << 0400 << true;
    QTest::newRow("0644") << 0644 << false;
    QTest::newRow("0640") << 0640 << false;
    QTest::newRow("0604") << 0604 << false;
    QTest::newRow("0620") << 0620 << false;
  }
  void keyFileModes() {
    QFETCH(int, mode);
    QFETCH(bool, accepted);
    const QString path = env_.root() + QStringLiteral("/mode.key");
    // The file left by the 0400 row could not be opened for writing again, so each row starts
    // without one.
    QFile::remove(path);
    // 64 hex digits are a valid 32-byte key, which leaves the mode as the one possible reason to
    // refuse.
    QVERIFY(WriteFile(path, QByteArray(64, 'e') + '\n', mode_t(mode)));
    QString error;
    // Starts as true so that LoadKey() has to clear it: a file that is refused is not a missing
    // one.
    bool missing = true;
    const auto k = LoadKey(path, &error, &missing);
    QCOMPARE(k.has_value(), accepted);
    QVERIFY(!missing);
    if (!accepted) {
      QVERIFY2(error.contains(QStringLiteral("chmod 600")), qPrintable(error));
      QVERIFY(!error.contains(QStringLiteral("eeee")));
    }
  }

  void keyFileFailures() {
    QString error;
    bool missing = false;
    QVERIFY(!LoadKey(env_.root() + QStringLiteral("/absent.key"), &error, &missing));
    QVERIFY(missing);

    // The root is a directory. missing is still true from the call before, so this also checks
    // that it is reset.
    QVERIFY(!LoadKey(env_.root(), &error, &missing));
    QVERIFY(!missing);
    QVERIFY2(error.contains(QStringLiteral("not a regular file")), qPrintable(error));

    const QString big = env_.root() + QStringLiteral("/big.key");
    // The mode is right and the text is all hex digits, so the size must be what is reported.
    QVERIFY(WriteFile(big, QByteArray(5000, 'a'), 0600));
    QVERIFY(!LoadKey(big, &error, &missing));
    QVERIFY2(error.contains(QStringLiteral("too large")), qPrintable(error));

    const QString junk = env_.root() + QStringLiteral("/junk.key");
    // The second escape ends at the "s", which is not a hex digit, so the readable words stay
    // whole and can be searched for in the message below.
    QVERIFY(WriteFile(junk, QByteArray("\x01\x02secret-ish junk"), 0600));
    QVERIFY(!LoadKey(junk, &error, &missing));
    QVERIFY2(error.contains(QStringLiteral("unusable")), qPrintable(error));
    QVERIFY(!error.contains(QStringLiteral("secret-ish")));
  }

  void createKeyFile() {
    const QString path = env_.root() + QStringLiteral("/new/Quorna/quornasrv.key");
    QString error;
    QVERIFY2(CreateKeyFile(path, false, &error), qPrintable(error));
    QCOMPARE(ModeOf(path), mode_t(0600));
    // The folder did not exist before, so its mode comes from CreateKeyFile() as well.
    QCOMPARE(ModeOf(QFileInfo(path).absolutePath()), mode_t(0700));
    const auto first = LoadKey(path, &error);
    QVERIFY2(first, qPrintable(error));
    QCOMPARE(first->bytes().size(), platform::ole::kKeyBytes);

    // An existing key stays unless replacing is asked for.
    QVERIFY(!CreateKeyFile(path, false, &error));
    QVERIFY2(error.contains(QStringLiteral("--force")), qPrintable(error));
    // The refused call must leave the old key byte for byte, not just report an error.
    QCOMPARE(LoadKey(path, &error)->bytes(), first->bytes());

    QVERIFY2(CreateKeyFile(path, true, &error), qPrintable(error));
    QCOMPARE(ModeOf(path), mode_t(0600));
    const auto second = LoadKey(path, &error);
    QVERIFY2(second, qPrintable(error));
    QVERIFY(second->bytes() != first->bytes());
    // Nothing of the replacement is left beside it.
    QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files), QStringList{"quornasrv.key"});
  }

  void createKeyFileDoesNotFollowALink() {
    const QString target = env_.root() + QStringLiteral("/elsewhere");
    const QString path = env_.root() + QStringLiteral("/linked.key");
    // The link points to a file that does not exist. A check that follows links would find the
    // path free, and a plain create would then make the target.
    QVERIFY(QFile::link(target, path));
    QString error;
    QVERIFY(!CreateKeyFile(path, false, &error));
    QVERIFY(!QFileInfo::exists(target));
  }
};

// No GUI is needed, but the application object is: sockets and queued signals depend on its event
// loop.
QTEST_GUILESS_MAIN(TestRemoteParts)
#include "tst_remoteparts.moc"
