/*
 * Carries late-bound calls to the typed IMBComMaster operations and notifications back to the
 * attached sinks. Invoke looks up the slot's signature, checks the argument count, coerces each
 * argument to its canonical type and lets Dispatch call the operation through a member pointer.
 * Failures on the way are recorded by Fail in errorText_, which Invoke hands out through its
 * result and TakeErrorText returns once. Notify works on a copy of the sink list and watches a
 * flag cleared by the destructor, since a sink may change the list or release the object during
 * its call.
 */
#include "MBComMasterObject.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace QuornaSrv_TLB {

using platform::ole::DISP_E_BADPARAMCOUNT;
using platform::ole::DISP_E_MEMBERNOTFOUND;
using platform::ole::DISP_E_TYPEMISMATCH;
using platform::ole::E_NOTIMPL;
using platform::ole::Failed;
using platform::ole::S_OK;

namespace {

// Bool is left out on purpose of the callers: ToInt32 refuses a Boolean for an integer, and
// CoerceArg tests for it separately.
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
  // Wide unsigned values are compared as unsigned, so 4294967295 is refused instead of turning
  // into -1. The narrower unsigned types fit a signed 64-bit value and take the next branch.
  if (id == QMetaType::ULongLong || id == QMetaType::ULong || id == QMetaType::UInt) {
    const qulonglong n = v.toULongLong();
    if (n > static_cast<qulonglong>(hi)) return false;
    *out = static_cast<std::int32_t>(n);
    return true;
  }
  if (IsIntegerType(id)) {
    const qlonglong n = v.toLongLong();
    if (n < lo || n > hi) return false;
    *out = static_cast<std::int32_t>(n);
    return true;
  }
  // The cast there and back finds fractions: 3.0 becomes 3, while 2.5 comes back as 2.0 and is
  // refused. The range test has to come first, because casting a double outside the 32-bit range
  // is undefined.
  if (id == QMetaType::Double || id == QMetaType::Float) {
    const double d = v.toDouble();
    // NaN fails both comparisons.
    if (!(d >= lo && d <= hi) || static_cast<double>(static_cast<std::int32_t>(d)) != d) return false;
    *out = static_cast<std::int32_t>(d);
    return true;
  }
  return false;
}

}  // namespace

// Writes *out only when it returns true. Texts are not parsed as numbers and numbers are not
// printed as texts, so "5" fails for Int32 and 5 fails for Text.
bool CoerceArg(ArgKind kind, const QVariant &in, QVariant *out) {
  switch (kind) {
    case ArgKind::Int32: {
      std::int32_t n = 0;
      if (!ToInt32(in, &n)) return false;
      *out = QVariant(n);
      return true;
    }
    case ArgKind::Bool: {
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
    case ArgKind::Text:
      if (in.metaType().id() != QMetaType::QString) return false;
      *out = QVariant(in.toString());
      return true;
    // Passed through untouched, an invalid QVariant included; the operation itself has to judge
    // the content.
    case ArgKind::Variant:
      *out = in;
      return true;
  }
  return false;
}

// alive_ is set only while a Notify is running, and then points at the flag of the innermost one.
TMBComMasterObject::~TMBComMasterObject() {
  if (alive_) *alive_ = false;
}

bool TMBComMasterObject::Supports(const QUuid &iid) const {
  return iid == IID_IMBComMaster || iid == DIID_IMBComMasterEvents;
}

HRESULT TMBComMasterObject::Invoke(int slot, const QVariantList &args, QVariant *result) {
  // Drops the text of an earlier call, so a failure that gives no reason of its own is not
  // reported with an old one.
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
    QVariantList a;
    a.reserve(args.size());
    // The count check above keeps the index inside sig->args. The loop ends at the first argument
    // that does not fit, and the message counts arguments from 1.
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
    if (!Failed(hr)) hr = Dispatch(slot, a, &value);
  }
  // The caller may pass no result. After a failure it receives the error text, or an invalid
  // QVariant if there is none; after a success it receives a value only for a property read. The
  // text also stays in errorText_ for TakeErrorText.
  if (result) {
    if (Failed(hr))
      *result = errorText_.isEmpty() ? QVariant() : QVariant(errorText_);
    else
      *result = sig && sig->hasResult ? value : QVariant();
  }
  return hr;
}

