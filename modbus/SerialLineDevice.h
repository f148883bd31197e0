#pragma once

// The line on a serial device: open with its settings, RS-485 mode, FTDI low latency, lock files and
// the real causes of a failed open, and the loss of a device that vanished.

#include <linux/serial.h>
#include <QByteArray>
#include <QSerialPort>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <optional>

#include "LineDevice.h"

namespace modbus {

// The driver calls behind the RS-485 mode, so that tests can stand in for a UART. Each returns 0 or
// the errno of the failure.
struct Rs485Io {
  std::function<int(int fd, serial_rs485 &conf)> get;
  std::function<int(int fd, const serial_rs485 &conf)> set;
  static Rs485Io System();
};

class SerialLineDevice final : public LineDevice {
  Q_OBJECT
 public:
  explicit SerialLineDevice(Rs485Io rs485Io = Rs485Io::System(), QObject *parent = nullptr);
  ~SerialLineDevice() override;

  bool open(const LineSettings &settings, QString *error) override;
  void close() override;
  bool isOpen() const override;
  QStringList openWarnings() const override { return openWarnings_; }
  LineTiming timing() const override;

  bool write(const QByteArray &bytes) override;
  bool watchDrain() override;
  void discardOutput() override;
  QByteArray discardInput() override;

  QByteArray read() override;
  qint64 buffered() const override;
  bool heldBelow() const override;
  QByteArray readBelow() override;
  std::uint64_t emptyReads() const override { return emptyReads_; }

 private:
  bool openPort(QString *error);
  bool applyRs485(int fd, QString *error);
  void applyLowLatency(int fd);
  void restoreDriver(int fd);
  void warn(const QString &text);
  int fd() const { return static_cast<int>(port_.handle()); }
  int outputQueued() const;
  void onDrainPoll();
  bool deviceGone(QString *why) const;
  void onError(QSerialPort::SerialPortError e);
  void queueLoss(const QString &why);
  void resumeReading(std::uint64_t opening);
  void lineLost(std::uint64_t opening);

  QSerialPort port_;
  LineSettings settings_;
  Rs485Io rs485Io_;
  bool opening_ = false;        // inside openPort(): the port's errors are its reason, read there
  std::uint64_t openings_ = 0;  // counts opens, so that a queued loss never hits a later opening
  bool lossQueued_ = false;
  bool resumeQueued_ = false;
  QString lossText_;
  QByteArray held_;  // read by resumeReading(), not yet taken
  bool pseudoTerminal_ = false;
  QTimer drainTimer_;  // polls the driver until the request has left it
  qint64 drainEnd_ = 0;
  qint64 lastWrite_ = 0;
  std::uint64_t emptyReads_ = 0;
  // What this opening changed in the driver, to give back at close: the RS-485 enable flag (its value
  // before), and the low-latency flag (set by us). Nothing else of the driver's settings is ours.
  std::optional<bool> rs485Before_;
  bool lowLatencySet_ = false;
  QStringList openWarnings_;
};

}  // namespace modbus
