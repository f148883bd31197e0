#pragma once

// The late-bound side of the dual IMBComMaster interface, as the server and the client share it.
//
// TMBComMasterObject is the base of every server object: Invoke(slot, args) checks and unpacks the arguments
// and calls the typed operation. The signature table and the wire conversions here are the ones the client
// proxy (MBComMasterDisp.h) uses too, so the two sides cannot disagree on a slot's arguments. Everything
// follows from the slot list in QuornaSrv_TLB.h.

#include <QString>
#include <QUuid>
#include <QVariant>
#include <QVariantList>
#include <array>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "OleTypes.h"
#include "QuornaSrv_TLB.h"

namespace QuornaSrv_TLB {

// What one argument or result of a slot is.
enum class ArgKind { Int32, Bool, Text, Variant };

struct SlotSignature {
  const char *name = "";          // the operation's name, "Get_ComPort", "GetDeviceName", ...
  const char *operation = "";     // what a user calls it: the property ("ComPort") or the operation
  std::span<const ArgKind> args;  // the arguments in order
  bool hasResult = false;         // a property read: *result carries the value
  ArgKind result = ArgKind::Variant;
};

// The kind a C++ parameter type travels as; enumerations travel as their 32-bit value.
template <class T>
constexpr ArgKind KindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>)
    return ArgKind::Bool;
  else if constexpr (std::is_same_v<U, QString>)
    return ArgKind::Text;
  else if constexpr (std::is_same_v<U, QVariant>)
    return ArgKind::Variant;
  else {
    static_assert(std::is_same_v<U, std::int32_t> || (std::is_enum_v<U> && sizeof(U) == sizeof(std::int32_t)),
                  "a slot's argument is a 32-bit integer or enumeration, a boolean, a text or a variant");
    return ArgKind::Int32;
  }
}

// A typed value as it crosses the wire, and back from a value CoerceArg has checked.
template <class T>
QVariant ToWire(const T &v) {
  if constexpr (std::is_enum_v<T>)
    return QVariant(static_cast<std::int32_t>(v));
  else
    return QVariant(v);
}
template <class T>
T FromWire(const QVariant &v) {
  if constexpr (std::is_same_v<T, QVariant>)
    return v;
  else if constexpr (std::is_same_v<T, QString>)
    return v.toString();
  else if constexpr (std::is_same_v<T, bool>)
    return v.toBool();
  else
    return static_cast<T>(v.toInt());
}
// What a read gives when the operation leaves its value untouched.
template <class T>
T Unread() {
  if constexpr (std::is_same_v<T, TxLinkType>)
    return ltNone;
  else
    return T{};
}

template <class... T>
QVariantList WireArgs(const T &...v) {
  return QVariantList{ToWire(v)...};
}