namespace {

// A read: the value goes to *result even when the operation fails (Invoke then drops it).
template <class T>
HRESULT Read(IMBComMaster &o, HRESULT (IMBComMaster::*get)(T &), QVariant *result) {
  // Starts from a defined value, so an operation that returns without setting its reference does
  // not put an indeterminate one on the wire.
  T v = Unread<T>();
  const HRESULT hr = (o.*get)(v);
  *result = ToWire(v);
  return hr;
}

// Any other slot: the checked arguments unpacked in order.
template <class... P, std::size_t... I>
HRESULT Apply(IMBComMaster &o, HRESULT (IMBComMaster::*f)(P...), const QVariantList &a,
              std::index_sequence<I...>) {
  // Each parameter type picks its own conversion, with references and const stripped. The list
  // must hold at least as many values as the operation has parameters, which Invoke has checked.
  return (o.*f)(FromWire<std::remove_cvref_t<P>>(a[I])...);
}
template <class... P>
HRESULT Apply(IMBComMaster &o, HRESULT (IMBComMaster::*f)(P...), const QVariantList &a) {
  return Apply(o, f, a, std::index_sequence_for<P...>{});
}

}  // namespace

// The switch grows out of the same slot list as the signature table, so a slot added there gets
// its case here. A property yields two cases, a read that fills *result and a write that leaves it
// alone.
HRESULT TMBComMasterObject::Dispatch(int slot, const QVariantList &a, QVariant *result) {
#define LINTARO_MB_CASE_P(n, Name, Type, In)               \
  case slotGet##Name:                                      \
    return Read(*this, &IMBComMaster::Get_##Name, result); \
  case slotSet##Name:                                      \
    return Apply(*this, &IMBComMaster::Set_##Name, a);
#define LINTARO_MB_CASE_M(n, Name, Fn, Params, Args) \
  case slot##Name:                                   \
    return Apply(*this, &IMBComMaster::Name, a);
  switch (slot) {
    // The method macro serves the third kind of entry as well, because Apply takes the parameter
    // types from the member pointer and not from the list.
    LINTARO_IMBCOMMASTER_SLOTS(LINTARO_MB_CASE_P, LINTARO_MB_CASE_M, LINTARO_MB_CASE_M)
    default:
      return Fail(DISP_E_MEMBERNOTFOUND,
                  QStringLiteral("IMBComMaster has no operation in slot %1").arg(slot));
  }
#undef LINTARO_MB_CASE_P
#undef LINTARO_MB_CASE_M
}

// Null and repeated sinks are ignored, so a sink gets each notification once. The list does not
// own its sinks: one must call Unadvise before it is destroyed.
void TMBComMasterObject::Advise(platform::ole::IEventSink *sink) {
  if (sink && std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
}

void TMBComMasterObject::Unadvise(platform::ole::IEventSink *sink) {
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

QString TMBComMasterObject::TakeErrorText() {
  return std::exchange(errorText_, QString());
}

HRESULT TMBComMasterObject::Fail(HRESULT status, const QString &text) {
  errorText_ = text;
  return status;
}

// Names the property rather than the accessor, so Get_ComPort and Set_ComPort both report ComPort.
// The signature is used without a null check, so the slot must lie in 1..kSlotCount.
HRESULT TMBComMasterObject::NotImplemented(Slot slot) {
  return Fail(E_NOTIMPL, QStringLiteral("Операция %1 не поддерживается этим сервером")
                             .arg(QLatin1String(SignatureOf(slot)->operation)));
}

void TMBComMasterObject::Notify(int dispId, const QVariantList &params) {
  // A sink may release this object; `alive` tells the loop (and any outer Notify) about it.
  struct Guard {
    bool alive = true;
    bool *outer;
    TMBComMasterObject *self;
    explicit Guard(TMBComMasterObject *o) : outer(o->alive_), self(o) { o->alive_ = &alive; }
    // Touches self only if it still exists. Otherwise the news goes outward: when a sink called by
    // a nested Notify releases the object, the outer call's flag is cleared too and its loop also
    // returns.
    ~Guard() {
      if (alive)
        self->alive_ = outer;
      else if (outer)
        *outer = false;
    }
  } guard(this);
  // Sinks attached during the loop wait for the next notification, and the lookup below skips
  // those detached meanwhile, whose pointers may already dangle.
  const std::vector<platform::ole::IEventSink *> snapshot = sinks_;
  for (platform::ole::IEventSink *sink : snapshot) {
    if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) continue;
    sink->Invoke(dispId, params);
    // Must follow the sink's call directly, since the next pass reads sinks_, a member of an
    // object that may be gone.
    if (!guard.alive) return;
  }
}

void TMBComMasterObject::NotifyChangeConnected(bool Connected, const QString &Reason) {
  if (Reason.isEmpty())
    Notify(DISPID_OnChangeConnected, {QVariant(Connected)});
  else
    Notify(DISPID_OnChangeConnected, {QVariant(Connected), QVariant(Reason)});
}

void TMBComMasterObject::NotifyExchange(std::int32_t QID, std::int32_t MBAddr, std::int32_t FunNumber,
                                        const QVariant &Value, std::uint32_t Result) {
  Notify(DISPID_OnExchange, {QVariant(QID), QVariant(MBAddr), QVariant(FunNumber), Value, QVariant(Result)});
}

}  // namespace QuornaSrv_TLB
