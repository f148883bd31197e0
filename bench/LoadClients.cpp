// Many clients, each searching its own simulated line through one quornasrv, for a while: counts the
// results that are wrong (a present device read as absent or as something else, an absent one read as
// anything but "no answer"). A program, not a test: scripts/load-clients runs it.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "QuornaSrvComp.h"
#include "QuornaSrv_TLB.h"

namespace {

// Found from the executable's own folder, so the working directory doesn't matter: "mbsim/mbsim"
// becomes the folder's "/../mbsim/mbsim". The application object must exist before this is called.
QString Program(const QString &relative) {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/../") + relative;
}

// Devices at 1 and 3 of each line; 2 and 4 are silent.
const int kAddresses[] = {1, 2, 3, 4};
// The truth onExchange() judges by. It has to agree with the device list StartLine() gives the
// simulator, or right answers would be counted as wrong.
bool Present(int address) {
  return address == 1 || address == 3;
}

// Held through unique_ptr because each Client keeps a reference to its Line, which must stay valid
// while the vector grows.
struct Line {
  QString port;
  std::unique_ptr<QProcess> process;
};

std::unique_ptr<Line> StartLine(const QString &port) {
  auto l = std::make_unique<Line>();
  l->port = port;
  l->process = std::make_unique<QProcess>();
  l->process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  l->process->start(Program(QStringLiteral("mbsim/mbsim")),
                    {QStringLiteral("--port"), port, QStringLiteral("--speed"), QStringLiteral("19200"),
                     QStringLiteral("1:2b:name=Load Dev 1.0"), QStringLiteral("3:11:name=Load Meter")});
  if (!l->process->waitForStarted(10000)) return nullptr;
  QByteArray ready;
  QElapsedTimer t;
  t.start();
  // The first line may arrive in pieces ("REA", then "DY\n"), so output is gathered until a
  // newline or until 15 s have gone by.
  while (!ready.contains('\n') && t.elapsed() < 15000) {
    l->process->waitForReadyRead(1000);
    ready += l->process->readAllStandardOutput();
  }
  if (!ready.startsWith("READY")) return nullptr;
  return l;
}

// Shared by all clients without a lock, since one event loop drives them.
struct Tally {
  std::uint64_t results = 0;
  std::uint64_t wrong = 0;
  std::map<QString, std::uint64_t> wrongBy;  // "address 1: result 1"
};

// One client sweeping its line's addresses over and over, one request at a time.
class Client {
 public:
  // Line, tally and stop flag are kept by reference and must outlive the client. The handlers
  // capture this, so a Client must stay at its address.
  Client(const Line &line, int answerDelayMs, Tally &tally, const bool &stop)
      : line_(line), answerDelayMs_(answerDelayMs), tally_(tally), stop_(stop) {
    comp_.SetOnChangeConnected([this](QuornaSrvComp::TMBComMaster &, bool c) {
      connected_ = c;
      ++notices_;
    });
    comp_.SetOnExchange([this](QuornaSrvComp::TMBComMaster &, std::int32_t, std::int32_t addr, std::int32_t,
                               const QVariant &, std::uint32_t result) { onExchange(addr, result); });
  }

  bool open() {
    comp_.SetComPort(line_.port);
    comp_.SetComSpeed(19200);
    comp_.SetParity(QuornaSrv_TLB::paNone);
    comp_.SetRetries(1);
    comp_.SetAnswerDelay(answerDelayMs_);
    comp_.SetConnected(true);
    QElapsedTimer t;
    t.start();
    // Waits for the first notice of either kind, not for connected_ to turn true: a refused
    // connection also sends a notice and so ends the wait at once. With no notice, connected_ is
    // still false.
    while (notices_ == 0 && t.elapsed() < 10000)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return connected_;
  }

  // The stop flag is read only between requests, so a request already sent still gets its result
  // counted before the client reports done.
  void askNext() {
    if (stop_) {
      done_ = true;
      return;
    }
    // The counter wraps over the four addresses: 0 asks address 1, 3 asks address 4, and 4 asks
    // address 1 again.
    comp_.SetDeviceAddres(kAddresses[next_ % std::size(kAddresses)]);
    comp_.GetDeviceName(0);
  }
  bool done() const { return done_; }

 private:
  void onExchange(int address, std::uint32_t result) {
    ++tally_.results;
    // A silent address needs exactly mrNoAnswer: result 0 at address 2 is as wrong as a failure at
    // address 1.
    const bool right = Present(address) ? result == 0 : result == QuornaSrv_TLB::mrNoAnswer;
    if (!right) {
      ++tally_.wrong;
      ++tally_.wrongBy[QStringLiteral("address %1: result %2").arg(address).arg(result)];
    }
    ++next_;
    // The next request from the event loop, not from inside the notification.
    QTimer::singleShot(0, &context_, [this] { askNext(); });
  }

