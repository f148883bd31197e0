#pragma once

// A serial gateway on the loopback for tests: raw TCP or telnet with the COM-PORT option, with a device
// behind it that answers each request frame (8 bytes: address, function, four bytes, CRC) as its script
// says, in segments of the size and spacing asked. It runs on a thread of its own, so that a client
// that waits for it in one call (an open) gets its answers.

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QThread>
#include <functional>
#include <memory>
#include <optional>

class ScriptedGateway {
 public:
  struct Script {
    bool rfc2217 = false;
    bool refuseComPort = false;      // DONT for the COM-PORT option
    std::optional<quint32> ackBaud;  // acknowledges this speed whatever is asked
    QByteArray greeting;             // sent at once, then the connection is closed (a busy gateway)
    bool mute = false;               // accepts and never says a word
    std::function<QByteArray(const QByteArray &request)> device;  // the answer to a request frame
    int segment = 0;  // bytes per segment; 0: the whole answer in one
    int gapMs = 0;    // between segments
  };

  explicit ScriptedGateway(Script script);
  ~ScriptedGateway();
  ScriptedGateway(const ScriptedGateway &) = delete;
  ScriptedGateway &operator=(const ScriptedGateway &) = delete;

  quint16 port() const { return port_; }
  // The request frames the device got, as on its line (telnet escapes undone).
  QList<QByteArray> requests() const;
  // The COM-PORT commands the client sent, in order: command number and value.
  QList<QPair<int, QByteArray>> comPortCommands() const;
  int connections() const;
  int openSessions() const;

  class Worker;

 private:
  friend class Worker;
  Script script_;
  QThread thread_;
  Worker *worker_ = nullptr;
  quint16 port_ = 0;
  mutable QMutex mutex_;
  QList<QByteArray> requests_;
  QList<QPair<int, QByteArray>> commands_;
  int connections_ = 0;
  int open_ = 0;
};
