// The late-bound glue: argument checks of the server object, notification fan-out, the client proxy.

#include <QTest>
#include <functional>
#include <limits>
#include <memory>

#include "MBComMasterDisp.h"
#include "ScriptedMaster.h"

using namespace QuornaSrv_TLB;
using platform::ole::HRESULT;
using platform::ole::IEventSink;
using testing::ScriptedMaster;

namespace {

// Keeps ids and params in step: entry n of both belongs to the same notification. The hook runs
// after the recording, so a call still counts when the hook detaches the sink or destroys the
// sender.
class RecordingSink : public IEventSink {
 public:
  std::function<void()> onInvoke;
  QList<int> ids;
  QList<QVariantList> params;
  void Invoke(int dispId, const QVariantList &p) override {
    ids.append(dispId);
    params.append(p);
    if (onInvoke) onInvoke();
  }
};

// Answers every call with a fixed status and value, as a misbehaving server might.
class FixedAnswer : public platform::ole::IDispatchObject {
 public:
  HRESULT status = 0;
  QVariant value;
  bool Supports(const QUuid &) const override { return true; }
  // Slot and arguments are ignored, so a test can pair any status with any value, such as success
  // with text where a number is due.
  HRESULT Invoke(int, const QVariantList &, QVariant *result) override {
    if (result) *result = value;
    return status;
  }
  void Advise(IEventSink *) override {}
  void Unadvise(IEventSink *) override {}
};

// Valid arguments for a slot, by its signature.
QVariantList ArgsFor(const SlotSignature &sig) {
  // The values only have to pass the type check. The switch has no default, so a compiler can warn
  // of a new kind; without a case it would add nothing and leave the list one short.
  QVariantList a;
  for (ArgKind k : sig.args) {
    switch (k) {
      case ArgKind::Int32:
        a.append(1);
        break;
      case ArgKind::Bool:
        a.append(true);
        break;
      case ArgKind::Text:
        a.append(QStringLiteral("COM1"));
        break;
      case ArgKind::Variant:
        a.append(QVariant());
        break;
    }
  }
  return a;
}

}  // namespace

