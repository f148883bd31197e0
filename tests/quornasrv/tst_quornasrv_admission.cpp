// Admission on the local socket: connections that never say hello do not keep new clients out, even when
// they are made again as fast as the server drops them.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <QDir>
#include <QFileInfo>
#include <QtTest>
#include <atomic>
#include <thread>
#include <vector>

#include "QuornaSrv_TLB.h"
#include "ServerFixture.h"
#include "TestEnv.h"

namespace {

const QString kServer = QStringLiteral("quornasrv/quornasrv");

// `count` connections to a Unix socket that never send a byte; one that the server ends is made again at
// once. One thread, non-blocking sockets.
class MuteRefill {
 public:
  MuteRefill(const QString &path, int count) {
    thread_ = std::thread([this, path = QFile::encodeName(path), count] { run(path, count); });
  }
  ~MuteRefill() {
    stop_ = true;
    thread_.join();
  }
  MuteRefill(const MuteRefill &) = delete;
  MuteRefill &operator=(const MuteRefill &) = delete;
  int made() const { return made_; }

 private:
  void run(const QByteArray &path, int count) {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    qstrncpy(to.sun_path, path.constData(), sizeof to.sun_path);
    std::vector<int> fds(size_t(count), -1);
    std::vector<pollfd> p;
    while (!stop_) {
      p.clear();
      for (int &fd : fds) {
        if (fd < 0) {
          fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
            ::close(fd);
            fd = -1;
          }
          if (fd >= 0) ++made_;
        }
        if (fd >= 0) p.push_back({fd, POLLIN, 0});
      }
      ::poll(p.data(), p.size(), 5);
      for (const pollfd &e : p) {
        if (!e.revents) continue;
        char b[256];
        if (::read(e.fd, b, sizeof b) > 0) continue;
        ::close(e.fd);
        *std::find(fds.begin(), fds.end(), e.fd) = -1;
      }
    }
    for (const int fd : fds)
      if (fd >= 0) ::close(fd);
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> made_{0};
};

// How many sockets a process has open: files it opens and closes meanwhile (its settings, a log) do not
// count.
int OpenSockets(qint64 pid) {
  const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
  int n = 0;
  for (const QString &fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
    char target[64] = {};
    const QByteArray path = QFile::encodeName(fds.filePath(fd));
    if (::readlink(path.constData(), target, sizeof target - 1) > 0 && qstrncmp(target, "socket:", 7) == 0)
      ++n;
  }
  return n;
}

}  // namespace

class TestAdmission : public QObject {
  Q_OBJECT
  TestEnv env_;

 private Q_SLOTS:
  // The cap (64) stays full of connections that never greet; new clients still get their welcome.
  void newClientsGetInWhileMuteConnectionsRefill() {
    const QString socket = env_.runtimeDir() + QStringLiteral("/refill.sock");
    Program p;
    QVERIFY(p.start(kServer, {"--socket", socket}));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 10000);
    const int before = OpenSockets(p.process.processId());
    MuteRefill refill(socket, 64);
    // The server holds them all: its cap is full of connections that will never greet.
    QTRY_VERIFY_WITH_TIMEOUT(OpenSockets(p.process.processId()) >= before + 64, 10000);
    int welcomed = 0;
    QStringList failures;
    for (int i = 0; i < 12; ++i) {
      RawClient c;
      QVERIFY(c.connectTo(socket));
      platform::wire::Message h;
      h.kind = platform::wire::Kind::Hello;
      h.version = platform::wire::kProtocolVersion;
      h.clsid = QuornaSrv_TLB::CLASS_MBComMaster;
      c.send(h);
      const auto w = c.waitFor(platform::wire::Kind::Welcome);
      if (w && w->status >= 0)
        ++welcomed;
      else
        failures << (w ? w->text : QStringLiteral("no welcome"));
    }
    qInfo() << "new local clients welcomed:" << welcomed << "of 12; mute connections made:" << refill.made();
    QVERIFY2(welcomed == 12, qPrintable(failures.join('\n')));
  }
};

QTEST_GUILESS_MAIN(TestAdmission)
#include "tst_quornasrv_admission.moc"
