#pragma once

// The master's transaction engine: one request at a time on one line, event-driven. The line's device
// (a serial port, a gateway) comes from a factory; the engine only writes, reads and keeps the time.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>

#include "Frames.h"
#include "LineDevice.h"

namespace modbus {

struct Request {
  std::uint8_t address = 1;
  QByteArray pdu;             // function code and data, without address and CRC
  int answerTimeoutMs = 500;  // from the end of transmission to the first answer byte
  int attempts = 1;           // 1..100
};

struct Outcome {
  int result = kNoAnswer;  // Result
  QByteArray pdu;          // the answer's function code and data (valid when result is kOk)
};

// Counters since open(), for diagnostics and tests.
struct Statistics {
  std::uint64_t requestsSent = 0;   // attempts written to the line
  std::uint64_t echoesSkipped = 0;  // own requests read back from the line and skipped
  std::uint64_t foreignFrames = 0;  // frames of other addresses, or noise, dropped while waiting
  std::uint64_t bytesDropped = 0;   // bytes that came while no answer was awaited
  std::uint64_t emptyReads = 0;     // reads of nothing (a notification outdated by the input flush)
  std::uint64_t lateAnswers = 0;    // whole answers of recent requests that came after their time
  std::uint64_t caughtUp = 0;       // times the driver held bytes when a wait ran out (taken, not lost)
};

// One thing that happened on the line, for diagnostics (quornasrv --verbose).
struct LineEvent {
  enum class Kind {
    Sent,      // an attempt's request frame went to the driver
    Received,  // bytes came while an answer was awaited
    Dropped,   // bytes that came outside an attempt (quiet wait, idle line) or were flushed, or a
               // late answer (see `late`)
    Attempt,   // an attempt ended with `result`
    Finished,  // the transaction ended with `result`
  };
  Kind kind = Kind::Sent;
  std::uint8_t address = 0;
  int attempt = 0;  // 1-based within the transaction
  int attempts = 0;
  int result = 0;
  QByteArray bytes;
  // Dropped: `bytes` is a whole answer of a recent request to that address, come after its time; not
  // this request's result.
  std::optional<std::uint8_t> lateFrom;
};

// Logging category of the frames on the line (hex, debug level, off unless enabled):
// "lintaro.modbus.frames.debug=true".
inline constexpr char kFrameLogCategory[] = "lintaro.modbus.frames";
// Logging category of what an open could not set up without failing (warnings, on by default).
inline constexpr char kLineLogCategory[] = "lintaro.modbus.line";

class Master : public QObject {
  Q_OBJECT
 public:
  explicit Master(QObject *parent = nullptr);
  ~Master() override;

  // Opens the line on a device of the factory; false with *error set when the device cannot be opened
  // or configured.
  bool open(const LineSettings &settings, QString *error);
  // What the last open() could not set up without failing (a driver refusing RS-485 or low latency);
  // each is also logged as a warning.
  QStringList openWarnings() const;
  // A transaction still running finishes (kCannotSend while sending, else kNoAnswer).
  void close();
  bool isOpen() const;

  // Starts one transaction; the line must be open and idle. finished() follows exactly once, unless
  // cancel() comes first, never from inside start(), close() or cancel(): from the event loop then,
  // else straight from the line's event that ended it (its receiver may start the next one). A closed
  // line or a request that cannot form a frame finishes with kCannotSend; while busy nothing starts
  // and the id is 0.
  std::uint64_t start(const Request &request);
  // Drops the current transaction; no finished() for it, and its late answer is never taken for the next.
  void cancel();
  bool busy() const;

  Statistics statistics() const;

  // Emit lineEvent() for everything on the line (off by default: it costs a signal per read).
  void setTracing(bool on);
  // Where open() gets its device; MakeLineDevice() unless replaced.
  void setDeviceFactory(LineDeviceFactory factory);

 Q_SIGNALS:
  void finished(std::uint64_t id, modbus::Outcome outcome);
  // The device failed or vanished while open; the line is closed.
  void lineLost(const QString &error);
  void lineEvent(const modbus::LineEvent &event);

 private:
  struct Impl;
  struct Entered;
  std::unique_ptr<Impl> d_;
};

}  // namespace modbus