namespace detail {
template <class... P>
inline constexpr std::array<ArgKind, sizeof...(P)> kKindsOf{KindOf<P>()...};

template <class T>
constexpr SlotSignature ReadSignature(const char *name, const char *operation,
                                      HRESULT (IMBComMaster::*)(T &)) {
  return {name, operation, {}, true, KindOf<T>()};
}
template <class... P>
constexpr SlotSignature CallSignature(const char *name, const char *operation,
                                      HRESULT (IMBComMaster::*)(P...)) {
  return {name, operation, kKindsOf<P...>, false, ArgKind::Variant};
}

#define LINTARO_MB_SIG_P(n, Name, Type, In)                      \
  ReadSignature("Get_" #Name, #Name, &IMBComMaster::Get_##Name), \
      CallSignature("Set_" #Name, #Name, &IMBComMaster::Set_##Name),
#define LINTARO_MB_SIG_M(n, Name, Fn, Params, Args) CallSignature(#Name, #Name, &IMBComMaster::Name),
// Slot order of IMBComMaster; index 0 is slot 1.
inline constexpr SlotSignature kSignatures[] = {
    LINTARO_IMBCOMMASTER_SLOTS(LINTARO_MB_SIG_P, LINTARO_MB_SIG_M, LINTARO_MB_SIG_M)};
#undef LINTARO_MB_SIG_P
#undef LINTARO_MB_SIG_M
static_assert(std::size(kSignatures) == kSlotCount);
}  // namespace detail

// The signature of a slot 1..kSlotCount; nullptr for any other number.
constexpr const SlotSignature *SignatureOf(int slot) {
  if (slot < 1 || slot > kSlotCount) return nullptr;
  return &detail::kSignatures[slot - 1];
}

// Checks one value against a kind and brings it to that kind's canonical type (int, bool, QString).
// False when the value cannot stand for the kind (a text for an integer, an integer out of the 32-bit range).
bool CoerceArg(ArgKind kind, const QVariant &in, QVariant *out);

// The text of the last failure an object or proxy reported, for the caller's error message.
class IErrorText {
 public:
  virtual ~IErrorText() = default;
  // Returns the text of the last failure and forgets it; empty when none was given.
  virtual QString TakeErrorText() = 0;
};

// The server side. Every operation fails with E_NOTIMPL until a subclass overrides it.
#define LINTARO_MB_DEFAULT_P(n, Name, Type, In) \
  HRESULT Get_##Name(Type &) override {         \
    return NotImplemented(slotGet##Name);       \
  }                                             \
  HRESULT Set_##Name(In) override {             \
    return NotImplemented(slotSet##Name);       \
  }
#define LINTARO_MB_DEFAULT_M(n, Name, Fn, Params, Args) \
  HRESULT Name Params override {                        \
    Unused Args;                                        \
    return NotImplemented(slot##Name);                  \
  }
#define LINTARO_MB_DEFAULT_D(n, Name, Fn, Params, Args) \
  LINTARO_MB_DEFAULT_M(n, Name, Fn, LINTARO_MB_DATATYPE_PARAMS(Params), LINTARO_MB_DATATYPE_ARGS(Args))
class TMBComMasterObject : public IMBComMaster, public IErrorText {
 public:
  TMBComMasterObject() = default;
  TMBComMasterObject(const TMBComMasterObject &) = delete;
  TMBComMasterObject &operator=(const TMBComMasterObject &) = delete;
  ~TMBComMasterObject() override;

  // IDispatchObject
  bool Supports(const QUuid &iid) const override;
  HRESULT Invoke(int slot, const QVariantList &args, QVariant *result) override;
  void Advise(platform::ole::IEventSink *sink) override;
  void Unadvise(platform::ole::IEventSink *sink) override;

  // IErrorText
  QString TakeErrorText() override;

  // IMBComMaster: every slot not served fails with "Операция <name> не поддерживается этим сервером".
  LINTARO_IMBCOMMASTER_SLOTS(LINTARO_MB_DEFAULT_P, LINTARO_MB_DEFAULT_M, LINTARO_MB_DEFAULT_D)

  // How many sinks are attached.
  int SinkCount() const { return static_cast<int>(sinks_.size()); }

 protected:
  // Records why an operation fails and returns its status: `return Fail(E_INVALIDARG, "...");`.
  HRESULT Fail(HRESULT status, const QString &text);

  // Hands a notification to every attached sink. A sink may detach itself or others meanwhile,
  // and the object may even be released by a sink: the loop notices and stops.
  void Notify(int dispId, const QVariantList &params);
  // A reason, when given, says why the channel is closed (it did not open, or it was lost); it travels as a
  // trailing parameter that a client of an older kind ignores.
  void NotifyChangeConnected(bool Connected, const QString &Reason = {});
  void NotifyExchange(std::int32_t QID, std::int32_t MBAddr, std::int32_t FunNumber, const QVariant &Value,
                      std::uint32_t Result);

 private:
  template <class... A>
  static void Unused(const A &...) {}
  HRESULT NotImplemented(Slot slot);
  HRESULT Dispatch(int slot, const QVariantList &a, QVariant *result);

  std::vector<platform::ole::IEventSink *> sinks_;
  QString errorText_;
  bool *alive_ = nullptr;  // set while Notify runs, cleared by the destructor
};
#undef LINTARO_MB_DEFAULT_P
#undef LINTARO_MB_DEFAULT_M
#undef LINTARO_MB_DEFAULT_D

}  // namespace QuornaSrv_TLB
