/*
 * Drives one port's sweep as a state machine fed by the component's events. Start queues Open,
 * which applies a line setting and requests the channel; ChannelChanged leads on to Ask, and
 * Answered turns the reply into a row and queues NextStep. That asks the next address or calls
 * Close, and the closed channel leads back to Open while settings remain. FState tells which
 * notification is awaited, and FPending whether a request is in flight. Failures run through Fail
 * and Stop to End, the one place that emits Done.
 */
#include "PortScan.h"

#include <QDateTime>

#include "DeviceName.h"
#include "Error.h"
#include "MbcResults.h"
#include "PortFacts.h"
#include "QuornaSrvComp.h"
#include "SerialComm.h"

namespace {

// Why a local port may not be opened by this user (with the dialout hint), or empty.
QString LocalAccessProblem(const QString &port) {
  // Only adds a hint to a failure text, so an unknown port or an exception here gives an empty
  // string and leaves the original failure to be reported.
  try {
    const auto entry = platform::serialcomm::ResolvePort(port);
    if (!entry) return {};
    namespace sc = platform::serialcomm;
    return sc::AccessProblem(sc::ExamineAccess(entry->devicePath));
  } catch (...) {
    return {};
  }
}

}  // namespace

// FOptions is kept as a reference, so the caller's options must outlive this object; the port name
// is copied.
PortScan::PortScan(const ScanOptions &options, const QString &port, QObject *parent)
    : QObject(parent),
      FOptions(options),
      FPort(port),
      FMaster(std::make_unique<QuornaSrvComp::TMBComMaster>()),
      FSweep(options.speeds, options.parities, options.stopBits, int(options.addresses.size())) {
  FMaster->SetAutoConnect(false);
  FMaster->SetConnectKind(platform::ole::ckRunningOrNew);
  FMaster->OnChangeConnected(
      [this](QuornaSrvComp::TMBComMaster &, bool connected) { ChannelChanged(connected); });
  FMaster->OnExchange([this](QuornaSrvComp::TMBComMaster &, std::int32_t qid, std::int32_t, std::int32_t,
                             const QVariant &value, std::uint32_t result) { Answered(qid, value, result); });
  FMaster->SetEventErrorHandler([this](std::exception_ptr e) { Fail(platform::ErrorText(std::move(e))); });
  FMaster->Loaded();
  FChannelDeadline.setSingleShot(true);
  connect(&FChannelDeadline, &QTimer::timeout, this, [this] { Fail(NoChannelNoticeText()); });
}

// Both handlers capture this. FMaster is destroyed after the members declared below it, FSweep and
// FProgress among them, so a notification during its destruction would reach dead members if they
// were still attached.
PortScan::~PortScan() {
  FMaster->OnChangeConnected(nullptr);
  FMaster->OnExchange(nullptr);
}

void PortScan::Start() {
  FClock.start();
  FProgress.Start(0, FSweep.Total());
  // Every port's first step from the loop, so that all of them start together.
  QMetaObject::invokeMethod(this, &PortScan::Open, Qt::QueuedConnection);
}

void PortScan::Open() {
  // Open runs from the event queue, so Stop may have ended the sweep since it was queued.
  if (FState == State::Done) return;
  QuornaSrvComp::TMBComMaster &m = *FMaster;
  // A live interface is reused from one setting to the next; the server is connected only when
  // there is none.
  if (!m.HasLiveInterface()) {
    try {
      m.Disconnect();
      m.SetRemoteMachineName(FOptions.host);
      m.SetConnectKind(FOptions.host.isEmpty() ? platform::ole::ckRunningOrNew : platform::ole::ckRemote);
      m.Connect();
    } catch (...) {
      const QString reason = platform::ErrorText(std::current_exception());
      Fail((FOptions.host.isEmpty() ? NoLocalServerText() : NoRemoteServerText(FOptions.host)) +
           (reason.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(reason)));
      return;
    }
  }
  const LineSetting &s = FSweep.Setting();
  try {
    m.SetComPort(FPort);
    m.SetComSpeed(s.speed);
    m.SetLinkType(QuornaSrv_TLB::ltRS232);
    m.SetMode(ModeOfStopBits(s.stopBits));
    m.SetParity(s.parity);
    try {
      m.SetInterByte(kInterByteMs);
    } catch (...) {
      // A server without this setting keeps its own gap.
    }
    // State and deadline are set before the request, so a notification arriving inside
    // SetConnected is handled as the answer to this opening. On later settings the state would
    // otherwise still be Closing, where connected == true is ignored.
    FState = State::Opening;
    FChannelDeadline.start(kChannelWaitMs);
    m.SetConnected(true);
  } catch (...) {
    Fail(QStringLiteral("%1 %2: %3")
             .arg(OpenFailedText(), FPort, platform::ErrorText(std::current_exception())));
  }
}

