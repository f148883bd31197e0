#pragma once

// TMBComMaster: the client component of the Modbus server. Every property and request passes straight
// through to the server's IMBComMaster; the component adds the lazy connection, the guard against use
// without a server, and the decoding of the server's two notifications.

#include <QString>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Error.h"
#include "OleServer.h"
#include "QuornaSrv_TLB.h"

namespace QuornaSrvComp {

using QuornaSrv_TLB::IMBComMaster;
using QuornaSrv_TLB::TxLinkType;
using QuornaSrv_TLB::TxMBMode;
using QuornaSrv_TLB::TxParity;

class TMBComMaster;

using TMBComMasterOnChangeConnected = std::function<void(TMBComMaster &Sender, bool Connected)>;
using TMBComMasterOnExchange =
    std::function<void(TMBComMaster &Sender, std::int32_t QID, std::int32_t MBAddr, std::int32_t FunNumber,
                       const QVariant &Value, std::uint32_t Result)>;

// A failed assertion: use of the component while no server interface could be had.
class EAssertionFailed : public platform::Error {
 public:
  using platform::Error::Error;
};

// The assertion's own sentence, and where it is reported from.
inline constexpr char kDefaultInterfaceIsNull[] =
    "DefaultInterface is NULL. Component is not connected to Server. You must call 'Connect' or 'ConnectTo' "
    "before this operation";
inline constexpr char kDefaultInterfaceAssertPlace[] = "(QuornaSrvComp, line 1075)";

// The text of every call while the link to the server is lost, until the next Connect.
inline constexpr char kServerLinkLost[] =
    "Связь с сервером ModBus потеряна. Канал связи закрыт; следующий поиск подключится к серверу заново";

class TMBComMaster : public platform::ole::TOleServer {
  Q_OBJECT
 public:
  explicit TMBComMaster(QObject *owner = nullptr);
  // Releases the server.
  ~TMBComMaster() override;

  // Obtains the server object unless one is held, attaches the notification sink and holds its interface.
  // Also leaves the lost state.
  void Connect() override;
  // Disconnects, then holds the given interface and attaches the sink to it.
  void ConnectTo(const std::shared_ptr<IMBComMaster> &svrIntf);
  // Detaches the sink and releases the interface, if one is held.
  void Disconnect() override;
  // The held interface, connecting first when there is none; EAssertionFailed when still none. While the
  // link is lost it fails at once with kServerLinkLost and connects nothing.
  std::shared_ptr<IMBComMaster> DefaultInterface();

  // An interface is held and its link is up: a call reaches the server without connecting first.
  bool HasLiveInterface() const;
  // The link to the server ended while something depended on it (an open channel, a request, a
  // notification owed); only Connect leaves this state.
  bool LinkLostState() const { return FLost; }

  const TMBComMasterOnChangeConnected &OnChangeConnected() const { return FOnChangeConnected; }
  void OnChangeConnected(TMBComMasterOnChangeConnected handler) { FOnChangeConnected = std::move(handler); }
  void SetOnChangeConnected(TMBComMasterOnChangeConnected handler) {
    FOnChangeConnected = std::move(handler);
  }
  const TMBComMasterOnExchange &OnExchange() const { return FOnExchange; }
  void OnExchange(TMBComMasterOnExchange handler) { FOnExchange = std::move(handler); }
  void SetOnExchange(TMBComMasterOnExchange handler) { FOnExchange = std::move(handler); }

  // Properties. A negative status raises platform::ole::EOleSysError carrying it.
  QString ComPort();
  void SetComPort(const QString &Value);
  std::int32_t ComSpeed();
  void SetComSpeed(std::int32_t Value);
  bool Connected();
  void SetConnected(bool Value);
  TxLinkType LinkType();
  void SetLinkType(TxLinkType Value);
  TxMBMode Mode();
  void SetMode(TxMBMode Value);
  TxParity Parity();
  void SetParity(TxParity Value);
  std::int32_t DeviceAddres();
  void SetDeviceAddres(std::int32_t Value);
  std::int32_t Retries();
  void SetRetries(std::int32_t Value);
  std::int32_t AnswerDelay();
  void SetAnswerDelay(std::int32_t Value);
  bool OptimalUseFunction();
  void SetOptimalUseFunction(bool Value);
  bool AdjustToWord();
  void SetAdjustToWord(bool Value);
  std::int32_t InterByte();
  void SetInterByte(std::int32_t Value);

  // Requests.
  void Exchange(std::int32_t QID, std::int32_t MBAddr, std::int32_t FunNumber, std::int32_t Retries,
                std::int32_t Period, std::int32_t Before, const QVariant &Value);
  void FreeAllTasks();
  void FreeTask(std::int32_t QID);
  void ReadInputRegs(std::int32_t QID, std::int32_t Period, std::int32_t RegAddres, const QVariant &DataType,
                     std::int32_t DataCount);
  void ReadHoldRegs(std::int32_t QID, std::int32_t Period, std::int32_t RegAddres, const QVariant &DataType,
                    std::int32_t DataCount);
  void WriteHoldRegs(std::int32_t QID, std::int32_t Period, std::int32_t RegAddres, const QVariant &Value);
  void GetDeviceName(std::int32_t QID);
  void TestDevice(std::int32_t QID);
  void ReadInputBins(std::int32_t QID, std::int32_t Period, std::int32_t BinAddres, std::int32_t DataCount);
  void ReadHoldBins(std::int32_t QID, std::int32_t Period, std::int32_t BinAddres, std::int32_t DataCount);
  void WriteHoldBins(std::int32_t QID, std::int32_t Period, std::int32_t BinAddres, const QVariant &Value);
  void ReadTimeArch(std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount, std::int32_t Year,
                    std::int32_t Month, std::int32_t Day, std::int32_t Hour, std::int32_t Min,
                    std::int32_t Sek, const QVariant &DataType);
  // Without DataType: the variant for a parameter not given goes in its place.
  void ReadTimeArch(std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount, std::int32_t Year,
                    std::int32_t Month, std::int32_t Day, std::int32_t Hour, std::int32_t Min,
                    std::int32_t Sek);
  void ReadIndexArch(std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount, std::int32_t Index,
                     const QVariant &DataType);
  void ReadIndexArch(std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount, std::int32_t Index);
  void ResetDeviceCOMOption(std::int32_t QID);
  void ReadStatus(std::int32_t QID, std::int32_t Period);

 protected:
  void InitServerData() override;
  void InvokeEvent(int dispId, const QVariantList &params) override;
  void LinkLost(const QString &why) override;

 private:
  // A request whose one OnExchange is still to come (or a repeating one, until freed).
  struct PendingRequest {
    std::int32_t qid = 0;
    std::int32_t mbAddr = 0;
    std::int32_t funNumber = 0;
    bool repeating = false;
  };
  void Requested(std::int32_t qid, std::int32_t funNumber, std::int32_t period, std::int32_t mbAddr = -1);
  void ResetLinkState();

  std::shared_ptr<IMBComMaster> FIntf;
  // What the sink is attached to: the late-bound object itself when FIntf wraps one.
  platform::ole::DispatchPtr FEventSource;
  TMBComMasterOnChangeConnected FOnChangeConnected;
  TMBComMasterOnExchange FOnExchange;
  std::vector<PendingRequest> FPending;
  // Written true with no notification yet; or the last notification said open.
  int FOwedNotices = 0;
  bool FChannelOpen = false;
  std::int32_t FDeviceAddres = 0;
  bool FLost = false;
};

}  // namespace QuornaSrvComp
