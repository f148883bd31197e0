#pragma once

// What Linux knows about a serial device, so that a user can tell adapters apart and learn why a port
// will not open. Plain functions: the window only shows their texts, the server only logs them.

#include <sys/types.h>
#include <QString>

#include "SerialComm.h"

namespace platform::serialcomm {

struct DeviceFacts {
  QString byId;       // its name in /dev/serial/by-id ("usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0")
  QString vendorId;   // USB "0403"
  QString productId;  // USB "6001"
  QString manufacturer;
  QString product;
  QString serial;
  QString driver;  // "ftdi_sio", "serial8250", "cdc_acm"
};

// Reads sysfs (<sysRoot>/class/tty/<name>) and the by-id links of byIdDir. Missing pieces stay empty.
DeviceFacts DeviceFactsOf(const QString &devicePath, const QString &sysRoot = QStringLiteral("/sys"),
                          const QString &byIdDir = QStringLiteral("/dev/serial/by-id"));

// Whether and why this process may not open a device for reading and writing.
struct AccessFacts {
  QString devicePath;
  bool exists = true;
  bool readWrite = true;  // access(R_OK | W_OK): covers groups, ACLs and root
  int error = 0;          // errno of access() when it failed
  mode_t mode = 0;
  QString owner;
  QString group;                // the device's group, by name (its number when it has none)
  QString user;                 // this process's user
  bool groupGrantsRw = false;   // the group bits give read and write
  bool userInGroup = false;     // the group database lists the user in the device's group
  bool sessionInGroup = false;  // this process already has the group
};

AccessFacts ExamineAccess(const QString &devicePath);

// The reason and the fix in Russian, for the port's tooltip; empty when the device can be opened.
QString AccessProblem(const AccessFacts &facts);

// The user's link that gives the port its name (UserLinkDir()/COMn pointing at its device), else empty.
QString UserLinkOf(const PortEntry &port);

// The tooltip of a port: device path, description, by-id name, USB identity, driver, the user's link
// (whose target the map gives as the description) and, last, the access problem.
QString PortToolTip(const PortEntry &port, const DeviceFacts &facts, const QString &userLink,
                    const QString &problem);

// "cannot open <device>: <reason>" for a port that did not open, for the server's log: gone, permission
// (with the device's group), held by another program (lock file or exclusive mode).
// systemText (the opener's own text) when none of these is found, such as when the device opens now.
QString OpenFailureReason(const QString &devicePath, const QString &systemText,
                          const QString &lockDir = QStringLiteral("/run/lock"));

}  // namespace platform::serialcomm
