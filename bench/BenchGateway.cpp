/*
 * Times the same simulated line over three paths and prints the medians as a Markdown table. Two
 * ser2net processes front one device, a gateway file ties COM91 and COM92 to their addresses, and
 * the caller's msPerAnswered does each sweep. Both processes must be up and the file written
 * before the first sweep; the file is removed after the last row.
 */
#include "BenchGateway.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <vector>

#include "Gateways.h"
#include "Ser2netProcess.h"

namespace {

// Sorts its own copy. An even count gives the upper of the two middle values: {1, 2, 3, 4} reads
// index 2, so 3. No samples give -1, which the table shows as a path that did not answer.
double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

void GatewayCase(QTextStream &out, const Line &line, int rounds,
                 const std::function<double(const Line &)> &msPerAnswered) {
  out << "\n## gateway: ms per answered address, " << line.baud << " baud\n\n";
  if (Ser2netProcess::program().isEmpty()) {
    out << "skipped: ser2net is not installed (scripts/deps installs it)\n";
    return;
  }
  // ser2net opens the line only while a client is connected, so both gateways can front the one line.
  Ser2netProcess raw, rfc2217;
  Ser2netProcess::Options o;
  o.device = line.device;
  o.line = QStringLiteral("%1n81").arg(line.baud);
  o.rfc2217 = false;
  const bool rawUp = raw.start(o);
  o.rfc2217 = true;
  const bool rfcUp = rfc2217.start(o);
  if (!rawUp || !rfcUp) {
    out << "skipped: ser2net did not start: " << raw.error() << rfc2217.error() << "\n";
    return;
  }
  const QString path = platform::serialcomm::GatewayFile();
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    out << "skipped: cannot write " << path << "\n";
    return;
  }
  file.write(QStringLiteral("[COM91]\nAddress=%1\nSettings=%2 8N1\n[COM92]\nAddress=%3\n")
                 .arg(raw.address())
                 .arg(line.baud)
                 .arg(rfc2217.address())
                 .toUtf8());
  // QFile buffers its writes, so the file is closed before a sweep can look the ports up.
  file.close();

  // These two lines carry no process: the simulator still belongs to the line passed in.
  const Line viaRaw{QStringLiteral("COM91"), line.baud, raw.address(), nullptr};
  const Line viaRfc{QStringLiteral("COM92"), line.baud, rfc2217.address(), nullptr};
  std::vector<double> direct, rawMs, rfcMs;
  // Round by round, so a busy machine weighs on each path alike.
  for (int r = 0; r < rounds; ++r) {
    direct.push_back(msPerAnswered(line));
    rawMs.push_back(msPerAnswered(viaRaw));
    rfcMs.push_back(msPerAnswered(viaRfc));
  }
  const double base = Median(direct);
  out << "| path | ms per answered address | ratio to direct |\n|---|---|---|\n";
  const auto row = [&](const char *name, const std::vector<double> &ms) {
    const double m = Median(ms);
    if (m < 0) {
      out << "| " << name << " | did not answer | |\n";
      return;
    }
    // A direct median of 2.00 and 2.50 here give 1.250. Without a positive direct median there is
    // nothing to divide by, and the ratio cell stays empty.
    out << "| " << name << " | " << QString::number(m, 'f', 2) << " | "
        << (base > 0 ? QString::number(m / base, 'f', 3) : QString()) << " |\n";
  };
  row("direct pseudo-terminal", direct);
  row("raw TCP via ser2net", rawMs);
  row("RFC 2217 via ser2net", rfcMs);
  QFile::remove(path);
}
