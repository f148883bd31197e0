// The client component against a scripted server object reached through the class table.

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTest>
#include <memory>

#include "ClassTable.h"
#include "MBComMasterDisp.h"
#include "OleServer.h"
#include "QuornaSrvComp.h"
#include "ScriptedMaster.h"
#include "TestEnv.h"
#include "Thrown.h"
#include "Wire.h"

using namespace QuornaSrv_TLB;
using platform::ole::ClassTable;
using platform::ole::DispatchPtr;
using platform::ole::EOleSysError;
using platform::ole::HRESULT;
using QuornaSrvComp::TMBComMaster;
using testing::LateBound;
using testing::ScriptedMaster;

namespace {

// Exposes the notification dispatch, to feed it parameter lists directly.
class ProbeMaster : public TMBComMaster {
 public:
  using TMBComMaster::InvokeEvent;
};

// Serves one scripted object on the user's server socket, as the server process does.
class WireHost : public QObject, public platform::ole::IEventSink {
 public:
  // Connections, reads and events are all handled through signals in the test's own thread. A
  // blocking call over the socket can therefore be answered only while the component's wait lets
  // events run. conn_ holds the newest connection, and the host becomes a sink of the object only
  // once there is a client to forward to.
  explicit WireHost(std::shared_ptr<ScriptedMaster> obj) : obj_(std::move(obj)) {
    QObject::connect(&server_, &QLocalServer::newConnection, this, [this] {
      conn_ = server_.nextPendingConnection();
      QObject::connect(conn_, &QLocalSocket::readyRead, this, [this] { Read(); });
      obj_->Advise(this);
    });
  }
  // The scripted object is shared and can outlive the host, while Advise was given a plain pointer
  // to the host. Taking it back here keeps a later notification from reaching a destroyed sink.
  ~WireHost() override { obj_->Unadvise(this); }

  // The server process dies: its connection ends without a word.
  void Die() {
    // Closing the listener first means a client that tries to reconnect finds no server until
    // Listen is called again. abort() then drops the connection at once and discards bytes still
    // waiting to be written, where a normal disconnect would flush them.
    server_.close();
    if (conn_) conn_->abort();
  }

  bool Listen() {
    const QString path = platform::ole::LocalServerSocketPath();
    // Listening fails if the directory for the socket file does not exist yet, for example on the
    // first run in a fresh environment.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // On Unix a socket file left by a process that crashed makes listen() fail with the address in
    // use, so a stale one is removed first.
    QLocalServer::removeServer(path);
    return server_.listen(path);
  }

  // As a sink of the scripted object, the host turns each notification into an Event frame. The id
  // and the parameter list pass through unchanged, so the decoding under test is entirely the
  // client's.
  void Invoke(int dispId, const QVariantList &params) override {
    platform::wire::Message e;
    e.kind = platform::wire::Kind::Event;
    e.dispId = dispId;
    e.args = params;
    Send(e);
  }

 private:
  void Send(const platform::wire::Message &m) {
    // Without a client the message is dropped, not queued. conn_ is a QPointer, so it also reads
    // as null once the socket object has been deleted.
    if (conn_) conn_->write(platform::wire::Encode(m));
  }
  void Read() {
    // One readyRead may bring half a frame or several frames. The bytes are collected in reader_,
    // and the loop takes out whole frames until none is ready; an incomplete rest stays for the
    // next readyRead.
    reader_.append(conn_->readAll());
    platform::wire::Message m;
    QString error;
    while (reader_.next(&m, &error) == platform::wire::FrameReader::Status::Ready) {
      platform::wire::Message answer;
      // The handshake is answered by the host itself and does not reach the scripted object, so it
      // does not add to scripted_->calls. Every other frame is taken as a call.
      if (m.kind == platform::wire::Kind::Hello) {
        answer.kind = platform::wire::Kind::Welcome;
      } else {
        answer.kind = platform::wire::Kind::Return;
        // The id of the call goes back with its answer so that the client can tell which call it
        // belongs to. The object's status travels as it is, failure codes included, and turning it
        // into an exception is left to the client.
        answer.id = m.id;
        answer.status = obj_->Invoke(m.slot, m.args, &answer.value);
      }
      Send(answer);
    }
  }

