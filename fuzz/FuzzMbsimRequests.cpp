// The simulator's side of the line: any bytes, cut anywhere and with gaps anywhere, are taken apart into
// requests the way a device does; each request gets an answer that fits a frame, and device texts from
// the command line never break it.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Crc.h"
#include "Device.h"
#include "FrameAssembler.h"
#include "Frames.h"

using namespace mbsim;

namespace {
void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckFrame(Bus &bus, const QByteArray &frame) {
  Require(frame.size() >= 4 && modbus::CrcOk(frame));
  const modbus::AnswerLength length = modbus::RequestLength(frame);
  if (length.state == modbus::AnswerLength::State::Known) Require(length.length == frame.size());
  for (const Chunk &c : bus.handle(frame)) Require(c.delayMs >= 0 && c.bytes.size() <= 1024);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  // The first line (up to a NUL) is one more device of the bus, as given on the command line.
  const QByteArray all(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
  const qsizetype nul = all.indexOf('\0');
  std::vector<DeviceConfig> devices;
  QString error;
  for (const char *text : {"1:2b:name=Acme Pump 2.01", "2:11:name=Meter:norun", "3:none",
                           "4:2b:split-objects:echo:junk", "5:2b:exception=2:size=10"})
    devices.push_back(*ParseDevice(QString::fromLatin1(text), &error));
  if (nul > 0) {
    if (auto extra = ParseDevice(QString::fromUtf8(all.left(nul)), &error)) devices.push_back(*extra);
  }
  Bus bus(devices);
  FrameAssembler assembler;
  // The rest: bytes of the line in chunks, each as long as its first byte says (1..32); a chunk ending in
  // 0xFE is followed by a quiet line.
  const QByteArray line = nul >= 0 ? all.mid(nul + 1) : all;
  qsizetype at = 0;
  while (at < line.size()) {
    qsizetype n = 1 + static_cast<std::uint8_t>(line[at]) % 32;
    n = std::min(n, line.size() - at);
    for (const QByteArray &frame : assembler.feed(QByteArrayView(line).sliced(at, n))) CheckFrame(bus, frame);
    at += n;
    if (at < line.size() && static_cast<std::uint8_t>(line[at - 1]) == 0xFE) {
      if (auto frame = assembler.gap()) CheckFrame(bus, *frame);
      Require(assembler.empty());
    }
    (void)assembler.takeDiscarded();
  }
  return 0;
}
