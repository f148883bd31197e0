/*
 * Carries the IMBComMaster operations over a single numbered-slot call, in both directions. On the
 * server side Invoke looks the slot up in the signature table, coerces the arguments and lets
 * Dispatch call the typed operation, which a subclass is expected to override. On the client side
 * the proxy's typed operations pack their arguments into a list, and Call sends it and checks a
 * returned property value against the same table. Failure text travels back in the result variant,
 * so the status and its reason arrive together. Notifications go the other way, from Notify to the
 * attached sinks, and have to survive sinks that detach or release the object while the loop runs.
 */
#include "MBComMasterDisp.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace QuornaSrv_TLB {

using platform::ole::DISP_E_BADPARAMCOUNT;
using platform::ole::DISP_E_MEMBERNOTFOUND;
using platform::ole::DISP_E_TYPEMISMATCH;
using platform::ole::E_NOTIMPL;
using platform::ole::E_UNEXPECTED;
using platform::ole::Failed;
using platform::ole::S_OK;

namespace {

using K = ArgKind;

// Slot order of IMBComMaster; index 0 is slot 1.
const std::vector<SlotSignature> &Signatures() {
  // A row's position is its slot number: Get_ComSpeed is the third row, so it is slot 3. A row
  // inserted in the middle would shift the rows after it away from the slot constants that
  // Dispatch and the proxy use. Rows that give only a name and arguments keep hasResult false, so
  // Invoke hands back no value for them. The table is built on the first call and lives until the
  // program ends.
  static const std::vector<SlotSignature> table = {
      {"Get_ComPort", {}, true, K::Text},
      {"Set_ComPort", {K::Text}},
      {"Get_ComSpeed", {}, true, K::Int32},
      {"Set_ComSpeed", {K::Int32}},
      {"Get_Connected", {}, true, K::Bool},
      {"Set_Connected", {K::Bool}},
      {"Get_LinkType", {}, true, K::Int32},
      {"Set_LinkType", {K::Int32}},
      {"Get_Mode", {}, true, K::Int32},
      {"Set_Mode", {K::Int32}},
      {"Get_Parity", {}, true, K::Int32},
      {"Set_Parity", {K::Int32}},
      {"Exchange", {K::Int32, K::Int32, K::Int32, K::Int32, K::Int32, K::Int32, K::Variant}},
      {"FreeAllTasks", {}},
      {"FreeTask", {K::Int32}},
      {"Get_DeviceAddres", {}, true, K::Int32},
      {"Set_DeviceAddres", {K::Int32}},
      {"Get_Retries", {}, true, K::Int32},
      {"Set_Retries", {K::Int32}},
      {"Get_AnswerDelay", {}, true, K::Int32},
      {"Set_AnswerDelay", {K::Int32}},
      {"ReadInputRegs", {K::Int32, K::Int32, K::Int32, K::Variant, K::Int32}},
      {"ReadHoldRegs", {K::Int32, K::Int32, K::Int32, K::Variant, K::Int32}},
      {"WriteHoldRegs", {K::Int32, K::Int32, K::Int32, K::Variant}},
      {"GetDeviceName", {K::Int32}},
      {"TestDevice", {K::Int32}},
      {"ReadInputBins", {K::Int32, K::Int32, K::Int32, K::Int32}},
      {"ReadHoldBins", {K::Int32, K::Int32, K::Int32, K::Int32}},
      {"WriteHoldBins", {K::Int32, K::Int32, K::Int32, K::Variant}},
      {"Get_OptimalUseFunction", {}, true, K::Bool},
      {"Set_OptimalUseFunction", {K::Bool}},
      {"ReadTimeArch",
       {K::Int32, K::Int32, K::Int32, K::Int32, K::Int32, K::Int32, K::Int32, K::Int32, K::Int32,
        K::Variant}},
      {"ReadIndexArch", {K::Int32, K::Int32, K::Int32, K::Int32, K::Variant}},
      {"ResetDeviceCOMOption", {K::Int32}},
      {"Get_AdjustToWord", {}, true, K::Bool},
      {"Set_AdjustToWord", {K::Bool}},
      {"Get_InterByte", {}, true, K::Int32},
      {"Set_InterByte", {K::Int32}},
      {"ReadStatus", {K::Int32, K::Int32}},
  };
  return table;
}

// Bool is left out on purpose of this list: a QVariant holding a bool is refused where an Int32 is
// expected, although QVariant itself would convert it to 0 or 1.
bool IsIntegerType(int id) {
  switch (id) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
      return true;
    default:
      return false;
  }
}

