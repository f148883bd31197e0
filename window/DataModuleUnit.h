#pragma once

#include <QEvent>
#include <QObject>
#include <QVariant>
#include <cstdint>

#include "QuornaSrvComp.h"

class TMainForm;

namespace platform::ole {
class ClassTable;
}

// Posted to the main window after each exchange with QID 0; the search goes on from the window's event
// loop, never inside the server's notification.
inline constexpr QEvent::Type WM_EXCHANGE_RESULT = static_cast<QEvent::Type>(0x0400 + 100);

// The server module: the non-visual object behind the main window that holds the Modbus server's
// client component, checks that a usable server is installed, keeps and shows the channel state and
// turns exchange results into the window's DevName, MBRes and Res. Created after the window, released
// before it.
class TMainDM : public QObject {
  Q_OBJECT

 public:
  // classes: the process's own server objects, asked before any server program (tests put scripted
  // servers there); not owned, may be null.
  explicit TMainDM(TMainForm &form, platform::ole::ClassTable *classes = nullptr);
  ~TMainDM() override;

  TMainForm &MainForm() const { return FMainForm; }

  // The Modbus server's client component (no automatic connection, running or new server).
  QuornaSrvComp::TMBComMaster *const MBComMaster;

  // True while the serial channel is open. Writing it shows the state in panel 1 of the status bar.
  bool ServerConnected() const { return FServerConnected; }
  void SetServerConnected(bool value);

  // Set by each channel-state notification; the search clears it before it asks for a change.
  bool ChangeConnectionAppeared = false;

  // True when a Modbus server of version 1.3 or later is registered; shows why not otherwise.
  bool ServerPresent();

  // Handlers of the component's notifications. A closed channel's reason, when the server gives one,
  // becomes panel 1's tooltip; panel 1's text stays that of the state.
  void MBComMasterChangeConnected(QuornaSrvComp::TMBComMaster &Sender, bool Connected);
  void MBComMasterExchange(QuornaSrvComp::TMBComMaster &Sender, std::int32_t QID, std::int32_t MBAddr,
                           std::int32_t FunNumber, const QVariant &Value, std::uint32_t Result);

 Q_SIGNALS:
  // ChangeConnectionAppeared has just been set: a waiting search step can go on.
  void ChangeConnectionAppearedSet();

 private:
  void DataModuleCreate();

  TMainForm &FMainForm;
  bool FServerConnected = false;
};
