#include "QuornaSrvComp.h"

#include <QPointer>
#include <algorithm>

#include "MBComMasterDisp.h"

namespace QuornaSrvComp {

using platform::ole::EOleSysError;
using platform::ole::HRESULT;
using namespace QuornaSrv_TLB;

namespace {

// Raises a failed status with the server's own text when it gave one.
void Check(IMBComMaster &intf, HRESULT hr, const char *operation) {
  if (!platform::ole::Failed(hr)) return;
  QString text;
  if (auto *info = dynamic_cast<IErrorText *>(&intf)) text = info->TakeErrorText();
  if (text.isEmpty()) {
    Q_UNUSED(operation);
    text = QStringLiteral("Сервер ModBus вернул ошибку %1").arg(platform::ole::HexStatus(hr));
  }
  throw EOleSysError(text, hr);
}

}  // namespace

TMBComMaster::TMBComMaster(QObject *owner) : TOleServer(owner) {}

TMBComMaster::~TMBComMaster() {
  Disconnect();
}

void TMBComMaster::InitServerData() {
  SetServerData({CLASS_MBComMaster, IID_IMBComMaster, DIID_IMBComMasterEvents});
}

void TMBComMaster::Connect() {
  FLost = false;
  // A link that ended is replaced; its object is of no use any more.
  if (FIntf && !LinkAlive(FEventSource)) Disconnect();
  if (FIntf) return;
  platform::ole::DispatchPtr obj = GetServer();
  if (!obj) return;
  if (!obj->Supports(IID_IMBComMaster)) {
    throw EOleSysError(QStringLiteral("Объект сервера ModBus не предоставляет интерфейс IMBComMaster"),
                       platform::ole::kStatusNoInterface);
  }
  std::shared_ptr<IMBComMaster> intf = std::dynamic_pointer_cast<IMBComMaster>(obj);
  if (!intf) intf = std::make_shared<TMBComMasterDispProxy>(obj);
  ConnectEvents(obj);
  FEventSource = std::move(obj);
  FIntf = std::move(intf);
}

void TMBComMaster::ConnectTo(const std::shared_ptr<IMBComMaster> &svrIntf) {
  Disconnect();
  FLost = false;
  if (!svrIntf) return;
  platform::ole::DispatchPtr source = svrIntf;
  if (auto *proxy = dynamic_cast<TMBComMasterDispProxy *>(svrIntf.get())) source = proxy->Dispatch();
  FIntf = svrIntf;
  FEventSource = source;
  ConnectEvents(source);
}

void TMBComMaster::Disconnect() {
  ResetLinkState();
  if (!FIntf) return;
  DisconnectEvents(FEventSource);
  FEventSource.reset();
  FIntf.reset();
}

void TMBComMaster::ResetLinkState() {
  FPending.clear();
  FOwedNotices = 0;
  FChannelOpen = false;
  FChannelFailure.clear();
}

bool TMBComMaster::HasLiveInterface() const {
  return FIntf && !FLost && LinkAlive(FEventSource);
}

std::shared_ptr<IMBComMaster> TMBComMaster::DefaultInterface() {
  if (FLost) throw EOleSysError(QString::fromUtf8(kServerLinkLost), platform::ole::RPC_E_DISCONNECTED);
  const bool depended = !FPending.empty() || FOwedNotices > 0 || FChannelOpen;
  // An idle link is looked at first: a server that let it go may have closed it while the event loop
  // has not run since, and the call would fail on it instead of reaching the next server.
  if (FIntf && !(depended ? LinkAlive(FEventSource) : LinkAliveNow(FEventSource))) {
    // The link has ended and its notice is on its way. With nothing that depended on it, the next server
    // serves; otherwise the notice will say what was lost, and until then every call fails.
    if (depended) {
      FLost = true;
      throw EOleSysError(QString::fromUtf8(kServerLinkLost), platform::ole::RPC_E_DISCONNECTED);
    }
    Disconnect();
  }
  if (!FIntf) Connect();
  if (!FIntf) {
    throw EAssertionFailed(QLatin1String(kDefaultInterfaceIsNull) + QLatin1Char(' ') +
                           QLatin1String(kDefaultInterfaceAssertPlace));
  }
  return FIntf;
}

void TMBComMaster::InvokeEvent(int dispId, const QVariantList &params) {
  // Handlers are copied: one may replace itself or release the component.
  switch (dispId) {
    case DISPID_OnChangeConnected:
      if (FOwedNotices > 0) --FOwedNotices;
      FChannelOpen = params.value(0).toBool();
      // A server of an older kind gives no reason; any other parameter is not one.
      FChannelFailure = !FChannelOpen && params.value(1).metaType().id() == QMetaType::QString
                            ? params.value(1).toString()
                            : QString();
      if (FOnChangeConnected) {
        const TMBComMasterOnChangeConnected handler = FOnChangeConnected;
        handler(*this, params.value(0).toBool());
      }
      break;
    case DISPID_OnExchange: {
      const std::int32_t qid = params.value(0).toInt();
      const auto it = std::find_if(FPending.begin(), FPending.end(),
                                   [qid](const PendingRequest &p) { return p.qid == qid && !p.repeating; });
      if (it != FPending.end()) FPending.erase(it);
      if (FOnExchange) {
        const TMBComMasterOnExchange handler = FOnExchange;
        handler(*this, params.value(0).toInt(), params.value(1).toInt(), params.value(2).toInt(),
                params.value(3), static_cast<std::uint32_t>(params.value(4).toLongLong()));
      }
      break;
    }
    default:
      break;
  }
}

void TMBComMaster::LinkLost(const QString &why) {
  const bool depended = !FPending.empty() || FOwedNotices > 0 || FChannelOpen;
  const std::vector<PendingRequest> pending = std::move(FPending);
  // The dead object goes; the notifications below are ours to give.
  Disconnect();
  if (!depended) return;
  FLost = true;
  FChannelFailure = QStringLiteral("связь с сервером ModBus потеряна (%1)").arg(why);
  // Every request in flight is answered as not sent, then the channel reads closed.
  QPointer<TMBComMaster> self(this);
  for (const PendingRequest &p : pending) {
    if (!self) return;
    if (const TMBComMasterOnExchange handler = FOnExchange)
      handler(*this, p.qid, p.mbAddr, p.funNumber, QVariant(), mrCannotSend);
  }
  if (!self) return;
  if (const TMBComMasterOnChangeConnected handler = FOnChangeConnected) handler(*this, false);
}

void TMBComMaster::Requested(std::int32_t qid, std::int32_t funNumber, std::int32_t period,
                             std::int32_t mbAddr) {
  FPending.push_back({qid, mbAddr < 0 ? FDeviceAddres : mbAddr, funNumber, period > 0});
}

void TMBComMaster::Written(Slot slot, const QVariant &value) {
  switch (slot) {
    case slotSetConnected:
      // Each write that succeeded owes one OnChangeConnected.
      ++FOwedNotices;
      break;
    case slotSetDeviceAddres:
      FDeviceAddres = value.toInt();
      break;
    default:
      break;
  }
}

void TMBComMaster::Sent(Slot slot, const QVariantList &args) {
  switch (slot) {
    case slotFreeAllTasks:
      FPending.clear();
      return;
    case slotFreeTask:
      std::erase_if(FPending,
                    [qid = args.value(0).toInt()](const PendingRequest &p) { return p.qid == qid; });
      return;
    default:
      break;
  }
  const int function = RequestFunction(slot);
  if (function == kNoTask) return;
  // Every request's QID comes first; the slot list tells where its period, address and function are.
  const auto named = [&](std::string_view name, int otherwise) {
    const int i = ArgIndex(slot, name);
    return i < 0 ? otherwise : args.value(i).toInt();
  };
  Requested(args.value(0).toInt(), function == kOwnFunction ? named("FunNumber", 0) : function,
            named("Period", 0), named("MBAddr", -1));
}

// Each pass-through keeps its own reference: a handler run during a call may disconnect the component.
#define LINTARO_MB_COMP_P(n, Name, Type, In)             \
  Type TMBComMaster::Name() {                            \
    const auto intf = DefaultInterface();                \
    Type value = Unread<Type>();                         \
    Check(*intf, intf->Get_##Name(value), "Get_" #Name); \
    return value;                                        \
  }                                                      \
  void TMBComMaster::Set##Name(In Value) {               \
    const auto intf = DefaultInterface();                \
    Check(*intf, intf->Set_##Name(Value), "Set_" #Name); \
    Written(slotSet##Name, ToWire(Value));               \
  }
#define LINTARO_MB_COMP_M(n, Name, Fn, Params, Args) \
  void TMBComMaster::Name Params {                   \
    const auto intf = DefaultInterface();            \
    Check(*intf, intf->Name Args, #Name);            \
    Sent(slot##Name, WireArgs Args);                 \
  }
#define LINTARO_MB_COMP_D(n, Name, Fn, Params, Args)                                                 \
  LINTARO_MB_COMP_M(n, Name, Fn, LINTARO_MB_DATATYPE_PARAMS(Params), LINTARO_MB_DATATYPE_ARGS(Args)) \
  void TMBComMaster::Name Params {                                                                   \
    Name(LINTARO_MB_UNPAREN Args, platform::ole::ParamNotFound());                                   \
  }
LINTARO_IMBCOMMASTER_SLOTS(LINTARO_MB_COMP_P, LINTARO_MB_COMP_M, LINTARO_MB_COMP_D)
#undef LINTARO_MB_COMP_P
#undef LINTARO_MB_COMP_M
#undef LINTARO_MB_COMP_D

}  // namespace QuornaSrvComp