// An integer of any width, or a double with an integral value, within the 32-bit range.
bool ToInt32(const QVariant &v, std::int32_t *out) {
  const int id = v.metaType().id();
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  // The wide unsigned types are compared as unsigned, before the signed branch can see them. Read
  // through toLongLong, 18446744073709551615 would turn into -1 and pass the range check. UShort
  // and UChar can stay in the branch below, because their values fit a signed 64-bit number.
  if (id == QMetaType::ULongLong || id == QMetaType::ULong || id == QMetaType::UInt) {
    const qulonglong n = v.toULongLong();
    if (n > static_cast<qulonglong>(hi)) return false;
    *out = static_cast<std::int32_t>(n);
    return true;
  }
  // Reached by the signed types and the narrow unsigned ones. The value is read at 64 bits first,
  // so 2147483648 is seen as too large instead of being cut to 32 bits.
  if (IsIntegerType(id)) {
    const qlonglong n = v.toLongLong();
    if (n < lo || n > hi) return false;
    *out = static_cast<std::int32_t>(n);
    return true;
  }
  // A number may arrive as floating point, so 3.0 is taken as 3, while 2.5 fails because casting
  // to 2 and back does not give the same value. The range test has to come before the cast, since
  // converting an out-of-range double to an integer is undefined in C++; 2147483648.0 is stopped
  // there.
  if (id == QMetaType::Double || id == QMetaType::Float) {
    const double d = v.toDouble();
    // NaN fails both comparisons.
    if (!(d >= lo && d <= hi) || static_cast<double>(static_cast<std::int32_t>(d)) != d) return false;
    *out = static_cast<std::int32_t>(d);
    return true;
  }
  // Text, Bool, an empty variant and other types are refused, even a text such as "12" that
  // QVariant could convert.
  return false;
}

}  // namespace

// Slots count from 1 and the vector from 0, hence the subtraction. With 39 rows, slots 0 and 40
// both give nullptr. The pointer leads into the static table, so callers may keep it and must not
// delete it.
const SlotSignature *SignatureOf(int slot) {
  const auto &table = Signatures();
  if (slot < 1 || slot > static_cast<int>(table.size())) return nullptr;
  return &table[static_cast<std::size_t>(slot - 1)];
}

// Serves both directions: Invoke uses it on incoming arguments, and the proxy's Call on returned
// values. On failure *out is left as it was, so callers must look at the return value before using
// it.
bool CoerceArg(ArgKind kind, const QVariant &in, QVariant *out) {
  switch (kind) {
    case ArgKind::Int32: {
      std::int32_t n = 0;
      if (!ToInt32(in, &n)) return false;
      *out = QVariant(n);
      return true;
    }
    case ArgKind::Bool: {
      // A real bool is taken directly, which is what the proxy sends. Integers are accepted too,
      // so -1 and 1 both become true, but a double or a text is refused.
      if (in.metaType().id() == QMetaType::Bool) {
        *out = QVariant(in.toBool());
        return true;
      }
      // An automation Boolean is a 16-bit integer: any non-zero value is true.
      if (IsIntegerType(in.metaType().id())) {
        *out = QVariant(in.toLongLong() != 0 || in.toULongLong() != 0);
        return true;
      }
      return false;
    }
    // Only a QString passes. QVariant::toString would also turn the number 5 into "5", so the type
    // is tested first to keep a misplaced argument from slipping through as text.
    case ArgKind::Text:
      if (in.metaType().id() != QMetaType::QString) return false;
      *out = QVariant(in.toString());
      return true;
    // Passed on untouched, whatever its type and even when it holds nothing; judging the content
    // is left to the operation that receives it.
    case ArgKind::Variant:
      *out = in;
      return true;
  }
  // Reached only if kind holds a value outside the enumeration, since each named kind returns from
  // its own case.
  return false;
}

// ---- TMBComMasterObject ----

TMBComMasterObject::~TMBComMasterObject() {
  // alive_ points to a flag on the stack of a running Notify and is null otherwise. Clearing that
  // flag is how the loop learns that it must not touch this object again.
  if (alive_) *alive_ = false;
}

// The event interface counts as supported as well, because clients attach their sinks through this
// same object.
bool TMBComMasterObject::Supports(const QUuid &iid) const {
  return iid == IID_IMBComMaster || iid == DIID_IMBComMasterEvents;
}

