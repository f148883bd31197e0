#pragma once

// The simulated Modbus RTU devices: their configuration, their memory and what they put on the line for
// a request. Plain code without I/O, so that it can be tested frame by frame.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace mbsim {

enum class IdStyle {
  ReadDeviceId,  // 0x2B/0x0E and 0x11
  ServerIdOnly,  // 0x11; exception 1 for 0x2B
  None,          // exception 1 for both
};

struct Faults {
  bool silent = false;
  bool badCrc = false;
  bool otherAddress = false;
  bool otherFunction = false;
  bool junk = false;  // noise before the answer
  bool echo = false;  // the request before the answer, as some RS-485 adapters do
  int exception = 0;  // every request answered with this exception code (0: none)
  int delayMs = 0;
  int lateMs = 0;
  int splitMs = -1;  // the answer in two halves with this gap (-1: whole)
  int slowMs = -1;   // the answer byte by byte with this gap (-1: at once)
};

struct DeviceConfig {
  std::uint8_t address = 1;
  IdStyle style = IdStyle::ReadDeviceId;
  QByteArray vendor, product, revision;  // identification objects 0, 1 and 2
  QByteArray name;                       // additional data of 0x11
  bool splitObjects = false;             // one identification object per answer ("more follows")
  bool runIndicator = true;              // 0x11: the run indicator byte after the server id
  int memorySize = 1000;                 // coils, discrete inputs, holding and input registers each
  Faults faults;
};

// "ADDR:STYLE[:OPTION]..." (see DeviceSyntax()); nullopt with *error on a bad text.
std::optional<DeviceConfig> ParseDevice(const QString &text, QString *error);
QString DeviceSyntax();

// Text in Windows-1251; characters the code page lacks become '?'.
QByteArray ToWindows1251(const QString &text);

// Noise the junk fault puts before an answer.
QByteArray JunkBytes();

// Bytes for the line, written delayMs after the chunk before (the first: after the request).
struct Chunk {
  int delayMs = 0;
  QByteArray bytes;
  friend bool operator==(const Chunk &, const Chunk &) = default;
};

class Device {
 public:
  explicit Device(DeviceConfig config);

  const DeviceConfig &config() const { return config_; }
  // The answer to a request PDU (function code and data), before any fault; writes change the memory.
  QByteArray process(QByteArrayView pdu);
  // What the device puts on the line for a request frame with a good CRC addressed to it.
  std::vector<Chunk> respond(QByteArrayView frame);
  // A broadcast request: writes take effect, nothing is answered.
  void broadcast(QByteArrayView frame);

  void noteBusMessage() { ++busMessages_; }
  void noteBusError() { ++busErrors_; }

 private:
  QByteArray readBits(QByteArrayView pdu, bool coils);
  QByteArray readRegisters(QByteArrayView pdu, bool holding);
  QByteArray writeCoil(QByteArrayView pdu);
  QByteArray writeRegister(QByteArrayView pdu);
  QByteArray writeCoils(QByteArrayView pdu);
  QByteArray writeRegisters(QByteArrayView pdu);
  QByteArray diagnostics(QByteArrayView pdu);
  QByteArray identification(QByteArrayView pdu);
  QByteArray serverId() const;
  QByteArray exception(std::uint8_t function, std::uint8_t code);

  DeviceConfig config_;
  std::vector<bool> coils_;
  std::vector<std::uint16_t> holding_;
  std::uint16_t busMessages_ = 0, busErrors_ = 0, exceptions_ = 0, serverMessages_ = 0, noResponses_ = 0;
};

// All devices of one line.
class Bus {
 public:
  explicit Bus(std::vector<DeviceConfig> devices);

  // What goes on the line for a request frame with a good CRC (nothing for broadcasts, unknown addresses).
  std::vector<Chunk> handle(QByteArrayView frame);
  // A frame was lost to a bad CRC or noise.
  void noteBusError();
  const std::vector<Device> &devices() const { return devices_; }

 private:
  std::vector<Device> devices_;
};

}  // namespace mbsim
