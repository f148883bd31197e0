// Are the rows true under load? Many clients, each sweeping its own simulated line through the local server,
// and every result checked against what the line really holds: devices that answer must give their name,
// empty addresses "no answer". Optionally the server is stopped (SIGSTOP) for a while during each request,
// as a loaded machine may stop it.
//
// lintaro_stress [--clients N] [--seconds S] [--answer-delay MS] [--pause-ms MS] [--requests N]
//   --pause-ms: stop the server that long, a few ms after each request went out (one client; --requests
//   bounds the run).

#include <signal.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>
#include <QTimer>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "BenchLines.h"
#include "Frames.h"
#include "QuornaSrvComp.h"

namespace {

struct Options {
  int clients = 50;
  int seconds = 60;
  int answerMs = 50;
  int pauseMs = 0;
  int requests = 0;  // 0: until the time is up
};

// Addresses 1..3 answer (identification, Report Server ID only, a slow one), 4..6 are empty. With the
// server stopped in each request, every device takes 20 ms, so its answer comes while the server is stopped.
QStringList Devices(bool allSlow) {
  const QString slow = allSlow ? QStringLiteral(":delay=20") : QString();
  return {QStringLiteral("1:2b:name=Stress One") + slow, QStringLiteral("2:11:name=Stress Two") + slow,
          QStringLiteral("3:2b:name=Stress Three:delay=20")};
}
constexpr int kAddresses = 6;

struct Tally {
  long results = 0;
  long wrong = 0;
  std::map<QString, long> kinds;  // "address 2: result 1" -> times
};

// One client: its own component (so its own server object) on its own line, sweeping round and round.
class Client {
 public:
  Client(const Line &line, const Options &o, Tally &tally) : line_(line), options_(o), tally_(tally) {
    comp_.SetOnChangeConnected([this](QuornaSrvComp::TMBComMaster &, bool c) {
      connected_ = c;
      ++notices_;
    });
    comp_.SetOnExchange([this](QuornaSrvComp::TMBComMaster &, std::int32_t, std::int32_t, std::int32_t,
                               const QVariant &value, std::uint32_t result) { onExchange(value, result); });
  }

  bool open() {
    comp_.SetComPort(line_.port);
    comp_.SetComSpeed(line_.baud);
    comp_.SetParity(QuornaSrv_TLB::paNone);
    const int before = notices_;
    comp_.SetConnected(true);
    return WaitUntil([&] { return notices_ > before; }, 30000) && connected_;
  }

  void setServerPid(qint64 pid) { serverPid_ = pid; }

  void ask() {
    if (stopped_) return;
    waiting_ = true;
    comp_.SetDeviceAddres(address_);
    comp_.SetRetries(1);
    comp_.SetAnswerDelay(options_.answerMs);
    comp_.GetDeviceName(0);
    if (options_.pauseMs > 0 && serverPid_ > 0) {
      // A few ms in: the request is on the line and the device (20 ms at address 3, at once elsewhere)
      // answers while the server is stopped.
      QTimer::singleShot(3, Qt::PreciseTimer, [pid = serverPid_, ms = options_.pauseMs] {
        ::kill(pid_t(pid), SIGSTOP);
        QTimer::singleShot(ms, Qt::PreciseTimer, [pid] { ::kill(pid_t(pid), SIGCONT); });
      });
    }
  }

  void stop() { stopped_ = true; }
  bool done() const { return stopped_ || (options_.requests > 0 && asked_ >= options_.requests); }
  bool waiting() const { return waiting_; }

 private:
  void onExchange(const QVariant &value, std::uint32_t result) {
    waiting_ = false;
    ++tally_.results;
    ++asked_;
    const bool present = address_ <= 3;
    const bool right = present ? result == 0 && value.toString().startsWith(QStringLiteral("Stress "))
                               : result == modbus::kNoAnswer;
    if (!right) {
      ++tally_.wrong;
      ++tally_.kinds[QStringLiteral("address %1: result %2").arg(address_).arg(result)];
    }
    address_ = address_ % kAddresses + 1;
    if (done()) return;
    // After the pause has ended: the next request must not be asked into a stopped server.
    QTimer::singleShot(options_.pauseMs > 0 ? options_.pauseMs : 0, Qt::PreciseTimer, [this] { ask(); });
  }

