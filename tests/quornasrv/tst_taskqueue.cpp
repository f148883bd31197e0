// The task queue of a server object against a line that only records: how a run ends, when a repeating
// task runs again, how a multi-step operation keeps the line, what the client is owed when the line goes.

#include <QTest>
#include <memory>
#include <vector>

#include "TaskQueue.h"

using namespace quornasrv;

Q_DECLARE_METATYPE(modbus::Outcome)

namespace {

class FakeLine : public TaskLine {
 public:
  struct Submitted {
    std::uint64_t token;
    modbus::Request request;
    bool front;
  };
  std::vector<Submitted> submitted;
  std::vector<std::uint64_t> cancelled;

  std::uint64_t submit(const modbus::Request &request, bool front) override {
    submitted.push_back({nextToken_, request, front});
    return nextToken_++;
  }
  void cancel(std::uint64_t token) override { cancelled.push_back(token); }
  std::uint64_t lastToken() const { return submitted.empty() ? 0 : submitted.back().token; }

 private:
  std::uint64_t nextToken_ = 100;
};

struct Fixture {
  FakeLine line;
  std::vector<TaskResult> results;
  std::function<void(const TaskResult &)> during;
  TaskQueue queue{[this](const TaskResult &r) {
                    results.push_back(r);
                    if (during) during(r);
                  },
                  [](const QString &) {}};
  Fixture() { queue.setLine(&line); }
};

const TaskQueue::Target kTarget{17, 3, 250};

TaskQueue::OperationFactory ReadHolding() {
  return [] { return MakeRead(modbus::kReadHoldingRegisters, 0x10, 1); };
}

modbus::Outcome Answer(const char *hex) {
  return {modbus::kOk, QByteArray::fromHex(hex)};
}
// Holding register 0x10 holds 0x1234.
const modbus::Outcome kRegister = Answer("03021234");

}  // namespace

