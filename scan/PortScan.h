#pragma once

// One port's sweep through its own component and channel: open the channel at a setting, ask each
// address for its name, one request at a time, close, the next setting. The window's order and its
// texts; driven by the server's notifications, never by waiting.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <memory>

#include "ScanOptions.h"
#include "ScanRow.h"
#include "SearchProgress.h"
#include "SweepOrder.h"

namespace QuornaSrvComp {
class TMBComMaster;
}

class PortScan : public QObject {
  Q_OBJECT

 public:
  // How long the server may take to tell the channel's state.
  static constexpr int kChannelWaitMs = 10000;

  PortScan(const ScanOptions &options, const QString &port, QObject *parent = nullptr);
  ~PortScan() override;

  const QString &Port() const { return FPort; }
  const SearchProgress &Progress() const { return FProgress; }
  // The reason the port or the server could not be used; empty otherwise.
  const QString &Failure() const { return FFailure; }
  bool Finished() const { return FState == State::Done; }

  // Starts the sweep; the first channel opens from the event loop.
  void Start();
  // Stops at once, as the window's Stop: the request in flight is dropped, the channel closed.
  void Stop();

 Q_SIGNALS:
  void RowDone(const ScanRow &row);
  // The sweep ended: complete, stopped or failed (see Failure()).
  void Done();

 private:
  enum class State { Idle, Opening, Asking, Closing, Done };

  void Open();
  void ChannelChanged(bool connected);
  void Ask();
  void Answered(std::int32_t qid, const QVariant &value, std::uint32_t result);
  void NextStep();
  void Close();
  void Fail(const QString &text);
  void End();

  const ScanOptions &FOptions;
  const QString FPort;
  std::unique_ptr<QuornaSrvComp::TMBComMaster> FMaster;
  PortSweep FSweep;
  SearchProgress FProgress;
  QElapsedTimer FClock;
  QTimer FChannelDeadline;
  qint64 FSentAt = 0;
  State FState = State::Idle;
  bool FPending = false;
  QString FFailure;
};
