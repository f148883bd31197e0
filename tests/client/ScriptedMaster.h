/*
 * Test doubles for both sides of the late-bound boundary. ScriptedMaster overrides the server's
 * slots through macros that funnel each call into Rec, which records it, runs the test's hook and
 * returns the scripted status. LateBound wraps another object, forwards its calls and keeps the
 * arguments that passed.
 */
#pragma once

// A server object that records what it was asked and answers fixed values, for the component tests.

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <functional>
#include <memory>

#include "MBComMasterDisp.h"

namespace testing {

using namespace QuornaSrv_TLB;
using platform::ole::HRESULT;

class ScriptedMaster : public TMBComMasterObject {
 public:
  // The values property reads give.
  static inline const QString kComPort = QStringLiteral("COM7");
  static constexpr std::int32_t kComSpeed = 19200;
  static constexpr std::int32_t kDeviceAddres = 247;
  static constexpr std::int32_t kRetries = 3;
  static constexpr std::int32_t kAnswerDelay = 1500;
  static constexpr std::int32_t kInterByte = 50;

  // The slot and arguments of the latest call only; calls counts them all, so 0 proves that a
  // rejected call never got here.
  int slot = 0;
  QVariantList args;
  int calls = 0;
  // Returned by each call until the test changes it; failText is used only while this is a
  // failure.
  HRESULT status = platform::ole::S_OK;
  QString failText;
  // Runs inside every call, after it is recorded.
  std::function<void(ScriptedMaster &, int slot)> during;

  using TMBComMasterObject::Notify;
  using TMBComMasterObject::NotifyChangeConnected;
  using TMBComMasterObject::NotifyExchange;

  // The value each property read gives.
  static QVariant ReadValue(int s) {
    // Values must convert to the type of the property's getter, as FromWire turns them into it.
    switch (s) {
      case slotGetComPort:
        return kComPort;
      case slotGetComSpeed:
        return kComSpeed;
      case slotGetLinkType:
        return int(ltRS485);
      case slotGetMode:
        return 3;
      case slotGetParity:
        return int(paNone);
      case slotGetDeviceAddres:
        return kDeviceAddres;
      case slotGetRetries:
        return kRetries;
      case slotGetAnswerDelay:
        return kAnswerDelay;
      case slotGetInterByte:
        return kInterByte;
      // The remaining reads are boolean, so one answer fits them.
      default:  // Connected, OptimalUseFunction, AdjustToWord
        return true;
    }
  }

// A read fills v even when the scripted status is a failure; a write records its value in wire
// form, as a list of one.
#define SCRIPTED_P(n, Name, Type, In)             \
  HRESULT Get_##Name(Type &v) override {          \
    v = FromWire<Type>(ReadValue(slotGet##Name)); \
    return Rec(slotGet##Name, {});                \
  }                                               \
  HRESULT Set_##Name(In v) override {             \
    return Rec(slotSet##Name, {ToWire(v)});       \
  }
// Params and Args come with their own parentheses, so they can follow the method name and WireArgs
// directly.
#define SCRIPTED_M(n, Name, Fn, Params, Args) \
  HRESULT Name Params override {              \
    return Rec(slot##Name, WireArgs Args);    \
  }
// For methods with a data type parameter: adapts both lists, then expands as an ordinary method.
#define SCRIPTED_D(n, Name, Fn, Params, Args) \
  SCRIPTED_M(n, Name, Fn, LINTARO_MB_DATATYPE_PARAMS(Params), LINTARO_MB_DATATYPE_ARGS(Args))
  // The slot list calls one of the three macros per entry, so a slot added there gets its override
  // here without further code.
  LINTARO_IMBCOMMASTER_SLOTS(SCRIPTED_P, SCRIPTED_M, SCRIPTED_D)
#undef SCRIPTED_P
#undef SCRIPTED_M
#undef SCRIPTED_D

 private:
  // Records before the hook runs, so the hook can inspect the call or change status for this very
  // call. A failure with text goes through Fail, which makes the text available to the caller;
  // without text only the status goes back.
  HRESULT Rec(int s, const QVariantList &a) {
    slot = s;
    args = a;
    ++calls;
    if (during) during(*this, s);
    if (platform::ole::Failed(status) && !failText.isEmpty()) return Fail(status, failText);
    return status;
  }
};

// Offers only the late-bound face of another object, as a server in another process does.
class LateBound : public platform::ole::IDispatchObject {
 public:
  explicit LateBound(std::shared_ptr<platform::ole::IDispatchObject> inner, bool offersInterface = true)
      : inner_(std::move(inner)), offers_(offersInterface) {}
  // With offersInterface false it denies any interface, even one the inner object has, leaving
  // Invoke as the way in.
  bool Supports(const QUuid &iid) const override { return offers_ && inner_->Supports(iid); }
  HRESULT Invoke(int slot, const QVariantList &a, QVariant *result) override {
    // Kept before forwarding, so the list is there even when the inner object rejects the call.
    lastArgs = a;
    return inner_->Invoke(slot, a, result);
  }
  // Sinks register with the inner object itself, so notifications bypass this wrapper.
  void Advise(platform::ole::IEventSink *sink) override { inner_->Advise(sink); }
  void Unadvise(platform::ole::IEventSink *sink) override { inner_->Unadvise(sink); }

  QVariantList lastArgs;  // exactly what crossed the late-bound boundary

 private:
  std::shared_ptr<platform::ole::IDispatchObject> inner_;
  bool offers_;
};

}  // namespace testing
