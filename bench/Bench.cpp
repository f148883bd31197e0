// Where a search's time goes. Starts its own simulated lines and server in a private folder and runs
// every client against the same line, interleaved round by round so the ratios hold on a busy machine:
//
//   answered  a raw client on the pseudo-terminal (the floor), the server alone through the component,
//             the whole window, and pymodbus when the system has it
//   silent    the excess of a silent address over AnswerDelay x attempts
//   waiting   CPU of the window and of the server while a search waits on silent addresses, and of the
//             window at rest: just opened, and after the search
//   scaling   ms per row early and late in one long search, memory before and after
//   open      ms from Connected := true to its notification
//   wire      with the simulator spending the wire time: the window against the physical bound
//   gateway   the server through ser2net (raw TCP, RFC 2217) against the line direct (BenchGateway.cpp)
//
// lintaro_bench [--smoke] [--rounds N] [--case NAME]... --smoke: a few addresses and rows, to show that it
// runs. --case runs only the cases named (answered, silent, waiting, scaling, open, wire, gateway), for a
// profiler.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocalSocket>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "BenchGateway.h"
#include "BenchLines.h"
#include "DataModuleUnit.h"
#include "Frames.h"
#include "MainFormUnit.h"
#include "Messages.h"
#include "OleServer.h"
#include "PortList.h"
#include "QuornaSrvComp.h"
#include "SerialComm.h"

namespace {

QTextStream out(stdout);

struct Config {
  bool smoke = false;
  int rounds = 3;
  int devices = 247;
  int scalingRows = 12250;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// CPU time of a process in ms (user + system), from /proc.
double ProcessCpuMs(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QByteArray line = f.readAll();
  const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 13) return 0;
  const double ticks = fields.at(11).toDouble() + fields.at(12).toDouble();
  return ticks * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

double SelfCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

double RssMiB(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray &line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
  return 0;
}

QStringList AnsweringDevices(int count) {
  QStringList d;
  for (int a = 1; a <= count; ++a) d << QStringLiteral("%1:2b:vendor=V:product=P:revision=%1").arg(a);
  return d;
}

// One client's figures for one run over `count` addresses.
struct Run {
  double ms = 0;
  double cpuSelfMs = 0;    // this process: the client, or the window
  double cpuServerMs = 0;  // quornasrv
  double cpuOtherMs = 0;   // a client in another process (pymodbus)
  int answered = 0;
  bool skipped = false;
  QString note;
};

// The floor: the request written on the pseudo-terminal and the answer read, nothing else.
Run RawClient(const Line &line, int count, std::vector<int> *answerBytes) {
  Run r;
  const int fd = ::open(QFile::encodeName(line.device).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    r.skipped = true;
    r.note = QStringLiteral("cannot open %1").arg(line.device);
    return r;
  }
  termios tio{};
  ::tcgetattr(fd, &tio);
  ::cfmakeraw(&tio);
  ::cfsetspeed(&tio, line.baud == 9600 ? B9600 : B19200);
  ::tcsetattr(fd, TCSANOW, &tio);
  const QByteArray pdu = modbus::ReadDeviceIdentificationRequest().pdu;
  const double cpu0 = SelfCpuMs();
  QElapsedTimer t;
  t.start();
  for (int a = 1; a <= count; ++a) {
    const QByteArray frame = modbus::RequestFrame(std::uint8_t(a), pdu);
    ::tcflush(fd, TCIFLUSH);
    if (::write(fd, frame.constData(), size_t(frame.size())) != frame.size()) break;
    QByteArray got;
    for (;;) {
      const modbus::AnswerLength want = modbus::ExpectedAnswerLength(pdu, got);
      if (want.state == modbus::AnswerLength::State::Known && got.size() >= want.length) {
        ++r.answered;
        break;
      }
      if (want.state == modbus::AnswerLength::State::Invalid) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) break;
      char buf[256];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, n);
    }
    if (answerBytes) answerBytes->push_back(int(got.size()));
  }
  r.ms = double(t.nsecsElapsed()) / 1e6;
  r.cpuSelfMs = SelfCpuMs() - cpu0;
  ::close(fd);
  return r;
}

