#pragma once

// The machine's serial ports under the names COMn (n = 0..255):
// 1. the user's links ~/.config/Quorna/ports/COMn,
// 2. running simulators' links $XDG_RUNTIME_DIR/quorna/ports/COMn (a link whose simulator has
//    exited is never listed nor resolved),
// 3. the system's serial ports not already linked: ttyS<k> is COM(k+1) when free, the others take the
//    lowest free numbers from 1, in name order.

#include <QString>
#include <optional>
#include <vector>

namespace platform::serialcomm {

struct PortEntry {
  QString name;        // "COM5"
  int number = 0;      // 5
  QString devicePath;  // "/dev/pts/7", "/dev/ttyUSB0"
  bool isVirtual = false;  // not a local UART: USB adapters, pseudo-terminals, Bluetooth
  QString description;
};

// All ports, sorted by number. Throws platform::Error when a folder of links exists but cannot be read.
std::vector<PortEntry> EnumeratePorts();
// The port of that COM name, or nullopt. Only names of the form COMn are resolved.
std::optional<PortEntry> ResolvePort(const QString &comName);

// Folders of the links (created on demand by their writers).
QString UserLinkDir();       // $XDG_CONFIG_HOME/Quorna/ports
QString SimulatorLinkDir();  // $XDG_RUNTIME_DIR/quorna/ports

}  // namespace platform::serialcomm
