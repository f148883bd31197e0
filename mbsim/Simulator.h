#pragma once

// One simulated line: a pseudo-terminal linked as COMn, answering as the devices of its bus.

#include "Alarm.h"
#include "Device.h"
#include "FrameAssembler.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <deque>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace platform::serialcomm {
class SimulatorLink;
}

namespace mbsim {

struct Options {
  int port = -1;          // COMn
  int speed = 19200;      // the line's speed; devices answer only at it
  bool wireTime = false;  // spend the time request, quiet and answer take on a real line
  bool verbose = false;   // every frame in hex on standard error
  bool flood = false;     // junk on the line without a pause, at the line's speed
  bool misheard =
      false;  // at another speed the devices still answer, their bytes as the master misreads them
  std::vector<DeviceConfig> devices;
};

// Whether a speed is one a serial line can be set to.
bool IsStandardSpeed(int baud);
// Microseconds that this many characters of that many bits take at the speed, rounded up.
qint64 WireTimeUs(double characters, int bitsPerChar, int baud);

class Simulator : public QObject {
  Q_OBJECT
 public:
  explicit Simulator(Options options, QObject *parent = nullptr);
  ~Simulator() override;

  // Opens the pseudo-terminal and links it; throws platform::Error with a clear text on failure.
  void start();
  QString comName() const;
  QString devicePath() const { return devicePath_; }
  const Bus &bus() const { return bus_; }

 Q_SIGNALS:
  // The line broke; the simulator cannot go on.
  void failed(const QString &error);

 private:
  void onReadable();
  void onWritable();
  void onGap();
  void onFlood();
  void onFrame(const QByteArray &frame);
  bool speedMatches() const;
  // Start, data, parity and stop bits of a character, as the master set the line.
  int bitsPerChar() const;
  void onWireAlarm();
  void send(std::vector<Chunk> chunks, std::size_t index);
  void write(const QByteArray &bytes);
  void log(const char *direction, const QByteArray &bytes) const;
  void closeAll();

  Options options_;
  Bus bus_;
  FrameAssembler assembler_;
  int master_ = -1;
  int slave_ = -1;  // kept open so the master never sees a hang-up between clients
  QString devicePath_;
  QSocketNotifier *readNotifier_ = nullptr;
  QSocketNotifier *writeNotifier_ = nullptr;
  QTimer gapTimer_;
  QTimer floodTimer_;
  QByteArray pendingOut_;
  // --wire-time: answers waiting for the time their request and they would take on a real line.
  struct Due {
    qint64 atNs;
    std::vector<Chunk> chunks;
  };
  std::deque<Due> due_;
  modbus::Alarm wireAlarm_;
  std::unique_ptr<platform::serialcomm::SimulatorLink> link_;
};

}  // namespace mbsim
