#pragma once

// The client side of the dual IMBComMaster interface: TMBComMasterDispProxy is the exact inverse of the
// server base (MBComMasterObject.h); each typed operation becomes an Invoke on a held late-bound object.

#include <QString>
#include <QUuid>
#include <QVariant>
#include <QVariantList>
#include <cstdint>

#include "MBComMasterObject.h"
#include "OleTypes.h"
#include "QuornaSrv_TLB.h"

namespace QuornaSrv_TLB {

// The client side over a late-bound object: the typed operations marshalled to Invoke.
#define LINTARO_MB_PROXY_P(n, Name, Type, In)    \
  HRESULT Get_##Name(Type &Value) override {     \
    return Read(slotGet##Name, Value);           \
  }                                              \
  HRESULT Set_##Name(In Value) override {        \
    return Call(slotSet##Name, {ToWire(Value)}); \
  }
#define LINTARO_MB_PROXY_M(n, Name, Fn, Params, Args) \
  HRESULT Name Params override {                      \
    return Call(slot##Name, WireArgs Args);           \
  }
#define LINTARO_MB_PROXY_D(n, Name, Fn, Params, Args) \
  LINTARO_MB_PROXY_M(n, Name, Fn, LINTARO_MB_DATATYPE_PARAMS(Params), LINTARO_MB_DATATYPE_ARGS(Args))
class TMBComMasterDispProxy : public IMBComMaster, public IErrorText {
 public:
  explicit TMBComMasterDispProxy(platform::ole::DispatchPtr disp);

  const platform::ole::DispatchPtr &Dispatch() const { return disp_; }

  // IDispatchObject, forwarded
  bool Supports(const QUuid &iid) const override;
  HRESULT Invoke(int slot, const QVariantList &args, QVariant *result) override;
  void Advise(platform::ole::IEventSink *sink) override;
  void Unadvise(platform::ole::IEventSink *sink) override;

  // IErrorText
  QString TakeErrorText() override;

  // IMBComMaster
  LINTARO_IMBCOMMASTER_SLOTS(LINTARO_MB_PROXY_P, LINTARO_MB_PROXY_M, LINTARO_MB_PROXY_D)

 private:
  // Calls a slot; for a property read, checks and converts the returned value into *value.
  HRESULT Call(int slot, const QVariantList &args, QVariant *value = nullptr);
  // A property read: out changes only when the call succeeds.
  template <class T>
  HRESULT Read(int slot, T &out) {
    QVariant v;
    const HRESULT hr = Call(slot, {}, &v);
    if (!platform::ole::Failed(hr)) out = FromWire<T>(v);
    return hr;
  }

  platform::ole::DispatchPtr disp_;
  QString errorText_;
};
#undef LINTARO_MB_PROXY_P
#undef LINTARO_MB_PROXY_M
#undef LINTARO_MB_PROXY_D

}  // namespace QuornaSrv_TLB
