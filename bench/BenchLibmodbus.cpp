/*
 * Sweeps a serial line with one libmodbus context, kept for all addresses, and reports wall time,
 * CPU time and the number that answered. Without LINTARO_HAVE_LIBMODBUS, stubs with the same
 * signatures take its place, so callers need no conditional code.
 */
#include "BenchLibmodbus.h"

#include <QElapsedTimer>
#include <QFile>

#include "BenchLines.h"

#ifdef LINTARO_HAVE_LIBMODBUS
#include <modbus.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "Frames.h"

bool HaveLibmodbus() {
  return true;
}

namespace {

// The answer to a raw 0x2B/0x0E request, read until its length is known and complete.
bool ReadDeviceIdAnswer(int fd, const QByteArray &pdu) {
  QByteArray got;
  for (;;) {
    // The wanted length is worked out again after each read, from the bytes so far. The 500 ms
    // below limits each wait for more bytes, not the whole answer.
    const modbus::AnswerLength want = modbus::ExpectedAnswerLength(pdu, got);
    if (want.state == modbus::AnswerLength::State::Known && got.size() >= want.length) return true;
    if (want.state == modbus::AnswerLength::State::Invalid) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) return false;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, int(n));
  }
}

}  // namespace

LibmodbusRun LibmodbusSweep(const QString &device, int baud, int count, bool serverId) {
  LibmodbusRun r;
  modbus_t *ctx = modbus_new_rtu(QFile::encodeName(device).constData(), baud, 'N', 8, 1);
  if (!ctx) {
    r.error = QString::fromLocal8Bit(modbus_strerror(errno));
    return r;
  }
  modbus_set_response_timeout(ctx, 0, 500000);
  if (modbus_connect(ctx) != 0) {
    // The message is built before modbus_free, which could change errno.
    r.error = QStringLiteral("modbus_connect: ") + QString::fromLocal8Bit(modbus_strerror(errno));
    modbus_free(ctx);
    return r;
  }
  const QByteArray pdu = modbus::ReadDeviceIdentificationRequest().pdu;
  // Both clocks start after the connect, so opening the line is not counted.
  const double cpu0 = ProcessCpuMs(0);
  QElapsedTimer t;
  t.start();
  for (int a = 1; a <= count; ++a) {
    modbus_set_slave(ctx, a);
    if (serverId) {
      uint8_t dest[MODBUS_MAX_PDU_LENGTH];
      // A timeout or an exception answer returns -1 and is not counted.
      if (modbus_report_slave_id(ctx, sizeof dest, dest) > 0) ++r.answered;
    } else {
      // libmodbus expects the address and then the PDU, and adds the CRC itself.
      QByteArray raw = char(a) + pdu;
      if (modbus_send_raw_request(ctx, reinterpret_cast<uint8_t *>(raw.data()),
                                  static_cast<int>(raw.size())) < 0)
        continue;
      if (ReadDeviceIdAnswer(modbus_get_socket(ctx), pdu)) ++r.answered;
    }
  }
  r.ms = double(t.nsecsElapsed()) / 1e6;
  r.cpuMs = ProcessCpuMs(0) - cpu0;
  modbus_close(ctx);
  modbus_free(ctx);
  return r;
}

#else

bool HaveLibmodbus() {
  return false;
}

LibmodbusRun LibmodbusSweep(const QString &, int, int, bool) {
  // The error text tells this result from a sweep in which no address answered.
  return {0, 0, 0, QStringLiteral("libmodbus is not installed (Debian package libmodbus-dev)")};
}

#endif
