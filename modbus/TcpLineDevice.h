#pragma once

// A serial line behind a gateway that passes raw bytes over TCP (RTU over TCP). The gateway's line
// settings are fixed on its side: an open at other settings fails, so that a sweep never asks at a
// speed the line does not run. The answer framing stays the engine's: TCP may split and join frames.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QTcpSocket>

#include "LineDevice.h"

namespace modbus {

// How long an open may take, connection and set-up together.
inline constexpr int kGatewayOpenMs = 3000;

class TcpLineDevice : public LineDevice {
  Q_OBJECT
 public:
  explicit TcpLineDevice(QObject *parent = nullptr);
  ~TcpLineDevice() override;

  bool open(const LineSettings &settings, QString *error) override;
  void close() override;
  bool isOpen() const override;
  LineTiming timing() const override { return timing_; }

  bool write(const QByteArray &bytes) override;
  // The socket cannot tell when the gateway has sent the bytes on its line.
  bool watchDrain() override { return false; }
  void discardOutput() override {}
  QByteArray discardInput() override;
  QByteArray read() override;
  qint64 buffered() const override { return in_.size(); }

 protected:
  // Before connecting: false with *error when the gateway cannot serve these settings.
  virtual bool checkSettings(const LineSettings &settings, QString *error);
  // After connecting, within the open's deadline: the channel's own set-up.
  virtual bool setUp(const QDeadlineTimer &deadline, QString *error);
  // Bytes from the socket; the data of the line goes to the input.
  virtual void takeBytes(const QByteArray &bytes);
  // Bytes of the line as the socket carries them.
  virtual QByteArray encode(const QByteArray &bytes) const { return bytes; }

  // Waits for more bytes from the gateway until the deadline; false with *error when none came or the
  // gateway closed the connection.
  bool waitForBytes(const QDeadlineTimer &deadline, QString *error);
  void appendInput(const QByteArray &data) { in_.append(data); }
  // Text the gateway sent while opening, for its reason when it then closes.
  QByteArray openText() const { return in_; }
  QTcpSocket &socket() { return socket_; }
  const LineSettings &settings() const { return settings_; }
  LineTiming timing_;

 private:
  void onReadyRead();
  void onGone();
  QString closedReason() const;

  QTcpSocket socket_;
  LineSettings settings_;
  QByteArray in_;
  bool opening_ = false;
  bool up_ = false;             // opened, and not lost or closed since
  std::uint64_t openings_ = 0;  // so that a queued loss never hits a later opening
};

// "9600 бод, 8N1" for the line of these settings.
QString LineText(std::int32_t baud, Parity parity, int stopBits);

}  // namespace modbus
