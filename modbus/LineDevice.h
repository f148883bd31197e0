#pragma once

// What carries the engine's bytes: a serial port, or a gateway that reaches a serial line over TCP. The
// engine frames and times the answers; a device opens, configures and watches its channel.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "SerialComm.h"

namespace modbus {

enum class Parity { Even = 0, Odd = 1, None = 2 };

struct LineSettings {
  // Resolved by the port map, never taken from a client; for a gateway its address().
  QString devicePath;
  std::int32_t baud = 9600;
  Parity parity = Parity::None;
  int stopBits = 1;  // 1 or 2
  // The driver's RS-485 mode for this open: on, off, or nothing to leave the driver as it is. Only the
  // enable flag changes, and only it is turned back at close. Drivers without the mode (adapters that
  // switch direction themselves, pseudo-terminals) refuse, which is not an error; a driver with the
  // mode that refuses the change is an open warning.
  std::optional<bool> rs485;
  int interByteMs = 50;  // a longer gap between answer bytes ends the answer
  // Set when the line is behind a gateway (devicePath is then its address).
  std::optional<platform::serialcomm::Gateway> gateway;
};

// How long bytes take on the line, for the engine's answer times.
struct LineTiming {
  std::int32_t baud = 9600;
  int bitsPerChar = 10;
  // What the device adds to every answer beyond the wire (a gateway's network round trip).
  qint64 latencyNs = 0;

  qint64 wireNs(qint64 bytes) const {
    const qint64 b = baud > 0 ? baud : 1;
    return (bytes * bitsPerChar * 1000000000LL + b - 1) / b;
  }
};

// Bits of one character on the wire: start, 8 data, parity, stop.
int BitsPerChar(const LineSettings &settings);

class LineDevice : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~LineDevice() override = default;

  // Opens the channel at these settings; false with *error (its reason) when it cannot. What it could
  // not set up without failing is in openWarnings(), each also logged.
  virtual bool open(const LineSettings &settings, QString *error) = 0;
  // At once; what it holds to send is dropped.
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
  virtual QStringList openWarnings() const { return {}; }
  virtual LineTiming timing() const = 0;

  // Hands bytes to the channel: written() tells what it took (it may come from inside). False when it
  // cannot take them.
  virtual bool write(const QByteArray &bytes) = 0;
  // After the whole write was taken: true when it has left the wire now; else drained() follows once it
  // has. A device that cannot tell never emits it, and the engine counts the wire time instead.
  virtual bool watchDrain() = 0;
  // Drops what is still to be sent (a request abandoned).
  virtual void discardOutput() = 0;
  // Drops what came and was not read; returns what had been read into the device's own buffer.
  virtual QByteArray discardInput() = 0;

  // What came, as readyRead() announced.
  virtual QByteArray read() = 0;
  // Bytes read into the device's buffer and not yet taken.
  virtual qint64 buffered() const = 0;
  // Whether the system holds bytes that readyRead() has not announced yet.
  virtual bool heldBelow() const { return false; }
  // Takes those without waiting for readyRead() (the device stopped reading on a read of nothing).
  virtual QByteArray readBelow() { return read(); }
  // Notifications that read nothing since the open (outdated by a discard), for diagnostics.
  virtual std::uint64_t emptyReads() const { return 0; }

 Q_SIGNALS:
  void readyRead();
  void written(qint64 bytes);
  void drained();
  // A write failed after write() returned.
  void writeFailed();
  // The device failed or vanished while open (from the event loop, the device closed); the text says why.
  void lost(const QString &text);
};

using LineDeviceFactory = std::function<std::unique_ptr<LineDevice>(const LineSettings &)>;

// The device for those settings: the gateway's kind, else the serial port.
std::unique_ptr<LineDevice> MakeLineDevice(const LineSettings &settings);

}  // namespace modbus
