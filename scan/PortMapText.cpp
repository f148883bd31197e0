/*
 * Renders the port map as plain text, asking the supplied callback for each port's details and
 * setting the tooltip's lines under the port's name.
 */
#include "PortMapText.h"

QString PortMapText(const std::vector<platform::serialcomm::PortEntry> &ports,
                    const PortDetailsSource &details) {
  if (ports.empty()) return QStringLiteral("Последовательных портов нет\n");
  QString text;
  for (const platform::serialcomm::PortEntry &port : ports) {
    const PortDetails d = details(port);
    text += port.name + (port.isVirtual ? QStringLiteral(" (виртуальный)") : QString()) + u'\n';
    // The tooltip's lines, its access problem last; an open port says so.
    const QString tip = platform::serialcomm::PortToolTip(port, d.facts, d.userLink, d.problem);
    // split keeps empty parts, so a blank line in the tooltip still comes out as an indented line.
    for (const QString &line : tip.split(u'\n')) text += QStringLiteral("  ") + line + u'\n';
    if (d.problem.isEmpty()) text += QStringLiteral("  Доступ: чтение и запись\n");
  }
  return text;
}
