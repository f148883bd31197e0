// Activation and the client end of the wire protocol: clear errors and no hang when there is no server,
// when it cannot start, refuses, dies or stays silent; notifications held during a call.

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "ClassReg.h"
#include "ClassTable.h"
#include "OleServer.h"
#include "RemoteDispatch.h"
#include "TestEnv.h"
#include "Thrown.h"
#include "Wire.h"

using namespace platform::ole;
namespace wire = platform::wire;

namespace {

// The three ids differ only in their first field. runningServerAnswers checks that an object
// obtained from a server reports kIntf and kEvents as supported, and kClass as not.
const QUuid kClass{0x1F0C2D31, 0x7A3B, 0x4C55, 0x9E, 0x10, 0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB};
const QUuid kIntf{0x2F0C2D31, 0x7A3B, 0x4C55, 0x9E, 0x10, 0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB};
const QUuid kEvents{0x3F0C2D31, 0x7A3B, 0x4C55, 0x9E, 0x10, 0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB};

// A component over the base: holds what it obtained and records the notifications it is handed.
class TestComponent : public TOleServer {
 public:
  using TOleServer::GetServer;

  // Null means not connected, and both Connect and Disconnect test it first. It is a shared
  // handle: a copy taken elsewhere keeps the object alive after Disconnect, as
  // disconnectStopsEvents does.
  DispatchPtr server;
  QList<int> ids;
  QList<QVariantList> params;
  // True only while Call is inside Invoke. InvokeEvent and LinkLost fold it into
  // handledInsideCall, which is never cleared, so one notification handled too early still shows
  // at the end of the test.
  bool inCall = false;
  bool handledInsideCall = false;
  // Runs after the notification is recorded, so a handler that throws or disconnects still leaves
  // its id in ids.
  std::function<void(int)> onEvent;

  // A second call while connected does nothing. If GetServer throws, the assignment is not reached
  // and server stays null, which ExpectError relies on. GetServer can also return null without an
  // error, as nothingToObtain shows.
  void Connect() override {
    if (server) return;
    server = GetServer();
    ConnectEvents(server);
  }
  // The events are disconnected while the pointer is still held, since DisconnectEvents needs the
  // object. Without a server this does nothing, so a test may disconnect by hand and the
  // destructor can still run it again. handlerReleasesServer calls it from inside an event
  // handler.
  void Disconnect() override {
    if (!server) return;
    DisconnectEvents(server);
    server.reset();
  }
  // Disconnecting here, and not in the base, means the events stop while the lists and onEvent
  // that InvokeEvent uses still exist.
  ~TestComponent() override { Disconnect(); }

  // A call marked as such, so a notification handled inside it is noticed.
  HRESULT Call(int slot, const QVariantList &args, QVariant *result) {
    inCall = true;
    // A failed call comes back as a status, not as an exception, and the tests then read the error
    // text from result.
    const HRESULT hr = server->Invoke(slot, args, result);
    inCall = false;
    return hr;
  }

 protected:
  // The order is class, interface, events. The first is the id that Register and the class table
  // tests use to offer a server.
  void InitServerData() override { SetServerData({kClass, kIntf, kEvents}); }
  void InvokeEvent(int dispId, const QVariantList &p) override {
    handledInsideCall = handledInsideCall || inCall;
    ids.append(dispId);
    params.append(p);
    if (onEvent) onEvent(dispId);
  }
  // Recorded among the notifications as 0.
  void LinkLost(const QString &why) override {
    handledInsideCall = handledInsideCall || inCall;
    ids.append(0);
    params.append(QVariantList{why});
  }
};

// A server in the test process speaking the wire protocol, one connection at a time.
class FakeServer : public QObject {
 public:
  // Both handlers have working defaults, set in the constructor: a greeting is accepted and a call
  // returns success with an empty value. A test replaces only the one whose behaviour it studies,
  // before the client connects.
  std::function<void(FakeServer &, const wire::Message &)> onHello;
  std::function<void(FakeServer &, const wire::Message &)> onCall;
  QList<wire::Message> calls;
  // Becomes null by itself once the socket is deleted, so a test can wait for a connection to
  // appear or to go without holding a dangling pointer.
  QPointer<QLocalSocket> conn;