// The server through the component, four calls per address as the window makes them.
class ServerClient {
 public:
  ServerClient() {
    comp_.SetOnChangeConnected([this](QuornaSrvComp::TMBComMaster &, bool c) {
      connected_ = c;
      ++notices_;
    });
    comp_.SetOnExchange([this](QuornaSrvComp::TMBComMaster &, std::int32_t, std::int32_t, std::int32_t,
                               const QVariant &, std::uint32_t result) {
      lastResult_ = result;
      ++exchanges_;
    });
  }

  // Opens the channel; the ms from the write to its notification.
  std::optional<double> Open(const Line &line) {
    comp_.SetComPort(line.port);
    comp_.SetComSpeed(line.baud);
    comp_.SetParity(QuornaSrv_TLB::paNone);
    const int before = notices_;
    QElapsedTimer t;
    t.start();
    comp_.SetConnected(true);
    if (!WaitUntil([&] { return notices_ > before; }, 10000) || !connected_) return std::nullopt;
    return double(t.nsecsElapsed()) / 1e6;
  }
  void Close() {
    const int before = notices_;
    comp_.SetConnected(false);
    WaitUntil([&] { return notices_ > before; }, 10000);
  }

  Run Sweep(const Line &line, int count, qint64 serverPid, int delayMs = 500, int retries = 1) {
    Run r;
    if (!Open(line)) {
      r.skipped = true;
      r.note = QStringLiteral("the channel did not open");
      return r;
    }
    const double cpu0 = SelfCpuMs(), srv0 = ProcessCpuMs(serverPid);
    QElapsedTimer t;
    t.start();
    for (int a = 1; a <= count; ++a) {
      const int before = exchanges_;
      comp_.SetDeviceAddres(a);
      comp_.SetRetries(retries);
      comp_.SetAnswerDelay(delayMs);
      comp_.GetDeviceName(0);
      if (!WaitUntil([&] { return exchanges_ > before; }, 10000)) break;
      if (lastResult_ == 0) ++r.answered;
    }
    r.ms = double(t.nsecsElapsed()) / 1e6;
    r.cpuSelfMs = SelfCpuMs() - cpu0;
    r.cpuServerMs = ProcessCpuMs(serverPid) - srv0;
    Close();
    return r;
  }

 private:
  QuornaSrvComp::TMBComMaster comp_;
  bool connected_ = false;
  int notices_ = 0;
  int exchanges_ = 0;
  std::uint32_t lastResult_ = 0;
};

// The whole tool: the window and its server module in this process, Поиск to the end of the sweep.
class Window {
 public:
  Window() : form_(messages_), dm_(form_) {
    form_.SetMainDM(dm_);
    form_.show();
    QObject::connect(form_.DevLV->model(), &QAbstractItemModel::rowsInserted, &form_,
                     [this](const QModelIndex &, int first, int last) {
                       for (int i = first; i <= last; ++i) {
                         rowTimes_.push_back(clock_.nsecsElapsed());
                         if (cpuServerPid_ > 0) rowCpu_.push_back({SelfCpuMs(), ProcessCpuMs(cpuServerPid_)});
                       }
                     });
  }

  // Searches the addresses at the line's speed; the times of the rows are kept.
  Run Search(const Line &line, const QString &addresses, int delayMs, int retries, qint64 serverPid,
             int expectRows) {
    Run r;
    // The list is read anew, so a line started since is there; the refresh ends with the list enabled.
    form_.SpeedButton1->click();
    WaitUntil([&] { return form_.lbPorts->isEnabled(); }, 10000);
    form_.lbPorts->clearSelection();
    for (int i = 0; i < form_.lbPorts->count(); ++i) {
      QListWidgetItem *item = form_.lbPorts->item(i);
      if (QStringLiteral("COM%1").arg(item->data(kPortNumberRole).toInt()) == line.port)
        item->setSelected(true);
    }
    const int speed = line.baud == 9600 ? 5 : 6;
    form_.MinComSpeedCB->setCurrentIndex(speed);
    form_.MaxComSpeedCB->setCurrentIndex(speed);
    form_.AddrE->setText(addresses);
    form_.RetriesUD->SetPosition(retries);
    form_.DelayUD->SetPosition(delayMs);
    form_.StopOnFoundCB->setChecked(false);
    form_.MachineNameE->clear();
    rowTimes_.clear();
    rowCpu_.clear();
    messages_.clear();
    const double cpu0 = SelfCpuMs(), srv0 = ProcessCpuMs(serverPid);
    clock_.start();
    form_.BtnSearch->click();
    const bool ended = WaitUntil([&] { return !form_.Searching(); }, 3600 * 1000);
    r.ms = double(clock_.nsecsElapsed()) / 1e6;
    r.cpuSelfMs = SelfCpuMs() - cpu0;
    r.cpuServerMs = ProcessCpuMs(serverPid) - srv0;
    for (int i = 0; i < form_.DevLV->topLevelItemCount(); ++i) {
      const QTreeWidgetItem *row = form_.DevLV->topLevelItem(i);
      if (row->text(2).startsWith(QLatin1String("V P"))) ++r.answered;
    }
    if (!ended || form_.DevLV->topLevelItemCount() != expectRows || !messages_.messages.isEmpty() ||
        !messages_.errors.isEmpty()) {
      r.note = QStringLiteral("%1 rows of %2; %3")
                   .arg(form_.DevLV->topLevelItemCount())
                   .arg(expectRows)
                   .arg((messages_.messages + messages_.errors).join(QStringLiteral("; ")));
    }
    return r;
  }

