#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// Debian's ser2net as an Ethernet-to-serial gateway in front of a pseudo-terminal (mbsim's own: ser2net
// sets its speed and stop bits there, which a socat pair would not pass on). Loopback only; its YAML
// configuration and pid file live in a temporary folder; it is stopped by its pid.
class Ser2netProcess : public QObject {
  Q_OBJECT
 public:
  static constexpr int kDeadlineMs = 10000;

  struct Options {
    QString device;                            // the pseudo-terminal, "/dev/pts/7"
    bool rfc2217 = true;                       // telnet(rfc2217) accepter; else raw TCP
    QString line = QStringLiteral("9600n81");  // the connector's settings (a raw gateway's fixed line)
    int maxConnections = 1;
    bool kickOldUser = false;    // a new client takes the port from the one connected
    bool smallSegments = false;  // chardelay off and TCP_NODELAY: bytes go out as they come
  };

  // ser2net's path, empty when it is not installed.
  static QString program();

  Ser2netProcess() = default;
  ~Ser2netProcess() override;
  Ser2netProcess(const Ser2netProcess &) = delete;
  Ser2netProcess &operator=(const Ser2netProcess &) = delete;

  // Writes the configuration for a free loopback port, starts ser2net and waits until the port
  // listens; false, with the reason in error(), when it ended or did not listen in time.
  bool start(const Options &options, int timeoutMs = kDeadlineMs);
  // SIGTERM to its pid and a wait; false (and a SIGKILL) when it outlives the deadline.
  bool stop(int timeoutMs = kDeadlineMs);

  bool running() const { return process_.state() != QProcess::NotRunning; }
  qint64 pid() const { return process_.processId(); }
  quint16 port() const { return port_; }
  // As the gateways file names it: "rfc2217://127.0.0.1:PORT" or "tcp://127.0.0.1:PORT".
  QString address() const;
  QString error() const { return error_; }
  // What ser2net wrote (-d logs to its standard error).
  QByteArray log();

 private:
  bool listening() const;

  QTemporaryDir dir_;
  QProcess process_;
  Options options_;
  quint16 port_ = 0;
  QByteArray log_;
  QString error_;
};

// For a test that needs ser2net: skipped when it is missing, except in CI, where that is a failure.
#define SER2NET_REQUIRED()                                                                               \
  do {                                                                                                   \
    if (Ser2netProcess::program().isEmpty()) {                                                           \
      if (qEnvironmentVariableIsSet("CI")) QFAIL("ser2net is not installed (scripts/deps installs it)"); \
      QSKIP("ser2net is not installed (scripts/deps installs it)");                                      \
    }                                                                                                    \
  } while (false)
