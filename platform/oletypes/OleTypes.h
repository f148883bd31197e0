#pragma once

// The automation layer's basic types: status codes, the late-bound object a server hands out,
// the notification sink, and the variant that stands for "parameter not given".

#include <QMetaType>
#include <QString>
#include <QUuid>
#include <QVariant>
#include <QVariantList>
#include <cstdint>
#include <memory>

namespace platform::ole {

using HRESULT = std::int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004u);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = static_cast<HRESULT>(0x80080005u);
constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108u);
constexpr HRESULT RPC_E_TIMEOUT = static_cast<HRESULT>(0x8001011Fu);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);

inline bool Failed(HRESULT hr) {
  return hr < 0;
}

// A variant of error kind: carries a status instead of a value ("parameter not given" and the like).
struct ErrorVariant {
  HRESULT scode = DISP_E_PARAMNOTFOUND;
  bool operator==(const ErrorVariant &o) const { return scode == o.scode; }
};

}  // namespace platform::ole

// Declared before any use below: clang refuses a specialization after the type was instantiated.
Q_DECLARE_METATYPE(platform::ole::ErrorVariant)

namespace platform::ole {

inline QVariant MakeErrorVariant(HRESULT scode) {
  return QVariant::fromValue(ErrorVariant{scode});
}
inline QVariant ParamNotFound() {
  return MakeErrorVariant(DISP_E_PARAMNOTFOUND);
}
inline bool IsErrorVariant(const QVariant &v) {
  return v.metaType() == QMetaType::fromType<ErrorVariant>();
}

// Receives a server object's notifications: dispatch number and parameters in declaration order.
class IEventSink {
 public:
  virtual ~IEventSink() = default;
  virtual void Invoke(int dispId, const QVariantList &params) = 0;
  // The link to the object ended (its process is gone or the network dropped it); called once, from the
  // event loop, after every notification that came before. Objects in this process never call it.
  virtual void LinkLost(const QString &why) { Q_UNUSED(why); }
};

// A server object reached by activation, called late-bound by interface slot.
class IDispatchObject {
 public:
  virtual ~IDispatchObject() = default;
  // Whether the object offers the interface (or notification interface) with this id.
  virtual bool Supports(const QUuid &iid) const = 0;
  // Calls the slot (1-based, in interface order) with its arguments. A negative status is a failure;
  // then *result may hold a text that says why.
  virtual HRESULT Invoke(int slot, const QVariantList &args, QVariant *result) = 0;
  // Calls a slot that returns nothing and whose failure may be told by the next Invoke instead: an object
  // in another process sends it along with that call and does not wait for it. On a failure told here,
  // *error may hold a text that says why.
  virtual HRESULT Post(int slot, const QVariantList &args, QVariant *error) {
    return Invoke(slot, args, error);
  }
  // Attaches and detaches a notification sink; the object never owns it.
  virtual void Advise(IEventSink *sink) = 0;
  virtual void Unadvise(IEventSink *sink) = 0;
};

using DispatchPtr = std::shared_ptr<IDispatchObject>;

}  // namespace platform::ole
