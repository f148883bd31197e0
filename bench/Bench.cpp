// Where a search's time goes. Starts its own simulated lines and server in a private folder and runs
// every client against the same line, interleaved round by round so the ratios hold on a busy machine:
//
//   answered  at 19200 and 115200: a raw client on the pseudo-terminal (the floor), the server alone
//             through the component, the whole window, libmodbus (0x11, and 0x2B with its own read) when
//             it was there at build time, pymodbus (0x2B and 0x11) when the system has it
//   silent    the excess of a silent address over AnswerDelay x attempts
//   waiting   CPU of the window and of the server while a search waits on silent addresses, and of the
//             window at rest: just opened, and after the search
//   scaling   ms per row early and late in one long search, memory before, after and with the list cleared
//   open      ms from Connected := true to its notification, on a simulator's link and on a user's link
//   first     ms from the click on Поиск to the first request on the line, with no server running
//   wire      with the simulator spending the wire time: the window and the raw floor against the
//             physical bound, answered addresses only, without the channel's open
//   gateway   the server through ser2net (raw TCP, RFC 2217) against the line direct (BenchGateway.cpp)
//
// answered, silent and wire also run the floor of any tool whose line lives in another process: a bare
// C++ relay over a Unix socket (BenchRelay.cpp). The summary sets it beside each target it bounds.
//
// The summary at the end sets each figure beside its target.
//
// lintaro_bench [--smoke] [--rounds N] [--case NAME]... --smoke: a few addresses and rows, to show that it
// runs. --case runs only the cases named, for a profiler.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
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
#include <QProcessEnvironment>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "BenchGateway.h"
#include "BenchLibmodbus.h"
#include "BenchLines.h"
#include "BenchRelay.h"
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
  int rounds = 5;
  int devices = 247;
  int scalingRows = 12250;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double SelfCpuMs() {
  return ProcessCpuMs(0);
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

// Each target of the issue beside its figure, printed at the end.
class Summary {
 public:
  // Met when the value is at most the target.
  // floor: the same figure for the least any tool with its line in another process could do here.
  void Add(const QString &figure, std::optional<double> value, double target, int decimals,
           const QString &unit, std::optional<double> floor = std::nullopt) {
    rows_.push_back({figure, value, target, decimals, unit, floor});
  }
  void Print() const {
    out << "\n## Summary: each target beside its figure\n\n| figure | measured | target | | floor on this "
           "machine |\n|---|---|---|---|---|\n";
    int met = 0;
    for (const Row &r : rows_) {
      const bool ok = r.value && *r.value <= r.target;
      met += ok;
      out << "| " << r.figure << " | "
          << (r.value ? QString::number(*r.value, 'f', r.decimals) + r.unit : QStringLiteral("not measured"))
          << " | ≤ " << QString::number(r.target, 'f', r.decimals) << r.unit << " | "
          << (ok ? "met" : "NOT MET") << " | "
          << (r.floor ? QString::number(*r.floor, 'f', r.decimals) + r.unit : QStringLiteral("-")) << " |\n";
    }
    out << "\n" << met << " of " << rows_.size() << " targets met.\n";
  }

 private:
  struct Row {
    QString figure;
    std::optional<double> value;
    double target;
    int decimals;
    QString unit;
    std::optional<double> floor;
  };
  std::vector<Row> rows_;
};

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
  ::cfsetspeed(&tio, TermiosSpeed(line.baud));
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

Run Relay(const Line &line, int count, int answerTimeoutMs, int attempts) {
  const RelayRun rr = RelaySweep(line.device, line.baud, count, answerTimeoutMs, attempts);
  Run r;
  r.ms = rr.ms;
  r.cpuSelfMs = rr.cpuClientMs;
  r.cpuOtherMs = rr.cpuRelayMs;
  r.answered = rr.answered;
  r.skipped = !rr.error.isEmpty();
  r.note = rr.error;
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
    Prepare(line.port, line.baud, addresses, delayMs, retries);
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

  // Chooses the port (of the list as it is), the speed and the rest for the next click on Поиск.
  void Prepare(const QString &port, int baud, const QString &addresses, int delayMs, int retries) {
    form_.lbPorts->clearSelection();
    for (int i = 0; i < form_.lbPorts->count(); ++i) {
      QListWidgetItem *item = form_.lbPorts->item(i);
      if (QStringLiteral("COM%1").arg(item->data(kPortNumberRole).toInt()) == port) item->setSelected(true);
    }
    const int speed = form_.MinComSpeedCB->findText(QString::number(baud));
    form_.MinComSpeedCB->setCurrentIndex(speed);
    form_.MaxComSpeedCB->setCurrentIndex(speed);
    form_.AddrE->setText(addresses);
    form_.RetriesUD->SetPosition(retries);
    form_.DelayUD->SetPosition(delayMs);
    form_.StopOnFoundCB->setChecked(false);
    form_.MachineNameE->clear();
  }
  void ClickSearch() { form_.BtnSearch->click(); }
  bool WaitSearchEnd(int timeoutMs) {
    return WaitUntil([&] { return !form_.Searching(); }, timeoutMs);
  }
  // Empties the result list as a new search does, and lets what is freed go.
  void ClearList() {
    form_.DevLV->clear();
    WaitUntil([] { return false; }, 200);
  }

  // ms per row over rows [first, first + count) of the last search.
  double MsPerRow(int first, int count) const {
    if (first + count > int(rowTimes_.size()) || count <= 0) return 0;
    const qint64 start = first == 0 ? 0 : rowTimes_[std::size_t(first - 1)];
    return double(rowTimes_[std::size_t(first + count - 1)] - start) / 1e6 / count;
  }
  int rows() const { return int(rowTimes_.size()); }
  QSize size() const { return form_.size(); }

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
from pymodbus.other_message import ReportSlaveIdRequest
from pymodbus.pdu import ModbusRequest
dev, baud, n, fn = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
# 3.0 takes whole seconds (int(timeout): 0.5 would be 0, a read that never waits); every device answers.
c = ModbusSerialClient(port=dev, baudrate=baud, timeout=1)
if not c.connect():
    sys.exit("cannot open " + dev)
# The device's address is "unit" in 3.0 and "slave" later; an unknown keyword is silently taken as
# the default address 0, a broadcast that nobody answers.
key = "slave" if "slave" in inspect.signature(ModbusRequest.__init__).parameters else "unit"
def request(a):
    if fn == "11":
        return ReportSlaveIdRequest(**{key: a})
    return ReadDeviceInformationRequest(read_code=1, object_id=0, **{key: a})
cpu0, t0, ok = time.process_time(), time.perf_counter(), 0
for a in range(1, n + 1):
    r = c.execute(request(a))
    ok += 0 if r is None or r.isError() else 1
print((time.perf_counter() - t0) * 1000, (time.process_time() - cpu0) * 1000, ok)
)";

// function: "2b" or "11".
Run Pymodbus(const Line &line, int count, const QString &scriptPath, const QString &function) {
  Run r;
  QProcess p;
  p.start(QStringLiteral("/usr/bin/python3"),
          {scriptPath, line.device, QString::number(line.baud), QString::number(count), function});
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
          {QStringLiteral("-c"), QStringLiteral("import pymodbus.client, pymodbus.other_message")});
  return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

Run Libmodbus(const Line &line, int count, bool serverId) {
  const LibmodbusRun l = LibmodbusSweep(line.device, line.baud, count, serverId);
  Run r;
  r.ms = l.ms;
  r.cpuOtherMs = l.cpuMs;  // in this process, but outside our code: its own column would mislead
  r.answered = l.answered;
  r.skipped = !l.error.isEmpty();
  r.note = l.error;
  return r;
}

QString Fixed(double v, int decimals = 3) {
  return QString::number(v, 'f', decimals);
}

// What the cases share.
struct Context {
  Config cfg;
  qint64 serverPid = -1;
  ServerClient *server = nullptr;
  Window *window = nullptr;
  Summary summary;
  QString home;
  std::vector<std::unique_ptr<Line>> lines;  // started by the cases, stopped at the end
};

void AnsweredCase(Context &cx, const Line &line) {
  const Config &cfg = cx.cfg;
  const int n = cfg.devices;
  // The short run only shows that the benchmark works; pymodbus is slow to give up on a silent line.
  const bool pymodbus = !cfg.smoke && HavePymodbus();
  QTemporaryDir scriptDir;
  const QString script = scriptDir.path() + QStringLiteral("/pymodbus_client.py");
  if (pymodbus) {
    QFile f(script);
    if (f.open(QIODevice::WriteOnly)) f.write(kPymodbusScript);
  }
  struct Client {
    QString name;
    std::function<Run()> run;
    bool enabled;
  };
  const std::vector<Client> clients{
      {QStringLiteral("raw floor (C++ on the pty), 0x2B"), [&] { return RawClient(line, n, nullptr); }, true},
      {QStringLiteral("server alone (component), 0x2B"),
       [&] { return cx.server->Sweep(line, n, cx.serverPid); }, true},
      {QStringLiteral("whole tool (window), 0x2B"),
       [&] { return cx.window->Search(line, QStringLiteral("1-%1").arg(n), 500, 1, cx.serverPid, n); }, true},
      {QStringLiteral("libmodbus, 0x2B (raw send, own read)"), [&] { return Libmodbus(line, n, false); },
       HaveLibmodbus()},
      {QStringLiteral("libmodbus, 0x11 (modbus_report_slave_id)"), [&] { return Libmodbus(line, n, true); },
       HaveLibmodbus()},
      {QStringLiteral("pymodbus serial client, 0x2B"),
       [&] { return Pymodbus(line, n, script, QStringLiteral("2b")); }, pymodbus},
      {QStringLiteral("pymodbus serial client, 0x11"),
       [&] { return Pymodbus(line, n, script, QStringLiteral("11")); }, pymodbus},
      {QStringLiteral("floor with the line in another process (C++ relay, Unix socket), 0x2B"),
       [&] { return Relay(line, n, 500, 1); }, true},
  };
  const int k = int(clients.size());
  std::vector<std::vector<Run>> runs(clients.size());
  for (int round = 0; round < cfg.rounds; ++round) {
    // The order turns each round, so no client always runs on a warm or a cold machine.
    for (int i = 0; i < k; ++i) {
      const int which = (i + round) % k;
      if (clients[std::size_t(which)].enabled)
        runs[std::size_t(which)].push_back(clients[std::size_t(which)].run());
    }
  }
  out << "\n## Answered: " << n << " devices at " << line.baud << " baud, " << cfg.rounds
      << " interleaved rounds (medians)\n\n";
  out << "| client, function | ms per address | ratio to the raw floor | CPU ms per address: this process | "
         "quornasrv | the peer's own | answered |\n|---|---|---|---|---|---|---|\n";
  std::vector<std::optional<double>> medians(clients.size());
  for (std::size_t c = 0; c < clients.size(); ++c) {
    const auto &rs = runs[c];
    const QString &name = clients[c].name;
    if (rs.empty()) {
      out << "| " << name << " | skipped: "
          << (c == 3 || c == 4 ? "libmodbus was not there at build time (libmodbus-dev)"
              : cfg.smoke      ? "not run in the short run"
                               : "not installed (python3-pymodbus)")
          << " | | | | | |\n";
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
    medians[c] = Median(ms);
    const double floor = medians[0].value_or(*medians[c]);
    out << "| " << name << " | " << Fixed(*medians[c]) << " | " << Fixed(*medians[c] / floor, 2) << " | "
        << Fixed(Median(self)) << " | " << Fixed(Median(srv)) << " | " << Fixed(Median(other)) << " | "
        << rs.back().answered << "/" << n
        << (rs.back().note.isEmpty() ? QString() : QStringLiteral(" (") + rs.back().note + ')') << " |\n";
  }
  // The peer is the faster of libmodbus's two clients that answered everything.
  std::optional<double> peer;
  for (std::size_t c : {3u, 4u})
    if (medians[c] && runs[c].back().answered == n) peer = std::min(peer.value_or(*medians[c]), *medians[c]);
  if (medians[2] && peer)
    out << "\nwhole tool / libmodbus (the faster): " << Fixed(*medians[2] / *peer, 2) << "\n";
  for (std::size_t c : {5u, 6u})
    if (medians[c] && medians[2] && runs[c].back().answered > 0)
      out << clients[c].name << " / whole tool: " << Fixed(*medians[c] / *medians[2], 1) << "\n";
  const std::optional<double> relayFloor = medians[7] && peer && runs[7].back().answered == n
                                               ? std::optional<double>(*medians[7] / *peer)
                                               : std::nullopt;
  if (relayFloor) {
    out << "floor with the line in another process / libmodbus: " << Fixed(*relayFloor, 2) << "\n";
    if (medians[2]) out << "whole tool / that floor: " << Fixed(*medians[2] / *medians[7], 2) << "\n";
  }
  cx.summary.Add(QStringLiteral("ms per answered address at %1, whole tool ÷ libmodbus").arg(line.baud),
                 medians[2] && peer ? std::optional<double>(*medians[2] / *peer) : std::nullopt, 1.0, 2,
                 QString(), relayFloor);
  out.flush();
}

void SilentCase(Context &cx, const Line &empty) {
  const Config &cfg = cx.cfg;
  const int n = cfg.smoke ? 3 : 10;
  out << "\n## Silent addresses: " << n << " per run, whole tool (and the server alone), " << cfg.rounds
      << " rounds\n\n";
  // The search's figure includes opening and closing the channel; from one row to the next is what each
  // further address costs.
  out << "| AnswerDelay ms | attempts | ms per address | excess over AnswerDelay x attempts, ms | per "
         "attempt | row to row: excess per attempt | server alone: excess per attempt | "
         "floor with the line in another process: excess per attempt |\n"
         "|---|---|---|---|---|---|---|---|\n";
  for (const int delay : {50, 200}) {
    for (const int attempts : {1, 3}) {
      std::vector<double> per, rowToRow, alone, relay;
      for (int round = 0; round < cfg.rounds; ++round) {
        const Run r =
            cx.window->Search(empty, QStringLiteral("1-%1").arg(n), delay, attempts, cx.serverPid, n);
        per.push_back(r.ms / n);
        if (cx.window->rows() == n) rowToRow.push_back(cx.window->MsPerRow(1, n - 1));
        const Run s = cx.server->Sweep(empty, n, cx.serverPid, delay, attempts);
        if (!s.skipped) alone.push_back(s.ms / n);
        const Run f = Relay(empty, n, delay, attempts);
        if (!f.skipped) relay.push_back(f.ms / n);
      }
      const double m = Median(per);
      const double excess = m - delay * attempts;
      const std::optional<double> rowExcess =
          rowToRow.empty() ? std::nullopt
                           : std::optional<double>((Median(rowToRow) - delay * attempts) / attempts);
      out << "| " << delay << " | " << attempts << " | " << Fixed(m, 2) << " | " << Fixed(excess, 2) << " | "
          << Fixed(excess / attempts, 2) << " | " << (rowExcess ? Fixed(*rowExcess, 2) : QStringLiteral("-"))
          << " | "
          << (alone.empty() ? QStringLiteral("did not open")
                            : Fixed((Median(alone) - delay * attempts) / attempts, 2))
          << " | "
          << (relay.empty() ? QStringLiteral("did not start")
                            : Fixed((Median(relay) - delay * attempts) / attempts, 2))
          << " |\n";
      if (attempts == 1)
        cx.summary.Add(
            QStringLiteral("silent address, excess over an answer time of %1 ms (row to row)").arg(delay),
            rowExcess, 0.5, 2, QStringLiteral(" ms"),
            relay.empty() ? std::nullopt : std::optional<double>(Median(relay) - delay));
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
  return QStringLiteral("| %1 | %2 | %3 ms in %4 s |\n")
      .arg(name, Fixed(100.0 * r.cpuMs / r.wallMs, 3), Fixed(r.cpuMs, 3), Fixed(r.wallMs / 1000.0, 1));
}

// For comparison with the window's CPU in such a search: a plain Qt window of the same size, its list and
// status bar as Qt makes them, that appends a row, scrolls it into view and sets the state and progress
// texts once per interval, and does nothing else. Not a floor: each of those paints more than ours.
double BareWindowCpuPercent(QSize size, int rows, int intervalMs) {
  QWidget top;
  auto *layout = new QVBoxLayout(&top);
  auto *list = new QTreeWidget;
  list->setRootIsDecorated(false);
  list->setHeaderLabels({QStringLiteral("Адрес"), QStringLiteral("Скорость"), QStringLiteral("Прибор")});
  auto *bar = new QStatusBar;
  auto *state = new QLabel, *progress = new QLabel;
  bar->addWidget(new QLabel(QStringLiteral("19200")));
  bar->addWidget(state, 1);
  bar->addWidget(progress);
  layout->addWidget(list);
  layout->addWidget(bar);
  top.resize(size);
  top.show();
  WaitUntil([] { return false; }, 300);
  int done = 0;
  double cpu0 = 0;
  QElapsedTimer wall;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, &top, [&] {
    auto *row = new QTreeWidgetItem(
        list, {QString::number(done + 1), QStringLiteral("19200"), QStringLiteral("Прибор не отвечает")});
    list->scrollToItem(row);
    list->setFocus();
    state->setText(QStringLiteral("Идет поиск прибора по адресу %1...").arg(done + 2));
    progress->setText(QStringLiteral("%1/%2").arg(done + 1).arg(rows));
    if (++done == 1) {
      cpu0 = SelfCpuMs();
      wall.start();
    }
  });
  tick.start(intervalMs);
  WaitUntil([&] { return done >= rows; }, rows * intervalMs * 3 + 5000);
  tick.stop();
  const double cpu = SelfCpuMs() - cpu0, ms = double(wall.nsecsElapsed()) / 1e6;
  return ms > 0 ? 100.0 * cpu / ms : 0;
}

// A search that waits on silent addresses should cost nearly nothing while it waits: the CPU from its
// first row to its last, so the channel's open and close are left out. A window left alone, just opened
// (opened) or after the search, should cost nothing at all.
void WaitingCase(Context &cx, const Line &empty, const Rest &opened) {
  const Config &cfg = cx.cfg;
  const int n = cfg.smoke ? 5 : 40, delay = 100;
  std::vector<double> tool, srv, wall, bare;
  QString note;
  cx.window->SampleCpuAtRows(cx.serverPid);
  for (int round = 0; round < cfg.rounds; ++round) {
    bare.push_back(BareWindowCpuPercent(cx.window->size(), n, delay));
    const Run r = cx.window->Search(empty, QStringLiteral("1-%1").arg(n), delay, 1, cx.serverPid, n);
    if (!r.note.isEmpty()) note = r.note;
    const auto [self, server] = cx.window->CpuPercent(0, n - 1);
    tool.push_back(self);
    srv.push_back(server);
    wall.push_back(cx.window->MsPerRow(1, n - 1));
  }
  cx.window->SampleCpuAtRows(-1);
  const Rest searched = MeasureRest(cfg);
  out << "\n## Waiting: CPU while a search waits on silent addresses (AnswerDelay " << delay
      << " ms, 1 attempt), rows 1 to " << n << ", " << cfg.rounds << " rounds\n\n";
  out << "| process | CPU % of the wall time (median) | CPU ms per row |\n|---|---|---|\n";
  out << "| lintaro (window) | " << Fixed(Median(tool), 2) << " | "
      << Fixed(Median(tool) * Median(wall) / 100.0, 3) << " |\n";
  out << "| quornasrv | " << Fixed(Median(srv), 2) << " | " << Fixed(Median(srv) * Median(wall) / 100.0, 3)
      << " |\n";
  out << "| for comparison: a plain Qt window, a row and two texts per " << delay << " ms, nothing else | "
      << Fixed(Median(bare), 2) << " | " << Fixed(Median(bare) * delay / 100.0, 3) << " |\n";
  // After a search the address field has the focus, and its text cursor blinks.
  out << "\nThe window at rest:\n\n| window | CPU % | CPU |\n|---|---|---|\n"
      << RestRow(QStringLiteral("just opened"), opened)
      << RestRow(QStringLiteral("after the search (the address field's cursor blinks)"), searched);
  out << "\nms per row: " << Fixed(Median(wall), 1)
      << (note.isEmpty() ? QString() : QStringLiteral(" (") + note + ')') << "\n";
  cx.summary.Add(
      QStringLiteral("window CPU during a search of silent addresses, answer time %1 ms").arg(delay),
      tool.empty() ? std::nullopt : std::optional<double>(Median(tool)), 1.0, 2,
      QStringLiteral(" % of a core"));
}

void ScalingCase(Context &cx, const Line &line) {
  const Config &cfg = cx.cfg;
  // Duplicates are allowed: the same range again and again makes a long search on one line.
  const int perRange = std::min(cfg.devices, 245);
  const int repeats = (cfg.scalingRows + perRange - 1) / perRange;
  QStringList ranges;
  for (int i = 0; i < repeats; ++i) ranges << QStringLiteral("1-%1").arg(perRange);
  const qint64 self = QCoreApplication::applicationPid();
  std::vector<double> early, late, tool1, srv1, toolCleared;
  const double rssTool0 = RssMiB(self), rssSrv0 = RssMiB(cx.serverPid);
  QString note;
  int rows = 0, block = 0, lateFirst = 0;
  for (int round = 0; round < cfg.rounds; ++round) {
    const Run r =
        cx.window->Search(line, ranges.join(QStringLiteral(", ")), 500, 1, cx.serverPid, repeats * perRange);
    if (!r.note.isEmpty()) note = r.note;
    tool1.push_back(RssMiB(self));
    srv1.push_back(RssMiB(cx.serverPid));
    rows = cx.window->rows();
    block = std::min(250, rows / 2);
    lateFirst = cfg.smoke ? rows - block : std::min(12000, rows - block);
    early.push_back(cx.window->MsPerRow(0, block));
    late.push_back(cx.window->MsPerRow(lateFirst, block));
    cx.window->ClearList();
    toolCleared.push_back(RssMiB(self));
  }
  out << "\n## Scaling: one search of " << rows << " rows, " << cfg.rounds << " rounds"
      << (note.isEmpty() ? QString() : " (" + note + ")") << "\n\n| rows | ms per row |\n|---|---|\n";
  out << "| 1-" << block << " | " << Fixed(Median(early)) << " |\n";
  out << "| " << lateFirst + 1 << "-" << lateFirst + block << " | " << Fixed(Median(late)) << " |\n";
  out << "| late / early | " << Fixed(Median(early) > 0 ? Median(late) / Median(early) : 0, 2) << " |\n";
  out << "\n| process | RSS before, MiB | with the rows (median), MiB | list cleared (median), MiB |\n"
         "|---|---|---|---|\n";
  out << "| lintaro (window) | " << Fixed(rssTool0, 1) << " | " << Fixed(Median(tool1), 1) << " | "
      << Fixed(Median(toolCleared), 1) << " |\n";
  out << "| quornasrv | " << Fixed(rssSrv0, 1) << " | " << Fixed(Median(srv1), 1) << " | |\n";
}

// A pseudo-terminal whose master this process holds, under a link of the user's: a port as a user makes
// one (ln -s /dev/ttyUSB0 ~/.config/Quorna/ports/COM5), which the port map resolves like a real one.
class UserLinkedPty {
 public:
  UserLinkedPty(const QString &linkDir, int number) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char *slave = ::ptsname(master_);
    if (!slave) return;
    QDir().mkpath(linkDir);
    link_ = linkDir + QStringLiteral("/COM%1").arg(number);
    QFile::remove(link_);
    if (!QFile::link(QFile::decodeName(slave), link_)) link_.clear();
  }
  ~UserLinkedPty() {
    if (!link_.isEmpty()) QFile::remove(link_);
    if (master_ >= 0) ::close(master_);
  }
  UserLinkedPty(const UserLinkedPty &) = delete;
  UserLinkedPty &operator=(const UserLinkedPty &) = delete;
  bool ok() const { return !link_.isEmpty(); }
  int master() const { return master_; }

 private:
  int master_ = -1;
  QString link_;
};

void OpenCase(Context &cx, const Line &simulated) {
  const int n = cx.cfg.smoke ? 3 : 20;
  UserLinkedPty pty(platform::serialcomm::UserLinkDir(), 71);
  Line user;
  user.port = QStringLiteral("COM71");
  std::vector<double> simMs, userMs;
  for (int i = 0; i < n; ++i) {
    if (const auto t = cx.server->Open(simulated)) simMs.push_back(*t);
    cx.server->Close();
    if (!pty.ok()) continue;
    if (const auto t = cx.server->Open(user)) userMs.push_back(*t);
    cx.server->Close();
  }
  out << "\n## Channel open: Connected := true to its notification, " << n << " times, interleaved\n\n";
  out << "| port | median ms | min | max |\n|---|---|---|---|\n";
  const auto row = [](const QString &name, std::vector<double> ms) {
    if (ms.empty()) {
      out << "| " << name << " | did not open | | |\n";
      return;
    }
    out << "| " << name << " | " << Fixed(Median(ms), 2) << " | "
        << Fixed(*std::min_element(ms.begin(), ms.end()), 2) << " | "
        << Fixed(*std::max_element(ms.begin(), ms.end()), 2) << " |\n";
  };
  row(QStringLiteral("a simulator's link"), simMs);
  row(QStringLiteral("a user's link (~/.config/Quorna/ports, to a pty)"), userMs);
  cx.summary.Add(QStringLiteral("channel open on a user's link, median"),
                 userMs.empty() ? std::nullopt : std::optional<double>(Median(userMs)), 3.0, 2,
                 QStringLiteral(" ms"));
}

constexpr int kFirstRequestPort = 70;

// In a process of its own (--first-request-child), with folders where no server runs: opens the window,
// leaves it a moment as a user would, clicks on Поиск and prints the ms to the request's first byte on
// the line and the pid of the server it started.
int FirstRequestChild() {
  UserLinkedPty pty(platform::serialcomm::UserLinkDir(), kFirstRequestPort);
  if (!pty.ok()) {
    std::fprintf(stderr, "lintaro_bench: no pseudo-terminal for the first request\n");
    return 1;
  }
  Window window;
  // The user finds the button.
  WaitUntil([] { return false; }, 500);
  window.Prepare(QStringLiteral("COM%1").arg(kFirstRequestPort), 19200, QStringLiteral("1"), 100, 1);
  QElapsedTimer t;
  std::optional<double> ms;
  QSocketNotifier notifier(pty.master(), QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    if (!ms) ms = double(t.nsecsElapsed()) / 1e6;
    char buf[256];
    while (::read(pty.master(), buf, sizeof buf) > 0) {
    }
  });
  ::fcntl(pty.master(), F_SETFL, ::fcntl(pty.master(), F_GETFL) | O_NONBLOCK);
  t.start();
  window.ClickSearch();
  WaitUntil([&] { return ms.has_value(); }, 10000);
  window.WaitSearchEnd(10000);
  std::printf("%s %lld\n", ms ? qPrintable(Fixed(*ms, 2)) : "-", static_cast<long long>(ServerPid()));
  return 0;
}

void FirstRequestCase(Context &cx) {
  const int n = cx.cfg.smoke ? 1 : cx.cfg.rounds;
  std::vector<double> ms;
  QString note;
  for (int i = 0; i < n; ++i) {
    const QString dir = cx.home + QStringLiteral("/first-%1").arg(i);
    QDir().mkpath(dir + QStringLiteral("/config"));
    QDir().mkpath(dir + QStringLiteral("/run"));
    QFile::setPermissions(dir + QStringLiteral("/run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir + QStringLiteral("/run"));
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--first-request-child")});
    if (!child.waitForFinished(60000)) {
      child.kill();
      child.waitForFinished(5000);
      note = QStringLiteral("a window did not finish");
      continue;
    }
    const QList<QByteArray> f = child.readAllStandardOutput().trimmed().split(' ');
    bool ok = false;
    const double v = f.value(0).toDouble(&ok);
    if (ok)
      ms.push_back(v);
    else
      note = QStringLiteral("no request reached the line");
    // Its server leaves a few seconds after its last client; the next round must find none running.
    const qint64 pid = f.value(1).toLongLong();
    if (pid > 0) {
      QTimer poll;
      poll.start(50);
      if (!WaitUntil([pid] { return ::kill(pid_t(pid), 0) != 0; }, 30000))
        note = QStringLiteral("a server stayed");
    }
  }
  out << "\n## First request: click on Поиск to the request's first byte on the line, no server running, "
      << n << " windows\n\n| median ms | min | max |\n|---|---|---|\n";
  if (ms.empty())
    out << "| none came" << (note.isEmpty() ? QString() : QStringLiteral(": ") + note) << " | | |\n";
  else
    out << "| " << Fixed(Median(ms), 1) << " | " << Fixed(*std::min_element(ms.begin(), ms.end()), 1) << " | "
        << Fixed(*std::max_element(ms.begin(), ms.end()), 1) << " |"
        << (note.isEmpty() ? QString() : QStringLiteral(" (") + note + ')') << "\n";
  cx.summary.Add(QStringLiteral("click on Поиск to the first request, server not running, median"),
                 ms.empty() ? std::nullopt : std::optional<double>(Median(ms)), 60.0, 1,
                 QStringLiteral(" ms"));
}

// Request (7 bytes) + answer + 3.5 characters of silence, at 10 bits per character (8N1).
double WireMs(int requestBytes, int answerBytes, int baud) {
  return (requestBytes + answerBytes + 3.5) * 10.0 * 1000.0 / baud;
}

// Answered addresses only, from the first row to the last, so the channel's open is not counted: the
// whole tool and the raw floor on the same line, each against the physical bound.
void WireCase(Context &cx) {
  const Config &cfg = cx.cfg;
  const int answered = cfg.smoke ? 4 : 30;
  out << "\n## Wire time: " << answered << " answering addresses, the simulator spending the wire time, "
      << cfg.rounds << " rounds\n\n";
  out << "| baud | whole tool ms (rows 2-" << answered << ") | physical bound ms | ratio | raw floor ms (all "
      << answered << ") | bound | raw ratio | relay ratio (the line in another process, all " << answered
      << ") |\n|---|---|---|---|---|---|---|---|\n";
  int port = 63;
  const std::map<int, double> targets{{9600, 1.02}, {19200, 1.03}, {115200, 1.10}};
  for (const auto &[baud, target] : targets) {
    auto line = StartLine(QStringLiteral("COM%1").arg(port++), baud, AnsweringDevices(answered), true);
    if (!line) {
      out << "| " << baud << " | the simulator did not start | | | | | | |\n";
      continue;
    }
    std::vector<int> answerBytes;
    RawClient(*line, answered, &answerBytes);  // the answers' lengths, and a warm line
    if (int(answerBytes.size()) != answered) {
      out << "| " << baud << " | the raw client read no answers | | | | | | |\n";
      cx.lines.push_back(std::move(line));
      continue;
    }
    double boundAll = 0, boundRows = 0;
    for (int a = 0; a < answered; ++a) {
      const double w = WireMs(7, answerBytes.at(std::size_t(a)), baud);
      boundAll += w;
      if (a > 0) boundRows += w;
    }
    std::vector<double> tool, raw, relay;
    QString note;
    for (int round = 0; round < cfg.rounds; ++round) {
      const Run r =
          cx.window->Search(*line, QStringLiteral("1-%1").arg(answered), 100, 1, cx.serverPid, answered);
      if (!r.note.isEmpty()) note = r.note;
      if (cx.window->rows() == answered)
        tool.push_back(cx.window->MsPerRow(1, answered - 1) * (answered - 1));
      const Run f = RawClient(*line, answered, nullptr);
      if (f.answered == answered) raw.push_back(f.ms);
      const Run g = Relay(*line, answered, 100, 1);
      if (g.answered == answered) relay.push_back(g.ms);
    }
    const std::optional<double> relayRatio =
        relay.empty() ? std::nullopt : std::optional<double>(Median(relay) / boundAll);
    const std::optional<double> ratio =
        tool.empty() ? std::nullopt : std::optional<double>(Median(tool) / boundRows);
    out << "| " << baud << " | " << (tool.empty() ? QStringLiteral("-") : Fixed(Median(tool), 1)) << " | "
        << Fixed(boundRows, 1) << " | " << (ratio ? Fixed(*ratio, 3) : QStringLiteral("-")) << " | "
        << (raw.empty() ? QStringLiteral("-") : Fixed(Median(raw), 1)) << " | " << Fixed(boundAll, 1) << " | "
        << (raw.empty() ? QStringLiteral("-") : Fixed(Median(raw) / boundAll, 3)) << " | "
        << (relayRatio ? Fixed(*relayRatio, 3) : QStringLiteral("-"))
        << (note.isEmpty() ? QString() : QStringLiteral(" (") + note + ')') << " |\n";
    cx.summary.Add(
        QStringLiteral("--wire-time line at %1, answered addresses, whole tool ÷ physical bound").arg(baud),
        ratio, target, 3, QString(), relayRatio);
    cx.lines.push_back(std::move(line));
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (argc >= 2 && std::strcmp(argv[1], "--relay-child") == 0) return RelayChild(argc, argv);
  if (argc == 2 && std::strcmp(argv[1], "--first-request-child") == 0) {
    QApplication app(argc, argv);
    return FirstRequestChild();
  }
  const auto home = PrivateHome(QStringLiteral("lintaro-bench"));
  QApplication app(argc, argv);

  Context cx;
  Config &cfg = cx.cfg;
  cx.home = home->path();
  // The cases in the order they run; a case that needs a line of its own starts it.
  using CaseRun = std::function<void(Context &)>;
  std::unique_ptr<Line> answeredLine, fastLine, emptyLine;
  Rest opened;
  const std::vector<std::pair<QString, CaseRun>> kCases{
      {QStringLiteral("answered"),
       [&](Context &c) {
         AnsweredCase(c, *answeredLine);
         AnsweredCase(c, *fastLine);
       }},
      {QStringLiteral("silent"), [&](Context &c) { SilentCase(c, *emptyLine); }},
      {QStringLiteral("waiting"), [&](Context &c) { WaitingCase(c, *emptyLine, opened); }},
      {QStringLiteral("scaling"), [&](Context &c) { ScalingCase(c, *answeredLine); }},
      {QStringLiteral("open"), [&](Context &c) { OpenCase(c, *answeredLine); }},
      {QStringLiteral("first"), [&](Context &c) { FirstRequestCase(c); }},
      {QStringLiteral("wire"), [&](Context &c) { WireCase(c); }},
      {QStringLiteral("gateway"),
       [&](Context &c) {
         GatewayCase(out, *answeredLine, c.cfg.rounds, [&](const Line &l) {
           const Run r = c.server->Sweep(l, c.cfg.devices, c.serverPid);
           return r.skipped || r.answered == 0 ? -1.0 : r.ms / r.answered;
         });
       }},
  };
  QStringList names;
  for (const auto &c : kCases) names << c.first;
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
    } else if (args[i] == QLatin1String("--case") && i + 1 < args.size() && names.contains(args[i + 1])) {
      cases << args[++i];
    } else {
      std::fprintf(stderr, "usage: lintaro_bench [--smoke] [--rounds N] [--case %s]...\n",
                   qPrintable(names.join(QLatin1Char('|'))));
      return 2;
    }
  }

  if (!RegisterServer()) {
    std::fprintf(stderr, "lintaro_bench: cannot register the server\n");
    return 1;
  }
  answeredLine = StartLine(QStringLiteral("COM60"), 19200, AnsweringDevices(cfg.devices), false);
  fastLine = StartLine(QStringLiteral("COM62"), 115200, AnsweringDevices(cfg.devices), false);
  emptyLine = StartLine(QStringLiteral("COM61"), 19200, {QStringLiteral("250:none:silent")}, false);
  if (!answeredLine || !fastLine || !emptyLine) {
    std::fprintf(stderr, "lintaro_bench: the simulator did not start\n");
    return 1;
  }

  out << "# Lintaro benchmark" << (cfg.smoke ? " (smoke run: figures not meaningful)" : "") << "\n";
  ServerClient server;
  Window window;
  cx.server = &server;
  cx.window = &window;
  // The server is started by the first use; its pid is known once it serves.
  server.Open(*answeredLine);
  server.Close();
  cx.serverPid = ServerPid();
  if (cases.isEmpty()) cases = names;
  // The window at rest before it has searched at all.
  if (cases.contains(QLatin1String("waiting"))) opened = MeasureRest(cfg);
  for (const auto &[name, run] : kCases)
    if (cases.contains(name)) run(cx);
  cx.summary.Print();
  out << Qt::endl;
  for (auto *l : {answeredLine.get(), fastLine.get(), emptyLine.get()}) l->process->terminate();
  for (auto &l : cx.lines) l->process->terminate();
  for (auto *l : {answeredLine.get(), fastLine.get(), emptyLine.get()}) l->process->waitForFinished(5000);
  for (auto &l : cx.lines) l->process->waitForFinished(5000);
  return 0;
}
