#pragma once

// The requests of one server object: each task runs its operation's transactions on the object's line,
// once or again every period, and reports one result per run. The line's outcomes come here directly.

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

#include "Line.h"
#include "MbMaster.h"
#include "ModbusOps.h"
#include "OleTypes.h"

namespace quornasrv {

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

class TaskQueue final : public QObject, public LineClient {
  Q_OBJECT
 public:
  using OperationFactory = std::function<std::unique_ptr<Operation>()>;
  using ResultHandler = std::function<void(const TaskResult &)>;
  using LossHandler = std::function<void(const QString &error)>;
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

  TaskQueue(ResultHandler onResult, LossHandler onLost);
  ~TaskQueue() override;

  // The line the tasks run on; null while the channel is closed (then no task can be added).
  void setLine(TaskLine *line) { line_ = line; }

  // Adds a task and starts its first run; period 0 runs it once. A refusal says why not.
  std::optional<Refusal> add(std::int32_t qid, std::int32_t period, const Target &target,
                             OperationFactory make);
  // LineClient. The outcome of a request of this queue: the next step of the operation, or the run's result.
  void lineFinished(std::uint64_t token, const modbus::Outcome &outcome) override;
  // The line is gone, and every request on it: the owner closes the channel.
  void lineLost(const QString &error) override;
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

  TaskLine *line_ = nullptr;
  ResultHandler onResult_;
  LossHandler onLost_;
  TaskList tasks_;
};

}  // namespace quornasrv
