#pragma once

// The machine's serial ports under the names COMn (n = 0..255):
// 1. the user's links ~/.config/Quorna/ports/COMn,
// 2. the user's gateways, named in ~/.config/Quorna/ports.ini (Gateways.h); a name that is also a link
//    of the user's stays the link's, with a warning,
// 3. running simulators' links $XDG_RUNTIME_DIR/quorna/ports/COMn (a link whose simulator has
//    exited is never listed nor resolved),
// 4. the system's serial ports not already linked: ttyS<k> is COM(k+1) when free, the others take the
//    lowest free numbers from 1, in name order.

#include <QString>
#include <QtGlobal>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace platform::serialcomm {

// A serial line behind an Ethernet-to-serial gateway.
struct Gateway {
  enum class Kind {
    RawTcp,   // the gateway passes bytes both ways; its line settings are fixed on its side
    Rfc2217,  // telnet with the COM-PORT option: each open sets the line's speed, parity and stop bits
  };
  Kind kind = Kind::RawTcp;
  QString host;  // a name, an IPv4 or an IPv6 address (without brackets)
  quint16 port = 0;
  // Raw TCP only: the line the gateway runs.
  std::int32_t baud = 9600;
  char parity = 'N';  // 'N', 'E' or 'O'
  int stopBits = 1;   // 1 or 2

  // "tcp://host:port" or "rfc2217://host:port" (an IPv6 address in brackets): the port's device path.
  QString address() const;
  // "9600 бод, 8N1": the fixed line of a raw gateway, as the user reads it.
  QString lineText() const;
  bool operator==(const Gateway &) const = default;
};

struct PortEntry {
  QString name;            // "COM5"
  int number = 0;          // 5
  QString devicePath;      // "/dev/pts/7", "/dev/ttyUSB0"; a gateway's address()
  bool isVirtual = false;  // not a local UART: USB adapters, pseudo-terminals, Bluetooth, gateways
  QString description;
  std::optional<Gateway> gateway;  // set when the port is a gateway's
};

// All ports, sorted by number. Throws platform::Error when a folder of links exists but cannot be read.
// What is wrong in the gateways file is logged as a warning (category quorna.ports), never thrown.
std::vector<PortEntry> EnumeratePorts();
// The port of that COM name, or nullopt. Only names of the form COMn are resolved.
// Throws like EnumeratePorts.
std::optional<PortEntry> ResolvePort(const QString &comName);

// Folders of the links (created on demand by their writers).
QString UserLinkDir();       // $XDG_CONFIG_HOME/Quorna/ports
QString SimulatorLinkDir();  // $XDG_RUNTIME_DIR/quorna/ports

inline constexpr int kMaxPortNumber = 255;

// 5 for "COM5". Only "COM" followed by 0..255 in plain decimal (no sign, space or leading zero) counts.
std::optional<int> ComNumber(const QString &name);
QString ComName(int number);

// A serial port of the system as the system names it.
struct SystemPort {
  QString name;        // "ttyS0", "ttyUSB0"
  QString devicePath;  // "/dev/ttyS0"
  bool isVirtual = false;
  QString description;
};

// Whether a device name is a local UART by its driver's naming (ttyS0, ttyAMA0, ...), given whether the
// system knows a USB vendor for it.
bool IsLocalUart(const QString &deviceName, bool hasUsbVendor);

// The numbers of system ports, one per name (-1 when every number is taken), none of them in `taken`:
// ttyS<k> gets k+1 when free; the rest, in natural name order (ttyUSB2 before ttyUSB10), take the lowest
// free numbers from 1.
std::vector<int> NumberSystemPorts(const std::vector<QString> &names, std::set<int> taken);

// The whole map from the links and gateways (user's links, user's gateways, then simulators' links; a
// later entry of a name already given is dropped) and the system's ports (those a link already points to
// are dropped), sorted by number.
std::vector<PortEntry> MergePorts(const std::vector<PortEntry> &userLinks,
                                  const std::vector<PortEntry> &gateways,
                                  const std::vector<PortEntry> &simulatorLinks,
                                  const std::vector<SystemPort> &system);

// The simulator's side: the link COMn -> its pseudo-terminal, with a lock that lives exactly as long as
// the simulator process. Readers take the lock's absence as proof that the simulator is gone, so a
// pseudo-terminal number reused by another process is never mistaken for the simulator's.
class SimulatorLink {
 public:
  // Takes COMn in SimulatorLinkDir(); replaces a stale link of that name. Throws platform::Error when a
  // running simulator, a user link or a user's gateway holds the name, or the folder cannot be written.
  static std::unique_ptr<SimulatorLink> create(int number, const QString &devicePath,
                                               const QString &description);
  ~SimulatorLink();
  SimulatorLink(const SimulatorLink &) = delete;
  SimulatorLink &operator=(const SimulatorLink &) = delete;

  QString name() const { return ComName(number_); }
  QString linkPath() const;
  // Removes the link and its lock now (the destructor does it otherwise).
  void remove();

 private:
  SimulatorLink(QString dir, int number, int lockFd)
      : dir_(std::move(dir)), number_(number), lockFd_(lockFd) {}
  QString dir_;
  int number_;
  int lockFd_;
};

// Whether the simulator behind the link COMn in SimulatorLinkDir() still runs. A link found stale is
// removed with its lock.
bool SimulatorAlive(int number);

}  // namespace platform::serialcomm
