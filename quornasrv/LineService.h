#pragma once

// The serial lines on a thread of their own, so that a line's timers and reads never wait for the main
// thread's work, the remote handshakes or a client's thread that is kept busy. The lines themselves (Line,
// LineRegistry) live on that thread only; a client reaches its line through a LineHandle. The server's
// connections live on that thread too, so a request and its answer cross no thread.

#include <QSet>
#include <QString>
#include <QThread>
#include <cstdint>
#include <functional>
#include <memory>

#include "Line.h"

namespace quornasrv {

class LineService {
 public:
  LineService();
  ~LineService();
  LineService(const LineService &) = delete;
  LineService &operator=(const LineService &) = delete;

  // Runs fn on the lines' thread: call() waits for it, post() does not. Posts from one thread run in
  // the order they were made, and before a later call() from that thread. On the lines' thread both run
  // fn at once.
  void call(const std::function<void()> &fn);
  void post(std::function<void()> fn);
  QThread *thread() { return &thread_; }
  // On the lines' thread only.
  LineRegistry &registry() { return *registry_; }
  // How many lines are open (for tests and diagnostics; waits for the lines' thread).
  int openLines();

 private:
  QThread thread_;
  std::unique_ptr<QObject> context_;  // lives on the lines' thread
  std::unique_ptr<LineRegistry> registry_;
};

// One client's hold on a line, used on the client's thread: requests go to the line's thread at the
// settings the line was taken with, their outcomes and the line's loss come back to the client from its
// own thread's event loop.
class LineHandle final : public TaskLine {
 public:
  // What comes back is delivered through the event loop of the thread that makes the handle.
  LineHandle(LineService &service, LineClient &client);
  // Lets go of the line; nothing more reaches the client.
  ~LineHandle() override;
  LineHandle(const LineHandle &) = delete;
  LineHandle &operator=(const LineHandle &) = delete;

  // Takes the line of that device, opened with these settings when nobody holds it yet; false with
  // *error when the device cannot be opened.
  bool open(const QString &portName, const QString &devicePath, const modbus::LineSettings &settings,
            QString *error);
  // The settings of the last open() that succeeded.
  const modbus::LineSettings &settings() const { return settings_; }
  // As Line::submit(), at settings(); the token is the handle's own.
  std::uint64_t submit(const modbus::Request &request, bool front) override;
  // Drops a request; its outcome never reaches the client, even one already on its way back.
  void cancel(std::uint64_t token) override;
  // Lets go of the line and waits until the lines' thread has: when the last holder goes, the device
  // is closed and its driver settings given back before this returns.
  void close();

 private:
  struct Relay;
  struct Back;

  LineService &service_;
  std::shared_ptr<Relay> relay_;  // the line's side
  std::shared_ptr<Back> back_;    // the client's side
  modbus::LineSettings settings_;
  std::uint64_t nextToken_ = 1;
};

}  // namespace quornasrv
