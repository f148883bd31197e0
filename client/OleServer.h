#pragma once

// The base of client components for automation servers: connection settings, obtaining the server object
// (the process's own class table first, then the user's local server, started on demand), and handing the
// server's notifications to the component by dispatch number and parameter list.

#include <QObject>
#include <QString>
#include <QUuid>
#include <QVariantList>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "Error.h"
#include "OleTypes.h"

namespace platform::ole {

class ClassTable;

// A failure of the automation layer or of a server call; status() is the failure code.
class EOleSysError : public platform::Error {
 public:
  EOleSysError(const QString &text, HRESULT status) : platform::Error(text, status) {}
  HRESULT ErrorCode() const { return status(); }
};

inline constexpr HRESULT kStatusNoInterface = static_cast<HRESULT>(0x80004002u);

// "0x80004005"
QString HexStatus(HRESULT status);

enum TConnectKind { ckRunningOrNew, ckNewInstance, ckRunningInstance, ckRemote, ckAttachToInterface };

// The identity a component gives its base: the class, its interface, its notification interface.
struct TServerData {
  QUuid ClassID;
  QUuid IntfIID;
  QUuid EventIID;
};

// The user's local server socket: $XDG_RUNTIME_DIR/quorna/quornasrv.sock.
QString LocalServerSocketPath();

class TOleServer : public QObject {
  Q_OBJECT
 public:
  explicit TOleServer(QObject *owner = nullptr);
  // Detaches every sink still attached. A component disconnects in its own destructor.
  ~TOleServer() override;

  bool AutoConnect() const { return FAutoConnect; }
  void SetAutoConnect(bool value) { FAutoConnect = value; }
  TConnectKind ConnectKind() const { return FConnectKind; }
  void SetConnectKind(TConnectKind value) { FConnectKind = value; }
  // When not empty, the server is reached on that machine whatever ConnectKind says.
  const QString &RemoteMachineName() const { return FRemoteMachineName; }
  void SetRemoteMachineName(const QString &value) { FRemoteMachineName = value; }

  // The process's own objects, asked first; not owned, may be null.
  ClassTable *GetClassTable() const { return FClassTable; }
  void SetClassTable(ClassTable *table) { FClassTable = table; }

  // How long a call to a server process may take, and how long a started server may take to listen.
  int CallTimeout() const { return FCallTimeout; }
  void SetCallTimeout(int ms) { FCallTimeout = ms; }
  int StartTimeout() const { return FStartTimeout; }
  void SetStartTimeout(int ms) { FStartTimeout = ms; }
  // How long reaching a server on another machine may take, up to the secured channel.
  int RemoteTimeout() const { return FRemoteTimeout; }
  void SetRemoteTimeout(int ms) { FRemoteTimeout = ms; }

  // Where an error escaping a notification handler goes (it must not reach the event loop).
  // Without one it is logged.
  void SetEventErrorHandler(std::function<void(std::exception_ptr)> handler) {
    FEventErrorHandler = std::move(handler);
  }

  // Called by the owner once the settings are made: connects when AutoConnect is set, except for
  // ckAttachToInterface.
  void Loaded();

  virtual void Connect() = 0;
  virtual void Disconnect() = 0;

  // Starts the user's local server now, without waiting for it, when the next use would start one
  // (ckRunningOrNew on this machine, no object of the process's own, none listening yet); ready() runs
  // from the event loop once it listens. A server that cannot start is left for that use to report.
  void StartAhead(std::function<void()> ready);
  // True while GetServer runs (it may wait in an event loop of its own).
  bool GettingServer() const { return FGettingServer; }

 protected:
  // Hooks, in this order: the identity, the notification dispatch, then Connect and Disconnect above.
  virtual void InitServerData() = 0;
  virtual void InvokeEvent(int dispId, const QVariantList &params) = 0;
  // The link to a server object whose events this component receives ended; from the event loop, after
  // the notifications that came before.
  virtual void LinkLost(const QString &why) { Q_UNUSED(why); }
  // False for an object in another process whose link has ended.
  static bool LinkAlive(const DispatchPtr &obj);
  // The same, after taking in what the link has brought without waiting: an end that the event loop has
  // not handled yet counts too.
  static bool LinkAliveNow(const DispatchPtr &obj);

  void SetServerData(const TServerData &data) { FServerData = data; }
  // The identity; InitServerData runs on first use.
  const TServerData &ServerData();

  // Obtains a server object as ConnectKind and RemoteMachineName direct. nullptr when none is there to be
  // had (ckRunningInstance without a running server, ckAttachToInterface); EOleSysError when it cannot be
  // obtained (no registration, the server program missing or not starting, the server refusing).
  DispatchPtr GetServer();

  // Attaches and detaches this component's notification sink.
  void ConnectEvents(const DispatchPtr &obj);
  void DisconnectEvents(const DispatchPtr &obj);

 private:
  class EventSink;
  struct Attachment {
    std::weak_ptr<IDispatchObject> object;
    IDispatchObject *raw = nullptr;
    std::shared_ptr<EventSink> sink;
  };

  DispatchPtr ConnectRunning(const QString &socketPath);
  DispatchPtr StartAndConnect(const QString &socketPath, const QStringList &arguments);
  DispatchPtr ConnectRemote();
  void DeliverEvent(int dispId, const QVariantList &params);
  void DeliverLinkLost(const QString &why);
  // Runs a handler of a notification; an error escaping it goes to the event error handler.
  void RunHandler(const std::function<void()> &handler);

  bool FAutoConnect = false;
  TConnectKind FConnectKind = ckRunningOrNew;
  QString FRemoteMachineName;
  ClassTable *FClassTable = nullptr;
  int FCallTimeout = 10000;
  int FStartTimeout = 5000;
  int FRemoteTimeout = 5000;
  std::function<void(std::exception_ptr)> FEventErrorHandler;
  TServerData FServerData;
  bool FServerDataSet = false;
  std::vector<Attachment> FAttachments;
  bool FGettingServer = false;
  std::unique_ptr<QObject> FAheadWatch;
};

}  // namespace platform::ole
