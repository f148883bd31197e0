#pragma once

// Serial lines shared by the server's objects: one modbus::Master per device path, one transaction at a
// time, requests in arrival order. Objects on one line may differ in speed or parity; the line reopens
// the device between transactions when the next one needs other settings.

#include <QHash>
#include <QObject>
#include <QString>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "MbMaster.h"

namespace quornasrv {

class LineRegistry;

// Whoever queues requests on a line.
class LineClient {
 public:
  virtual ~LineClient() = default;
  virtual void lineFinished(std::uint64_t token, const modbus::Outcome &outcome) = 0;
  // The device failed or vanished; every request of this client on the line is gone.
  virtual void lineLost(const QString &error) = 0;
};

// A line as one client's task queue uses it: at the settings the client opened it with.
class TaskLine {
 public:
  virtual ~TaskLine() = default;
  // Queues a request, before the others when front is set; the token comes back with its outcome.
  virtual std::uint64_t submit(const modbus::Request &request, bool front) = 0;
  // Drops a request; its outcome never comes.
  virtual void cancel(std::uint64_t token) = 0;
};

class Line final : public QObject {
  Q_OBJECT
 public:
  Line(LineRegistry &registry, QString portName, QString devicePath);
  ~Line() override;

  const QString &portName() const { return portName_; }
  // The clients told when the line is lost.
  void attach(LineClient *client);
  void detach(LineClient *client);
  const QString &devicePath() const { return devicePath_; }

  // Queues a request; front puts it before the others (the next step of an operation under way).
  // The token names it for cancel() and lineFinished().
  std::uint64_t submit(LineClient *client, const modbus::LineSettings &settings,
                       const modbus::Request &request, bool front);
  // Drops a queued or running request; no lineFinished() for it.
  void cancel(std::uint64_t token);
  void cancelAll(LineClient *client);
  int queued() const { return int(queue_.size()); }
  // Whether two requests can share one opening of the device.
  static bool sameSettings(const modbus::LineSettings &a, const modbus::LineSettings &b);

 private:
  friend class LineRegistry;
  struct Job {
    LineClient *client = nullptr;
    std::uint64_t token = 0;
    modbus::LineSettings settings;
    modbus::Request request;
  };

  bool open(const modbus::LineSettings &settings, QString *error);
  void shutdown();
  void startNext();
  // The next request now where that is safe, else from the event loop.
  void startSoon();
  void onFinished(std::uint64_t id, const modbus::Outcome &outcome);
  void onLost(const QString &error);
  void onEvent(const modbus::LineEvent &event);

  LineRegistry *registry_;  // null once the registry is gone
  QString portName_;
  QString devicePath_;
  modbus::Master master_;
  modbus::LineSettings current_;
  std::vector<LineClient *> clients_;
  std::deque<Job> queue_;
  std::optional<Job> running_;
  std::uint64_t runningId_ = 0;
  std::uint64_t nextToken_ = 1;
  bool starting_ = false;
  bool lost_ = false;
};

using LinePtr = std::shared_ptr<Line>;

// The lines by device path. A line lives while some object holds it.
class LineRegistry {
 public:
  LineRegistry() = default;
  LineRegistry(const LineRegistry &) = delete;
  LineRegistry &operator=(const LineRegistry &) = delete;
  ~LineRegistry();

  // The line of that device, opened with the settings when nobody holds it yet; null with *error when
  // the device cannot be opened.
  LinePtr acquire(const QString &portName, const QString &devicePath, const modbus::LineSettings &settings,
                  QString *error);
  int openLines() const;

 private:
  friend class Line;
  void forget(Line *line);
  QHash<QString, std::weak_ptr<Line>> lines_;
};

}  // namespace quornasrv