  FakeServer() {
    onHello = [](FakeServer &s, const wire::Message &) { s.Welcome(0); };
    onCall = [](FakeServer &s, const wire::Message &m) { s.Return(m.id, 0, QVariant()); };
    connect(&server_, &QLocalServer::newConnection, this, [this] {
      conn = server_.nextPendingConnection();
      connect(conn, &QLocalSocket::readyRead, this, [this] { Read(); });
    });
  }

  bool Listen(const QString &path) {
    // The folder may not exist yet, and a socket file left by an earlier server would make listen
    // fail, so both are dealt with first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QLocalServer::removeServer(path);
    return server_.listen(path);
  }

  void Send(const wire::Message &m) {
    conn->write(wire::Encode(m));
    // Flushing hands the bytes to the system now and not at the next turn of the event loop. A
    // handler that sends an event and then calls Die depends on this, because abort throws away
    // whatever is still buffered.
    conn->flush();
  }
  // With the defaults this is a greeting the client accepts. greetingFailures passes a failing
  // status, with or without text, or version 99 to have it refused.
  void Welcome(HRESULT status, const QString &text = {}, int version = wire::kProtocolVersion) {
    wire::Message w;
    w.kind = wire::Kind::Welcome;
    w.status = status;
    w.text = text;
    w.version = version;
    Send(w);
  }
  // The id must be that of the call being answered, since it is what ties an answer to its call.
  // lateAnswerIsDropped answers two calls in a row and counts on it.
  void Return(qint64 id, HRESULT status, const QVariant &value) {
    wire::Message r;
    r.kind = wire::Kind::Return;
    r.id = id;
    r.status = status;
    r.value = value;
    Send(r);
  }
  void Event(int dispId, const QVariantList &args) {
    wire::Message e;
    e.kind = wire::Kind::Event;
    e.dispId = dispId;
    e.args = args;
    Send(e);
  }
  // Often called from onHello or onCall, which run inside the socket's own readyRead signal.
  // Deleting the socket there at once would destroy the sender during its signal, so the deletion
  // is left to the event loop.
  void Die() {
    conn->abort();
    conn->deleteLater();
  }

 private:
  // One readyRead may bring part of a message or several together. The bytes go into reader_,
  // which lives between calls, and the loop handles each complete message until the reader has no
  // further one ready.
  void Read() {
    reader_.append(conn->readAll());
    wire::Message m;
    QString error;
    while (conn && reader_.next(&m, &error) == wire::FrameReader::Status::Ready) {
      if (m.kind == wire::Kind::Hello) {
        onHello(*this, m);
      } else if (m.kind == wire::Kind::Call) {
        // The call is recorded before its handler runs, so inside onCall the list already includes
        // the current call. lateAnswerIsDropped counts on this when it compares the size with 2.
        calls.append(m);
        onCall(*this, m);
      }
    }
  }

  QLocalServer server_;
  wire::FrameReader reader_;
};

// The path is written as given, empty or wrong ones included, because badLocalServer needs such
// registrations. A failed check here returns only from this helper, though the test is still
// marked as failed.
void Register(const QString &localServer) {
  platform::classreg::Registration reg;
  reg.version = QStringLiteral("1.3");
  reg.localServer = localServer;
  QString error;
  QVERIFY2(platform::classreg::WriteUser(kClass, reg, &error), qPrintable(error));
}

}  // namespace