  const Line &line_;
  Options options_;
  Tally &tally_;
  qint64 serverPid_ = 0;
  QuornaSrvComp::TMBComMaster comp_;
  bool connected_ = false;
  int notices_ = 0;
  int address_ = 1;
  int asked_ = 0;
  bool waiting_ = false;
  bool stopped_ = false;
};

}  // namespace

int main(int argc, char **argv) {
  const auto home = PrivateHome(QStringLiteral("lintaro-stress"));
  QCoreApplication app(argc, argv);
  Options o;
  const QStringList args = app.arguments();
  for (int i = 1; i + 1 < args.size(); i += 2) {
    const int v = args[i + 1].toInt();
    if (args[i] == QLatin1String("--clients"))
      o.clients = std::max(1, v);
    else if (args[i] == QLatin1String("--seconds"))
      o.seconds = std::max(1, v);
    else if (args[i] == QLatin1String("--answer-delay"))
      o.answerMs = std::max(1, v);
    else if (args[i] == QLatin1String("--pause-ms"))
      o.pauseMs = std::max(0, v);
    else if (args[i] == QLatin1String("--requests"))
      o.requests = std::max(0, v);
    else {
      std::fprintf(stderr,
                   "usage: lintaro_stress [--clients N] [--seconds S] [--answer-delay MS] [--pause-ms MS] "
                   "[--requests N]\n");
      return 2;
    }
  }
  if (args.size() % 2 == 0) {
    std::fprintf(stderr, "lintaro_stress: every option takes a value\n");
    return 2;
  }
  if (o.pauseMs > 0) o.clients = 1;
  if (!RegisterServer()) {
    std::fprintf(stderr, "lintaro_stress: cannot register the server\n");
    return 1;
  }
  std::vector<std::unique_ptr<Line>> lines;
  for (int i = 0; i < o.clients; ++i) {
    auto l = StartLine(QStringLiteral("COM%1").arg(100 + i), 19200, Devices(o.pauseMs > 0), false);
    if (!l) {
      std::fprintf(stderr, "lintaro_stress: the simulator of line %d did not start\n", i);
      return 1;
    }
    lines.push_back(std::move(l));
  }
  Tally tally;
  std::vector<std::unique_ptr<Client>> clients;
  for (const auto &l : lines) {
    clients.push_back(std::make_unique<Client>(*l, o, tally));
    if (!clients.back()->open()) {
      std::fprintf(stderr, "lintaro_stress: the channel on %s did not open\n", qPrintable(l->port));
      return 1;
    }
  }
  const qint64 serverPid = ServerPid();
  if (o.pauseMs > 0) clients.front()->setServerPid(serverPid);
  QElapsedTimer t;
  t.start();
  for (auto &c : clients) c->ask();
  const auto allDone = [&] {
    for (auto &c : clients)
      if (!c->done()) return false;
    return true;
  };
  WaitUntil(allDone, o.requests > 0 ? 3600 * 1000 : o.seconds * 1000);
  for (auto &c : clients) c->stop();
  const double seconds = double(t.elapsed()) / 1000.0;
  // The requests still out are counted too.
  WaitUntil(
      [&] {
        for (auto &c : clients)
          if (c->waiting()) return false;
        return true;
      },
      o.answerMs + o.pauseMs + 10000);

  QTextStream out(stdout);
  out << "clients " << o.clients << ", answer time " << o.answerMs << " ms";
  if (o.pauseMs > 0) out << ", server stopped " << o.pauseMs << " ms in each request";
  out << ", " << QString::number(seconds, 'f', 1) << " s\n";
  out << "results " << tally.results << ", wrong " << tally.wrong << "\n";
  for (const auto &[kind, n] : tally.kinds) out << "  " << kind << ": " << n << "\n";
  out.flush();
  clients.clear();
  for (auto &l : lines) l->process->terminate();
  for (auto &l : lines) l->process->waitForFinished(5000);
  return tally.wrong == 0 ? 0 : 1;
}