  std::shared_ptr<ScriptedMaster> obj_;
  QLocalServer server_;
  // The socket is a child of server_, which owns and deletes it. This pointer only watches it and
  // turns null by itself.
  QPointer<QLocalSocket> conn_;
  platform::wire::FrameReader reader_;
};

// How the component reaches the scripted object.
enum Face { kDirect, kLateBound, kOverSocket };
// Tests that loop over this array run the same steps once for each face, with a new object and a
// new component each time.
const Face kFaces[] = {kDirect, kLateBound, kOverSocket};

// Holds the arguments of one OnExchange call. notificationDecoding fills it with a braced list, so
// the field order must stay that of the handler's parameters after the sender.
struct Exchanged {
  int QID = 0, MBAddr = 0, FunNumber = 0;
  QVariant Value;
  quint32 Result = 0;
};

// Shared by CallByName and the expected rows of passThrough_data, so that the arguments sent and
// the arguments expected come from one definition.
const QVariant kDataType = QStringLiteral("word");
const QVariant kValue = QVariantList{1, 2, 3};

// Makes the named call on the component; a property read gives its value.
QVariant CallByName(TMBComMaster &c, const QString &name) {
  // The literal arguments below are repeated as expected lists in passThrough_data, and the QIDs
  // and addresses also appear in lostServerOwesByCall_data, so a change here needs the same change
  // there. Calls without a result use the comma operator to make the call and then yield an
  // invalid QVariant.
  if (name == u"Get_ComPort") return c.ComPort();
  if (name == u"Set_ComPort") return c.SetComPort(QStringLiteral("COM12")), QVariant();
  if (name == u"Get_ComSpeed") return c.ComSpeed();
  if (name == u"Set_ComSpeed") return c.SetComSpeed(115200), QVariant();
  if (name == u"Get_Connected") return c.Connected();
  if (name == u"Set_Connected") return c.SetConnected(true), QVariant();
  // Enum results are turned into int because the expected column holds plain ints, and QCOMPARE on
  // two QVariants would otherwise compare different types.
  if (name == u"Get_LinkType") return int(c.LinkType());
  if (name == u"Set_LinkType") return c.SetLinkType(ltNone), QVariant();
  if (name == u"Get_Mode") return int(c.Mode());
  if (name == u"Set_Mode") return c.SetMode(mmRTU), QVariant();
  if (name == u"Get_Parity") return int(c.Parity());
  if (name == u"Set_Parity") return c.SetParity(paOdd), QVariant();
  // This request carries its own address, 2, as second argument. That is why its owed exchange in
  // lostServerOwesByCall_data reads "1 2 3 3", while the other requests there show the
  // DeviceAddres set beforehand.
  if (name == u"Exchange") return c.Exchange(1, 2, 3, 4, 5, 6, kValue), QVariant();
  if (name == u"FreeAllTasks") return c.FreeAllTasks(), QVariant();
  if (name == u"FreeTask") return c.FreeTask(9), QVariant();
  if (name == u"Get_DeviceAddres") return c.DeviceAddres();
  if (name == u"Set_DeviceAddres") return c.SetDeviceAddres(255), QVariant();
  if (name == u"Get_Retries") return c.Retries();
  if (name == u"Set_Retries") return c.SetRetries(100), QVariant();
  if (name == u"Get_AnswerDelay") return c.AnswerDelay();
  if (name == u"Set_AnswerDelay") return c.SetAnswerDelay(32767), QVariant();
  if (name == u"ReadInputRegs") return c.ReadInputRegs(1, 250, 30001, kDataType, 4), QVariant();
  if (name == u"ReadHoldRegs") return c.ReadHoldRegs(2, 0, 40001, kDataType, 2), QVariant();
  if (name == u"WriteHoldRegs") return c.WriteHoldRegs(3, 0, 40010, kValue), QVariant();
  if (name == u"GetDeviceName") return c.GetDeviceName(0), QVariant();
  if (name == u"TestDevice") return c.TestDevice(-4), QVariant();
  if (name == u"ReadInputBins") return c.ReadInputBins(5, 10, 100, 16), QVariant();
  if (name == u"ReadHoldBins") return c.ReadHoldBins(6, 20, 200, 8), QVariant();
  if (name == u"WriteHoldBins") return c.WriteHoldBins(7, 0, 300, QVariantList{true, false}), QVariant();
  if (name == u"Get_OptimalUseFunction") return c.OptimalUseFunction();
  if (name == u"Set_OptimalUseFunction") return c.SetOptimalUseFunction(false), QVariant();
  if (name == u"ReadTimeArch")
    return c.ReadTimeArch(8, 1, 2, 2024, 12, 31, 23, 59, 58, kDataType), QVariant();
  // The "short" names leave out the trailing data type. The operation must still receive its full
  // argument list, with the "parameter not found" value in the last place.
  if (name == u"ReadTimeArch short") return c.ReadTimeArch(8, 1, 2, 2024, 12, 31, 23, 59, 58), QVariant();
  if (name == u"ReadIndexArch") return c.ReadIndexArch(9, 3, 4, 77, kDataType), QVariant();
  if (name == u"ReadIndexArch short") return c.ReadIndexArch(9, 3, 4, 77), QVariant();
  if (name == u"ResetDeviceCOMOption") return c.ResetDeviceCOMOption(10), QVariant();
  if (name == u"Get_AdjustToWord") return c.AdjustToWord();
  if (name == u"Set_AdjustToWord") return c.SetAdjustToWord(true), QVariant();
  if (name == u"Get_InterByte") return c.InterByte();
  if (name == u"Set_InterByte") return c.SetInterByte(50), QVariant();
  if (name == u"ReadStatus") return c.ReadStatus(11, 1000), QVariant();
  // A mistyped name in a data table stops the whole run here, so it cannot pass as a call that
  // returned nothing.
  qFatal("no such call in the test: %s", qPrintable(name));
}

}  // namespace