// FakeServer lives in the same thread as the component under test, so it can greet and answer only
// while the client's own wait processes events. A wait that blocked the thread would end in a
// timeout in every test that expects an answer.
class TestOleServer : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TestEnv> env_;

  // Returns an empty path if the file cannot be written. The file is closed before anyone runs it,
  // since the system may refuse to execute a file still open for writing.
  QString Script(const QString &name, const QByteArray &body) {
    const QString path = env_->root() + QLatin1Char('/') + name;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return {};
    f.write("#!/bin/sh\n" + body + "\n");
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
  }

  // Runs GetServer and expects an error with the status and a text containing the part.
  void ExpectError(TestComponent &c, HRESULT status, const QString &part) {
    const auto e = ThrownBy<EOleSysError>([&] { c.Connect(); });
    QVERIFY2(e, "no error raised");
    QVERIFY2(e->text().contains(part), qPrintable(e->text()));
    QCOMPARE(e->ErrorCode(), status);
    // A failed activation must leave the component unconnected, not holding a half-made object.
    QVERIFY(!c.server);
  }

 private Q_SLOTS:
  void initTestCase() { env_ = std::make_unique<TestEnv>(); }

  // Runs before each test function and each data row, so no row sees the registration or socket
  // file of the one before. RemoveUser has to succeed with nothing registered too, as it is before
  // the first test.
  void init() {
    QString error;
    QVERIFY(platform::classreg::RemoveUser(kClass, &error));
    QFile::remove(LocalServerSocketPath());
  }

  void noRegistration() {
    TestComponent c;
    ExpectError(c, REGDB_E_CLASSNOTREG, QStringLiteral("not registered"));
  }

  void badLocalServer_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("part");
    QTest::newRow("empty") << ""
                           << "names no LocalServer";
    QTest::newRow("missing") << "/nonexistent/quornasrv"
                             << "/nonexistent/quornasrv (registered in";
    QTest::newRow("relative") << "bin/quornasrv"
                              << "not an absolute path";
    QTest::newRow("a folder") << "/tmp"
                              << "not an executable file";
    QTest::newRow("exits at once") << "/bin/false"
                                   << "exited before it accepted connections";
  }

  void badLocalServer() {
    QFETCH(QString, program);
    QFETCH(QString, part);
    Register(program);
    TestComponent c;
    c.SetStartTimeout(20000);  // the exit is noticed long before
    // An empty program path counts as a class that is not registered. Every other row has a path,
    // and its failure is one of starting the server.
    ExpectError(c, program.isEmpty() ? REGDB_E_CLASSNOTREG : CO_E_SERVER_EXEC_FAILURE, part);
  }

  void startArguments_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("pattern");
    QTest::newRow("running or new") << int(ckRunningOrNew) << "^--embedding$";
    // A new instance is told to listen on a socket of its own, while the row above gets no socket
    // argument.
    QTest::newRow("new instance") << int(ckNewInstance)
                                  << "^--embedding --socket /.*/quorna/quornasrv-[^ ]+\\.sock$";
  }

  // The started program learns how it was started; it exits without listening.
  void startArguments() {
    QFETCH(int, kind);
    QFETCH(QString, pattern);
    const QString out = env_->root() + QStringLiteral("/args");
    QFile::remove(out);
    // The script writes its arguments and ends, so the expected outcome of Connect is the error
    // about an early exit. The file is complete by then. Removing it beforehand keeps one row from
    // passing on the output of another.
    Register(Script(QStringLiteral("record.sh"), "echo \"$@\" > '" + out.toUtf8() + "'"));
    TestComponent c;
    c.SetConnectKind(static_cast<TConnectKind>(kind));
    ExpectError(c, CO_E_SERVER_EXEC_FAILURE, QStringLiteral("exited before"));
    QFile f(out);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString args = QString::fromUtf8(f.readAll()).trimmed();
    QVERIFY2(QRegularExpression(pattern).match(args).hasMatch(), qPrintable(args));
  }

  void serverThatNeverListens() {
    // With exec the started process itself becomes the sleeper. It lives for 3 seconds against a
    // start timeout of 300 ms, so the failure comes from the timeout and not from an exit.
    Register(Script(QStringLiteral("idle.sh"), "exec sleep 3 >/dev/null 2>&1"));
    TestComponent c;
    c.SetStartTimeout(300);
    ExpectError(c, CO_E_SERVER_EXEC_FAILURE, QStringLiteral("did not accept connections"));
  }

  // A remote server is never looked for locally, and missing set-up is a clear error, not a hang.
  void remoteWithoutSetUp_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("machine");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("part");
    QTest::newRow("machine name, no key")
        << int(ckRunningOrNew) << "plant-7" << int(E_ACCESSDENIED) << "plant-7";
    QTest::newRow("remote kind, no machine")
        << int(ckRemote) << "" << int(E_INVALIDARG) << "no remote machine is named";
  }

  void remoteWithoutSetUp() {
    QFETCH(int, kind);
    QFETCH(QString, machine);
    QFETCH(int, status);
    QFETCH(QString, part);
    FakeServer local;  // would answer, were it asked
    QVERIFY(local.Listen(LocalServerSocketPath()));
    TestComponent c;
    c.SetConnectKind(static_cast<TConnectKind>(kind));
    c.SetRemoteMachineName(machine);
    ExpectError(c, status, part);
    // The local server saw no connection, so the error was not reached by trying it first.
    QVERIFY(!local.conn);
  }

  void nothingToObtain_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("staleFile");
    QTest::newRow("running instance, no socket") << int(ckRunningInstance) << false;
    QTest::newRow("running instance, stale file") << int(ckRunningInstance) << true;
    QTest::newRow("attach to interface") << int(ckAttachToInterface) << false;
  }

  void nothingToObtain() {
    QFETCH(int, kind);
    QFETCH(bool, staleFile);
    // An ordinary file at the socket path stands in for one left by a dead server. It must count
    // as no running server, giving null and no error.
    if (staleFile) {
      QDir().mkpath(QFileInfo(LocalServerSocketPath()).absolutePath());
      QFile f(LocalServerSocketPath());
      QVERIFY(f.open(QIODevice::WriteOnly));
    }
    TestComponent c;
    c.SetConnectKind(static_cast<TConnectKind>(kind));
    c.Connect();
    QVERIFY(!c.server);
  }

  void classTableFirst() {
    ClassTable table;
    int created = 0;
    struct Local : IDispatchObject {
      bool Supports(const QUuid &) const override { return true; }
      // The value 7 is returned nowhere else, so getting it back from Invoke proves that the
      // object came from the table.
      HRESULT Invoke(int, const QVariantList &, QVariant *) override { return 7; }
      void Advise(IEventSink *) override {}
      void Unadvise(IEventSink *) override {}
    };
    table.Register(kClass, [&]() -> DispatchPtr {
      ++created;
      return std::make_shared<Local>();
    });
    // The table and the counter are declared before the component, so they outlive it. The
    // component is given only a pointer to the table.
    TestComponent c;
    c.SetClassTable(&table);
    c.Connect();  // no registration, no server: the table answers
    QVERIFY(c.server);
    QCOMPARE(created, 1);
    QCOMPARE(c.server->Invoke(1, {}, nullptr), 7);
  }

  void runningServerAnswers() {
    FakeServer fake;
    QVERIFY(fake.Listen(LocalServerSocketPath()));
    fake.onCall = [](FakeServer &s, const wire::Message &m) {
      s.Return(m.id, 0, m.args.value(0).toInt() * 2);
    };
    TestComponent c;
    c.Connect();  // no registration needed: one is running
    QVERIFY(c.server);
    QVERIFY(c.server->Supports(kIntf));
    QVERIFY(c.server->Supports(kEvents));
    QVERIFY(!c.server->Supports(kClass));
    QVariant result;
    QCOMPARE(c.Call(4, {21}, &result), S_OK);
    QCOMPARE(result, QVariant(42));
    // Only the Invoke arrived as a call. The three Supports questions before it sent none.
    QCOMPARE(fake.calls.size(), 1);
    QCOMPARE(fake.calls.at(0).slot, 4);
  }

  void greetingFailures_data() {
    QTest::addColumn<int>("behaviour");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("part");
    QTest::newRow("refused with text") << 0 << int(E_ACCESSDENIED) << "wrong class";
    QTest::newRow("refused without text")
        << 1 << int(E_ACCESSDENIED) << QStringLiteral("отказал в соединении (код 0x80070005)");
    QTest::newRow("other version") << 2 << int(E_FAIL) << QStringLiteral("протокол версии 99");
    QTest::newRow("silent") << 3 << int(RPC_E_TIMEOUT) << QStringLiteral("не ответил на приветствие");
    QTest::newRow("closes") << 4 << int(RPC_E_DISCONNECTED)
                            << QStringLiteral("закрыл соединение, не ответив");
  }

  void greetingFailures() {
    QFETCH(int, behaviour);
    QFETCH(int, status);
    QFETCH(QString, part);
    FakeServer fake;
    QVERIFY(fake.Listen(LocalServerSocketPath()));
    fake.onHello = [behaviour](FakeServer &s, const wire::Message &) {
      switch (behaviour) {
        case 0:
          s.Welcome(E_ACCESSDENIED, QStringLiteral("wrong class"));
          break;
        case 1:
          s.Welcome(E_ACCESSDENIED);
          break;
        case 2:
          s.Welcome(0, {}, 99);
          break;
        case 3:
          break;
        default:
          s.Die();
      }
    };
    TestComponent c;
    // This kind gives null when no server is running, but one that is found and then fails the
    // greeting must raise an error.
    c.SetConnectKind(ckRunningInstance);
    // The call timeout bounds the wait for the greeting as well. Behaviour 3 sends nothing, so its
    // error comes after 300 ms.
    c.SetCallTimeout(300);
    ExpectError(c, status, part);
  }

  void serverDiesMidCall() {
    FakeServer fake;
    QVERIFY(fake.Listen(LocalServerSocketPath()));
    fake.onCall = [](FakeServer &s, const wire::Message &) { s.Die(); };
    TestComponent c;
    c.SetCallTimeout(20000);  // the loss is noticed long before
    c.Connect();
    QVariant result;
    QCOMPARE(c.Call(1, {}, &result), RPC_E_DISCONNECTED);
    QVERIFY2(result.toString().contains(QStringLiteral("потеряна")), qPrintable(result.toString()));
    // Later calls fail at once.
    QCOMPARE(c.Call(1, {}, &result), RPC_E_DISCONNECTED);
    QVERIFY2(result.toString().contains(QStringLiteral("потеряна")), qPrintable(result.toString()));
    // The second call was refused on the client's side and never reached the server.
    QCOMPARE(fake.calls.size(), 1);
  }

  void serverNeverAnswers() {
    FakeServer fake;
    QVERIFY(fake.Listen(LocalServerSocketPath()));
    fake.onCall = [](FakeServer &, const wire::Message &) {};
    TestComponent c;
    c.SetCallTimeout(300);
    c.Connect();
    QVariant result;
    QCOMPARE(c.Call(6, {true}, &result), RPC_E_TIMEOUT);
    QVERIFY2(result.toString().contains(QStringLiteral("не ответил на вызов")),
             qPrintable(result.toString()));
  }

  // An answer that comes after its call gave up belongs to nobody; the next call gets its own.
  void lateAnswerIsDropped() {
    FakeServer fake;
    QVERIFY(fake.Listen(LocalServerSocketPath()));
    fake.onCall = [](FakeServer &s, const wire::Message &) {
      // The first call finds one entry in the list and gets no answer, so it times out after 300
      // ms. The second finds two and both are answered, 1 before 2. The client must pass over the
      // answer with the old id and return 2.
      if (s.calls.size() < 2) return;
      for (const wire::Message &c : s.calls) s.Return(c.id, 0, c.args.value(0));
    };
    TestComponent c;
    c.SetCallTimeout(300);
    c.Connect();
    QVariant result;
    QCOMPARE(c.Call(4, {1}, &result), RPC_E_TIMEOUT);
    c.SetCallTimeout(10000);
    QCOMPARE(c.Call(4, {2}, &result), S_OK);
    QCOMPARE(result, QVariant(2));
  }

  void badBytesCloseTheLink() {
    FakeServer fake;
    QVERIFY(fake.Listen(LocalServerSocketPath()));
    fake.onCall = [](FakeServer &s, const wire::Message &) {
      // The length is given explicitly because the data begins with zero bytes, at which a plain
      // string would end. No proper answer follows, so the call can end early only if the client
      // rejects these bytes.
      s.conn->write(QByteArray("\x00\x00\x00\x03\xff\xff\xff", 7));
    };
    TestComponent c;
    c.Connect();
    QVariant result;
    QCOMPARE(c.Call(1, {}, &result), RPC_E_DISCONNECTED);
    QVERIFY2(result.toString().contains(QStringLiteral("неверное сообщение")), qPrintable(result.toString()));
  }

  void uncarriableArgumentsRefused() {
    FakeServer fake;
    QVERIFY(fake.Listen(LocalServerSocketPath()));
    TestComponent c;
    c.Connect();
    QVariant result;
    QCOMPARE(c.Call(1, {QVariant::fromValue(QPointF(1, 2))}, &result), DISP_E_TYPEMISMATCH);
    // The argument was refused before anything was sent, so the server has no half-written message
    // to trip over.
    QCOMPARE(fake.calls.size(), 0);
    // The link is still good.
    QCOMPARE(c.Call(1, {}, &result), S_OK);
  }

  // Notifications sent before the answer reach the component after the call, in order, from the event loop.
  void eventsHeldDuringCall() {
    FakeServer fake;
    QVERIFY(fake.Listen(LocalServerSocketPath()));
    fake.onCall = [](FakeServer &s, const wire::Message &m) {
      s.Event(1, {true});
      s.Event(2, {0, 1, 0x2B, QStringLiteral("name"), 0});
      s.Return(m.id, 0, QVariant());
    };
    TestComponent c;
    c.Connect();
    QVariant result;
    QCOMPARE(c.Call(6, {true}, &result), S_OK);
    // Still zero after Call has returned: held notifications wait for the event loop and are not
    // delivered on the way out of the call.
    QCOMPARE(c.ids.size(), 0);
    QTRY_COMPARE(c.ids, (QList<int>{1, 2}));
    QVERIFY(!c.handledInsideCall);
    QCOMPARE(c.params.at(1).at(3), QVariant(QStringLiteral("name")));
    // One that comes on its own is delivered too.
    fake.Event(1, {false});
    QTRY_COMPARE(c.ids.size(), 3);
    QCOMPARE(c.params.at(2), QVariantList{false});
  }

  // The answer comes well after the notification: the call's wait sees the notification first and must
  // still hold it until the call has returned.
  void eventHeldWhileTheAnswerIsLate() {
    FakeServer fake;
    QVERIFY(fake.Listen(LocalServerSocketPath()));
    fake.onCall = [](FakeServer &s, const wire::Message &m) {
      s.Event(1, {true});
      // The id is copied because m refers to a variable in Read that is gone when the timer fires.
      // Passing s as the context cancels the timer if the server is destroyed first.
      const qint64 id = m.id;
      QTimer::singleShot(100, &s, [&s, id] { s.Return(id, 0, QVariant()); });
    };
    TestComponent c;
    c.Connect();
    QVariant result;
    QCOMPARE(c.Call(6, {true}, &result), S_OK);
    QCOMPARE(c.ids.size(), 0);
    QTRY_COMPARE(c.ids, QList<int>{1});
    QVERIFY(!c.handledInsideCall);
  }

  // The link's end reaches the component once, after the notifications that came before it, and never
  // inside a call.
  void linkLossIsNotifiedOnceAfterTheEvents() {
    FakeServer fake;
    QVERIFY(fake.Listen(LocalServerSocketPath()));
    // The event is sent and then the link ends, with no answer. The call reports the loss through
    // its status, and only afterwards does the event loop deliver 2 and then 0, the mark of
    // LinkLost.
    fake.onCall = [](FakeServer &s, const wire::Message &) {
      s.Event(2, {0, 1, 0x2B, QString(), 1});
      s.Die();
    };
    TestComponent c;
    c.Connect();
    QVariant result;
    QCOMPARE(c.Call(25, {0}, &result), RPC_E_DISCONNECTED);
    QCOMPARE(c.ids.size(), 0);
    QTRY_COMPARE(c.ids, (QList<int>{2, 0}));
    QVERIFY(!c.handledInsideCall);
    QVERIFY2(c.params.at(1).at(0).toString().contains(QStringLiteral("сервер")),
             qPrintable(c.params.at(1).at(0).toString()));
    // Gives a second loss notice, if one were queued, the chance to arrive before the count is
    // checked.
    QCoreApplication::processEvents();
    QCOMPARE(c.ids.size(), 2);
    // An idle link that ends tells it too.
    TestComponent idle;
    FakeServer other;
    QFile::remove(LocalServerSocketPath());
    QVERIFY(other.Listen(LocalServerSocketPath()));
    idle.Connect();
    QTRY_VERIFY(other.conn);
    other.Die();
    QTRY_COMPARE(idle.ids, QList<int>{0});
  }

  // A handler that calls the server: the nested call works and its own notifications wait for it.
  void handlerCallsServer() {
    FakeServer fake;
    QVERIFY(fake.Listen(LocalServerSocketPath()));
    // Call 6 brings event 1, whose handler makes call 5, which brings event 2. Event 2 must wait
    // until call 5 has returned, so the ids come out as 1, 2 with none handled inside a call.
    fake.onCall = [](FakeServer &s, const wire::Message &m) {
      if (m.slot == 6) s.Event(1, {true});
      if (m.slot == 5) s.Event(2, {0, 0, 0, QVariant(), 0});
      s.Return(m.id, 0, true);
    };
    TestComponent c;
    c.Connect();
    c.onEvent = [&c](int dispId) {
      // Without this test event 2 would make call 5 again, which sends another event 2, and so on
      // without end.
      if (dispId != 1) return;
      QVariant r;
      QCOMPARE(c.Call(5, {}, &r), S_OK);
    };
    QVariant result;
    QCOMPARE(c.Call(6, {true}, &result), S_OK);
    QTRY_COMPARE(c.ids, (QList<int>{1, 2}));
    QVERIFY(!c.handledInsideCall);
  }

  void handlerReleasesServer() {
    FakeServer fake;
    QVERIFY(fake.Listen(LocalServerSocketPath()));
    TestComponent c;
    c.Connect();
    // The handler drops the object that is delivering the event to it. Two events are sent, and
    // the second must not arrive once the first has disconnected.
    c.onEvent = [&c](int) { c.Disconnect(); };
    QTRY_VERIFY(fake.conn);
    fake.Event(1, {true});
    fake.Event(1, {false});
    QTRY_VERIFY(!c.server);
    // The connection goes with the object; nothing more arrives.
    QTRY_VERIFY(!fake.conn || fake.conn->state() != QLocalSocket::ConnectedState);
    QCOMPARE(c.ids.size(), 1);
  }

  void disconnectStopsEvents() {
    FakeServer fake;
    QVERIFY(fake.Listen(LocalServerSocketPath()));
    TestComponent c;
    c.Connect();
    auto keep = c.server;  // someone else still holds the object
    c.Disconnect();
    QTRY_VERIFY(fake.conn);
    fake.Event(1, {true});
    QVariant result;
    // Messages on one connection keep their order, so by the time this answer is in, the event
    // sent before it has been read.
    QCOMPARE(keep->Invoke(1, {}, &result), S_OK);  // the event has arrived by now
    // An event wrongly queued for the component would be delivered by these two calls, so the
    // count of zero below means something.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(c.ids.size(), 0);
  }

  void handlerErrorsGoToTheHandler() {
    FakeServer fake;
    QVERIFY(fake.Listen(LocalServerSocketPath()));
    TestComponent c;
    QStringList errors;
    // An exception from a handler started by the event loop has no caller to catch it, so the
    // component hands it to this function.
    c.SetEventErrorHandler([&](std::exception_ptr e) { errors.append(platform::ErrorText(e)); });
    c.onEvent = [](int) { throw platform::Error(QStringLiteral("handler failed")); };
    c.Connect();
    QTRY_VERIFY(fake.conn);
    fake.Event(1, {true});
    QTRY_COMPARE(errors, QStringList{QStringLiteral("handler failed")});
  }
};

// Runs the tests with a core application and no display, which still provides the event loop that
// the sockets and timers need.
QTEST_GUILESS_MAIN(TestOleServer)
#include "tst_oleserver.moc"
