#pragma once

// The requests of one server object: each task runs its operation's transactions on the line, once or
// again every period, and reports one result per run.

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "MbMaster.h"
#include "ModbusOps.h"
#include "OleTypes.h"

namespace quornasrv {

// What the queue needs of a line.
class TaskLine {
 public:
  virtual ~TaskLine() = default;
  // Queues a request, before the others when front is set; the token comes back with its outcome.
  virtual std::uint64_t submit(const modbus::Request &request, bool front) = 0;
  // Drops a request; its outcome never comes.
  virtual void cancel(std::uint64_t token) = 0;
};

// The tasks one object may hold at once; more are refused.
inline constexpr int kMaxTasks = 256;

// One run's result, as OnExchange carries it.
struct TaskResult {
  std::int32_t qid = 0;
  std::int32_t address = 0;
  std::int32_t function = 0;
  QVariant value;
  std::uint32_t result = 0;
};

class TaskQueue final : public QObject {
  Q_OBJECT
 public:
  using OperationFactory = std::function<std::unique_ptr<Operation>()>;
  using ResultHandler = std::function<void(const TaskResult &)>;
  // Whom a task asks and how patiently, as the object's settings stood when it was added.
  struct Target {
    std::uint8_t address = 1;
    int attempts = 1;
    int answerTimeoutMs = 500;
  };
  struct Refusal {
    platform::ole::HRESULT status;
    QString text;
  };
  // A run still waiting for the line when the tasks were dropped.
  struct Waiting {
    std::int32_t qid = 0;
    std::int32_t address = 0;
    std::int32_t function = 0;
  };

  TaskQueue(TaskLine &line, ResultHandler onResult);
  ~TaskQueue() override;

  // Adds a task and starts its first run; period 0 runs it once. A refusal says why not.
  std::optional<Refusal> add(std::int32_t qid, std::int32_t period, const Target &target,
                             OperationFactory make);
  // The outcome of a request of this queue: the next step of the operation, or the run's result.
  void finished(std::uint64_t token, const modbus::Outcome &outcome);
  // Drops the tasks of a QID, or all; their requests on the line are cancelled and report nothing.
  void free(std::int32_t qid);
  void freeAll();
  // Drops every task without touching the line (it is gone or closing) and returns the runs that were
  // waiting for it: the client is still owed their answer.
  std::vector<Waiting> drop();

  int count() const { return int(tasks_.size()); }
  bool empty() const { return tasks_.empty(); }

 private:
  struct Task {
    std::int32_t qid = 0;
    std::int32_t period = 0;  // 0: once; else repeat every period ms
    Target target;
    OperationFactory make;
    std::unique_ptr<Operation> op;
    std::uint64_t token = 0;  // the request on the line, 0 while none
    std::unique_ptr<QTimer> repeat;
  };
  using TaskList = std::list<Task>;

  void run(TaskList::iterator task);
  void submit(TaskList::iterator task, const QByteArray &pdu, bool front);

  TaskLine &line_;
  ResultHandler onResult_;
  TaskList tasks_;
};

}  // namespace quornasrv