  // ms per row over rows [first, first + count) of the last search.
  double MsPerRow(int first, int count) const {
    if (first + count > int(rowTimes_.size()) || count <= 0) return 0;
    const qint64 start = first == 0 ? 0 : rowTimes_[std::size_t(first - 1)];
    return double(rowTimes_[std::size_t(first + count - 1)] - start) / 1e6 / count;
  }
  int rows() const { return int(rowTimes_.size()); }

  // With a server's pid, each row of the next searches also notes the CPU of both processes.
  void SampleCpuAtRows(qint64 serverPid) { cpuServerPid_ = serverPid; }
  // CPU % of this process and of the server between two rows of the last search.
  std::pair<double, double> CpuPercent(int firstRow, int lastRow) const {
    if (firstRow >= lastRow || lastRow >= int(rowCpu_.size())) return {0, 0};
    const double wall = double(rowTimes_[std::size_t(lastRow)] - rowTimes_[std::size_t(firstRow)]) / 1e6;
    const auto &a = rowCpu_[std::size_t(firstRow)], &b = rowCpu_[std::size_t(lastRow)];
    return {100.0 * (b.first - a.first) / wall, 100.0 * (b.second - a.second) / wall};
  }

 private:
  platform::RecordingMessageSink messages_;
  TMainForm form_;
  TMainDM dm_;
  QElapsedTimer clock_;
  std::vector<qint64> rowTimes_;
  qint64 cpuServerPid_ = -1;
  std::vector<std::pair<double, double>> rowCpu_;
};

const char kPymodbusScript[] = R"(
import inspect, sys, time
from pymodbus.client import ModbusSerialClient
from pymodbus.mei_message import ReadDeviceInformationRequest
from pymodbus.pdu import ModbusRequest
dev, baud, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
# 3.0 takes whole seconds (int(timeout): 0.5 would be 0, a read that never waits); every device answers.
c = ModbusSerialClient(port=dev, baudrate=baud, timeout=1)
if not c.connect():
    sys.exit("cannot open " + dev)
# The device's address is "unit" in 3.0 and "slave" later; an unknown keyword is silently taken as
# the default address 0, a broadcast that nobody answers.
key = "slave" if "slave" in inspect.signature(ModbusRequest.__init__).parameters else "unit"
cpu0, t0, ok = time.process_time(), time.perf_counter(), 0
for a in range(1, n + 1):
    r = c.execute(ReadDeviceInformationRequest(read_code=1, object_id=0, **{key: a}))
    ok += 0 if r is None or r.isError() else 1
print((time.perf_counter() - t0) * 1000, (time.process_time() - cpu0) * 1000, ok)
)";

Run Pymodbus(const Line &line, int count, const QString &scriptPath) {
  Run r;
  QProcess p;
  p.start(QStringLiteral("/usr/bin/python3"),
          {scriptPath, line.device, QString::number(line.baud), QString::number(count)});
  if (!p.waitForFinished(300000) || p.exitCode() != 0) {
    p.kill();
    p.waitForFinished(5000);
    r.skipped = true;
    r.note = QString::fromLocal8Bit(p.readAllStandardError()).trimmed().split('\n').last();
    return r;
  }
  const QList<QByteArray> f = p.readAllStandardOutput().trimmed().split(' ');
  r.ms = f.value(0).toDouble();
  r.cpuOtherMs = f.value(1).toDouble();
  r.answered = f.value(2).toInt();
  return r;
}

