// The port map from link names and system ports, without the file system: names are read as COMn only
// in their one plain form, and the merged map has one entry per name and number, in order.

#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "SerialComm.h"

using namespace platform::serialcomm;

namespace {
void Require(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
  // Lines: "u NAME TARGET" a user link, "s NAME TARGET" a simulator link, anything else a system port name.
  std::vector<PortEntry> user, sim;
  std::vector<SystemPort> system;
  std::vector<QString> systemNames;
  for (const QString &line : text.split(QLatin1Char('\n'))) {
    const QStringList f = line.split(QLatin1Char(' '));
    if (f.size() >= 3 && (f[0] == QLatin1String("u") || f[0] == QLatin1String("s"))) {
      const std::optional<int> n = ComNumber(f[1]);
      if (n) Require(*n >= 0 && *n <= kMaxPortNumber && ComName(*n) == f[1]);
      if (!n) continue;
      PortEntry e{f[1], *n, f[2], true, QString()};
      (f[0] == QLatin1String("u") ? user : sim).push_back(e);
    } else if (!line.isEmpty()) {
      system.push_back({line, QStringLiteral("/dev/") + line, !IsLocalUart(line, false), QString()});
      systemNames.push_back(line);
    }
  }
  std::set<int> taken;
  for (const PortEntry &e : user) taken.insert(e.number);
  const std::vector<int> numbers = NumberSystemPorts(systemNames, taken);
  Require(numbers.size() == systemNames.size());
  std::set<int> given;
  for (int n : numbers) {
    if (n < 0) continue;
    Require(n <= kMaxPortNumber && !taken.contains(n) && given.insert(n).second);
  }
  const std::vector<PortEntry> merged = MergePorts(user, sim, system);
  std::set<int> seen;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    Require(merged[i].name == ComName(merged[i].number));
    Require(seen.insert(merged[i].number).second);
    if (i > 0) Require(merged[i - 1].number < merged[i].number);
  }
  return 0;
}
