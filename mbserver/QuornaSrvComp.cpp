/*
 * Forwards calls to a Modbus server object and keeps account of what the server still owes, so
 * callers get an answer even when the link ends. A call takes its interface from DefaultInterface,
 * which connects on first use, hands the returned status to Check, and records a request in
 * FPending only after success. InvokeEvent settles these records as notifications arrive, and
 * LinkLost answers the ones left over. If anything was outstanding or the channel was open, FLost
 * then blocks further calls until Connect or ConnectTo clears it.
 */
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
  // The text is optional: an interface that does not implement IErrorText leaves it empty, and the
  // message is then built from the status in hex. The status travels in the exception either way.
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
  // Must run here and not be left to the base: once TOleServer's destructor runs, the members and
  // overrides of this class are gone.
  Disconnect();
}

void TMBComMaster::InitServerData() {
  SetServerData({CLASS_MBComMaster, IID_IMBComMaster, DIID_IMBComMasterEvents});
}

void TMBComMaster::Connect() {
  // Cleared before the server is sought, so the lost state ends even if no server is obtained
  // below.
  FLost = false;
  // A link that ended is replaced; its object is of no use any more.
  if (FIntf && !LinkAlive(FEventSource)) Disconnect();
  if (FIntf) return;
  platform::ole::DispatchPtr obj = GetServer();
  // Returns quietly with nothing held. DefaultInterface turns that into EAssertionFailed, while a
  // direct caller of Connect gets no exception.
  if (!obj) return;
  // Asked before the cast below, because a failed cast is no error there: it only means the object
  // needs the proxy.
  if (!obj->Supports(IID_IMBComMaster)) {
    throw EOleSysError(QStringLiteral("Объект сервера ModBus не предоставляет интерфейс IMBComMaster"),
                       platform::ole::kStatusNoInterface);
  }
  // An object that implements the C++ interface is called directly; any other one is wrapped in a
  // proxy. Both look the same to the rest of the class.
  std::shared_ptr<IMBComMaster> intf = std::dynamic_pointer_cast<IMBComMaster>(obj);
  if (!intf) intf = std::make_shared<TMBComMasterDispProxy>(obj);
  // Attached before the members are set: if this throws, FIntf is still null and the component
  // counts as not connected.
  ConnectEvents(obj);
  FEventSource = std::move(obj);
  FIntf = std::move(intf);
}

// Replaces whatever is held and, like Connect, clears the lost state. A null argument therefore
// leaves the component disconnected, and the next call through DefaultInterface looks for a server
// by itself.
void TMBComMaster::ConnectTo(const std::shared_ptr<IMBComMaster> &svrIntf) {
  Disconnect();
  FLost = false;
  if (!svrIntf) return;
  platform::ole::DispatchPtr source = svrIntf;
  // Events come from the object inside the proxy, so the proxy is unwrapped here. FEventSource
  // then holds the same kind of object as after Connect, and LinkAlive and DisconnectEvents act on
  // the real source.
  if (auto *proxy = dynamic_cast<TMBComMasterDispProxy *>(svrIntf.get())) source = proxy->Dispatch();
  FIntf = svrIntf;
  FEventSource = source;
  ConnectEvents(source);
}

void TMBComMaster::Disconnect() {
  // Comes before the null test so that the request and notice records are cleared even when no
  // interface is held. FLost is not touched: disconnecting does not end the lost state.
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
}

// Changes no state, so it can be asked without setting off the connect or the switch to the lost
// state that DefaultInterface may cause.
bool TMBComMaster::HasLiveInterface() const {
  return FIntf && !FLost && LinkAlive(FEventSource);
}

std::shared_ptr<IMBComMaster> TMBComMaster::DefaultInterface() {
  // Tested first: reconnecting silently here would hide from the caller that its earlier requests
  // and channel are gone.
  if (FLost) throw EOleSysError(QString::fromUtf8(kServerLinkLost), platform::ole::RPC_E_DISCONNECTED);
  if (FIntf && !LinkAlive(FEventSource)) {
    // The link has ended and its notice is on its way. With nothing that depended on it, the next server
    // serves; otherwise the notice will say what was lost, and until then every call fails.
    if (!FPending.empty() || FOwedNotices > 0 || FChannelOpen) {
      // FPending is left as it is, so that LinkLost can still answer its requests when the notice
      // arrives.
      FLost = true;
      throw EOleSysError(QString::fromUtf8(kServerLinkLost), platform::ole::RPC_E_DISCONNECTED);
    }
    // Drops the dead interface so that the null test below connects afresh.
    Disconnect();
  }
  if (!FIntf) Connect();
  if (!FIntf) {
    throw EAssertionFailed(QLatin1String(kDefaultInterfaceIsNull) + QLatin1Char(' ') +
                           QLatin1String(kDefaultInterfaceAssertPlace));
  }
  // Returns a shared reference, which keeps the interface alive for the caller even if FIntf is
  // reset meanwhile.
  return FIntf;
}