void PortScan::ChannelChanged(bool connected) {
  switch (FState) {
    case State::Opening:
      FChannelDeadline.stop();
      if (connected) {
        FState = State::Asking;
        QMetaObject::invokeMethod(this, &PortScan::Ask, Qt::QueuedConnection);
        return;
      }
      {
        QString text = QStringLiteral("Порт %1 не открыт").arg(FPort);
        if (!FMaster->ChannelFailure().isEmpty()) text += QStringLiteral(": ") + FMaster->ChannelFailure();
        // The access check looks at this machine's devices, so it says nothing about a port on a
        // remote host.
        if (FOptions.host.isEmpty())
          if (const QString problem = LocalAccessProblem(FPort); !problem.isEmpty()) text += u'\n' + problem;
        Fail(text);
      }
      return;
    case State::Closing:
      if (connected) return;
      FChannelDeadline.stop();
      // NextSetting moves the sweep on as well as testing it, so it must be called once per closed
      // channel.
      if (FSweep.NextSetting())
        QMetaObject::invokeMethod(this, &PortScan::Open, Qt::QueuedConnection);
      else
        End();
      return;
    case State::Asking:
      if (connected) return;
      Fail(QStringLiteral("Канал связи потерян: %1 %2").arg(FPort, FMaster->ChannelFailure()).trimmed());
      return;
    case State::Idle:
    case State::Done:
      return;
  }
}

void PortScan::Ask() {
  if (FState != State::Asking) return;
  QuornaSrvComp::TMBComMaster &m = *FMaster;
  try {
    m.SetDeviceAddres(FOptions.addresses[static_cast<std::size_t>(FSweep.AddressIndex())]);
    m.SetRetries(FOptions.attempts);
    m.SetAnswerDelay(FOptions.answerMs);
    // The send time and FPending are set before the call, because Answered drops an answer that
    // finds FPending false and measures answerMs from FSentAt.
    FSentAt = FClock.elapsed();
    FProgress.RequestSent(FSentAt);
    FPending = true;
    m.GetDeviceName(0);
  } catch (...) {
    FPending = false;
    Fail(platform::ErrorText(std::current_exception()));
  }
}

void PortScan::Answered(std::int32_t qid, const QVariant &value, std::uint32_t result) {
  // Only the answer to the request in flight counts; the scanner asks only with QID 0.
  if (qid != 0 || !FPending || FState != State::Asking) return;
  // Cleared before RowDone goes out, so a handler that calls Stop does not free a request already
  // answered.
  FPending = false;
  const qint64 now = FClock.elapsed();
  const int code = static_cast<int>(result);
  ScanRow r;
  r.setting = FSweep.Setting();
  r.name = code == 0 ? CutDeviceName(ExchangeValueText(value)) : QString();
  r.row = {FPort,
           int(FOptions.addresses[static_cast<std::size_t>(FSweep.AddressIndex())]),
           QString::number(r.setting.speed),
           code == 0 ? r.name : MbcResToStr(code),
           code,
           QDateTime::currentDateTimeUtc()};
  r.answerMs = now - FSentAt;
  // The sweep still stands at the address just answered, hence the + 1: after index 4, five
  // addresses are done at this setting.
  FProgress.RowDone(now, FSweep.SettingIndex(), code == 0, FSweep.RequestsLeft(FSweep.AddressIndex() + 1));
  Q_EMIT RowDone(r);
  // A handler of the row may have stopped the sweep; the next step goes out of this notification.
  if (FState == State::Asking) QMetaObject::invokeMethod(this, &PortScan::NextStep, Qt::QueuedConnection);
}

void PortScan::NextStep() {
  // Checked again because a stop or a lost channel may have come between queueing and running.
  if (FState != State::Asking || FPending) return;
  if (FSweep.NextAddress())
    Ask();
  else
    Close();
}

void PortScan::Close() {
  FState = State::Closing;
  try {
    // With the channel already down there is no closing to wait for, so the closed notification is
    // played by hand to reach the next setting.
    if (!FMaster->HasLiveInterface() || !FMaster->Connected()) {
      ChannelChanged(false);
      return;
    }
    FChannelDeadline.start(kChannelWaitMs);
    FMaster->SetConnected(false);
  } catch (...) {
    Fail(platform::ErrorText(std::current_exception()));
  }
}

void PortScan::Stop() {
  if (FState == State::Done) return;
  // A stop always stops: the request is dropped and the channel closed even when a call fails.
  try {
    if (FPending && FMaster->HasLiveInterface()) FMaster->FreeTask(0);
  } catch (...) {
  }
  FPending = false;
  try {
    if (FMaster->HasLiveInterface() && FMaster->Connected()) FMaster->SetConnected(false);
  } catch (...) {
  }
  End();
}

void PortScan::Fail(const QString &text) {
  if (FState == State::Done) return;
  // The first failure is the one kept: Stop ends in Done, and later calls return above. The text
  // is never left empty, since an empty Failure() means that nothing failed.
  FFailure = text.isEmpty() ? OpenFailedText() : text;
  Stop();
}

void PortScan::End() {
  if (FState == State::Done) return;
  // Set before the signal, so a handler of Done sees Finished() true and a repeated Stop or End
  // does nothing.
  FState = State::Done;
  FChannelDeadline.stop();
  FProgress.Finish(FClock.elapsed());
  Q_EMIT Done();
}
