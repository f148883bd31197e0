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
using QuornaSrv_TLB::Slot;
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
  // Why the last channel notification left the channel closed, as the server (or, for a lost server, the
  // component) gave it; empty when the channel opened or no reason came.
  const QString &ChannelFailure() const { return FChannelFailure; }

  const TMBComMasterOnChangeConnected &OnChangeConnected() const { return FOnChangeConnected; }
  void OnChangeConnected(TMBComMasterOnChangeConnected handler) { FOnChangeConnected = std::move(handler); }
  void SetOnChangeConnected(TMBComMasterOnChangeConnected handler) {
    FOnChangeConnected = std::move(handler);
  }
  const TMBComMasterOnExchange &OnExchange() const { return FOnExchange; }
  void OnExchange(TMBComMasterOnExchange handler) { FOnExchange = std::move(handler); }
  void SetOnExchange(TMBComMasterOnExchange handler) { FOnExchange = std::move(handler); }

  // The properties and requests of IMBComMaster, in slot order: property Name reads as Name() and writes as
  // SetName(Value). A negative status raises platform::ole::EOleSysError carrying it. A request with a
  // trailing DataType has a second form without it: the variant for a parameter not given goes in its place.
#define LINTARO_MB_COMP_P(n, Name, Type, In) \
  Type Name();                               \
  void Set##Name(In Value);
#define LINTARO_MB_COMP_M(n, Name, Fn, Params, Args) void Name Params;
#define LINTARO_MB_COMP_D(n, Name, Fn, Params, Args)                                                 \
  LINTARO_MB_COMP_M(n, Name, Fn, LINTARO_MB_DATATYPE_PARAMS(Params), LINTARO_MB_DATATYPE_ARGS(Args)) \
  void Name Params;
  LINTARO_IMBCOMMASTER_SLOTS(LINTARO_MB_COMP_P, LINTARO_MB_COMP_M, LINTARO_MB_COMP_D)
#undef LINTARO_MB_COMP_P
#undef LINTARO_MB_COMP_M
#undef LINTARO_MB_COMP_D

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
  // What a property write or a request that succeeded leaves the component to track, by slot; the values
  // in their wire form.
  void Written(Slot slot, const QVariant &value);
  void Sent(Slot slot, const QVariantList &args);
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
  QString FChannelFailure;
};

}  // namespace QuornaSrvComp
