#pragma once

// The server: its connections, the lines they share, and an embedded server's lifetime.

#include <QObject>
#include <QTimer>
#include <memory>

#include "Connection.h"
#include "LineService.h"

namespace quornasrv {

struct ServerOptions {
  // Embedded: idle() once no client has been connected for lingerMs (also right after the start).
  bool embedding = false;
  int lingerMs = 3000;
  int maxConnections = 64;
  ConnectionLimits limits;
};

class Server final : public QObject {
  Q_OBJECT
 public:
  explicit Server(const ServerOptions &options, QObject *parent = nullptr);
  ~Server() override;

  // Begins the lifetime count of an embedded server.
  void begin();
  // Serves a client of any transport; takes ownership.
  void adopt(platform::ole::LinkStream *stream);
  int connectionCount() const { return active_; }
  LineService &lines() { return lines_; }

 Q_SIGNALS:
  void idle();

 private:
  void onFinished(Connection *c);

  ServerOptions options_;
  LineService lines_;  // outlives every connection and object
  QTimer linger_;
  int active_ = 0;
};

}  // namespace quornasrv
