/*
 * Builds the items of the port list from the system's port entries. PortItemsOf asks the given
 * source once per port for its details, derives number, text, tooltip and availability, and sorts
 * the result. FocusAfterRefresh then fits the old focus to the new item count.
 */
#include "PortList.h"

#include <QCollator>
#include <QLocale>
#include <algorithm>

#include "IntegerText.h"

std::uint8_t PortNumberOf(const QString &name) {
  if (name.size() <= 3) return 1;
  const std::optional<std::int32_t> n = TextToInt(QStringView(name).mid(3));
  if (!n) return 1;
  // Going through unsigned makes negative numbers wrap into the 8 bits too: "COM-1" gives 255.
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(*n) & 0xFFu);
}

PortDetails SystemPortDetails(const platform::serialcomm::PortEntry &port) {
  namespace sc = platform::serialcomm;
  // A gateway has no device here: its address and kind are all there is to tell.
  if (port.gateway) return PortDetails{};
  return PortDetails{sc::DeviceFactsOf(port.devicePath), sc::UserLinkOf(port),
                     sc::AccessProblem(sc::ExamineAccess(port.devicePath))};
}

std::vector<PortItem> PortItemsOf(const std::vector<platform::serialcomm::PortEntry> &ports,
                                  const PortDetailsSource &details) {
  std::vector<PortItem> items;
  items.reserve(ports.size());
  for (const platform::serialcomm::PortEntry &port : ports) {
    PortItem item;
    // The number comes from the name as the system gives it, before the mark is added.
    item.number = PortNumberOf(port.name);
    item.text = port.name;
    if (port.isVirtual) item.text += QStringView(kVirtualPortMark);
    const PortDetails d = details(port);
    item.toolTip = platform::serialcomm::PortToolTip(port, d.facts, d.userLink, d.problem);
    // Taken from the same text the tooltip gets, so the flag and the explanation agree.
    item.unavailable = !d.problem.isEmpty();
    items.push_back(std::move(item));
  }
  // Sorting comes last because it compares the finished texts, the virtual port mark included.
  SortPortItems(items);
  return items;
}

void SortPortItems(std::vector<PortItem> &items) {
  QCollator collator{QLocale()};
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  collator.setNumericMode(false);
  std::stable_sort(items.begin(), items.end(), [&collator](const PortItem &a, const PortItem &b) {
    return collator.compare(a.text, b.text) < 0;
  });
}

int FocusAfterRefresh(int focusedBefore, int count) {
  if (count <= 0) return -1;
  // std::clamp needs a non-empty range, which the test above ensures. With 3 items, focus 5
  // becomes 2 and -1 becomes 0.
  return std::clamp(focusedBefore, 0, count - 1);
}
