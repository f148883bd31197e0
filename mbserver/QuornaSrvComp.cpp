#include "QuornaSrvComp.h"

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
    text = QStringLiteral("the Modbus server failed %1 with status %2")
               .arg(QLatin1String(operation), platform::ole::HexStatus(hr));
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
  if (FIntf) return;
  platform::ole::DispatchPtr obj = GetServer();
  if (!obj) return;
  if (!obj->Supports(IID_IMBComMaster)) {
    throw EOleSysError(QStringLiteral("the server object does not offer IMBComMaster"),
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
  if (!svrIntf) return;
  platform::ole::DispatchPtr source = svrIntf;
  if (auto *proxy = dynamic_cast<TMBComMasterDispProxy *>(svrIntf.get())) source = proxy->Dispatch();
  FIntf = svrIntf;
  FEventSource = source;
  ConnectEvents(source);
}

void TMBComMaster::Disconnect() {
  if (!FIntf) return;
  DisconnectEvents(FEventSource);
  FEventSource.reset();
  FIntf.reset();
}

std::shared_ptr<IMBComMaster> TMBComMaster::DefaultInterface() {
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
      if (FOnChangeConnected) {
        const TMBComMasterOnChangeConnected handler = FOnChangeConnected;
        handler(*this, params.value(0).toBool());
      }
      break;
    case DISPID_OnExchange:
      if (FOnExchange) {
        const TMBComMasterOnExchange handler = FOnExchange;
        handler(*this, params.value(0).toInt(), params.value(1).toInt(), params.value(2).toInt(),
                params.value(3), static_cast<std::uint32_t>(params.value(4).toLongLong()));
      }
      break;
    default:
      break;
  }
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
#define LINTARO_CALL(Name, Params, Args)  \
  void TMBComMaster::Name Params {        \
    const auto intf = DefaultInterface(); \
    Check(*intf, intf->Name Args, #Name); \
  }

LINTARO_GET(QString, ComPort, QString())
LINTARO_SET(const QString &, ComPort)
LINTARO_GET(std::int32_t, ComSpeed, 0)
LINTARO_SET(std::int32_t, ComSpeed)
LINTARO_GET(bool, Connected, false)
LINTARO_SET(bool, Connected)
LINTARO_GET(TxLinkType, LinkType, ltNone)
LINTARO_SET(TxLinkType, LinkType)
LINTARO_GET(TxMBMode, Mode, mmRTU)
LINTARO_SET(TxMBMode, Mode)
LINTARO_GET(TxParity, Parity, paEven)
LINTARO_SET(TxParity, Parity)
LINTARO_GET(std::int32_t, DeviceAddres, 0)
LINTARO_SET(std::int32_t, DeviceAddres)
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
             (QID, MBAddr, FunNumber, Retries, Period, Before, Value))
LINTARO_CALL(FreeAllTasks, (), ())
LINTARO_CALL(FreeTask, (std::int32_t QID), (QID))
LINTARO_CALL(ReadInputRegs,
             (std::int32_t QID, std::int32_t Period, std::int32_t RegAddres, const QVariant &DataType,
              std::int32_t DataCount),
             (QID, Period, RegAddres, DataType, DataCount))
LINTARO_CALL(ReadHoldRegs,
             (std::int32_t QID, std::int32_t Period, std::int32_t RegAddres, const QVariant &DataType,
              std::int32_t DataCount),
             (QID, Period, RegAddres, DataType, DataCount))
LINTARO_CALL(WriteHoldRegs,
             (std::int32_t QID, std::int32_t Period, std::int32_t RegAddres, const QVariant &Value),
             (QID, Period, RegAddres, Value))
LINTARO_CALL(GetDeviceName, (std::int32_t QID), (QID))
LINTARO_CALL(TestDevice, (std::int32_t QID), (QID))
LINTARO_CALL(ReadInputBins,
             (std::int32_t QID, std::int32_t Period, std::int32_t BinAddres, std::int32_t DataCount),
             (QID, Period, BinAddres, DataCount))
LINTARO_CALL(ReadHoldBins,
             (std::int32_t QID, std::int32_t Period, std::int32_t BinAddres, std::int32_t DataCount),
             (QID, Period, BinAddres, DataCount))
LINTARO_CALL(WriteHoldBins,
             (std::int32_t QID, std::int32_t Period, std::int32_t BinAddres, const QVariant &Value),
             (QID, Period, BinAddres, Value))
LINTARO_CALL(ReadTimeArch,
             (std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount, std::int32_t Year,
              std::int32_t Month, std::int32_t Day, std::int32_t Hour, std::int32_t Min, std::int32_t Sek,
              const QVariant &DataType),
             (QID, ArchNum, ArchCount, Year, Month, Day, Hour, Min, Sek, DataType))
LINTARO_CALL(ReadIndexArch,
             (std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount, std::int32_t Index,
              const QVariant &DataType),
             (QID, ArchNum, ArchCount, Index, DataType))
LINTARO_CALL(ResetDeviceCOMOption, (std::int32_t QID), (QID))
LINTARO_CALL(ReadStatus, (std::int32_t QID, std::int32_t Period), (QID, Period))

#undef LINTARO_GET
#undef LINTARO_SET
#undef LINTARO_CALL

void TMBComMaster::ReadTimeArch(std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount,
                                std::int32_t Year, std::int32_t Month, std::int32_t Day, std::int32_t Hour,
                                std::int32_t Min, std::int32_t Sek) {
  ReadTimeArch(QID, ArchNum, ArchCount, Year, Month, Day, Hour, Min, Sek, platform::ole::ParamNotFound());
}

void TMBComMaster::ReadIndexArch(std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount,
                                 std::int32_t Index) {
  ReadIndexArch(QID, ArchNum, ArchCount, Index, platform::ole::ParamNotFound());
}

}  // namespace QuornaSrvComp