class TestTaskQueue : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void firstRunGoesToTheLine() {
    Fixture f;
    QVERIFY(!f.queue.add(5, 0, kTarget, ReadHolding()));
    QCOMPARE(f.line.submitted.size(), std::size_t(1));
    const FakeLine::Submitted &s = f.line.submitted.front();
    QCOMPARE(s.request.pdu, QByteArray::fromHex("0300100001"));
    QCOMPARE(int(s.request.address), 17);
    QCOMPARE(s.request.attempts, 3);
    QCOMPARE(s.request.answerTimeoutMs, 250);
    QVERIFY(!s.front);
    QCOMPARE(f.queue.count(), 1);
  }

  // What ends a run, and what the client hears of it.
  void runEnds_data() {
    QTest::addColumn<int>("period");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QList<int>>("results");  // the result codes reported, in order
    QTest::addColumn<int>("remaining");       // tasks left
    QTest::addColumn<int>("cancelled");       // requests taken back from the line
    QTest::addColumn<int>("waiting");         // runs the client is still owed after a drop
    QTest::newRow("once, answered") << 0 << "answer" << QList<int>{modbus::kOk} << 0 << 0 << 0;
    QTest::newRow("once, no answer") << 0 << "silence" << QList<int>{modbus::kNoAnswer} << 0 << 0 << 0;
    QTest::newRow("repeating, answered") << 1000 << "answer" << QList<int>{modbus::kOk} << 1 << 0 << 0;
    QTest::newRow("FreeTask in flight") << 0 << "free" << QList<int>{} << 0 << 1 << 0;
    QTest::newRow("FreeTask of another QID") << 0 << "free other" << QList<int>{modbus::kOk} << 0 << 0 << 0;
    QTest::newRow("FreeAllTasks in flight") << 1000 << "free all" << QList<int>{} << 0 << 1 << 0;
    QTest::newRow("FreeTask while a repeat waits")
        << 1000 << "answer, free" << QList<int>{modbus::kOk} << 0 << 0 << 0;
    QTest::newRow("line lost in flight") << 0 << "drop" << QList<int>{} << 0 << 0 << 1;
    QTest::newRow("line lost while a repeat waits")
        << 1000 << "answer, drop" << QList<int>{modbus::kOk} << 0 << 0 << 0;
  }

  void runEnds() {
    QFETCH(int, period);
    QFETCH(QString, action);
    QFETCH(QList<int>, results);
    QFETCH(int, remaining);
    QFETCH(int, cancelled);
    QFETCH(int, waiting);
    Fixture f;
    QVERIFY(!f.queue.add(5, period, kTarget, ReadHolding()));
    const std::uint64_t token = f.line.lastToken();
    std::vector<TaskQueue::Waiting> owed;
    for (const QString &step : action.split(QStringLiteral(", "))) {
      if (step == u"answer") f.queue.lineFinished(token, kRegister);
      if (step == u"silence") f.queue.lineFinished(token, {modbus::kNoAnswer, {}});
      if (step == u"free") f.queue.free(5);
      if (step == u"free other") f.queue.free(6);
      if (step == u"free all") f.queue.freeAll();
      if (step == u"drop") owed = f.queue.drop();
    }
    // A late outcome of a freed or dropped request, or a second one of a finished run, reports nothing.
    f.queue.lineFinished(token, kRegister);
    QList<int> got;
    for (const TaskResult &r : f.results) got << int(r.result);
    QCOMPARE(got, results);
    QCOMPARE(f.queue.count(), remaining);
    QCOMPARE(int(f.line.cancelled.size()), cancelled);
    if (cancelled > 0) QCOMPARE(f.line.cancelled.front(), token);
    QCOMPARE(int(owed.size()), waiting);
    if (!owed.empty()) {
      QCOMPARE(owed.front().qid, 5);
      QCOMPARE(owed.front().address, 17);
      QCOMPARE(owed.front().function, int(modbus::kReadHoldingRegisters));
    }
    // No run starts again on its own once the task is gone.
    QCOMPARE(f.line.submitted.size(), std::size_t(1));
  }

  void resultCarriesTheRun_data() {
    QTest::addColumn<modbus::Outcome>("outcome");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("values");  // the registers read; a failure carries an empty text
    QTest::newRow("value") << kRegister << int(modbus::kOk) << QStringLiteral("4660");
    QTest::newRow("exception") << modbus::Outcome{modbus::kException2, {}} << int(modbus::kException2)
                               << QString();
    QTest::newRow("CRC") << modbus::Outcome{modbus::kCrcError, {}} << int(modbus::kCrcError) << QString();
  }

  void resultCarriesTheRun() {
    QFETCH(modbus::Outcome, outcome);
    QFETCH(int, result);
    QFETCH(QString, values);
    Fixture f;
    QVERIFY(!f.queue.add(9, 0, kTarget, ReadHolding()));
    f.queue.lineFinished(f.line.lastToken(), outcome);
    QCOMPARE(f.results.size(), std::size_t(1));
    const TaskResult &r = f.results.front();
    QCOMPARE(r.qid, 9);
    QCOMPARE(r.address, 17);
    QCOMPARE(r.function, int(modbus::kReadHoldingRegisters));
    QCOMPARE(int(r.result), result);
    if (result == modbus::kOk) {
      QStringList got;
      for (const QVariant &v : r.value.toList()) got << QString::number(v.toInt());
      QCOMPARE(got.join(QLatin1Char(',')), values);
    } else {
      QCOMPARE(r.value.metaType(), QMetaType::fromType<QString>());
      QVERIFY(r.value.toString().isEmpty());
    }
  }

  void repeatingRunsAgainAfterItsPeriod() {
    Fixture f;
    QVERIFY(!f.queue.add(5, 20, kTarget, ReadHolding()));
    f.queue.lineFinished(f.line.lastToken(), kRegister);
    QCOMPARE(f.line.submitted.size(), std::size_t(1));
    QTRY_COMPARE(f.line.submitted.size(), std::size_t(2));
    const FakeLine::Submitted &again = f.line.submitted.back();
    QCOMPARE(again.request.pdu, QByteArray::fromHex("0300100001"));
    QVERIFY(!again.front);
    QVERIFY(again.token != f.line.submitted.front().token);
    f.queue.lineFinished(again.token, kRegister);
    QCOMPARE(f.results.size(), std::size_t(2));
    QCOMPARE(f.queue.count(), 1);
  }

  // The handler of a result may free the task that reported it: its repeat must not come.
  void handlerFreesTheRepeatingTask() {
    Fixture f;
    QVERIFY(!f.queue.add(5, 1, kTarget, ReadHolding()));
    QVERIFY(!f.queue.add(6, 1, kTarget, ReadHolding()));
    f.during = [&f](const TaskResult &r) { f.queue.free(r.qid); };
    f.queue.lineFinished(f.line.submitted.front().token, kRegister);
    QCOMPARE(f.queue.count(), 1);
    // The other task repeats; the freed one does not come back with it.
    f.queue.lineFinished(f.line.submitted.back().token, kRegister);
    QCOMPARE(f.queue.count(), 0);
    QCOMPARE(f.results.size(), std::size_t(2));
    QCOMPARE(f.line.submitted.size(), std::size_t(2));
  }

  // A device without identification objects is asked for its server id next, before any other request,
  // and the run reports once, under the function that answered.
  void multiStepOperationKeepsTheLine() {
    Fixture f;
    QVERIFY(!f.queue.add(1, 0, kTarget, [] { return MakeDeviceName(); }));
    QVERIFY(!f.queue.add(2, 0, kTarget, ReadHolding()));
    QCOMPARE(f.line.submitted.size(), std::size_t(2));
    const std::uint64_t first = f.line.submitted.front().token;
    QCOMPARE(f.line.submitted.front().request.pdu, QByteArray::fromHex("2B0E0100"));
    f.queue.lineFinished(first, {modbus::kException1, {}});
    QVERIFY(f.results.empty());
    QCOMPARE(f.line.submitted.size(), std::size_t(3));
    const FakeLine::Submitted &next = f.line.submitted.back();
    QCOMPARE(next.request.pdu, QByteArray::fromHex("11"));
    QVERIFY(next.front);
    QCOMPARE(int(next.request.address), 17);
    // The first request's token is spent; only the new one finishes the run.
    f.queue.lineFinished(first, Answer("110701FF4D65746572"));
    QVERIFY(f.results.empty());
    f.queue.lineFinished(next.token, Answer("110701FF4D65746572"));
    QCOMPARE(f.results.size(), std::size_t(1));
    QCOMPARE(f.results.front().qid, 1);
    QCOMPARE(f.results.front().function, int(modbus::kReportServerId));
    QCOMPARE(f.results.front().value, QVariant(QStringLiteral("Meter")));
    QCOMPARE(f.queue.count(), 1);
  }

  // The line lost in the middle of a multi-step operation: the client is owed its run under the function
  // the operation had reached.
  void dropInTheMiddleOfAnOperation() {
    Fixture f;
    QVERIFY(!f.queue.add(1, 0, kTarget, [] { return MakeDeviceName(); }));
    f.queue.lineFinished(f.line.lastToken(), {modbus::kException1, {}});
    const std::vector<TaskQueue::Waiting> owed = f.queue.drop();
    QCOMPARE(owed.size(), std::size_t(1));
    QCOMPARE(owed.front().function, int(modbus::kReportServerId));
    QVERIFY(f.line.cancelled.empty());
    QCOMPARE(f.queue.count(), 0);
  }

  void refusals_data() {
    QTest::addColumn<int>("tasksBefore");
    QTest::addColumn<int>("period");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");
    QTest::newRow("negative period") << 0 << -1 << int(platform::ole::E_INVALIDARG)
                                     << QStringLiteral("Период не может быть отрицательным: -1");
    QTest::newRow("one too many") << kMaxTasks << 0 << int(platform::ole::E_FAIL)
                                  << QStringLiteral("Слишком много запросов (256); сначала освободите часть");
    QTest::newRow("the last one fits") << kMaxTasks - 1 << 0 << 0 << QString();
  }

  void refusals() {
    QFETCH(int, tasksBefore);
    QFETCH(int, period);
    QFETCH(int, status);
    QFETCH(QString, text);
    Fixture f;
    for (int i = 0; i < tasksBefore; ++i) QVERIFY(!f.queue.add(i, 0, kTarget, ReadHolding()));
    const std::size_t sent = f.line.submitted.size();
    const auto refusal = f.queue.add(999, period, kTarget, ReadHolding());
    QCOMPARE(refusal.has_value(), status != 0);
    if (refusal) {
      QCOMPARE(int(refusal->status), status);
      QCOMPARE(refusal->text, text);
      // A refused task never reaches the line.
      QCOMPARE(f.line.submitted.size(), sent);
      QCOMPARE(f.queue.count(), tasksBefore);
    } else {
      QCOMPARE(f.queue.count(), tasksBefore + 1);
    }
  }
};

QTEST_GUILESS_MAIN(TestTaskQueue)
#include "tst_taskqueue.moc"