// Runs the component against one scripted object reached in three ways: handed out directly by a
// class table, behind a late-bound face, or served over a local socket. Offer() sets up one of
// these ways; the test then makes calls on a fresh component and looks at what the object
// recorded, what the handlers saw and how often the factory ran. The shared fields are cleared by
// init() before each test function and each data row, so a test that needs a server must call
// Offer() itself. Changes to scripted_ must come after Offer(), which replaces the object.
class TestMBComMaster : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TestEnv> env_;
  // Private to this fixture and given to the components through SetClassTable, so the tests
  // control what a class lookup finds.
  ClassTable table_;
  std::shared_ptr<ScriptedMaster> scripted_;
  std::shared_ptr<LateBound> lateBound_;
  // Counts runs of the factory since the last Offer() or init(). It stays 0 over the socket, where
  // the table has no entry.
  int created_ = 0;
  std::unique_ptr<WireHost> host_;

  // The class table hands out the scripted object itself or only its late-bound face; or a server on the
  // socket serves it.
  void Offer(int face) {
    created_ = 0;
    // The old host goes first: it releases the socket path and withdraws its sink from the
    // previous scripted object before that object is replaced.
    host_.reset();
    // For kOverSocket the entry must stay absent. With a factory still registered the component
    // could get the object from the table and the socket would go untested.
    table_.Unregister(CLASS_MBComMaster);
    scripted_ = std::make_shared<ScriptedMaster>();
    lateBound_ = std::make_shared<LateBound>(scripted_);
    if (face == kOverSocket) {
      host_ = std::make_unique<WireHost>(scripted_);
      QVERIFY(host_->Listen());
      return;
    }
    // The lambda reads scripted_ and lateBound_ when it runs, not when it is registered, so each
    // connect gets the current objects. A repeated connect is handed the same object again and
    // only created_ grows.
    table_.Register(CLASS_MBComMaster, [this, face]() -> DispatchPtr {
      ++created_;
      if (face == kLateBound) return lateBound_;
      return scripted_;
    });
  }

 private Q_SLOTS:
  void initTestCase() { env_ = std::make_unique<TestEnv>(); }

  // Qt Test calls this before every test function and every data row. It leaves an empty table and
  // no socket server, which assertionWhenNothingToConnect relies on.
  void init() {
    created_ = 0;
    host_.reset();
    table_.Unregister(CLASS_MBComMaster);
    scripted_.reset();
    lateBound_.reset();
  }

  void passThrough_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("slot");
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<QVariant>("value");
    // An invalid QVariant marks a call without a result; passThrough skips the value comparison
    // for it.
    const QVariant none;
    const QVariant notGiven = platform::ole::ParamNotFound();
    // One call by its name in CallByName, the slot and argument list the object must record, and
    // the value a read must bring back. Enum arguments are expected as plain ints, so ltNone
    // arrives as -1 and paOdd as 1.
    struct Row {
      const char *call;
      int slot;
      QVariantList args;
      QVariant value;
    };
    const Row rows[] = {
        {"Get_ComPort", slotGetComPort, {}, ScriptedMaster::kComPort},
        {"Set_ComPort", slotSetComPort, {QStringLiteral("COM12")}, none},
        {"Get_ComSpeed", slotGetComSpeed, {}, ScriptedMaster::kComSpeed},
        {"Set_ComSpeed", slotSetComSpeed, {115200}, none},
        {"Get_Connected", slotGetConnected, {}, true},
        {"Set_Connected", slotSetConnected, {true}, none},
        {"Get_LinkType", slotGetLinkType, {}, int(ltRS485)},
        {"Set_LinkType", slotSetLinkType, {-1}, none},
        {"Get_Mode", slotGetMode, {}, 3},
        {"Set_Mode", slotSetMode, {0}, none},
        {"Get_Parity", slotGetParity, {}, int(paNone)},
        {"Set_Parity", slotSetParity, {1}, none},
        {"Exchange", slotExchange, {1, 2, 3, 4, 5, 6, kValue}, none},
        {"FreeAllTasks", slotFreeAllTasks, {}, none},
        {"FreeTask", slotFreeTask, {9}, none},
        {"Get_DeviceAddres", slotGetDeviceAddres, {}, ScriptedMaster::kDeviceAddres},
        {"Set_DeviceAddres", slotSetDeviceAddres, {255}, none},
        {"Get_Retries", slotGetRetries, {}, ScriptedMaster::kRetries},
        {"Set_Retries", slotSetRetries, {100}, none},
        {"Get_AnswerDelay", slotGetAnswerDelay, {}, ScriptedMaster::kAnswerDelay},
        {"Set_AnswerDelay", slotSetAnswerDelay, {32767}, none},
        {"ReadInputRegs", slotReadInputRegs, {1, 250, 30001, kDataType, 4}, none},
        {"ReadHoldRegs", slotReadHoldRegs, {2, 0, 40001, kDataType, 2}, none},
        {"WriteHoldRegs", slotWriteHoldRegs, {3, 0, 40010, kValue}, none},
        {"GetDeviceName", slotGetDeviceName, {0}, none},
        {"TestDevice", slotTestDevice, {-4}, none},
        {"ReadInputBins", slotReadInputBins, {5, 10, 100, 16}, none},
        {"ReadHoldBins", slotReadHoldBins, {6, 20, 200, 8}, none},
        {"WriteHoldBins", slotWriteHoldBins, {7, 0, 300, QVariantList{true, false}}, none},
        {"Get_OptimalUseFunction", slotGetOptimalUseFunction, {}, true},
        {"Set_OptimalUseFunction", slotSetOptimalUseFunction, {false}, none},
        {"ReadTimeArch", slotReadTimeArch, {8, 1, 2, 2024, 12, 31, 23, 59, 58, kDataType}, none},
        {"ReadTimeArch short", slotReadTimeArch, {8, 1, 2, 2024, 12, 31, 23, 59, 58, notGiven}, none},
        {"ReadIndexArch", slotReadIndexArch, {9, 3, 4, 77, kDataType}, none},
        {"ReadIndexArch short", slotReadIndexArch, {9, 3, 4, 77, notGiven}, none},
        {"ResetDeviceCOMOption", slotResetDeviceCOMOption, {10}, none},
        {"Get_AdjustToWord", slotGetAdjustToWord, {}, true},
        {"Set_AdjustToWord", slotSetAdjustToWord, {true}, none},
        {"Get_InterByte", slotGetInterByte, {}, ScriptedMaster::kInterByte},
        {"Set_InterByte", slotSetInterByte, {50}, none},
        {"ReadStatus", slotReadStatus, {11, 1000}, none},
    };
    for (const Row &r : rows) {
      QTest::addRow("%s", r.call) << QString::fromLatin1(r.call) << r.slot << r.args << r.value;
    }
  }

  // Every property and request reaches the matching operation with its arguments unchanged, on the
  // object itself and through its late-bound face; a read brings the object's value back.
  void passThrough() {
    QFETCH(QString, call);
    QFETCH(int, slot);
    QFETCH(QVariantList, args);
    QFETCH(QVariant, value);
    for (const int face : kFaces) {
      Offer(face);
      TMBComMaster comp;
      comp.SetClassTable(&table_);
      comp.SetConnectKind(platform::ole::ckRunningInstance);
      // Nothing has connected yet, so this call also has to establish the link. The count of
      // exactly one below shows that connecting is not itself recorded as a call on the object.
      const QVariant got = CallByName(comp, call);
      // A write sent ahead goes out with the next pass of the event loop when no call follows it.
      QTRY_VERIFY2(scripted_->calls == 1, qPrintable(QStringLiteral("face %1").arg(face)));
      QCOMPARE(scripted_->slot, slot);
      QCOMPARE(scripted_->args, args);
      // The object's own record shows what arrived; this one shows that the late-bound face was
      // given the same list, in the same order.
      if (face == kLateBound) QCOMPARE(lateBound_->lastArgs, args);
      // On the two table faces the factory must have run once. Over the socket it must not have
      // run, which proves that the object was reached through the host.
      QCOMPARE(created_, face == kOverSocket ? 0 : 1);
      if (value.isValid()) QCOMPARE(got, value);
    }
  }

  void readIndexArchShortFormSendsParamNotFound() {
    // The parameter is an int: true becomes 1, which is kLateBound, and false in other tests
    // becomes 0, which is kDirect. The late-bound face is needed here because lastArgs is read
    // from it.
    Offer(true);
    TMBComMaster comp;
    comp.SetClassTable(&table_);
    comp.ReadIndexArch(0, 1, 1, 5);
    // Four arguments were given and five must arrive. The omitted one is filled in at index 4, not
    // cut off the list.
    QCOMPARE(lateBound_->lastArgs.size(), 5);
    const QVariant dataType = lateBound_->lastArgs.at(4);
    QVERIFY(platform::ole::IsErrorVariant(dataType));
    QCOMPARE(dataType.value<platform::ole::ErrorVariant>().scode, platform::ole::DISP_E_PARAMNOTFOUND);
  }

  void failureBecomesError_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("face");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("serverText");
    QTest::addColumn<QString>("expected");
    // A write sent ahead over the socket returns at once; the call after it raises the write's error.
    QTest::addColumn<bool>("toldByTheNextCall");
    // The codes are held as int to match the type of the "status" column. Failures are negative as
    // signed values.
    const int invalid = platform::ole::E_INVALIDARG;
    const int fail = platform::ole::E_FAIL;
    const QString retries = QStringLiteral("Retries must be 1 to 100");
    for (const int face : kFaces) {
      const char *name = face == kDirect ? "direct" : face == kLateBound ? "late-bound" : "over the socket";
      // Only this row over the socket expects the error from the following call. The reads and
      // requests below raise their own error on every face, so they must wait for their answer
      // even over the socket.
      QTest::addRow("write with text, %s", name)
          << "Set_Retries" << face << invalid << retries << retries << (face == kOverSocket);
      // With an empty server text the component makes its own sentence, with the status as eight
      // hex digits: E_FAIL gives 0x80004005.
      QTest::addRow("read without text, %s", name)
          << "Get_ComPort" << face << fail << "" << QStringLiteral("Сервер ModBus вернул ошибку 0x80004005")
          << false;
      QTest::addRow("request without text, %s", name)
          << "GetDeviceName" << face << fail << "" << QStringLiteral("Сервер ModBus вернул ошибку 0x80004005")
          << false;
      // 0x80000000 is the lowest 32-bit signed value and has no positive counterpart in int. The
      // text must show its bit pattern, with no minus sign and no overflow from negating it.
      QTest::addRow("lowest negative, %s", name)
          << "FreeTask" << face << int(0x80000000u) << ""
          << QStringLiteral("Сервер ModBus вернул ошибку 0x80000000") << false;
    }
  }

  void failureBecomesError() {
    QFETCH(QString, call);
    QFETCH(int, face);
    QFETCH(int, status);
    QFETCH(QString, serverText);
    QFETCH(QString, expected);
    QFETCH(bool, toldByTheNextCall);
    Offer(face);
    // Set after Offer(), since Offer() makes a new scripted object and would lose these settings.
    scripted_->status = status;
    scripted_->failText = serverText;
    TMBComMaster comp;
    comp.SetClassTable(&table_);
    // Number of calls the object must have seen by the time the error is raised: one normally, two
    // when a second call was needed to bring the error out.
    int calls = 1;
    std::optional<EOleSysError> e;
    if (toldByTheNextCall) {
      // Returns without an exception even though the object will refuse the write. The error waits
      // in the component until the next call.
      CallByName(comp, call);
      // This object answers the write too, and runs the call, which works: the write's failure is told.
      QTRY_COMPARE(scripted_->calls, 1);
      // From here the object answers with success, so the error caught next can only come from the
      // earlier write and not from GetDeviceName.
      scripted_->status = 1;
      e = ThrownBy<EOleSysError>([&] { comp.GetDeviceName(0); });
      calls = 2;
    } else {
      e = ThrownBy<EOleSysError>([&] { CallByName(comp, call); });
    }
    QVERIFY2(e, "no error raised");
    QCOMPARE(e->ErrorCode(), status);
    QCOMPARE(e->text(), expected);
    // A positive status is success, and a failure is told once.
    scripted_->status = 1;
    // Both calls must now pass without an exception, and both must reach the object. The total is
    // 1 + 2 = 3 where the call raised its own error, and 2 + 2 = 4 where the next call told it.
    // GetDeviceName waits for its answer, so a write sent ahead of it has arrived by the time of
    // the count.
    CallByName(comp, call);
    comp.GetDeviceName(0);
    QCOMPARE(scripted_->calls, calls + 2);
  }

  void notificationDecoding_data() {
    QTest::addColumn<int>("dispId");
    QTest::addColumn<QVariantList>("params");
    QTest::addColumn<bool>("handlers");
    QTest::addColumn<int>("changes");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("exchanges");
    QTest::addColumn<QVariantList>("decoded");  // QID, MBAddr, FunNumber, Value, Result
    QTest::addColumn<QString>("failure");       // ChannelFailure() afterwards

    // The last parameter is wider than 32 bits. 0x100000005 loses its upper part and the handler
    // must get 5.
    const QVariantList exchange{5, 17, 0x2B, QStringLiteral("ACME Meter 1.2"), qlonglong(0x100000005LL)};
    const QVariantList decoded{5, 17, 0x2B, QStringLiteral("ACME Meter 1.2"), 5u};
    // The parameters would be valid for id 1, so the row shows that an id outside the known ones
    // calls no handler.
    QTest::newRow("-1") << -1 << QVariantList{true} << true << 0 << false << 0 << QVariantList{} << QString();
    QTest::newRow("1 true") << 1 << QVariantList{true} << true << 1 << true << 0 << QVariantList{}
                            << QString();
    QTest::newRow("1 false") << 1 << QVariantList{false} << true << 1 << false << 0 << QVariantList{}
                             << QString();
    // Automation represents true as -1, so any conversion to bool has to take nonzero as true, not
    // just 1.
    QTest::newRow("1 as integer -1") << 1 << QVariantList{-1} << true << 1 << true << 0 << QVariantList{}
                                     << QString();
    QTest::newRow("1 as integer 0") << 1 << QVariantList{0} << true << 1 << false << 0 << QVariantList{}
                                    << QString();
    QTest::newRow("2 cut to 32 bits") << 2 << exchange << true << 0 << false << 1 << decoded << QString();
    // Each integer place gets a different type: text "0" gives 0, the double 1.0 gives 1, and a
    // 64-bit 17 gives 17. 4294967295.0 gives 0xFFFFFFFF, which a conversion through a signed
    // 32-bit int could not carry. The missing Value stays an invalid QVariant.
    QTest::newRow("2 integers as text and double")
        << 2 << QVariantList{QStringLiteral("0"), 1.0, qlonglong(17), QVariant(), 4294967295.0} << true << 0
        << false << 1 << QVariantList{0, 1, 17, QVariant(), 0xFFFFFFFFu} << QString();
    // Value has no fixed type: a list must arrive as the same list, without conversion.
    QTest::newRow("2 value kept as is")
        << 2 << QVariantList{0, 1, 3, QVariantList{1, 2}, 0} << true << 0 << false << 1
        << QVariantList{0, 1, 3, QVariantList{1, 2}, 0u} << QString();
    QTest::newRow("3") << 3 << exchange << true << 0 << false << 0 << QVariantList{} << QString();
    QTest::newRow("1 without handlers")
        << 1 << QVariantList{true} << false << 0 << false << 0 << QVariantList{} << QString();
    QTest::newRow("2 without handlers")
        << 2 << exchange << false << 0 << false << 0 << QVariantList{} << QString();
    // Missing parameters do not suppress the event. The handler still runs once, with zeros and an
    // invalid Value.
    QTest::newRow("2 without parameters") << 2 << QVariantList{} << true << 0 << false << 1
                                          << QVariantList{0, 0, 0, QVariant(), 0u} << QString();

    // A reason may follow the state; an older server gives none, and an older client reads parameter 0 only.
    const QString why = QStringLiteral("cannot open /dev/ttyUSB0: the device is gone");
    // The text after a false state must be kept for ChannelFailure(); the handler itself is only
    // given the bool.
    QTest::newRow("1 false with a reason")
        << 1 << QVariantList{false, why} << true << 1 << false << 0 << QVariantList{} << why;
    QTest::newRow("1 false with a reason and more")
        << 1 << QVariantList{false, why, 42} << true << 1 << false << 0 << QVariantList{} << why;
    // With the channel open there is no failure to report, so the text is ignored and
    // ChannelFailure() stays empty.
    QTest::newRow("1 true with a reason")
        << 1 << QVariantList{true, why} << true << 1 << true << 0 << QVariantList{} << QString();
    // Only a text counts as a reason. The 7 is not turned into "7".
    QTest::newRow("1 false, reason not a text")
        << 1 << QVariantList{false, 7} << true << 1 << false << 0 << QVariantList{} << QString();
    // The reason is recorded even when nobody listens, so a program can ask for it later without
    // having set a handler.
    QTest::newRow("1 false with a reason, without handlers")
        << 1 << QVariantList{false, why} << false << 0 << false << 0 << QVariantList{} << why;
  }

  void notificationDecoding() {
    QFETCH(int, dispId);
    QFETCH(QVariantList, params);
    QFETCH(bool, handlers);
    QFETCH(int, changes);
    QFETCH(bool, connected);
    QFETCH(int, exchanges);
    QFETCH(QVariantList, decoded);
    QFETCH(QString, failure);
    // No server and no Connect are needed: InvokeEvent is called directly and the handlers run
    // before it returns, so the counts can be compared without waiting.
    ProbeMaster comp;
    int changeCount = 0, exchangeCount = 0;
    bool gotConnected = false;
    Exchanged got;
    TMBComMaster *sender = nullptr;
    if (handlers) {
      comp.SetOnChangeConnected([&](TMBComMaster &s, bool c) {
        sender = &s;
        ++changeCount;
        gotConnected = c;
      });
      comp.SetOnExchange([&](TMBComMaster &s, std::int32_t q, std::int32_t a, std::int32_t f,
                             const QVariant &v, std::uint32_t r) {
        sender = &s;
        ++exchangeCount;
        got = {q, a, f, v, r};
      });
    }
    comp.InvokeEvent(dispId, params);
    QCOMPARE(changeCount, changes);
    QCOMPARE(exchangeCount, exchanges);
    // gotConnected means something only if the handler ran. Otherwise it still holds its initial
    // false, which would match by accident.
    if (changes) QCOMPARE(gotConnected, connected);
    if (exchanges) {
      QCOMPARE(got.QID, decoded.at(0).toInt());
      QCOMPARE(got.MBAddr, decoded.at(1).toInt());
      QCOMPARE(got.FunNumber, decoded.at(2).toInt());
      QCOMPARE(got.Value, decoded.at(3));
      QCOMPARE(got.Result, decoded.at(4).toUInt());
    }
    // Handlers receive the component itself, not a copy, so one handler can serve several
    // components. The cast gives both sides the same pointer type.
    if (changes || exchanges) QCOMPARE(sender, static_cast<TMBComMaster *>(&comp));
    QCOMPARE(comp.ChannelFailure(), failure);
  }

  // The server's notifications reach the handlers through the event loop, on both faces of the object.
  void notificationsFromObject() {
    for (const int face : kFaces) {
      Offer(face);
      TMBComMaster comp;
      comp.SetClassTable(&table_);
      QList<quint32> results;
      comp.SetOnExchange([&](TMBComMaster &, std::int32_t, std::int32_t, std::int32_t, const QVariant &,
                             std::uint32_t r) { results.append(r); });
      // The component must be connected before the notices are raised: the object has no sink
      // until then, and over the socket the host drops events while it has no client.
      comp.Connect();
      scripted_->NotifyExchange(0, 1, 0x2B, QString(), 1);
      scripted_->NotifyExchange(0, 1, 0x2B, QString(), 2);
      // Nothing may have arrived yet, as the event loop has not run since the notices were raised.
      // The wait below then expects both, in the order 1, 2.
      QCOMPARE(results.size(), 0);
      QTRY_COMPARE(results, (QList<quint32>{1, 2}));
    }
  }

  // A notification the object raises inside a call reaches the handler only after the call returned.
  void notificationNeverInsideCall() {
    for (const int face : kFaces) {
      Offer(face);
      // The hook runs while the object is handling the call. The slot check limits the notice to
      // the write of Connected, so other calls raise nothing.
      scripted_->during = [](ScriptedMaster &m, int slot) {
        if (slot == slotSetConnected) m.NotifyChangeConnected(true);
      };
      TMBComMaster comp;
      comp.SetClassTable(&table_);
      bool inCall = false;
      int handled = 0;
      bool handledInsideCall = false;
      comp.SetOnChangeConnected([&](TMBComMaster &, bool) {
        ++handled;
        handledInsideCall = handledInsideCall || inCall;
      });
      // The flag is true exactly while SetConnected runs, so a handler called from inside it would
      // set handledInsideCall.
      inCall = true;
      comp.SetConnected(true);
      inCall = false;
      // Checked without waiting: even over the socket the object must have handled this write when
      // it returns, unlike the writes that are sent ahead.
      QCOMPARE(scripted_->calls, 1);
      QCOMPARE(handled, 0);
      QTRY_COMPARE(handled, 1);
      QVERIFY(!handledInsideCall);
    }
  }

  void secondConnectObtainsNothing() {
    Offer(false);
    TMBComMaster comp;
    comp.SetClassTable(&table_);
    comp.Connect();
    // Kept to show that neither the second Connect nor the later call replaces the interface. A
    // single sink also means that each notification would be delivered once, not twice.
    const auto first = comp.DefaultInterface();
    comp.Connect();
    comp.SetComSpeed(9600);
    QCOMPARE(created_, 1);
    QCOMPARE(comp.DefaultInterface(), first);
    QCOMPARE(scripted_->SinkCount(), 1);
  }

  void firstUseConnects() {
    Offer(false);
    TMBComMaster comp;
    comp.SetClassTable(&table_);
    // Building the component and giving it the table must not touch the server. Only the read
    // below runs the factory and attaches the sink.
    QCOMPARE(created_, 0);
    QCOMPARE(comp.ComSpeed(), ScriptedMaster::kComSpeed);
    QCOMPARE(created_, 1);
    QCOMPARE(scripted_->SinkCount(), 1);
  }

  void connectToDetachesOldSink() {
    auto a = std::make_shared<ScriptedMaster>();
    auto b = std::make_shared<ScriptedMaster>();
    TMBComMaster comp;
    QList<bool> seen;
    comp.SetOnChangeConnected([&](TMBComMaster &, bool c) { seen.append(c); });
    comp.ConnectTo(a);
    QCOMPARE(a->SinkCount(), 1);
    // Raised before the switch, still on its way: dropped with the old sink.
    a->NotifyChangeConnected(true);
    // Switching must detach from the old object, attach to the new one and discard what the old
    // sink had still queued.
    comp.ConnectTo(b);
    QCOMPARE(a->SinkCount(), 0);
    QCOMPARE(b->SinkCount(), 1);
    a->NotifyChangeConnected(true);
    b->NotifyChangeConnected(false);
    // The dropped notice was raised first, so had it survived it would head the list. Seeing
    // exactly {false} shows that neither notice from the first object came through.
    QTRY_COMPARE(seen.size(), 1);
    QCOMPARE(seen, QList<bool>{false});
    // And the calls go to the new one.
    comp.SetComPort(QStringLiteral("COM3"));
    QCOMPARE(a->calls, 0);
    QCOMPARE(b->calls, 1);
  }

  void connectToLateBoundFace() {
    auto inner = std::make_shared<ScriptedMaster>();
    // ConnectTo takes the typed interface, and the proxy supplies it on top of an object that is
    // reached only by late-bound calls. Attaching and detaching the sink must work through both
    // layers.
    auto proxy = std::make_shared<TMBComMasterDispProxy>(std::make_shared<LateBound>(inner));
    TMBComMaster comp;
    comp.ConnectTo(proxy);
    QCOMPARE(inner->SinkCount(), 1);
    QCOMPARE(comp.ComPort(), ScriptedMaster::kComPort);
    comp.Disconnect();
    QCOMPARE(inner->SinkCount(), 0);
  }

  void disconnectAndDestructionDetach() {
    Offer(false);
    // Declared outside the inner block because the handler refers to it and a late delivery after
    // the component's end would still write to it.
    int handled = 0;
    {
      TMBComMaster comp;
      comp.SetClassTable(&table_);
      comp.SetOnChangeConnected([&](TMBComMaster &, bool) { ++handled; });
      comp.Connect();
      comp.Disconnect();
      QCOMPARE(scripted_->SinkCount(), 0);
      // A second Disconnect with nothing connected must do no harm.
      comp.Disconnect();
      comp.Connect();
      // Disconnect gives the object up, so connecting again asks the factory a second time,
      // although the factory returns the same object.
      QCOMPARE(created_, 2);
      QCOMPARE(scripted_->SinkCount(), 1);
      // Raised just before the component goes away: must not reach it afterwards.
      scripted_->NotifyChangeConnected(true);
    }
    QCOMPARE(scripted_->SinkCount(), 0);
    // Delivers whatever was still queued. If the notice were still bound to the destroyed
    // component it would show up here, as a count of 1 or a crash.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(handled, 0);
  }

  void handlerMayReleaseComponent() {
    Offer(false);
    auto comp = std::make_unique<TMBComMaster>();
    comp->SetClassTable(&table_);
    // The handler destroys the component that is calling it, so after a handler returns the
    // dispatch must not touch the component again. The second notice raised below is still queued
    // at that moment and must be dropped.
    comp->SetOnChangeConnected([&](TMBComMaster &, bool) { comp.reset(); });
    comp->Connect();
    scripted_->NotifyChangeConnected(true);
    scripted_->NotifyChangeConnected(false);
    QTRY_VERIFY(!comp);
    QCOMPARE(scripted_->SinkCount(), 0);
  }

  void assertionWhenNothingToConnect_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("emptyFactory");
    QTest::newRow("running instance, none running") << int(platform::ole::ckRunningInstance) << false;
    QTest::newRow("factory gives nothing") << int(platform::ole::ckRunningInstance) << true;
    QTest::newRow("attach to interface") << int(platform::ole::ckAttachToInterface) << false;
  }

  void assertionWhenNothingToConnect() {
    QFETCH(int, kind);
    QFETCH(bool, emptyFactory);
    // Covers a registered class whose factory returns null. In the other rows init() has left the
    // table empty, so the lookup itself finds nothing.
    if (emptyFactory) table_.Register(CLASS_MBComMaster, [] { return DispatchPtr(); });
    TMBComMaster comp;
    comp.SetClassTable(&table_);
    comp.SetConnectKind(static_cast<platform::ole::TConnectKind>(kind));
    const QString sentence = QStringLiteral(
        "DefaultInterface is NULL. Component is not connected to Server. You must call 'Connect' or "
        "'ConnectTo' "
        "before this operation");
    // The second round shows that a failed attempt leaves no half-connected state: the same call
    // must fail again with the same message.
    for (int round = 0; round < 2; ++round) {
      const auto e = ThrownBy<QuornaSrvComp::EAssertionFailed>([&] { comp.SetConnected(true); });
      QVERIFY2(e, "no error raised");
      // Only the beginning is fixed. What follows the sentence may vary, as long as it contains
      // the two pieces checked below.
      QVERIFY2(e->text().startsWith(sentence), qPrintable(e->text()));
      QVERIFY2(e->text().contains(QLatin1String("QuornaSrvComp")), qPrintable(e->text()));
      QVERIFY2(e->text().contains(QLatin1String("1075")), qPrintable(e->text()));
    }
  }

  void objectWithoutInterfaceRefused() {
    auto inner = std::make_shared<ScriptedMaster>();
    // The object exists, but its face is built to be refused for lacking the interface. Connect
    // must report that as an error and not accept the object.
    table_.Register(CLASS_MBComMaster,
                    [inner]() -> DispatchPtr { return std::make_shared<LateBound>(inner, false); });
    TMBComMaster comp;
    comp.SetClassTable(&table_);
    const auto e = ThrownBy<EOleSysError>([&] { comp.Connect(); });
    QVERIFY2(e, "no error raised");
    QCOMPARE(e->ErrorCode(), platform::ole::kStatusNoInterface);
    QVERIFY(e->text().contains(QLatin1String("IMBComMaster")));
    // A refused object must not be left with a sink attached. The read after it must fail as well,
    // so the component has not kept the object.
    QCOMPARE(inner->SinkCount(), 0);
    QVERIFY_THROWS_EXCEPTION(EOleSysError, comp.ComPort());
  }

  // The server dies with requests in flight: each gets its one exchange with result 3, then the channel
  // reads closed, both from the event loop; until Connect every call fails at once and starts nothing.
  void lostServerAnswersWhatWasInFlight() {
    Offer(kOverSocket);
    TMBComMaster comp;
    QStringList seen;
    bool inCall = false;
    bool insideCall = false;
    comp.SetOnExchange([&](TMBComMaster &, std::int32_t qid, std::int32_t addr, std::int32_t fn,
                           const QVariant &, std::uint32_t result) {
      insideCall = insideCall || inCall;
      seen << QStringLiteral("exchange %1 %2 %3 %4").arg(qid).arg(addr).arg(fn).arg(result);
    });
    comp.SetOnChangeConnected([&](TMBComMaster &, bool connected) {
      insideCall = insideCall || inCall;
      seen << QStringLiteral("connected %1").arg(connected);
    });
    // This address is the second number in the exchanges expected below, because these requests
    // carry none of their own.
    comp.SetDeviceAddres(17);
    comp.GetDeviceName(0);
    comp.ReadHoldRegs(4, 1000, 1, kDataType, 2);  // repeating: in flight until freed
    // Requested and then freed at once, so QID 5 must not appear among the exchanges when the
    // server is lost.
    comp.GetDeviceName(5);
    comp.FreeTask(5);  // dropped: owes nothing
    QVERIFY(comp.HasLiveInterface());
    host_->Die();
    QTRY_COMPARE(seen.size(), 3);
    // The order matters: the open requests are closed in the order they were made, then the
    // channel. "exchange 4 17 3 3" is QID 4, address 17, function 3 for holding registers, and
    // result 3.
    QCOMPARE(seen, (QStringList{QStringLiteral("exchange 0 17 43 3"), QStringLiteral("exchange 4 17 3 3"),
                                QStringLiteral("connected 0")}));
    QVERIFY(!insideCall);
    QVERIFY(comp.LinkLostState());
    QVERIFY(!comp.HasLiveInterface());
    // No server is registered here: a call that tried to reach one would fail with another text.
    for (int i = 0; i < 2; ++i) {
      inCall = true;
      const auto e = ThrownBy<EOleSysError>([&] { comp.SetDeviceAddres(1); });
      inCall = false;
      QVERIFY2(e, "a call on a lost link succeeded");
      QCOMPARE(e->text(), QString::fromUtf8(QuornaSrvComp::kServerLinkLost));
    }
    // Runs the loop once more so that any notice started by the refused calls would be counted.
    // Still three means they started nothing.
    QCoreApplication::processEvents();
    QCOMPARE(seen.size(), 3);
    // Connect leaves the state and reaches a server again.
    QVERIFY(host_->Listen());
    comp.Connect();
    QVERIFY(!comp.LinkLostState());
    QCOMPARE(comp.ComSpeed(), ScriptedMaster::kComSpeed);
  }

  // What each call leaves owed when the server dies right after it: a request its one exchange (its QID,
  // the address it went to and the function its answer would have named, result 3), a write of Connected
  // the closed channel, anything else nothing at all.
  void lostServerOwesByCall_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<QStringList>("owed");
    const QString closed = QStringLiteral("connected 0");
    // exchange is the exact line the handler writes: "exchange 2 17 3 3" is QID 2, address 17,
    // function 3, result 3. Requests whose answer has no function code of its own are expected
    // with function 0, and channel tells whether the closed state follows.
    const struct {
      const char *call;
      const char *exchange;  // nullptr: no exchange owed
      bool channel;
    } rows[] = {
        {"Exchange", "exchange 1 2 3 3", true},
        {"ReadInputRegs", "exchange 1 17 4 3", true},
        {"ReadHoldRegs", "exchange 2 17 3 3", true},
        {"WriteHoldRegs", "exchange 3 17 16 3", true},
        {"GetDeviceName", "exchange 0 17 43 3", true},
        {"TestDevice", "exchange -4 17 0 3", true},
        {"ReadInputBins", "exchange 5 17 2 3", true},
        {"ReadHoldBins", "exchange 6 17 1 3", true},
        {"WriteHoldBins", "exchange 7 17 15 3", true},
        {"ReadTimeArch", "exchange 8 17 0 3", true},
        {"ReadTimeArch short", "exchange 8 17 0 3", true},
        {"ReadIndexArch", "exchange 9 17 0 3", true},
        {"ReadIndexArch short", "exchange 9 17 0 3", true},
        {"ResetDeviceCOMOption", "exchange 10 17 0 3", true},
        {"ReadStatus", "exchange 11 17 0 3", true},
        {"Set_Connected", nullptr, true},
        {"FreeAllTasks", nullptr, false},
        {"FreeTask", nullptr, false},
        {"Set_ComSpeed", nullptr, false},
        {"Get_ComPort", nullptr, false},
    };
    for (const auto &r : rows) {
      QStringList owed;
      // The exchange is listed before the channel state, since the handlers must see them in that
      // order.
      if (r.exchange) owed << QString::fromLatin1(r.exchange);
      if (r.channel) owed << closed;
      QTest::addRow("%s", r.call) << QString::fromLatin1(r.call) << owed;
    }
  }

  void lostServerOwesByCall() {
    QFETCH(QString, call);
    QFETCH(QStringList, owed);
    Offer(kOverSocket);
    TMBComMaster comp;
    QStringList seen;
    comp.SetOnExchange([&](TMBComMaster &, std::int32_t qid, std::int32_t addr, std::int32_t fn,
                           const QVariant &, std::uint32_t result) {
      seen << QStringLiteral("exchange %1 %2 %3 %4").arg(qid).arg(addr).arg(fn).arg(result);
    });
    comp.SetOnChangeConnected(
        [&](TMBComMaster &, bool connected) { seen << QStringLiteral("connected %1").arg(connected); });
    comp.SetDeviceAddres(17);
    CallByName(comp, call);
    // The object answers the call but raises no notification by itself, so a request is still
    // waiting for its exchange when the connection drops.
    host_->Die();
    QTRY_VERIFY(!comp.HasLiveInterface());
    if (owed.isEmpty()) {
      // Nothing depended on the link: it ends without a word, and the next call connects again.
      QVERIFY(!comp.LinkLostState());
    } else {
      // The notices come from the event loop and may arrive after the interface is already gone,
      // so the count is waited for.
      QTRY_COMPARE(seen.size(), owed.size());
      QVERIFY(comp.LinkLostState());
    }
    // One more pass lets a surplus notice arrive before the full comparison. This matters most for
    // the rows that owe nothing, where no earlier step waited for notices.
    QCoreApplication::processEvents();
    QCOMPARE(seen, owed);
  }

  // A link that ends while nothing depends on it (the server let an idle client go) is replaced on the
  // next call without a word.
  void idleLinkEndsSilently() {
    Offer(kOverSocket);
    TMBComMaster comp;
    int notices = 0;
    comp.SetOnExchange([&](TMBComMaster &, std::int32_t, std::int32_t, std::int32_t, const QVariant &,
                           std::uint32_t) { ++notices; });
    comp.SetOnChangeConnected([&](TMBComMaster &, bool) { ++notices; });
    // Makes the connection and completes the read, so nothing is outstanding when the server goes
    // away.
    QCOMPARE(comp.ComSpeed(), ScriptedMaster::kComSpeed);
    host_->Die();
    QTRY_VERIFY(!comp.HasLiveInterface());
    QVERIFY(!comp.LinkLostState());
    QVERIFY(host_->Listen());
    // No Connect is needed here, in contrast to a link lost with requests in flight: the read
    // itself makes the new connection.
    QCOMPARE(comp.ComSpeed(), ScriptedMaster::kComSpeed);
    QCOMPARE(notices, 0);
  }

  // A write of Connected owes its notification: a server lost before it came gives the closed state.
  void lostBeforeTheChannelNotice() {
    Offer(kOverSocket);
    TMBComMaster comp;
    QList<bool> states;
    comp.SetOnChangeConnected([&](TMBComMaster &, bool connected) { states << connected; });
    comp.SetConnected(true);  // the scripted object never notifies
    host_->Die();
    QTRY_COMPARE(states, QList<bool>{false});
    QVERIFY(comp.LinkLostState());
  }

  void loadedConnectsWhenAuto_data() {
    QTest::addColumn<bool>("autoConnect");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("created");
    // The last column is both the number of factory runs and the number of sinks, since a
    // component that connects does each once.
    QTest::newRow("auto") << true << int(platform::ole::ckRunningOrNew) << 1;
    QTest::newRow("not auto") << false << int(platform::ole::ckRunningOrNew) << 0;
    // Attaching to a given interface means waiting for ConnectTo, so Loaded leaves the component
    // unconnected even with AutoConnect on.
    QTest::newRow("auto, attach to interface") << true << int(platform::ole::ckAttachToInterface) << 0;
  }

  void loadedConnectsWhenAuto() {
    QFETCH(bool, autoConnect);
    QFETCH(int, kind);
    QFETCH(int, created);
    Offer(false);
    TMBComMaster comp;
    comp.SetClassTable(&table_);
    comp.SetAutoConnect(autoConnect);
    comp.SetConnectKind(static_cast<platform::ole::TConnectKind>(kind));
    // Loaded acts on the settings made so far, so the table, AutoConnect and the kind have to be
    // set before it.
    comp.Loaded();
    QCOMPARE(created_, created);
    QCOMPARE(scripted_->SinkCount(), created);
  }
};

// Creates a QCoreApplication without any GUI, which the sockets and the QTRY checks need for their
// event loop. The generated moc code is included after it because the class with Q_OBJECT is
// defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestMBComMaster)
#include "tst_mbcommaster.moc"