// Nothing reaches an operation until the slot, the argument count and each argument type have been
// accepted. The reason for a failure is recorded through Fail, then copied into *result at the
// end; result may be null if the caller wants only the status.
HRESULT TMBComMasterObject::Invoke(int slot, const QVariantList &args, QVariant *result) {
  // Cleared first, so that a failure without a text of its own cannot be reported with the text of
  // an earlier call.
  errorText_.clear();
  const SlotSignature *sig = SignatureOf(slot);
  HRESULT hr = S_OK;
  QVariant value;
  if (!sig) {
    hr = Fail(DISP_E_MEMBERNOTFOUND, QStringLiteral("IMBComMaster has no operation in slot %1").arg(slot));
  } else if (args.size() != static_cast<qsizetype>(sig->args.size())) {
    hr = Fail(DISP_E_BADPARAMCOUNT, QStringLiteral("%1 takes %2 arguments, %3 given")
                                        .arg(QLatin1String(sig->name))
                                        .arg(sig->args.size())
                                        .arg(args.size()));
  } else {
    // Dispatch gets this coerced copy rather than the caller's list, so its toInt, toBool and
    // toString calls read values already in their canonical type.
    QVariantList a;
    a.reserve(args.size());
    // Stops at the first argument that does not fit, so the message names that one. The index
    // counts from 0 but the text from 1: a text given to Set_ComSpeed is reported as argument 1.
    for (qsizetype i = 0; i < args.size() && !Failed(hr); ++i) {
      QVariant c;
      if (CoerceArg(sig->args[static_cast<std::size_t>(i)], args[i], &c)) {
        a.append(c);
      } else {
        hr = Fail(DISP_E_TYPEMISMATCH, QStringLiteral("argument %1 of %2 has the wrong type (%3)")
                                           .arg(i + 1)
                                           .arg(QLatin1String(sig->name))
                                           .arg(QLatin1String(args[i].metaType().name())));
      }
    }
    // An operation is called only when the whole list was accepted, so a bad last argument cannot
    // leave a call half carried out.
    if (!Failed(hr)) hr = Dispatch(slot, a, &value);
  }
  // On failure the result slot carries the error text, or nothing if no text was recorded; the
  // proxy's Call depends on this. On success it holds a value only for property reads, so setters
  // and commands return an empty variant.
  if (result) {
    if (Failed(hr))
      *result = errorText_.isEmpty() ? QVariant() : QVariant(errorText_);
    else
      *result = sig && sig->hasResult ? value : QVariant();
  }
  return hr;
}