bool HavePymodbus() {
  QProcess p;
  p.start(QStringLiteral("/usr/bin/python3"),
          {QStringLiteral("-c"), QStringLiteral("import pymodbus.client")});
  return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QString Fixed(double v, int decimals = 3) {
  return QString::number(v, 'f', decimals);
}

void AnsweredCase(const Config &cfg, const Line &line, qint64 serverPid, ServerClient &server, Window &window,
                  std::vector<int> *answerBytes) {
  const int n = cfg.devices;
  // The short run only shows that the benchmark works; pymodbus is slow to give up on a silent line.
  const bool pymodbus = !cfg.smoke && HavePymodbus();
  QTemporaryDir scriptDir;
  const QString script = scriptDir.path() + QStringLiteral("/pymodbus_client.py");
  if (pymodbus) {
    QFile f(script);
    if (f.open(QIODevice::WriteOnly)) f.write(kPymodbusScript);
  }
  std::map<QString, std::vector<Run>> runs;
  const QStringList names{QStringLiteral("raw floor (C++ on the pty)"),
                          QStringLiteral("server alone (component)"), QStringLiteral("whole tool (window)"),
                          QStringLiteral("pymodbus serial client")};
  for (int round = 0; round < cfg.rounds; ++round) {
    // The order turns each round, so no client always runs on a warm or a cold machine.
    for (int k = 0; k < 4; ++k) {
      const int which = (k + round) % 4;
      Run r;
      switch (which) {
        case 0:
          r = RawClient(line, n, round == 0 && answerBytes && answerBytes->empty() ? answerBytes : nullptr);
          break;
        case 1:
          r = server.Sweep(line, n, serverPid);
          break;
        case 2:
          r = window.Search(line, QStringLiteral("1-%1").arg(n), 500, 1, serverPid, n);
          break;
        default:
          if (!pymodbus) continue;
          r = Pymodbus(line, n, script);
      }
      runs[names[which]].push_back(r);
    }
  }
  out << "\n## Answered: " << n << " devices at " << line.baud << " baud, " << cfg.rounds
      << " interleaved rounds (medians)\n\n";
  out << "| client | ms per address | ratio to the raw floor | CPU ms per address: this process | quornasrv "
         "| other process | answered |\n|---|---|---|---|---|---|---|\n";
  double floor = 0;
  std::map<QString, double> medians;  // ms per address of the clients that ran
  for (const QString &name : names) {
    const auto &rs = runs[name];
    if (rs.empty()) {
      out << "| " << name << " | skipped | | | | | |\n";
      continue;
    }
    if (rs.front().skipped) {
      out << "| " << name << " | skipped: " << rs.front().note << " | | | | | |\n";
      continue;
    }
    std::vector<double> ms, self, srv, other;
    for (const Run &r : rs) {
      ms.push_back(r.ms / n);
      self.push_back(r.cpuSelfMs / n);
      srv.push_back(r.cpuServerMs / n);
      other.push_back(r.cpuOtherMs / n);
    }
    const double m = Median(ms);
    if (floor == 0) floor = m;
    medians[name] = m;
    out << "| " << name << " | " << Fixed(m) << " | " << Fixed(m / floor, 1) << " | " << Fixed(Median(self))
        << " | " << Fixed(Median(srv)) << " | " << Fixed(Median(other)) << " | " << rs.back().answered << "/"
        << n << (rs.back().note.isEmpty() ? QString() : QStringLiteral(" (") + rs.back().note + ')')
        << " |\n";
  }
  const auto &py = runs[names[3]];
  if (medians.count(names[3]) && medians.count(names[2]) && !py.empty() && py.back().answered > 0)
    out << "\npymodbus / whole tool: " << Fixed(medians[names[3]] / medians[names[2]], 1) << "\n";
  if (!pymodbus)
    out << "\npymodbus: "
        << (cfg.smoke ? "not run in the short run" : "not installed (Debian package python3-pymodbus)")
        << ", skipped.\n";
  out.flush();
}

void SilentCase(const Config &cfg, const Line &empty, qint64 serverPid, Window &window,
                ServerClient &server) {
  const int n = cfg.smoke ? 3 : 10;
  out << "\n## Silent addresses: " << n << " per run, whole tool (and the server alone)\n\n";
  // The search's figure includes opening and closing the channel; from one row to the next is what each
  // further address costs.
  out << "| AnswerDelay ms | attempts | ms per address | excess over AnswerDelay x attempts, ms | per "
         "attempt | row to row: excess per attempt | server alone: excess per attempt |\n"
         "|---|---|---|---|---|---|---|\n";
  for (const int delay : {50, 200}) {
    for (const int attempts : {1, 3}) {
      std::vector<double> per, rowToRow, alone;
      for (int round = 0; round < std::max(1, cfg.rounds - 1); ++round) {
        const Run r = window.Search(empty, QStringLiteral("1-%1").arg(n), delay, attempts, serverPid, n);
        per.push_back(r.ms / n);
        if (window.rows() == n) rowToRow.push_back(window.MsPerRow(1, n - 1));
        const Run s = server.Sweep(empty, n, serverPid, delay, attempts);
        if (!s.skipped) alone.push_back(s.ms / n);
      }
      const double m = Median(per);
      const double excess = m - delay * attempts;
      out << "| " << delay << " | " << attempts << " | " << Fixed(m, 2) << " | " << Fixed(excess, 2) << " | "
          << Fixed(excess / attempts, 2) << " | "
          << (rowToRow.empty() ? QStringLiteral("-")
                               : Fixed((Median(rowToRow) - delay * attempts) / attempts, 2))
          << " | "
          << (alone.empty() ? QStringLiteral("did not open")
                            : Fixed((Median(alone) - delay * attempts) / attempts, 2))
          << " |\n";
    }
  }
}

// CPU of this process while it is left alone, after a moment for what is still under way.
struct Rest {
  double cpuMs = 0;
  double wallMs = 0;
};

Rest MeasureRest(const Config &cfg) {
  WaitUntil([] { return false; }, 500);
  const double cpu0 = SelfCpuMs();
  QElapsedTimer t;
  t.start();
  WaitUntil([] { return false; }, cfg.smoke ? 1000 : 10000);
  return {SelfCpuMs() - cpu0, double(t.nsecsElapsed()) / 1e6};
}

QString RestRow(const QString &name, const Rest &r) {
  return QStringLiteral("| %1 | %2 | %3 ms in %4 s, %5 clock ticks |\n")
      .arg(name, Fixed(100.0 * r.cpuMs / r.wallMs, 2), Fixed(r.cpuMs, 1), Fixed(r.wallMs / 1000.0, 1),
           Fixed(r.cpuMs * double(::sysconf(_SC_CLK_TCK)) / 1000.0, 1));
}

// A search that waits on silent addresses should cost nearly nothing while it waits: the CPU from its
// first row to its last, so the channel's open and close are left out. A window left alone, just opened
// (opened) or after the search, should cost nothing at all.
void WaitingCase(const Config &cfg, const Line &empty, qint64 serverPid, Window &window, const Rest &opened) {
  const int n = cfg.smoke ? 3 : 6, delay = 1000;
  std::vector<double> tool, srv, wall;
  QString note;
  window.SampleCpuAtRows(serverPid);
  for (int round = 0; round < std::max(1, cfg.rounds - 1); ++round) {
    const Run r = window.Search(empty, QStringLiteral("1-%1").arg(n), delay, 1, serverPid, n);
    if (!r.note.isEmpty()) note = r.note;
    const auto [self, server] = window.CpuPercent(0, n - 1);
    tool.push_back(self);
    srv.push_back(server);
    wall.push_back(window.MsPerRow(1, n - 1));
  }
  window.SampleCpuAtRows(-1);
  const Rest searched = MeasureRest(cfg);
  out << "\n## Waiting: CPU while a search waits on silent addresses (AnswerDelay " << delay
      << " ms, 1 attempt), rows 1 to " << n << "\n\n";
  out << "| process | CPU % of the wall time (median) |\n|---|---|\n";
  out << "| lintaro (window) | " << Fixed(Median(tool), 2) << " |\n";
  out << "| quornasrv | " << Fixed(Median(srv), 2) << " |\n";
  // After a search the address field has the focus, and its text cursor blinks.
  out << "\nThe window at rest:\n\n| window | CPU % | CPU |\n|---|---|---|\n"
      << RestRow(QStringLiteral("just opened"), opened)
      << RestRow(QStringLiteral("after the search (the address field's cursor blinks)"), searched);
  out << "\nms per row: " << Fixed(Median(wall), 1)
      << (note.isEmpty() ? QString() : QStringLiteral(" (") + note + ')') << "\n";
}

void ScalingCase(const Config &cfg, const Line &line, qint64 serverPid, Window &window) {
  // Duplicates are allowed: the same range again and again makes a long search on one line.
  const int perRange = std::min(cfg.devices, 245);
  const int repeats = (cfg.scalingRows + perRange - 1) / perRange;
  QStringList ranges;
  for (int i = 0; i < repeats; ++i) ranges << QStringLiteral("1-%1").arg(perRange);
  const double rssTool0 = RssMiB(QCoreApplication::applicationPid()), rssSrv0 = RssMiB(serverPid);
  const Run r = window.Search(line, ranges.join(QStringLiteral(", ")), 500, 1, serverPid, repeats * perRange);
  const double rssTool1 = RssMiB(QCoreApplication::applicationPid()), rssSrv1 = RssMiB(serverPid);
  const int rows = window.rows();
  const int block = std::min(250, rows / 2);
  const int lateFirst = cfg.smoke ? rows - block : std::min(12000, rows - block);
  const double early = window.MsPerRow(0, block), late = window.MsPerRow(lateFirst, block);
  out << "\n## Scaling: one search of " << rows << " rows"
      << (r.note.isEmpty() ? QString() : " (" + r.note + ")") << "\n\n| rows | ms per row |\n|---|---|\n";
  out << "| 1-" << block << " | " << Fixed(early) << " |\n";
  out << "| " << lateFirst + 1 << "-" << lateFirst + block << " | " << Fixed(late) << " |\n";
  out << "| late / early | " << Fixed(early > 0 ? late / early : 0, 2) << " |\n";
  out << "\n| process | RSS before, MiB | after, MiB |\n|---|---|---|\n";
  out << "| lintaro (window) | " << Fixed(rssTool0, 1) << " | " << Fixed(rssTool1, 1) << " |\n";
  out << "| quornasrv | " << Fixed(rssSrv0, 1) << " | " << Fixed(rssSrv1, 1) << " |\n";
}

void OpenCase(const Config &cfg, const Line &line, ServerClient &server) {
  std::vector<double> ms;
  const int n = cfg.smoke ? 3 : 20;
  for (int i = 0; i < n; ++i) {
    if (const auto t = server.Open(line)) ms.push_back(*t);
    server.Close();
  }
  out << "\n## Channel open: Connected := true to its notification, " << n << " times\n\n";
  out << "| median ms | min | max |\n|---|---|---|\n";
  if (ms.empty()) {
    out << "| did not open | | |\n";
    return;
  }
  out << "| " << Fixed(Median(ms), 2) << " | " << Fixed(*std::min_element(ms.begin(), ms.end()), 2) << " | "
      << Fixed(*std::max_element(ms.begin(), ms.end()), 2) << " |\n";
}

// Request (7 bytes) + answer + 3.5 characters of silence, at 10 bits per character (8N1).
double WireMs(int requestBytes, int answerBytes, int baud) {
  return (requestBytes + answerBytes + 3.5) * 10.0 * 1000.0 / baud;
}

void WireCase(const Config &cfg, qint64 serverPid, Window &window, const std::vector<int> &answerBytes,
              std::vector<std::unique_ptr<Line>> &lines) {
  const int answered = cfg.smoke ? 3 : 20, silent = cfg.smoke ? 1 : 2, delay = 100;
  out << "\n## Wire time: " << answered << " answering and " << silent
      << " silent addresses, the simulator spending the wire time (AnswerDelay " << delay << " ms)\n\n";
  out << "| baud | whole tool ms | physical bound ms | ratio |\n|---|---|---|---|\n";
  int port = 63;
  for (const int baud : {9600, 19200}) {
    auto line = StartLine(QStringLiteral("COM%1").arg(port++), baud, AnsweringDevices(answered), true);
    if (!line) {
      out << "| " << baud << " | the simulator did not start | | |\n";
      continue;
    }
    double bound = 0;
    for (int a = 0; a < answered; ++a) bound += WireMs(7, answerBytes.at(std::size_t(a)), baud);
    bound += silent * (WireMs(7, 0, baud) + delay);
    std::vector<double> ms;
    QString note;
    for (int round = 0; round < std::max(1, cfg.rounds - 1); ++round) {
      const Run r = window.Search(*line, QStringLiteral("1-%1").arg(answered + silent), delay, 1, serverPid,
                                  answered + silent);
      ms.push_back(r.ms);
      if (!r.note.isEmpty()) note = r.note;
    }
    const double m = Median(ms);
    out << "| " << baud << " | " << Fixed(m, 1) << " | " << Fixed(bound, 1) << " | " << Fixed(m / bound, 3)
        << (note.isEmpty() ? QString() : QStringLiteral(" (") + note + ')') << " |\n";
    lines.push_back(std::move(line));
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const auto home = PrivateHome(QStringLiteral("lintaro-bench"));
  QApplication app(argc, argv);

  Config cfg;
  const QStringList kCases{QStringLiteral("answered"), QStringLiteral("silent"), QStringLiteral("waiting"),
                           QStringLiteral("scaling"),  QStringLiteral("open"),   QStringLiteral("wire"),
                           QStringLiteral("gateway")};
  QStringList cases;
  const QStringList args = app.arguments();
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--smoke")) {
      cfg.smoke = true;
      cfg.rounds = 1;
      cfg.devices = 20;
      cfg.scalingRows = 500;
    } else if (args[i] == QLatin1String("--rounds") && i + 1 < args.size()) {
      cfg.rounds = std::max(1, args[++i].toInt());
    } else if (args[i] == QLatin1String("--case") && i + 1 < args.size() && kCases.contains(args[i + 1])) {
      cases << args[++i];
    } else {
      std::fprintf(stderr, "usage: lintaro_bench [--smoke] [--rounds N] [--case %s]...\n",
                   qPrintable(kCases.join(QLatin1Char('|'))));
      return 2;
    }
  }

  if (!RegisterServer()) {
    std::fprintf(stderr, "lintaro_bench: cannot register the server\n");
    return 1;
  }
  std::vector<std::unique_ptr<Line>> lines;
  auto answeredLine = StartLine(QStringLiteral("COM60"), 19200, AnsweringDevices(cfg.devices), false);
  auto emptyLine = StartLine(QStringLiteral("COM61"), 19200, {QStringLiteral("250:none:silent")}, false);
  if (!answeredLine || !emptyLine) {
    std::fprintf(stderr, "lintaro_bench: the simulator did not start\n");
    return 1;
  }

  out << "# Lintaro benchmark" << (cfg.smoke ? " (smoke run: figures not meaningful)" : "") << "\n";
  ServerClient server;
  Window window;
  // The server is started by the first use; its pid is known once it serves.
  server.Open(*answeredLine);
  server.Close();
  const qint64 serverPid = ServerPid();
  if (cases.isEmpty()) cases = kCases;
  // The window at rest before it has searched at all.
  const Rest opened = cases.contains(QLatin1String("waiting")) ? MeasureRest(cfg) : Rest{};
  std::vector<int> answerBytes;
  // The wire case needs the answers' lengths, which the answered case reads off the line.
  if (cases.contains(QLatin1String("answered")) || cases.contains(QLatin1String("wire")))
    AnsweredCase(cfg, *answeredLine, serverPid, server, window, &answerBytes);
  if (cases.contains(QLatin1String("silent"))) SilentCase(cfg, *emptyLine, serverPid, window, server);
  if (cases.contains(QLatin1String("waiting"))) WaitingCase(cfg, *emptyLine, serverPid, window, opened);
  if (cases.contains(QLatin1String("scaling"))) ScalingCase(cfg, *answeredLine, serverPid, window);
  if (cases.contains(QLatin1String("open"))) OpenCase(cfg, *answeredLine, server);
  if (cases.contains(QLatin1String("wire")) && int(answerBytes.size()) >= (cfg.smoke ? 3 : 20))
    WireCase(cfg, serverPid, window, answerBytes, lines);
  if (cases.contains(QLatin1String("gateway")))
    GatewayCase(out, *answeredLine, cfg.rounds, [&](const Line &l) {
      const Run r = server.Sweep(l, cfg.devices, serverPid);
      return r.skipped || r.answered == 0 ? -1.0 : r.ms / r.answered;
    });
  out << Qt::endl;
  for (auto *l : {answeredLine.get(), emptyLine.get()}) l->process->terminate();
  for (auto &l : lines) l->process->terminate();
  for (auto *l : {answeredLine.get(), emptyLine.get()}) l->process->waitForFinished(5000);
  for (auto &l : lines) l->process->waitForFinished(5000);
  return 0;
}
