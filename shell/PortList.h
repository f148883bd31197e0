#pragma once

// What the port list box shows: one item per serial port, its number, its order and which item is
// focused after a refresh. Plain functions, so the window only moves items into its list box.

#include <QString>
#include <QStringList>
#include <Qt>
#include <cstdint>
#include <vector>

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
  QString toolTip;  // device path and description, to tell adapters apart
};

// The items for the ports of the system, sorted for display.
std::vector<PortItem> PortItemsOf(const std::vector<platform::serialcomm::PortEntry> &ports);

// Sorts by text in the user's locale, ignoring case; digits compare as characters, so "COM10" comes
// before "COM2". Items that compare equal keep their order.
void SortPortItems(std::vector<PortItem> &items);

// The item to focus (and select) after a refresh, from the focused index before it (-1 for none):
// never below 0 while there are items, never past the last one; -1 for an empty list.
int FocusAfterRefresh(int focusedBefore, int count);