// Expects a list that Invoke has already checked, because the elements are indexed without looking
// at the size. Property reads fill a local and store it in *result even when the operation fails;
// Invoke drops the value in that case. Setters and commands return their status directly and leave
// *result alone.
HRESULT TMBComMasterObject::Dispatch(int slot, const QVariantList &a, QVariant *result) {
  auto i = [&a](int k) { return a[k].toInt(); };
  auto b = [&a](int k) { return a[k].toBool(); };
  HRESULT hr = S_OK;
  switch (slot) {
    case slotGetComPort: {
      QString v;
      hr = Get_ComPort(v);
      *result = v;
      break;
    }
    case slotSetComPort:
      return Set_ComPort(a[0].toString());
    case slotGetComSpeed: {
      std::int32_t v = 0;
      hr = Get_ComSpeed(v);
      *result = v;
      break;
    }
    case slotSetComSpeed:
      return Set_ComSpeed(i(0));
    case slotGetConnected: {
      bool v = false;
      hr = Get_Connected(v);
      *result = v;
      break;
    }
    case slotSetConnected:
      return Set_Connected(b(0));
    // Enumerations cross the call as plain 32-bit integers, the kind the table declares for them.
    // The proxy casts the number back to the enumeration on its side.
    case slotGetLinkType: {
      TxLinkType v = ltNone;
      hr = Get_LinkType(v);
      *result = static_cast<std::int32_t>(v);
      break;
    }
    case slotSetLinkType:
      return Set_LinkType(static_cast<TxLinkType>(i(0)));
    case slotGetMode: {
      TxMBMode v = mmRTU;
      hr = Get_Mode(v);
      *result = static_cast<std::int32_t>(v);
      break;
    }
    case slotSetMode:
      return Set_Mode(static_cast<TxMBMode>(i(0)));
    case slotGetParity: {
      TxParity v = paEven;
      hr = Get_Parity(v);
      *result = static_cast<std::int32_t>(v);
      break;
    }
    case slotSetParity:
      return Set_Parity(static_cast<TxParity>(i(0)));
    // The first six arguments are integers, and the seventh, at index 6, is handed over as the
    // variant it came in.
    case slotExchange:
      return Exchange(i(0), i(1), i(2), i(3), i(4), i(5), a[6]);
    case slotFreeAllTasks:
      return FreeAllTasks();
    case slotFreeTask:
      return FreeTask(i(0));
    case slotGetDeviceAddres: {
      std::int32_t v = 0;
      hr = Get_DeviceAddres(v);
      *result = v;
      break;
    }
    case slotSetDeviceAddres:
      return Set_DeviceAddres(i(0));
    case slotGetRetries: {
      std::int32_t v = 0;
      hr = Get_Retries(v);
      *result = v;
      break;
    }
    case slotSetRetries:
      return Set_Retries(i(0));
    case slotGetAnswerDelay: {
      std::int32_t v = 0;
      hr = Get_AnswerDelay(v);
      *result = v;
      break;
    }
    case slotSetAnswerDelay:
      return Set_AnswerDelay(i(0));
    case slotReadInputRegs:
      return ReadInputRegs(i(0), i(1), i(2), a[3], i(4));
    case slotReadHoldRegs:
      return ReadHoldRegs(i(0), i(1), i(2), a[3], i(4));
    case slotWriteHoldRegs:
      return WriteHoldRegs(i(0), i(1), i(2), a[3]);
    // Despite its name this is a command with an argument, not a property read: its row has no
    // result, so the caller gets back only a status.
    case slotGetDeviceName:
      return GetDeviceName(i(0));
    case slotTestDevice:
      return TestDevice(i(0));
    case slotReadInputBins:
      return ReadInputBins(i(0), i(1), i(2), i(3));
    case slotReadHoldBins:
      return ReadHoldBins(i(0), i(1), i(2), i(3));
    case slotWriteHoldBins:
      return WriteHoldBins(i(0), i(1), i(2), a[3]);
    case slotGetOptimalUseFunction: {
      bool v = false;
      hr = Get_OptimalUseFunction(v);
      *result = v;
      break;
    }
    case slotSetOptimalUseFunction:
      return Set_OptimalUseFunction(b(0));
    // Ten arguments: indexes 0 to 8 are integers and index 9 is the variant, in the order of the
    // table row.
    case slotReadTimeArch:
      return ReadTimeArch(i(0), i(1), i(2), i(3), i(4), i(5), i(6), i(7), i(8), a[9]);
    case slotReadIndexArch:
      return ReadIndexArch(i(0), i(1), i(2), i(3), a[4]);
    case slotResetDeviceCOMOption:
      return ResetDeviceCOMOption(i(0));
    case slotGetAdjustToWord: {
      bool v = false;
      hr = Get_AdjustToWord(v);
      *result = v;
      break;
    }
    case slotSetAdjustToWord:
      return Set_AdjustToWord(b(0));
    case slotGetInterByte: {
      std::int32_t v = 0;
      hr = Get_InterByte(v);
      *result = v;
      break;
    }
    case slotSetInterByte:
      return Set_InterByte(i(0));
    case slotReadStatus:
      return ReadStatus(i(0), i(1));
    // Invoke has already turned away slots outside the table, so this answers for a slot that has
    // a row but no case here. A new operation needs both.
    default:
      return Fail(DISP_E_MEMBERNOTFOUND,
                  QStringLiteral("IMBComMaster has no operation in slot %1").arg(slot));
  }
  return hr;
}

