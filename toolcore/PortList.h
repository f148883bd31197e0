#pragma once

// What the port list box shows: one item per serial port, its number, its order and which item is
// focused after a refresh. Plain functions, so the window only moves items into its list box.

#include <QString>
#include <QStringList>
#include <Qt>
#include <cstdint>
#include <functional>
#include <vector>

#include "PortFacts.h"
#include "SerialComm.h"

// Where a port item of the list box keeps its 8-bit port number (an int).
inline constexpr int kPortNumberRole = Qt::UserRole;

// Mark of a port that belongs to a virtual serial driver (USB adapters, pseudo-terminals, simulators).
inline constexpr char16_t kVirtualPortMark[] = u" - VCP";

// The 8-bit port number of a port name: the characters from the fourth on as an integer ("COM13" is 13,
// "LPT7" is 7); 1 for names of three characters or fewer and for anything that is not a number; only the
// low 8 bits are kept ("COM256" is 0, "COM300" is 44).
std::uint8_t PortNumberOf(const QString &name);

struct PortItem {
  QString text;  // "COM3", or "COM13 - VCP" for a virtual port
  std::uint8_t number = 1;
  QString toolTip;           // device path and description, to tell adapters apart
  bool unavailable = false;  // the user cannot open it; the tooltip says why
};

// What the system tells about a port beyond the map: its facts and why it cannot be opened.
struct PortDetails {
  platform::serialcomm::DeviceFacts facts;
  QString userLink;  // the user's link that names it, if any
  QString problem;   // empty when the user can open it
};
using PortDetailsSource = std::function<PortDetails(const platform::serialcomm::PortEntry &)>;

// The system's details of a port (sysfs, /dev/serial/by-id, access()), read anew at each call.
PortDetails SystemPortDetails(const platform::serialcomm::PortEntry &port);

// The items for the ports of the system, sorted for display.
std::vector<PortItem> PortItemsOf(const std::vector<platform::serialcomm::PortEntry> &ports,
                                  const PortDetailsSource &details);

// Sorts by text in the user's locale, ignoring case; digits compare as characters, so "COM10" comes
// before "COM2". Items that compare equal keep their order.
void SortPortItems(std::vector<PortItem> &items);

// The item to focus (and select) after a refresh, from the focused index before it (-1 for none):
// never below 0 while there are items, never past the last one; -1 for an empty list.
int FocusAfterRefresh(int focusedBefore, int count);