class TestMBComDisp : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void signatureTableCoversEverySlot() {
    // Slots count from 1 to kSlotCount inclusive; the numbers just outside give null rather than a
    // neighbour's entry.
    QVERIFY(SignatureOf(0) == nullptr);
    QVERIFY(SignatureOf(kSlotCount + 1) == nullptr);
    int reads = 0;
    for (int slot = 1; slot <= kSlotCount; ++slot) {
      const SlotSignature *sig = SignatureOf(slot);
      QVERIFY(sig);
      const QString name = QLatin1String(sig->name);
      // Reads have no arguments and a result; everything else has no result.
      QCOMPARE(sig->hasResult, name.startsWith(QLatin1String("Get_")));
      if (sig->hasResult) {
        QVERIFY(sig->args.empty());
        ++reads;
      }
      // A write takes exactly the new value.
      if (name.startsWith(QLatin1String("Set_"))) QCOMPARE(sig->args.size(), std::size_t(1));
    }
    // Pins the number of readable properties, so one lost from the table is noticed even though
    // the loop would still pass.
    QCOMPARE(reads, 12);
    // Spot check that the table's order matches the constants, on the slot with the longest
    // argument list.
    QCOMPARE(QLatin1String(SignatureOf(slotReadTimeArch)->name), QLatin1String("ReadTimeArch"));
    QCOMPARE(SignatureOf(slotReadTimeArch)->args.size(), std::size_t(10));
  }

  // A bare server object overrides nothing, so each call lands in a default method, which has to
  // fail with a text naming the operation.
  void everyDefaultIsNotImplemented() {
    TMBComMasterObject plain;
    for (int slot = 1; slot <= kSlotCount; ++slot) {
      const SlotSignature *sig = SignatureOf(slot);
      QVariant result;
      // Valid arguments matter: with wrong ones the argument check would answer first and the
      // default method would never be reached.
      QCOMPARE(plain.Invoke(slot, ArgsFor(*sig), &result), platform::ole::E_NOTIMPL);
      // A property's two slots both say the property's name.
      QString operation = QLatin1String(sig->name);
      // The underscore is part of the test: Get_ComPort becomes ComPort, while GetDeviceName is a
      // method and keeps its whole name.
      if (operation.startsWith(QLatin1String("Get_")) || operation.startsWith(QLatin1String("Set_")))
        operation.remove(0, 4);
      QCOMPARE(result.toString(),
               QStringLiteral("Операция %1 не поддерживается этим сервером").arg(operation));
      // The same text is available both ways, through the result and through TakeErrorText.
      QCOMPARE(plain.TakeErrorText(), result.toString());
    }
  }

  // The wire numbers and argument kinds of every slot as clients in the field know them; a slot that moves
  // or changes its arguments breaks every client built before.
  void slotsKeepTheirWireNumbers_data() {
    QTest::addColumn<int>("slot");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("kinds");  // i: 32-bit integer, b: boolean, t: text, v: variant; "= k": a read
    // The number is written out beside the constant on purpose: if the constants were renumbered,
    // the two columns would part and the row would fail.
    const struct {
      const char *name;
      int slot;
      int number;
      const char *kinds;
    } rows[] = {
        {"Get_ComPort", slotGetComPort, 1, "= t"},
        {"Set_ComPort", slotSetComPort, 2, "t"},
        {"Get_ComSpeed", slotGetComSpeed, 3, "= i"},
        {"Set_ComSpeed", slotSetComSpeed, 4, "i"},
        {"Get_Connected", slotGetConnected, 5, "= b"},
        {"Set_Connected", slotSetConnected, 6, "b"},
        {"Get_LinkType", slotGetLinkType, 7, "= i"},
        {"Set_LinkType", slotSetLinkType, 8, "i"},
        {"Get_Mode", slotGetMode, 9, "= i"},
        {"Set_Mode", slotSetMode, 10, "i"},
        {"Get_Parity", slotGetParity, 11, "= i"},
        {"Set_Parity", slotSetParity, 12, "i"},
        {"Exchange", slotExchange, 13, "iiiiiiv"},
        {"FreeAllTasks", slotFreeAllTasks, 14, ""},
        {"FreeTask", slotFreeTask, 15, "i"},
        {"Get_DeviceAddres", slotGetDeviceAddres, 16, "= i"},
        {"Set_DeviceAddres", slotSetDeviceAddres, 17, "i"},
        {"Get_Retries", slotGetRetries, 18, "= i"},
        {"Set_Retries", slotSetRetries, 19, "i"},
        {"Get_AnswerDelay", slotGetAnswerDelay, 20, "= i"},
        {"Set_AnswerDelay", slotSetAnswerDelay, 21, "i"},
        {"ReadInputRegs", slotReadInputRegs, 22, "iiivi"},
        {"ReadHoldRegs", slotReadHoldRegs, 23, "iiivi"},
        {"WriteHoldRegs", slotWriteHoldRegs, 24, "iiiv"},
        {"GetDeviceName", slotGetDeviceName, 25, "i"},
        {"TestDevice", slotTestDevice, 26, "i"},
        {"ReadInputBins", slotReadInputBins, 27, "iiii"},
        {"ReadHoldBins", slotReadHoldBins, 28, "iiii"},
        {"WriteHoldBins", slotWriteHoldBins, 29, "iiiv"},
        {"Get_OptimalUseFunction", slotGetOptimalUseFunction, 30, "= b"},
        {"Set_OptimalUseFunction", slotSetOptimalUseFunction, 31, "b"},
        {"ReadTimeArch", slotReadTimeArch, 32, "iiiiiiiiiv"},
        {"ReadIndexArch", slotReadIndexArch, 33, "iiiiv"},
        {"ResetDeviceCOMOption", slotResetDeviceCOMOption, 34, "i"},
        {"Get_AdjustToWord", slotGetAdjustToWord, 35, "= b"},
        {"Set_AdjustToWord", slotSetAdjustToWord, 36, "b"},
        {"Get_InterByte", slotGetInterByte, 37, "= i"},
        {"Set_InterByte", slotSetInterByte, 38, "i"},
        {"ReadStatus", slotReadStatus, 39, "ii"},
    };
    // The row's name doubles as the expected slot name, which the test reads back with
    // currentDataTag.
    for (const auto &r : rows) QTest::newRow(r.name) << r.slot << r.number << QString::fromLatin1(r.kinds);
  }

  void slotsKeepTheirWireNumbers() {
    QFETCH(int, slot);
    QFETCH(int, number);
    QFETCH(QString, kinds);
    // First the constant is held to its number, then the table is looked up by that number, so a
    // shift in either shows.
    QCOMPARE(slot, number);
    const SlotSignature *sig = SignatureOf(number);
    QVERIFY(sig);
    QCOMPARE(QLatin1String(sig->name), QLatin1String(QTest::currentDataTag()));
    // Turns an argument kind into the letter used in the rows; the question mark after the switch
    // matches no row, so an unknown kind fails the comparison.
    const auto letter = [](ArgKind k) {
      switch (k) {
        case ArgKind::Int32:
          return QLatin1Char('i');
        case ArgKind::Bool:
          return QLatin1Char('b');
        case ArgKind::Text:
          return QLatin1Char('t');
        case ArgKind::Variant:
          return QLatin1Char('v');
      }
      return QLatin1Char('?');
    };
    QString got;
    for (ArgKind k : sig->args) got += letter(k);
    // A read has no arguments, so got is empty and a text result gives "= t". A read that gained
    // an integer argument would give "i= t" and fail.
    if (sig->hasResult) got = QStringLiteral("%1= %2").arg(got).arg(letter(sig->result));
    QCOMPARE(got, kinds);
  }

  // The object answers to its interface and its events interface; the class id names the object's
  // class, not an interface, and is refused like a random id.
  void supports() {
    TMBComMasterObject o;
    QVERIFY(o.Supports(IID_IMBComMaster));
    QVERIFY(o.Supports(DIID_IMBComMasterEvents));
    QVERIFY(!o.Supports(CLASS_MBComMaster));
    QVERIFY(!o.Supports(QUuid::createUuid()));
  }

  void invokeChecksArguments_data() {
    QTest::addColumn<int>("slot");
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<int>("status");
    // What the method is expected to get after conversion; left empty for rejected calls, where it
    // is not compared.
    QTest::addColumn<QVariantList>("received");
    const int ok = 0;
    const int count = platform::ole::DISP_E_BADPARAMCOUNT;
    const int type = platform::ole::DISP_E_TYPEMISMATCH;
    const int member = platform::ole::DISP_E_MEMBERNOTFOUND;
    const QVariantList none;
    QTest::newRow("slot 0") << 0 << none << member << none;
    QTest::newRow("slot -1") << -1 << none << member << none;
    // One past the last slot, 39; this row has to move when a slot is added.
    QTest::newRow("slot 40") << 40 << none << member << none;
    QTest::newRow("too few") << int(slotSetComSpeed) << none << count << none;
    QTest::newRow("too many") << int(slotSetComSpeed) << QVariantList{1, 2} << count << none;
    // Reads are held to the exact count as well: an extra argument is an error, not ignored.
    QTest::newRow("read with an argument") << int(slotGetComPort) << QVariantList{1} << count << none;
    // Text is not parsed, even when it spells a number.
    QTest::newRow("text for integer")
        << int(slotSetComSpeed) << QVariantList{QStringLiteral("9600")} << type << none;
    // 2 to the power 40 has 32 zero low bits, so cutting it down would pass 0 to the method
    // instead of failing.
    QTest::newRow("integer beyond 32 bits")
        << int(slotSetComSpeed) << QVariantList{qlonglong(1) << 40} << type << none;
    // Fits 32 bits unsigned but not signed, where the largest value is 2147483647; a plain cast
    // would turn it into -294967296.
    QTest::newRow("unsigned beyond 32 bits")
        << int(slotSetComSpeed) << QVariantList{QVariant(4000000000u)} << type << none;
    QTest::newRow("fraction for integer") << int(slotSetComSpeed) << QVariantList{1.5} << type << none;
    // NaN compares false with everything, so a test for too small or too large would not catch it.
    QTest::newRow("NaN for integer") << int(slotSetComSpeed)
                                     << QVariantList{std::numeric_limits<double>::quiet_NaN()} << type
                                     << none;
    // A double with no fraction is accepted and arrives as an integer.
    QTest::newRow("integral double") << int(slotSetComSpeed) << QVariantList{9600.0} << ok
                                     << QVariantList{9600};
    // The lowest 32-bit value is still in range. The expected value is written as a subtraction
    // because 2147483648 by itself does not fit an int.
    QTest::newRow("64-bit in range") << int(slotSetComSpeed) << QVariantList{qlonglong(-2147483648LL)} << ok
                                     << QVariantList{int(-2147483647 - 1)};
    QTest::newRow("integer for text") << int(slotSetComPort) << QVariantList{5} << type << none;
    // An empty variant is not taken for an empty string.
    QTest::newRow("null for text") << int(slotSetComPort) << QVariantList{QVariant()} << type << none;
    QTest::newRow("text for boolean")
        << int(slotSetConnected) << QVariantList{QStringLiteral("true")} << type << none;
    // In COM a 16-bit boolean holds true as -1, so integers are accepted for booleans while the
    // text "true" is not.
    QTest::newRow("16-bit true") << int(slotSetConnected) << QVariantList{-1} << ok << QVariantList{true};
    QTest::newRow("16-bit false") << int(slotSetConnected) << QVariantList{0} << ok << QVariantList{false};
    // A variant argument passes through unconverted, nested list included.
    QTest::newRow("list as variant") << int(slotWriteHoldRegs) << QVariantList{1, 0, 2, QVariantList{1, 2}}
                                     << ok << QVariantList{1, 0, 2, QVariantList{1, 2}};
    // ParamNotFound marks an omitted optional argument. It is a value like any other here and must
    // reach the method unchanged, not be taken for a failure of the call.
    QTest::newRow("error variant as variant")
        << int(slotReadIndexArch) << QVariantList{0, 1, 1, 5, platform::ole::ParamNotFound()} << ok
        << QVariantList{0, 1, 1, 5, platform::ole::ParamNotFound()};
    // The fifth of ten arguments is wrong and those before it are right, so checking the first
    // ones is not enough, and the method must not run with part of the list.
    QTest::newRow("wrong type in the middle")
        << int(slotReadTimeArch) << QVariantList{0, 1, 1, 2024, QStringLiteral("Dec"), 1, 0, 0, 0, QVariant()}
        << type << none;
  }

  void invokeChecksArguments() {
    QFETCH(int, slot);
    QFETCH(QVariantList, args);
    QFETCH(int, status);
    QFETCH(QVariantList, received);
    ScriptedMaster m;
    QVariant result;
    QCOMPARE(m.Invoke(slot, args, &result), status);
    // A rejected call must leave the method untouched and still explain itself in the result; an
    // accepted one runs it exactly once with the converted arguments.
    if (platform::ole::Failed(status)) {
      QCOMPARE(m.calls, 0);
      QVERIFY(!result.toString().isEmpty());
    } else {
      QCOMPARE(m.calls, 1);
      QCOMPARE(m.slot, slot);
      QCOMPARE(m.args, received);
    }
  }

  void invokeReadsPutTheValue_data() {
    QTest::addColumn<int>("slot");
    QTest::addColumn<QVariant>("value");
    QTest::newRow("ComPort") << int(slotGetComPort) << QVariant(ScriptedMaster::kComPort);
    QTest::newRow("Connected") << int(slotGetConnected) << QVariant(true);
    QTest::newRow("LinkType") << int(slotGetLinkType) << QVariant(int(ltRS485));
    QTest::newRow("Parity") << int(slotGetParity) << QVariant(int(paNone));
    QTest::newRow("InterByte") << int(slotGetInterByte) << QVariant(ScriptedMaster::kInterByte);
    // Success without a value: the result has to come back as an empty variant.
    QTest::newRow("a request has no value") << int(slotFreeAllTasks) << QVariant();
  }

  void invokeReadsPutTheValue() {
    QFETCH(int, slot);
    QFETCH(QVariant, value);
    ScriptedMaster m;
    // Starts with a foreign value, so a call that leaves the result alone is told apart from one
    // that clears it.
    QVariant result = QStringLiteral("untouched");
    QCOMPARE(m.Invoke(slot, {}, &result), platform::ole::S_OK);
    QCOMPARE(result, value);
  }

  // Follows one error text: it is put in the result of the failed call, handed out by the first
  // TakeErrorText and gone by the second.
  void failureTextTravelsOnce() {
    ScriptedMaster m;
    m.status = platform::ole::E_INVALIDARG;
    m.failText = QStringLiteral("Retries must be 1 to 100");
    QVariant result;
    QCOMPARE(m.Invoke(slotSetRetries, {0}, &result), platform::ole::E_INVALIDARG);
    QCOMPARE(result.toString(), m.failText);
    QCOMPARE(m.TakeErrorText(), m.failText);
    QCOMPARE(m.TakeErrorText(), QString());
    // failText stays set, but Rec uses it only with a failing status, so the successful call must
    // leave no text behind.
    m.status = platform::ole::S_OK;
    QCOMPARE(m.Invoke(slotSetRetries, {1}, &result), platform::ole::S_OK);
    QCOMPARE(m.TakeErrorText(), QString());
  }

  void notifyReachesEverySink() {
    ScriptedMaster m;
    RecordingSink a, b;
    m.Advise(&a);
    m.Advise(&b);
    m.Advise(&a);  // once only
    QCOMPARE(m.SinkCount(), 2);
    // The last argument is the largest unsigned 32-bit value: sent as a signed integer it would
    // arrive as -1, which is why the type is checked along with the value.
    m.NotifyExchange(7, 16, 0x2B, QStringLiteral("X"), 0xFFFFFFFFu);
    QCOMPARE(a.ids, QList<int>{DISPID_OnExchange});
    QCOMPARE(b.ids, QList<int>{DISPID_OnExchange});
    const QVariantList p = a.params.first();
    QCOMPARE(p.size(), 5);
    QCOMPARE(p.at(0).metaType(), QMetaType::fromType<int>());
    QCOMPARE(p.at(0).toInt(), 7);
    QCOMPARE(p.at(1).toInt(), 16);
    QCOMPARE(p.at(2).toInt(), 0x2B);
    QCOMPARE(p.at(3), QVariant(QStringLiteral("X")));
    QCOMPARE(p.at(4).metaType(), QMetaType::fromType<uint>());
    QCOMPARE(p.at(4).toUInt(), 0xFFFFFFFFu);
    m.NotifyChangeConnected(true);
    QCOMPARE(a.ids.last(), DISPID_OnChangeConnected);
    QCOMPARE(a.params.last(), QVariantList{true});
    m.Unadvise(&a);
    m.NotifyChangeConnected(false);
    // Sink a saw the exchange and the first change; b also saw the change sent after a was
    // detached.
    QCOMPARE(a.ids.size(), 2);
    QCOMPARE(b.ids.size(), 3);
  }

  void notifyWhileSinksChange_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QList<int>>("calls");  // how often sinks a, b, c were called
    // A sink detached during the round is not called any more, although its turn was still to
    // come; c after it must not be skipped.
    QTest::newRow("a detaches b") << "detach b" << QList<int>{1, 0, 1};
    QTest::newRow("a detaches itself") << "detach self" << QList<int>{1, 1, 1};
    // A sink added during the round waits for the next one; the test checks that d got nothing.
    QTest::newRow("a attaches d") << "attach d" << QList<int>{1, 1, 1};
    // The sender is destroyed while its own notification loop is running, so the loop has to end
    // there without touching its members.
    QTest::newRow("a releases the object") << "release" << QList<int>{1, 0, 0};
  }

  void notifyWhileSinksChange() {
    QFETCH(QString, action);
    QFETCH(QList<int>, calls);
    // Held by a unique_ptr so that the hook can destroy it from inside its own notification.
    auto m = std::make_unique<ScriptedMaster>();
    RecordingSink a, b, c, d;
    m->Advise(&a);
    m->Advise(&b);
    m->Advise(&c);
    // Only a acts, and it is attached first, so b and c show what the change does to the rest of
    // the round.
    a.onInvoke = [&] {
      if (action == u"detach b") m->Unadvise(&b);
      if (action == u"detach self") m->Unadvise(&a);
      if (action == u"attach d") m->Advise(&d);
      if (action == u"release") m.reset();
    };
    m->NotifyChangeConnected(true);
    // The extra parentheses keep the commas of the list from splitting the macro's arguments.
    QCOMPARE((QList<int>{int(a.ids.size()), int(b.ids.size()), int(c.ids.size())}), calls);
    QCOMPARE(d.ids.size(), 0);
    if (m) {
      // The object still works after the round.
      a.onInvoke = nullptr;
      // A second round proves that the sink list was left in order: c stays attached in the three
      // rows where the object survives, so its count goes from 1 to 2.
      m->NotifyChangeConnected(false);
      QVERIFY(c.ids.size() == 2);
    }
  }

  // Both rounds have to notice the release. The outer round calls a, which starts the inner one;
  // that calls a again, which destroys the object. Neither round may go on to b, so a ends with
  // two calls and b with none.
  void nestedNotifyAndRelease() {
    auto m = std::make_unique<ScriptedMaster>();
    RecordingSink a, b;
    m->Advise(&a);
    m->Advise(&b);
    int depth = 0;
    a.onInvoke = [&] {
      if (++depth == 1)
        m->NotifyChangeConnected(false);  // inner round
      else
        m.reset();  // released inside the inner round
    };
    m->NotifyChangeConnected(true);
    QVERIFY(!m);
    QCOMPARE(a.ids.size(), 2);
    QCOMPARE(b.ids.size(), 0);
  }

  // Each row is a server's raw answer, followed by the status and error text the proxy should make
  // of it.
  void proxyChecksResults_data() {
    QTest::addColumn<int>("slot");
    QTest::addColumn<int>("status");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QString>("text");
    const int ok = 0;
    const int type = platform::ole::DISP_E_TYPEMISMATCH;
    // The server claims success, so it is the proxy that turns the answer into a type error,
    // naming the slot and the Qt type received.
    QTest::newRow("text for integer")
        << int(slotGetComSpeed) << ok << QVariant(QStringLiteral("fast")) << type
        << "the server answered Get_ComSpeed with a value of the wrong type (QString)";
    // An empty variant has no type name, hence the empty parentheses.
    QTest::newRow("nothing for text") << int(slotGetComPort) << ok << QVariant() << type
                                      << "the server answered Get_ComPort with a value of the wrong type ()";
    // A wider integer is fine as long as its value fits 32 bits.
    QTest::newRow("64-bit integer in range")
        << int(slotGetComSpeed) << ok << QVariant(qlonglong(9600)) << ok << "";
    QTest::newRow("failure with text")
        << int(slotGetComSpeed) << int(platform::ole::E_FAIL) << QVariant(QStringLiteral("channel is closed"))
        << int(platform::ole::E_FAIL) << "channel is closed";
    // The server's status is passed on; a value that isn't text is not turned into an error
    // message.
    QTest::newRow("failure with a non-text") << int(slotGetComSpeed) << int(platform::ole::E_FAIL)
                                             << QVariant(5) << int(platform::ole::E_FAIL) << "";
  }

  void proxyChecksResults() {
    QFETCH(int, slot);
    QFETCH(int, status);
    QFETCH(QVariant, value);
    QFETCH(int, expected);
    QFETCH(QString, text);
    auto fixed = std::make_shared<FixedAnswer>();
    fixed->status = status;
    fixed->value = value;
    TMBComMasterDispProxy proxy(fixed);
    HRESULT hr = 0;
    if (slot == slotGetComSpeed) {
      // -1 appears in none of the answers, so finding it afterwards proves that a failed read left
      // the caller's variable alone.
      std::int32_t v = -1;
      hr = proxy.Get_ComSpeed(v);
      if (!platform::ole::Failed(hr))
        QCOMPARE(v, value.toInt());
      else
        QCOMPARE(v, -1);
    } else {
      // The same check for text, with a word that no answer contains.
      QString v = QStringLiteral("untouched");
      hr = proxy.Get_ComPort(v);
      if (platform::ole::Failed(hr)) QCOMPARE(v, QStringLiteral("untouched"));
    }
    QCOMPARE(hr, expected);
    QCOMPARE(proxy.TakeErrorText(), text);
  }

  // A proxy without a server behind it must fail with a status and a text instead of dereferencing
  // null, and claims no interface.
  void proxyWithoutObject() {
    TMBComMasterDispProxy proxy(nullptr);
    QVERIFY(!proxy.Supports(IID_IMBComMaster));
    QCOMPARE(proxy.FreeAllTasks(), platform::ole::E_UNEXPECTED);
    QVERIFY(!proxy.TakeErrorText().isEmpty());
  }
};

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestMBComDisp)
#include "tst_mbcomdisp.moc"
