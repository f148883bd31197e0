/*
 * Passes calls to the held late-bound object and turns its answers back into typed values. The
 * typed operations all go through Call(), which leaves a text in errorText_ on failure until
 * TakeErrorText() fetches it or the next call clears it.
 */
#include "MBComMasterDisp.h"

#include <utility>

namespace QuornaSrv_TLB {

using platform::ole::DISP_E_TYPEMISMATCH;
using platform::ole::E_UNEXPECTED;
using platform::ole::Failed;

TMBComMasterDispProxy::TMBComMasterDispProxy(platform::ole::DispatchPtr disp) : disp_(std::move(disp)) {}

bool TMBComMasterDispProxy::Supports(const QUuid &iid) const {
  return disp_ && disp_->Supports(iid);
}

HRESULT TMBComMasterDispProxy::Invoke(int slot, const QVariantList &args, QVariant *result) {
  if (!disp_) return E_UNEXPECTED;
  return disp_->Invoke(slot, args, result);
}

void TMBComMasterDispProxy::Advise(platform::ole::IEventSink *sink) {
  if (disp_) disp_->Advise(sink);
}

void TMBComMasterDispProxy::Unadvise(platform::ole::IEventSink *sink) {
  if (disp_) disp_->Unadvise(sink);
}

QString TMBComMasterDispProxy::TakeErrorText() {
  return std::exchange(errorText_, QString());
}

HRESULT TMBComMasterDispProxy::Call(int slot, const QVariantList &args, QVariant *value) {
  errorText_.clear();
  if (!disp_) {
    errorText_ = QStringLiteral("no server object");
    return E_UNEXPECTED;
  }
  QVariant result;
  // Post is used only when no value is wanted, as its caller could not rely on a returned one.
  const HRESULT hr =
      !value && SentAhead(slot) ? disp_->Post(slot, args, &result) : disp_->Invoke(slot, args, &result);
  if (Failed(hr)) {
    // On failure the result may carry the server's message instead of a value.
    if (result.metaType().id() == QMetaType::QString) errorText_ = result.toString();
    return hr;
  }
  if (value) {
    const SlotSignature *sig = SignatureOf(slot);
    QVariant c;
    // A slot without a signature fails like a wrong type, and *value stays untouched.
    if (!sig || !CoerceArg(sig->result, result, &c)) {
      errorText_ = QStringLiteral("the server answered %1 with a value of the wrong type (%2)")
                       .arg(QLatin1String(sig ? sig->name : "?"), QLatin1String(result.metaType().name()));
      return DISP_E_TYPEMISMATCH;
    }
    *value = c;
  }
  return hr;
}

}  // namespace QuornaSrv_TLB
