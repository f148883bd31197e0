/*
 * Runs Modbus operations for one owner, one request at a time per task, and turns each finished
 * run into one result. Adding a task builds its operation and submits the first PDU; the line's
 * outcome, matched by token, either yields the next PDU or ends the run. A periodic task then
 * waits on its timer and starts again with a fresh operation, while a one-time task leaves the
 * list.
 */
#include "TaskQueue.h"

#include <algorithm>

namespace quornasrv {

TaskQueue::TaskQueue(ResultHandler onResult, LossHandler onLost)
    : onResult_(std::move(onResult)), onLost_(std::move(onLost)) {}

TaskQueue::~TaskQueue() = default;

std::optional<TaskQueue::Refusal> TaskQueue::add(std::int32_t qid, std::int32_t period, const Target &target,
                                                 OperationFactory make) {
  if (!line_) return Refusal{platform::ole::E_FAIL, QStringLiteral("Канал связи закрыт")};
  if (period < 0)
    return Refusal{platform::ole::E_INVALIDARG,
                   QStringLiteral("Период не может быть отрицательным: %1").arg(period)};
  if (count() >= kMaxTasks)
    return Refusal{platform::ole::E_FAIL,
                   QStringLiteral("Слишком много запросов (%1); сначала освободите часть").arg(kMaxTasks)};
  Task t;
  t.qid = qid;
  t.period = period;
  t.target = target;
  t.make = std::move(make);
  tasks_.push_back(std::move(t));
  run(std::prev(tasks_.end()));
  return std::nullopt;
}

void TaskQueue::run(TaskList::iterator task) {
  task->op = task->make();
  submit(task, task->op->firstPdu(), false);
}

void TaskQueue::submit(TaskList::iterator task, const QByteArray &pdu, bool front) {
  modbus::Request r;
  r.address = task->target.address;
  r.pdu = pdu;
  r.attempts = task->target.attempts;
  r.answerTimeoutMs = task->target.answerTimeoutMs;
  // Tasks exist only while the line is there; the check keeps a stray repeat harmless.
  task->token = line_ ? line_->submit(r, front) : 0;
}

void TaskQueue::lineFinished(std::uint64_t token, const modbus::Outcome &outcome) {
  auto task = std::find_if(tasks_.begin(), tasks_.end(), [token](const Task &t) { return t.token == token; });
  // A freed or dropped run has no task left to match, so a late outcome for it ends here.
  if (task == tasks_.end()) return;
  Step step = task->op->onOutcome(outcome);
  if (!step.done) {
    // The next step of the same operation goes first, so an operation is not split by others.
    submit(task, step.nextPdu, true);
    return;
  }
  TaskResult r;
  r.qid = task->qid;
  r.address = task->target.address;
  r.function = step.function;
  r.value = step.result == modbus::kOk ? step.value : QVariant(QString());
  r.result = std::uint32_t(step.result);
  task->token = 0;
  task->op.reset();
  if (task->period > 0) {
    if (!task->repeat) {
      // The lambda may keep the iterator: a std::list iterator stays valid while other tasks come
      // and go, and the task owns the timer, so both go together.
      task->repeat = std::make_unique<QTimer>();
      task->repeat->setSingleShot(true);
      QObject::connect(task->repeat.get(), &QTimer::timeout, this, [this, task] { run(task); });
    }
    // The period counts from the end of a run: with 1000 ms and an exchange of 200 ms, runs start
    // about 1200 ms apart.
    task->repeat->start(task->period);
  } else {
    tasks_.erase(task);
  }
  // Last: the handler may free tasks or add new ones. It is copied, since it may also release the owner.
  const ResultHandler handler = onResult_;
  handler(r);
}

void TaskQueue::free(std::int32_t qid) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // add() accepts a QID already in use, so the loop goes on after a match.
    if (it->qid != qid) {
      ++it;
      continue;
    }
    if (it->token != 0 && line_) line_->cancel(it->token);
    it = tasks_.erase(it);
  }
}

void TaskQueue::freeAll() {
  for (const Task &t : tasks_) {
    if (t.token != 0 && line_) line_->cancel(t.token);
  }
  tasks_.clear();
}

void TaskQueue::lineLost(const QString &error) {
  // Copied, since the owner may go meanwhile.
  const LossHandler handler = onLost_;
  handler(error);
}

std::vector<TaskQueue::Waiting> TaskQueue::drop() {
  std::vector<Waiting> waiting;
  for (const Task &t : tasks_) {
    // A periodic task between runs has token 0 and is not reported.
    if (t.token != 0) waiting.push_back({t.qid, t.target.address, t.op ? t.op->function() : 0});
  }
  tasks_.clear();
  return waiting;
}

}  // namespace quornasrv