// Updates the records before calling the handler, so a handler that makes new calls or disconnects
// sees current state and nothing here touches the component after it. Missing parameters read as
// false, 0 or an empty variant, since QVariantList::value returns an invalid QVariant beyond the
// end.
void TMBComMaster::InvokeEvent(int dispId, const QVariantList &params) {
  // Handlers are copied: one may replace itself or release the component.
  switch (dispId) {
    case DISPID_OnChangeConnected:
      // Stops at zero, because a notification may come that no write of Connected asked for.
      if (FOwedNotices > 0) --FOwedNotices;
      FChannelOpen = params.value(0).toBool();
      if (FOnChangeConnected) {
        const TMBComMasterOnChangeConnected handler = FOnChangeConnected;
        handler(*this, params.value(0).toBool());
      }
      break;
    case DISPID_OnExchange: {
      const std::int32_t qid = params.value(0).toInt();
      // Removes one record per answer, the oldest with this QID. With two single requests under
      // QID 7, the first answer leaves the second pending. Repeating requests stay until FreeTask,
      // FreeAllTasks or a reset of the link state.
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

// Gives the notifications the server no longer can. With QID 7 and a repeating QID 9 pending,
// OnExchange is called for 7, then for 9, each with an empty value and mrCannotSend, and last
// OnChangeConnected with false.
void TMBComMaster::LinkLost(const QString & /*why*/) {
  // Both this flag and the list must be taken before Disconnect, which clears everything they are
  // drawn from.
  const bool depended = !FPending.empty() || FOwedNotices > 0 || FChannelOpen;
  const std::vector<PendingRequest> pending = std::move(FPending);
  // The dead object goes; the notifications below are ours to give.
  Disconnect();
  if (!depended) return;
  // Set before any handler runs, so a handler that makes a call gets the lost-link error unless it
  // calls Connect first.
  FLost = true;
  // Every request in flight is answered as not sent, then the channel reads closed.
  QPointer<TMBComMaster> self(this);
  // Walks the local list, so requests a handler adds to FPending do not disturb the loop.
  for (const PendingRequest &p : pending) {
    // A handler may delete the component; QPointer then reads null, and no member may be touched
    // again.
    if (!self) return;
    if (const TMBComMasterOnExchange handler = FOnExchange)
      handler(*this, p.qid, p.mbAddr, p.funNumber, QVariant(), mrCannotSend);
  }
  if (!self) return;
  if (const TMBComMasterOnChangeConnected handler = FOnChangeConnected) handler(*this, false);
}

void TMBComMaster::Requested(std::int32_t qid, std::int32_t funNumber, std::int32_t period,
                             std::int32_t mbAddr) {
  // A negative address, the default, stands for the last one set through SetDeviceAddres, or 0
  // before that. With address 17 set, ReadHoldRegs under QID 5 and period 1000 stores {5, 17, 3,
  // true}; period 0 would store false.
  FPending.push_back({qid, mbAddr < 0 ? FDeviceAddres : mbAddr, funNumber, period > 0});
}

// Each pass-through keeps its own reference: a handler run during a call may disconnect the component.
#define LINTARO_GET(Type, Name, Init)                    \
  Type TMBComMaster::Name() {                            \
    const auto intf = DefaultInterface();                \
    Type value = Init;                                   \
    Check(*intf, intf->Get_##Name(value), "Get_" #Name); \
    return value;                                        \
  }
#define LINTARO_SET(Type, Name)                          \
  void TMBComMaster::Set##Name(Type Value) {             \
    const auto intf = DefaultInterface();                \
    Check(*intf, intf->Set_##Name(Value), "Set_" #Name); \
  }
// After runs only if Check did not throw, so a refused request leaves no record and a refused
// FreeTask removes none.
#define LINTARO_CALL(Name, Params, Args, After) \
  void TMBComMaster::Name Params {              \
    const auto intf = DefaultInterface();       \
    Check(*intf, intf->Name Args, #Name);       \
    After;                                      \
  }

// The third argument only initialises the local value: on a failed status Check throws, so it is
// not returned in place of an answer.
LINTARO_GET(QString, ComPort, QString())
LINTARO_SET(const QString &, ComPort)
LINTARO_GET(std::int32_t, ComSpeed, 0)
LINTARO_SET(std::int32_t, ComSpeed)
LINTARO_GET(bool, Connected, false)
void TMBComMaster::SetConnected(bool Value) {
  // Written out because the macro has no step after the call. The count rises for true and false
  // alike.
  const auto intf = DefaultInterface();
  Check(*intf, intf->Set_Connected(Value), "Set_Connected");
  // Each write that succeeded owes one OnChangeConnected.
  ++FOwedNotices;
}
LINTARO_GET(TxLinkType, LinkType, ltNone)
LINTARO_SET(TxLinkType, LinkType)
LINTARO_GET(TxMBMode, Mode, mmRTU)
LINTARO_SET(TxMBMode, Mode)
LINTARO_GET(TxParity, Parity, paEven)
LINTARO_SET(TxParity, Parity)
LINTARO_GET(std::int32_t, DeviceAddres, 0)
void TMBComMaster::SetDeviceAddres(std::int32_t Value) {
  // Written out to keep a copy of the address for Requested. The copy changes only once the server
  // has accepted the value.
  const auto intf = DefaultInterface();
  Check(*intf, intf->Set_DeviceAddres(Value), "Set_DeviceAddres");
  FDeviceAddres = Value;
}
LINTARO_GET(std::int32_t, Retries, 0)
LINTARO_SET(std::int32_t, Retries)
LINTARO_GET(std::int32_t, AnswerDelay, 0)
LINTARO_SET(std::int32_t, AnswerDelay)
LINTARO_GET(bool, OptimalUseFunction, false)
LINTARO_SET(bool, OptimalUseFunction)
LINTARO_GET(bool, AdjustToWord, false)
LINTARO_SET(bool, AdjustToWord)
LINTARO_GET(std::int32_t, InterByte, 0)
LINTARO_SET(std::int32_t, InterByte)

LINTARO_CALL(Exchange,
             (std::int32_t QID, std::int32_t MBAddr, std::int32_t FunNumber, std::int32_t Retries,
              std::int32_t Period, std::int32_t Before, const QVariant &Value),
             (QID, MBAddr, FunNumber, Retries, Period, Before, Value),
             Requested(QID, FunNumber, Period, MBAddr))
LINTARO_CALL(FreeAllTasks, (), (), FPending.clear())
LINTARO_CALL(FreeTask, (std::int32_t QID), (QID),
             std::erase_if(FPending, [QID](const PendingRequest &p) { return p.qid == QID; }))
LINTARO_CALL(ReadInputRegs,
             (std::int32_t QID, std::int32_t Period, std::int32_t RegAddres, const QVariant &DataType,
              std::int32_t DataCount),
             (QID, Period, RegAddres, DataType, DataCount), Requested(QID, 0x04, Period))
LINTARO_CALL(ReadHoldRegs,
             (std::int32_t QID, std::int32_t Period, std::int32_t RegAddres, const QVariant &DataType,
              std::int32_t DataCount),
             (QID, Period, RegAddres, DataType, DataCount), Requested(QID, 0x03, Period))
LINTARO_CALL(WriteHoldRegs,
             (std::int32_t QID, std::int32_t Period, std::int32_t RegAddres, const QVariant &Value),
             (QID, Period, RegAddres, Value), Requested(QID, 0x10, Period))
LINTARO_CALL(GetDeviceName, (std::int32_t QID), (QID), Requested(QID, 0x2B, 0))
LINTARO_CALL(TestDevice, (std::int32_t QID), (QID), Requested(QID, 0, 0))
LINTARO_CALL(ReadInputBins,
             (std::int32_t QID, std::int32_t Period, std::int32_t BinAddres, std::int32_t DataCount),
             (QID, Period, BinAddres, DataCount), Requested(QID, 0x02, Period))
LINTARO_CALL(ReadHoldBins,
             (std::int32_t QID, std::int32_t Period, std::int32_t BinAddres, std::int32_t DataCount),
             (QID, Period, BinAddres, DataCount), Requested(QID, 0x01, Period))
LINTARO_CALL(WriteHoldBins,
             (std::int32_t QID, std::int32_t Period, std::int32_t BinAddres, const QVariant &Value),
             (QID, Period, BinAddres, Value), Requested(QID, 0x0F, Period))
LINTARO_CALL(ReadTimeArch,
             (std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount, std::int32_t Year,
              std::int32_t Month, std::int32_t Day, std::int32_t Hour, std::int32_t Min, std::int32_t Sek,
              const QVariant &DataType),
             (QID, ArchNum, ArchCount, Year, Month, Day, Hour, Min, Sek, DataType), Requested(QID, 0, 0))
LINTARO_CALL(ReadIndexArch,
             (std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount, std::int32_t Index,
              const QVariant &DataType),
             (QID, ArchNum, ArchCount, Index, DataType), Requested(QID, 0, 0))
LINTARO_CALL(ResetDeviceCOMOption, (std::int32_t QID), (QID), Requested(QID, 0, 0))
LINTARO_CALL(ReadStatus, (std::int32_t QID, std::int32_t Period), (QID, Period), Requested(QID, 0, Period))

#undef LINTARO_GET
#undef LINTARO_SET
#undef LINTARO_CALL

void TMBComMaster::ReadTimeArch(std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount,
                                std::int32_t Year, std::int32_t Month, std::int32_t Day, std::int32_t Hour,
                                std::int32_t Min, std::int32_t Sek) {
  // Goes through the full overload, so checking and recording happen there, once.
  ReadTimeArch(QID, ArchNum, ArchCount, Year, Month, Day, Hour, Min, Sek, platform::ole::ParamNotFound());
}

void TMBComMaster::ReadIndexArch(std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount,
                                 std::int32_t Index) {
  ReadIndexArch(QID, ArchNum, ArchCount, Index, platform::ole::ParamNotFound());
}

}  // namespace QuornaSrvComp