// A null sink is ignored and one already attached is not added twice, so a sink gets each
// notification once. Only the bare pointer is kept and it is not owned here: the sink has to be
// detached before it is destroyed.
void TMBComMasterObject::Advise(platform::ole::IEventSink *sink) {
  if (sink && std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
}

// Detaching a sink that is not attached changes nothing. It may be called from inside a
// notification, because Notify walks a copy of the list.
void TMBComMasterObject::Unadvise(platform::ole::IEventSink *sink) {
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

// Hands the text over and leaves an empty one behind, so a second call returns nothing until
// another failure is recorded.
QString TMBComMasterObject::TakeErrorText() {
  return std::exchange(errorText_, QString());
}

// Keeps only the latest text; a second Fail within the same call replaces the first. Returning the
// status unchanged lets an operation record the reason and return in one statement.
HRESULT TMBComMasterObject::Fail(HRESULT status, const QString &text) {
  errorText_ = text;
  return status;
}

HRESULT TMBComMasterObject::NotImplemented(const char *name) {
  return Fail(E_NOTIMPL, QStringLiteral("%1 is not implemented").arg(QLatin1String(name)));
}

// Calls the sinks directly, one after the other on the calling thread, so a sink can call back
// into this object, or even start another Notify, before the loop goes on.
void TMBComMasterObject::Notify(int dispId, const QVariantList &params) {
  // A sink may release this object; `alive` tells the loop (and any outer Notify) about it.
  struct Guard {
    bool alive = true;
    bool *outer;
    TMBComMasterObject *self;
    // Saves the flag of an enclosing Notify, if there is one, and puts its own in place, so that
    // the destructor marks the innermost running loop.
    explicit Guard(TMBComMasterObject *o) : outer(o->alive_), self(o) { o->alive_ = &alive; }
    // If the object still exists, the enclosing flag is put back. If it is gone, self must not be
    // touched, and the news is passed outwards instead. With two nested calls, the destructor
    // clears the inner flag, the inner guard clears the outer one, and both loops stop.
    ~Guard() {
      if (alive)
        self->alive_ = outer;
      else if (outer)
        *outer = false;
    }
  } guard(this);
  // Sinks may attach or detach during the loop, which would invalidate iterators into sinks_. A
  // sink attached meanwhile is not in the copy and first hears the next notification.
  const std::vector<platform::ole::IEventSink *> snapshot = sinks_;
  for (platform::ole::IEventSink *sink : snapshot) {
    // A sink detached by an earlier one in this round may already be destroyed, so its pointer
    // from the copy must not be called. The live list decides.
    if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) continue;
    sink->Invoke(dispId, params);
    // Must come straight after the call: the next round reads sinks_, which no longer exists once
    // a sink has released the object.
    if (!guard.alive) return;
  }
}

void TMBComMasterObject::NotifyChangeConnected(bool Connected) {
  Notify(DISPID_OnChangeConnected, {QVariant(Connected)});
}

// The receiver gets the five values by position, so their order is part of the contract. Result
// travels as an unsigned number, unlike the three integers before it.
void TMBComMasterObject::NotifyExchange(std::int32_t QID, std::int32_t MBAddr, std::int32_t FunNumber,
                                        const QVariant &Value, std::uint32_t Result) {
  Notify(DISPID_OnExchange, {QVariant(QID), QVariant(MBAddr), QVariant(FunNumber), Value, QVariant(Result)});
}

// Generates one default operation per use, whose name goes into the error text, as in "Set_Mode is
// not implemented". The parameter list is passed in its own parentheses, so that its commas do not
// split it into several macro arguments. Defaults of property reads leave their output argument
// untouched.
#define LINTARO_NOT_IMPLEMENTED(name, params) \
  HRESULT TMBComMasterObject::name params {   \
    return NotImplemented(#name);             \
  }

// Unused parameters are unnamed, so each default is one line.
LINTARO_NOT_IMPLEMENTED(Get_ComPort, (QString &))
LINTARO_NOT_IMPLEMENTED(Set_ComPort, (const QString &))
LINTARO_NOT_IMPLEMENTED(Get_ComSpeed, (std::int32_t &))
LINTARO_NOT_IMPLEMENTED(Set_ComSpeed, (std::int32_t))
LINTARO_NOT_IMPLEMENTED(Get_Connected, (bool &))
LINTARO_NOT_IMPLEMENTED(Set_Connected, (bool))
LINTARO_NOT_IMPLEMENTED(Get_LinkType, (TxLinkType &))
LINTARO_NOT_IMPLEMENTED(Set_LinkType, (TxLinkType))
LINTARO_NOT_IMPLEMENTED(Get_Mode, (TxMBMode &))
LINTARO_NOT_IMPLEMENTED(Set_Mode, (TxMBMode))
LINTARO_NOT_IMPLEMENTED(Get_Parity, (TxParity &))
LINTARO_NOT_IMPLEMENTED(Set_Parity, (TxParity))
LINTARO_NOT_IMPLEMENTED(Exchange, (std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                   std::int32_t, const QVariant &))
LINTARO_NOT_IMPLEMENTED(FreeAllTasks, ())
LINTARO_NOT_IMPLEMENTED(FreeTask, (std::int32_t))
LINTARO_NOT_IMPLEMENTED(Get_DeviceAddres, (std::int32_t &))
LINTARO_NOT_IMPLEMENTED(Set_DeviceAddres, (std::int32_t))
LINTARO_NOT_IMPLEMENTED(Get_Retries, (std::int32_t &))
LINTARO_NOT_IMPLEMENTED(Set_Retries, (std::int32_t))
LINTARO_NOT_IMPLEMENTED(Get_AnswerDelay, (std::int32_t &))
LINTARO_NOT_IMPLEMENTED(Set_AnswerDelay, (std::int32_t))
LINTARO_NOT_IMPLEMENTED(ReadInputRegs,
                        (std::int32_t, std::int32_t, std::int32_t, const QVariant &, std::int32_t))
LINTARO_NOT_IMPLEMENTED(ReadHoldRegs,
                        (std::int32_t, std::int32_t, std::int32_t, const QVariant &, std::int32_t))
LINTARO_NOT_IMPLEMENTED(WriteHoldRegs, (std::int32_t, std::int32_t, std::int32_t, const QVariant &))
LINTARO_NOT_IMPLEMENTED(GetDeviceName, (std::int32_t))
LINTARO_NOT_IMPLEMENTED(TestDevice, (std::int32_t))
LINTARO_NOT_IMPLEMENTED(ReadInputBins, (std::int32_t, std::int32_t, std::int32_t, std::int32_t))
LINTARO_NOT_IMPLEMENTED(ReadHoldBins, (std::int32_t, std::int32_t, std::int32_t, std::int32_t))
LINTARO_NOT_IMPLEMENTED(WriteHoldBins, (std::int32_t, std::int32_t, std::int32_t, const QVariant &))
LINTARO_NOT_IMPLEMENTED(Get_OptimalUseFunction, (bool &))
LINTARO_NOT_IMPLEMENTED(Set_OptimalUseFunction, (bool))
LINTARO_NOT_IMPLEMENTED(ReadTimeArch,
                        (std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                         std::int32_t, std::int32_t, std::int32_t, const QVariant &))
LINTARO_NOT_IMPLEMENTED(ReadIndexArch,
                        (std::int32_t, std::int32_t, std::int32_t, std::int32_t, const QVariant &))
LINTARO_NOT_IMPLEMENTED(ResetDeviceCOMOption, (std::int32_t))
LINTARO_NOT_IMPLEMENTED(Get_AdjustToWord, (bool &))
LINTARO_NOT_IMPLEMENTED(Set_AdjustToWord, (bool))
LINTARO_NOT_IMPLEMENTED(Get_InterByte, (std::int32_t &))
LINTARO_NOT_IMPLEMENTED(Set_InterByte, (std::int32_t))
LINTARO_NOT_IMPLEMENTED(ReadStatus, (std::int32_t, std::int32_t))

#undef LINTARO_NOT_IMPLEMENTED

// ---- TMBComMasterDispProxy ----

TMBComMasterDispProxy::TMBComMasterDispProxy(platform::ole::DispatchPtr disp) : disp_(std::move(disp)) {}

// A proxy without an object supports nothing, so callers can ask before making a call.
bool TMBComMasterDispProxy::Supports(const QUuid &iid) const {
  return disp_ && disp_->Supports(iid);
}

// A plain pass-through that neither checks the answer nor touches errorText_; only the typed
// operations, which go through Call, record a text here. Without an object *result is not written.
HRESULT TMBComMasterDispProxy::Invoke(int slot, const QVariantList &args, QVariant *result) {
  if (!disp_) return E_UNEXPECTED;
  return disp_->Invoke(slot, args, result);
}

// The sink is attached to the held object, not to the proxy, so notifications reach it without
// passing through here. It has to be detached with the same pointer.
void TMBComMasterDispProxy::Advise(platform::ole::IEventSink *sink) {
  if (disp_) disp_->Advise(sink);
}

void TMBComMasterDispProxy::Unadvise(platform::ole::IEventSink *sink) {
  if (disp_) disp_->Unadvise(sink);
}

QString TMBComMasterDispProxy::TakeErrorText() {
  return std::exchange(errorText_, QString());
}

// The common path of the typed operations. It separates the two meanings of the result variant: an
// error text when the status is a failure, otherwise the property value. *value is written only on
// success.
HRESULT TMBComMasterDispProxy::Call(int slot, const QVariantList &args, QVariant *value) {
  errorText_.clear();
  if (!disp_) {
    errorText_ = QStringLiteral("no server object");
    return E_UNEXPECTED;
  }
  QVariant result;
  const HRESULT hr = disp_->Invoke(slot, args, &result);
  if (Failed(hr)) {
    // Only a text is taken as a reason; with any other type the failure is reported by its status
    // alone.
    if (result.metaType().id() == QMetaType::QString) errorText_ = result.toString();
    return hr;
  }
  // Only property reads pass a value pointer. For the others, whatever came back with a successful
  // status is dropped unchecked.
  if (value) {
    const SlotSignature *sig = SignatureOf(slot);
    QVariant c;
    // The held object may be any implementation, so its answer is checked like an argument. For
    // Get_ComSpeed, 9600.0 becomes the integer 9600, while the text "9600" turns a successful call
    // into a type mismatch.
    if (!sig || !CoerceArg(sig->result, result, &c)) {
      errorText_ = QStringLiteral("the server answered %1 with a value of the wrong type (%2)")
                       .arg(QLatin1String(sig ? sig->name : "?"), QLatin1String(result.metaType().name()));
      return DISP_E_TYPEMISMATCH;
    }
    *value = c;
  }
  return hr;
}

// Call has already brought the value to an int, so toInt cannot lose anything. On failure out
// keeps what the caller had in it.
HRESULT TMBComMasterDispProxy::GetInt(int slot, std::int32_t &out) {
  QVariant v;
  const HRESULT hr = Call(slot, {}, &v);
  if (!Failed(hr)) out = v.toInt();
  return hr;
}

HRESULT TMBComMasterDispProxy::GetBool(int slot, bool &out) {
  QVariant v;
  const HRESULT hr = Call(slot, {}, &v);
  if (!Failed(hr)) out = v.toBool();
  return hr;
}

namespace {
// Makes an integer argument of a type the server's coercion knows. An enumeration passed in
// converts to std::int32_t on the way, so the setters for link type, mode and parity need no cast.
QVariant I(std::int32_t n) {
  return QVariant(n);
}
}  // namespace

// Written out instead of using a helper, because this is the only property whose kind is Text.
HRESULT TMBComMasterDispProxy::Get_ComPort(QString &Value) {
  QVariant v;
  const HRESULT hr = Call(slotGetComPort, {}, &v);
  if (!Failed(hr)) Value = v.toString();
  return hr;
}
HRESULT TMBComMasterDispProxy::Set_ComPort(const QString &Value) {
  return Call(slotSetComPort, {Value});
}
HRESULT TMBComMasterDispProxy::Get_ComSpeed(std::int32_t &Value) {
  return GetInt(slotGetComSpeed, Value);
}
HRESULT TMBComMasterDispProxy::Set_ComSpeed(std::int32_t Value) {
  return Call(slotSetComSpeed, {I(Value)});
}
HRESULT TMBComMasterDispProxy::Get_Connected(bool &Value) {
  return GetBool(slotGetConnected, Value);
}
HRESULT TMBComMasterDispProxy::Set_Connected(bool Value) {
  return Call(slotSetConnected, {QVariant(Value)});
}
HRESULT TMBComMasterDispProxy::Get_LinkType(TxLinkType &Value) {
  // A reference to an enumeration cannot be bound to GetInt's integer parameter, so the number
  // goes through a local. Value is assigned only on success and otherwise keeps its old content;
  // mode and parity work the same way.
  std::int32_t n = 0;
  const HRESULT hr = GetInt(slotGetLinkType, n);
  if (!Failed(hr)) Value = static_cast<TxLinkType>(n);
  return hr;
}
HRESULT TMBComMasterDispProxy::Set_LinkType(TxLinkType Value) {
  return Call(slotSetLinkType, {I(Value)});
}
HRESULT TMBComMasterDispProxy::Get_Mode(TxMBMode &Value) {
  std::int32_t n = 0;
  const HRESULT hr = GetInt(slotGetMode, n);
  if (!Failed(hr)) Value = static_cast<TxMBMode>(n);
  return hr;
}
HRESULT TMBComMasterDispProxy::Set_Mode(TxMBMode Value) {
  return Call(slotSetMode, {I(Value)});
}
HRESULT TMBComMasterDispProxy::Get_Parity(TxParity &Value) {
  std::int32_t n = 0;
  const HRESULT hr = GetInt(slotGetParity, n);
  if (!Failed(hr)) Value = static_cast<TxParity>(n);
  return hr;
}
HRESULT TMBComMasterDispProxy::Set_Parity(TxParity Value) {
  return Call(slotSetParity, {I(Value)});
}
HRESULT TMBComMasterDispProxy::Exchange(std::int32_t QID, std::int32_t MBAddr, std::int32_t FunNumber,
                                        std::int32_t Retries, std::int32_t Period, std::int32_t Before,
                                        const QVariant &Value) {
  // The list must follow the table row exactly, here six integers and then the variant. Two
  // integers swapped would pass the server's type check unnoticed, since it sees only kinds, not
  // names.
  return Call(slotExchange, {I(QID), I(MBAddr), I(FunNumber), I(Retries), I(Period), I(Before), Value});
}
HRESULT TMBComMasterDispProxy::FreeAllTasks() {
  // The empty list is still checked by the server, whose row for this slot expects no arguments.
  return Call(slotFreeAllTasks, {});
}
HRESULT TMBComMasterDispProxy::FreeTask(std::int32_t QID) {
  return Call(slotFreeTask, {I(QID)});
}
HRESULT TMBComMasterDispProxy::Get_DeviceAddres(std::int32_t &Value) {
  return GetInt(slotGetDeviceAddres, Value);
}
HRESULT TMBComMasterDispProxy::Set_DeviceAddres(std::int32_t Value) {
  return Call(slotSetDeviceAddres, {I(Value)});
}
HRESULT TMBComMasterDispProxy::Get_Retries(std::int32_t &Value) {
  return GetInt(slotGetRetries, Value);
}
HRESULT TMBComMasterDispProxy::Set_Retries(std::int32_t Value) {
  return Call(slotSetRetries, {I(Value)});
}
HRESULT TMBComMasterDispProxy::Get_AnswerDelay(std::int32_t &Value) {
  return GetInt(slotGetAnswerDelay, Value);
}
HRESULT TMBComMasterDispProxy::Set_AnswerDelay(std::int32_t Value) {
  return Call(slotSetAnswerDelay, {I(Value)});
}
HRESULT TMBComMasterDispProxy::ReadInputRegs(std::int32_t QID, std::int32_t Period, std::int32_t RegAddres,
                                             const QVariant &DataType, std::int32_t DataCount) {
  // DataType sits between the integers, at index 3, and travels as it is; wrapping it as an
  // integer would restrict what the server can be given.
  return Call(slotReadInputRegs, {I(QID), I(Period), I(RegAddres), DataType, I(DataCount)});
}
HRESULT TMBComMasterDispProxy::ReadHoldRegs(std::int32_t QID, std::int32_t Period, std::int32_t RegAddres,
                                            const QVariant &DataType, std::int32_t DataCount) {
  return Call(slotReadHoldRegs, {I(QID), I(Period), I(RegAddres), DataType, I(DataCount)});
}
HRESULT TMBComMasterDispProxy::WriteHoldRegs(std::int32_t QID, std::int32_t Period, std::int32_t RegAddres,
                                             const QVariant &Value) {
  return Call(slotWriteHoldRegs, {I(QID), I(Period), I(RegAddres), Value});
}
HRESULT TMBComMasterDispProxy::GetDeviceName(std::int32_t QID) {
  // No value pointer is passed, since the slot has no result: the caller learns only whether the
  // call succeeded.
  return Call(slotGetDeviceName, {I(QID)});
}
HRESULT TMBComMasterDispProxy::TestDevice(std::int32_t QID) {
  return Call(slotTestDevice, {I(QID)});
}
HRESULT TMBComMasterDispProxy::ReadInputBins(std::int32_t QID, std::int32_t Period, std::int32_t BinAddres,
                                             std::int32_t DataCount) {
  return Call(slotReadInputBins, {I(QID), I(Period), I(BinAddres), I(DataCount)});
}
HRESULT TMBComMasterDispProxy::ReadHoldBins(std::int32_t QID, std::int32_t Period, std::int32_t BinAddres,
                                            std::int32_t DataCount) {
  return Call(slotReadHoldBins, {I(QID), I(Period), I(BinAddres), I(DataCount)});
}
HRESULT TMBComMasterDispProxy::WriteHoldBins(std::int32_t QID, std::int32_t Period, std::int32_t BinAddres,
                                             const QVariant &Value) {
  return Call(slotWriteHoldBins, {I(QID), I(Period), I(BinAddres), Value});
}
HRESULT TMBComMasterDispProxy::Get_OptimalUseFunction(bool &Value) {
  return GetBool(slotGetOptimalUseFunction, Value);
}
HRESULT TMBComMasterDispProxy::Set_OptimalUseFunction(bool Value) {
  return Call(slotSetOptimalUseFunction, {QVariant(Value)});
}
HRESULT TMBComMasterDispProxy::ReadTimeArch(std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount,
                                            std::int32_t Year, std::int32_t Month, std::int32_t Day,
                                            std::int32_t Hour, std::int32_t Min, std::int32_t Sek,
                                            const QVariant &DataType) {
  // Nine integers and then the variant, matching the ten arguments the server counts. The date and
  // time parts are sent without a range check on this side.
  return Call(slotReadTimeArch, {I(QID), I(ArchNum), I(ArchCount), I(Year), I(Month), I(Day), I(Hour), I(Min),
                                 I(Sek), DataType});
}
HRESULT TMBComMasterDispProxy::ReadIndexArch(std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount,
                                             std::int32_t Index, const QVariant &DataType) {
  return Call(slotReadIndexArch, {I(QID), I(ArchNum), I(ArchCount), I(Index), DataType});
}
HRESULT TMBComMasterDispProxy::ResetDeviceCOMOption(std::int32_t QID) {
  return Call(slotResetDeviceCOMOption, {I(QID)});
}
HRESULT TMBComMasterDispProxy::Get_AdjustToWord(bool &Value) {
  return GetBool(slotGetAdjustToWord, Value);
}
HRESULT TMBComMasterDispProxy::Set_AdjustToWord(bool Value) {
  return Call(slotSetAdjustToWord, {QVariant(Value)});
}
HRESULT TMBComMasterDispProxy::Get_InterByte(std::int32_t &Value) {
  return GetInt(slotGetInterByte, Value);
}
HRESULT TMBComMasterDispProxy::Set_InterByte(std::int32_t Value) {
  return Call(slotSetInterByte, {I(Value)});
}
HRESULT TMBComMasterDispProxy::ReadStatus(std::int32_t QID, std::int32_t Period) {
  // Uses the last row of the table, slot 39; an operation added after it needs a row, a Dispatch
  // case and a method here that agree on the arguments.
  return Call(slotReadStatus, {I(QID), I(Period)});
}

}  // namespace QuornaSrv_TLB