  const Line &line_;
  int answerDelayMs_;
  Tally &tally_;
  const bool &stop_;
  QObject context_;  // first, so that its queued calls end before the component goes
  QuornaSrvComp::TMBComMaster comp_;
  bool connected_ = false;
  int notices_ = 0;
  std::uint64_t next_ = 0;
  bool done_ = false;
};

}  // namespace

int main(int argc, char **argv) {
  // The folders and variables come before the application object and before any child process,
  // because the children inherit this environment.
  QTemporaryDir home(QDir::tempPath() + QStringLiteral("/lintaro-load-XXXXXX"));
  for (const char *sub : {"/config", "/data", "/run"}) QDir().mkpath(home.path() + QLatin1String(sub));
  // Qt expects the runtime folder to be accessible to its owner alone and complains about wider
  // permissions.
  QFile::setPermissions(home.path() + QStringLiteral("/run"),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
  // This folder is never created, so class registrations installed on the machine are not found
  // through it.
  qputenv("XDG_DATA_DIRS", (home.path() + QStringLiteral("/nodata")).toUtf8());
  qputenv("XDG_RUNTIME_DIR", (home.path() + QStringLiteral("/run")).toUtf8());
  QCoreApplication app(argc, argv);

  int clients = 50, seconds = 60, answerDelayMs = 50;
  const QStringList args = app.arguments();
  // Options are read in pairs, so a last option without a value is ignored. Text that is no number
  // reads as 0 and is then raised to the minimum: "--clients abc" gives 1 client.
  for (int i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == QLatin1String("--clients"))
      clients = std::max(1, args[i + 1].toInt());
    else if (args[i] == QLatin1String("--seconds"))
      seconds = std::max(1, args[i + 1].toInt());
    else if (args[i] == QLatin1String("--answer-delay"))
      answerDelayMs = std::max(0, args[i + 1].toInt());
  }

  QProcess reg;
  reg.start(Program(QStringLiteral("quornasrv/quornasrv")), {QStringLiteral("--register")});
  if (!reg.waitForFinished(15000) || reg.exitCode() != 0) {
    std::fprintf(stderr, "lintaro_loadclients: cannot register the server\n");
    return 1;
  }
  std::vector<std::unique_ptr<Line>> lines;
  for (int i = 0; i < clients; ++i) {
    auto l = StartLine(QStringLiteral("COM%1").arg(100 + i));
    if (!l) {
      std::fprintf(stderr, "lintaro_loadclients: the simulator did not start\n");
      return 1;
    }
    lines.push_back(std::move(l));
  }
  Tally tally;
  bool stop = false;
  // Declared after lines, tally and stop so that an early return destroys the clients first, while
  // what they refer to still exists.
  std::vector<std::unique_ptr<Client>> all;
  for (const auto &l : lines) {
    all.push_back(std::make_unique<Client>(*l, answerDelayMs, tally, stop));
    if (!all.back()->open()) {
      std::fprintf(stderr, "lintaro_loadclients: %s did not open\n", qPrintable(l->port));
      return 1;
    }
  }
  // Asking starts only when every line is open, so the whole load is there from the first request.
  for (auto &c : all) c->askNext();
  QTimer::singleShot(seconds * 1000, &app, [&] { stop = true; });
  QElapsedTimer t;
  t.start();
  const auto finished = [&] {
    for (const auto &c : all)
      if (!c->done()) return false;
    return true;
  };
  // The 30 s beyond the run time let requests still out come back after stop is set.
  while (!finished() && t.elapsed() < (seconds + 30) * 1000LL)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

  QTextStream out(stdout);
  out << clients << " clients, answer time " << answerDelayMs << " ms, " << seconds << " s: " << tally.wrong
      << " wrong of " << tally.results << " results\n";
  for (const auto &[what, n] : tally.wrongBy) out << "  " << what << ": " << n << "\n";
  out.flush();
  // The clients go before their simulators, so no line loses its far end while a component still
  // uses it.
  all.clear();
  // All are told to end before the first is waited for, so they shut down side by side.
  for (auto &l : lines) l->process->terminate();
  for (auto &l : lines) l->process->waitForFinished(5000);
  // 3 means wrong results, which a caller can tell from 1, a failed setup.
  return tally.wrong == 0 ? 0 : 3;
}
