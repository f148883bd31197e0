/*
 * Sweeps addresses through a second process, to show what passing each exchange between processes
 * costs. RelaySweep starts this same program as the child and sends it requests over a socket
 * pair; RelayChild does the serial exchange, with its repeats, and sends the answer back. The
 * child reports ready with an 'R' once its line is open, then one request is under way at a time.
 * Closing the client's socket ends the child.
 */
#include "BenchRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "BenchLines.h"
#include "Frames.h"

// Between the client and the relay: a request is [frame length][frame][answer ms, 2 bytes LE][attempts],
// an answer [length, 2 bytes LE][frame], length 0 when every attempt stayed silent.

namespace {

// A stream socket may hand over fewer bytes than asked for, so this reads on until n are there.
// End of file or an error gives false.
bool ReadFull(int fd, char *buf, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, buf, n);
    if (got <= 0) return false;
    buf += got;
    n -= std::size_t(got);
  }
  return true;
}

// The monotonic clock keeps a change of the system time from moving a deadline.
std::int64_t NowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// One attempt: the frame written, the answer read until whole or until the answer time has passed.
QByteArray Exchange(int tty, const QByteArray &frame, int answerMs) {
  ::tcflush(tty, TCIFLUSH);
  // The flush just above drops late bytes of an earlier exchange, which would otherwise be taken
  // for the start of this answer.
  if (::write(tty, frame.constData(), std::size_t(frame.size())) != frame.size()) return {};
  // Leaves out the address byte in front and the two CRC bytes behind: a 7-byte frame holds a
  // 4-byte PDU.
  const QByteArrayView pdu(frame.constData() + 1, frame.size() - 3);
  const std::int64_t deadline = NowNs() + std::int64_t(answerMs) * 1000000;
  QByteArray got;
  for (;;) {
    const modbus::AnswerLength want = modbus::ExpectedAnswerLength(pdu, got);
    if (want.state == modbus::AnswerLength::State::Known && got.size() >= want.length) return got;
    if (want.state == modbus::AnswerLength::State::Invalid) return {};
    const std::int64_t left = deadline - NowNs();
    // Once the first byte came, the rest of the frame is waited for a little past the answer time.
    if (left <= 0 && got.isEmpty()) return {};
    // With 10 ms left and a first byte read, the wait is 50 ms; with 200 ms left it stays 200.
    const std::int64_t wait = std::max<std::int64_t>(left, got.isEmpty() ? 0 : 50000000);
    const timespec ts{time_t(wait / 1000000000), long(wait % 1000000000)};
    pollfd p{tty, POLLIN, 0};
    if (::ppoll(&p, 1, &ts, nullptr) <= 0) return {};
    char buf[256];
    const ssize_t n = ::read(tty, buf, sizeof buf);
    if (n <= 0) return {};
    got.append(buf, n);
  }
}

}  // namespace

int RelayChild(int argc, char **argv) {
  // Five arguments: program, mode switch, socket number, device, baud. The exit code is 2 for a
  // wrong count, 1 when the line cannot be opened or a write to the client fails, 0 once the
  // socket gives no more requests.
  if (argc != 5) return 2;
  const int sock = std::atoi(argv[2]);
  const int tty = ::open(argv[3], O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return 1;
  termios tio{};
  ::tcgetattr(tty, &tio);
  ::cfmakeraw(&tio);
  ::cfsetspeed(&tio, TermiosSpeed(std::atoi(argv[4])));
  ::tcsetattr(tty, TCSANOW, &tio);
  if (::write(sock, "R", 1) != 1) return 1;
  for (;;) {
    char head = 0;
    if (!ReadFull(sock, &head, 1)) return 0;
    const int length = std::uint8_t(head);
    QByteArray body(length + 3, Qt::Uninitialized);
    if (!ReadFull(sock, body.data(), std::size_t(body.size()))) return 0;
    const QByteArray frame = body.left(length);
    // 500 ms arrives as F4 01: 0xF4 | 0x01 << 8. The casts keep bytes above 127 from turning
    // negative.
    const int answerMs = std::uint8_t(body[length]) | std::uint8_t(body[length + 1]) << 8;
    const int attempts = std::max(1, int(std::uint8_t(body[length + 2])));
    QByteArray answer;
    for (int i = 0; i < attempts && answer.isEmpty(); ++i) answer = Exchange(tty, frame, answerMs);
    const auto size = static_cast<std::uint16_t>(answer.size());
    // The high byte is put in front first and the low byte before it, so 300 leaves as 2C 01.
    answer.prepend(char(size >> 8 & 0xff)).prepend(char(size & 0xff));
    if (::write(sock, answer.constData(), std::size_t(answer.size())) != answer.size()) return 1;
  }
}

RelayRun RelaySweep(const QString &device, int baud, int count, int answerTimeoutMs, int attempts) {
  RelayRun r;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    r.error = QStringLiteral("socketpair: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    return r;
  }
  // The relay's end is inherited, the client's end not.
  ::fcntl(fds[1], F_SETFD, 0);
  QProcess relay;
  relay.setProcessChannelMode(QProcess::ForwardedChannels);
  relay.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--relay-child"), QString::number(fds[1]), device, QString::number(baud)});
  const bool started = relay.waitForStarted(5000);
  ::close(fds[1]);
  // The relay's end had to stay open until the child had inherited it. With this process's copy
  // closed, a relay that dies shows as end of file.
  const int sock = fds[0];
  char ready = 0;
  pollfd p{sock, POLLIN, 0};
  if (!started || ::poll(&p, 1, 5000) <= 0 || ::read(sock, &ready, 1) != 1 || ready != 'R') {
    r.error = QStringLiteral("the relay did not start on %1").arg(device);
    ::close(sock);
    relay.waitForFinished(5000);
    return r;
  }
  const QByteArray pdu = modbus::ReadDeviceIdentificationRequest().pdu;
  const qint64 pid = relay.processId();
  const double cpu0 = ProcessCpuMs(0), relay0 = ProcessCpuMs(pid);
  QElapsedTimer t;
  t.start();
  for (int a = 1; a <= count; ++a) {
    QByteArray request = modbus::RequestFrame(std::uint8_t(a), pdu);
    request.prepend(char(request.size()));
    request.append(char(answerTimeoutMs & 0xff))
        .append(char(answerTimeoutMs >> 8 & 0xff))
        .append(char(attempts));
    // A relay that died is a short run, not a SIGPIPE for the benchmark.
    if (::send(sock, request.constData(), std::size_t(request.size()), MSG_NOSIGNAL) != request.size()) break;
    char length[2] = {};
    pollfd wait{sock, POLLIN, 0};
    // The relay answers only after its last attempt, so attempts times the answer time must stay
    // below these 10 s; 3 attempts at 500 ms take about 1.5 s.
    if (::poll(&wait, 1, 10000) <= 0 || !ReadFull(sock, length, 2)) break;
    const int size = std::uint8_t(length[0]) | std::uint8_t(length[1]) << 8;
    QByteArray answer(size, Qt::Uninitialized);
    if (!ReadFull(sock, answer.data(), std::size_t(answer.size()))) break;
    // For a silent address the length is 0, ReadFull returns true at once, and the sweep goes on
    // uncounted.
    if (!answer.isEmpty()) ++r.answered;
  }
  r.ms = double(t.nsecsElapsed()) / 1e6;
  r.cpuClientMs = ProcessCpuMs(0) - cpu0;
  // Read before the socket closes, since that ends the relay and its CPU clock with it.
  r.cpuRelayMs = ProcessCpuMs(pid) - relay0;
  ::close(sock);
  relay.waitForFinished(5000);
  return r;
}
