#pragma once

// The server: its connections, the lines they share, and an embedded server's lifetime. The server and its
// connections live on the lines' thread, so a client's call reaches its line, and the line's answer its
// client, without a hop between threads; what is public here may be used from the thread that made it.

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
  explicit Server(const ServerOptions &options);
  ~Server() override;

  // Begins the lifetime count of an embedded server.
  void begin();
  // Serves a client of any transport; takes ownership. The stream moves to the lines' thread, with
  // its children.
  void adopt(platform::ole::LinkStream *stream);
  // The clients connected, those handed over before this call included (waits for the lines' thread).
  int connectionCount();
  LineService &lines() { return lines_; }

 Q_SIGNALS:
  // Emitted on the lines' thread.
  void idle();

 private:
  void serve(platform::ole::LinkStream *stream);
  void onFinished(Connection *c);

  ServerOptions options_;
  LineService lines_;  // outlives every connection and object
  QTimer linger_;
  int active_ = 0;
};

}  // namespace quornasrv
