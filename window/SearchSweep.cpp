// The device search: every chosen port, every speed of the range, every address of the list, one
// request at a time. A request's result comes back as WM_EXCHANGE_RESULT, and its handler sends the
// next request or moves the channel on, so the window stays responsive throughout.

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>
#include <algorithm>
#include <exception>
#include <utility>

#include "DataModuleUnit.h"
#include "MainFormUnit.h"
#include "PortList.h"
#include "SweepOrder.h"

using QuornaSrv_TLB::TxLinkType;

namespace {

const QString kChoosePort = QStringLiteral("Выберите COM-порт");
const QString kSearchingAt = QStringLiteral("Идет поиск прибора по адресу %1...");

// Runs f when the scope ends, however it ends.
template <class F>
struct AtExit {
  F f;
  ~AtExit() { f(); }
};

}  // namespace

void TMainForm::ConnectSearch() {
  FPaintTimer = new QTimer(this);
  FPaintTimer->setSingleShot(true);
  connect(FPaintTimer, &QTimer::timeout, this, [this] {
    // What was held paints now, whatever the time since the last paint, with the list laid out in the
    // same wake-up.
    DevLV->LayOutDue();
    FLastPaint.invalidate();
    QEvent paint(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(this, &paint);
  });
  connect(BtnSearch, &QPushButton::clicked, this,
          [this] { platform::Guarded(FMessages, [this] { BtnSearchClick(); }); });
  connect(BtnStop, &QPushButton::clicked, this,
          [this] { platform::Guarded(FMessages, [this] { BtnStopClick(); }); });
}

bool TMainForm::event(QEvent *e) {
  if (e->type() == WM_EXCHANGE_RESULT) {
    platform::Guarded(FMessages, [this] { WMExchangeResult(); });
    return true;
  }
  if (e->type() == QEvent::UpdateRequest && PaintLater()) return true;
  const bool handled = QMainWindow::event(e);
  // A closed window ends its search; a step waiting for the server gives up at once.
  if (e->type() == QEvent::Close && e->isAccepted()) AbandonSearch();
  return handled;
}

bool TMainForm::PaintLater() {
  // Each row changes the list and the status bar; painting them per row would cost more than the row.
  // A search's start waits for the channel: its paint comes one frame later, with the first request out.
  const int interval = PaintInterval();
  const bool held = FLastPaint.isValid() && (FStarting || (FSearching && FLastPaint.elapsed() < interval));
  if (held) {
    // Qt asks again only once this one is served, so the timer brings the held paint with all that piled up.
    if (!FPaintTimer->isActive())
      FPaintTimer->start(FStarting ? kPaintIntervalMs : int(interval - FLastPaint.elapsed()));
    return true;
  }
  FLastPaint.start();
  return false;
}

int TMainForm::PaintInterval() const {
  const bool acting = FLastInput.isValid() && FLastInput.elapsed() < kUserActingMs;
  return acting ? kPaintIntervalMs : std::max(FQuietPaintMs, kPaintIntervalMs);
}

void TMainForm::SetQuietPaintInterval(int ms) {
  FQuietPaintMs = ms;
  if (!FPaintTimer || !FPaintTimer->isActive() || !FSearching || !FLastPaint.isValid()) return;
  FPaintTimer->start(int(std::max<qint64>(0, PaintInterval() - FLastPaint.elapsed())));
}

void TMainForm::PaintHeldSoon() {
  DevLV->SetLayoutPace(ResultListView::kLayoutIntervalMs);
  if (!FPaintTimer || !FPaintTimer->isActive()) return;
  const qint64 since = FLastPaint.isValid() ? FLastPaint.elapsed() : kPaintIntervalMs;
  if (since < kPaintIntervalMs) {
    FPaintTimer->start(int(kPaintIntervalMs - since));
    return;
  }
  // Due now: asked for as Qt asks, so it comes before what the loop's timers bring (a text that follows).
  FPaintTimer->stop();
  QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
}

void TMainForm::WatchInput() {
  // Input reaches the native window before any widget of it; a new one (the window made anew) is watched
  // instead.
  QWindow *w = windowHandle();
  if (w == FInputWindow) return;
  if (FInputWindow) FInputWindow->removeEventFilter(this);
  FInputWindow = w;
  if (w) w->installEventFilter(this);
}

bool TMainForm::eventFilter(QObject *watched, QEvent *e) {
  if (watched == FInputWindow && FInputWindow && e->isInputEvent()) {
    FLastInput.start();
    PaintHeldSoon();
  }
  return QMainWindow::eventFilter(watched, e);
}

void TMainForm::WatchChannelNotifications() {
  // A module set anew (or gone and replaced) gets a fresh watch; nothing is owed to a new one.
  if (FChannelWatch && FWatchedDM == FMainDM) return;
  disconnect(FChannelWatch);
  FChannelWatch =
      connect(FMainDM, &TMainDM::ChangeConnectionAppearedSet, this, [this] { ChannelNotified(); });
  FWatchedDM = FMainDM;
  FOwedChanges = 0;
}

void TMainForm::ChannelNotified() {
  if (FOwedChanges > 0) --FOwedChanges;
  // A lost server gives one closing notice for all that was owed.
  if (FMainDM->MBComMaster->LinkLostState()) FOwedChanges = 0;
  if (FWaitLoop && FMainDM->ChangeConnectionAppeared && FOwedChanges == 0) FWaitLoop->quit();
}

void TMainForm::BtnSearchClick() {
  // One sweep at a time: a press while the first channel opens changes nothing.
  if (FStarting || FSearching || !FMainDM) return;

  SelectedCOMPorts.clear();
  for (int i = 0; i < lbPorts->count(); ++i) {
    const QListWidgetItem *item = lbPorts->item(i);
    if (item->isSelected())
      SelectedCOMPorts.append(QStringLiteral("COM%1").arg(item->data(kPortNumberRole).toInt()));
  }
  COMPortsCount = static_cast<int>(SelectedCOMPorts.size());
  if (COMPortsCount == 0) {
    FMessages.showMessage(kChoosePort);
    return;
  }

  DevLV->clear();
  CurrentPortIndex = 0;
  SetCurrSpeedIndex(MinComSpeedCB->currentIndex());

  WatchChannelNotifications();
  const std::uint64_t generation = FSearchGeneration;
  FStarting = true;
  struct StartDone {
    bool &flag;
    ~StartDone() { flag = false; }
  } startDone{FStarting};

  if (!OpenChannel()) return;
  const WaitResult waited = WaitConnectionChange();
  if (Stale(generation) || waited == WaitResult::Abandoned) return;
  if (waited == WaitResult::Deadline) {
    FStatePanel->setText(NoChannelNoticeText());
    return;
  }
  if (!FMainDM->ServerConnected()) return;
  // The address text may have changed while the channel opened; never ask for an empty or invalid list.
  if (Addrs.empty() || !BtnSearch->isEnabled()) {
    CloseChannel();
    return;
  }

  AddrE->setEnabled(false);
  BtnSearch->setEnabled(false);
  BtnStop->setEnabled(true);
  FSearching = true;
  CurrentAddrIndex = 0;
  ProgressStarted();
  QueryCurrentAddress();
}

void TMainForm::QueryCurrentAddress() {
  QuornaSrvComp::TMBComMaster &m = *FMainDM->MBComMaster;
  const int address = CurrentAddress();
  m.SetDeviceAddres(address);
  m.SetRetries(RetriesUD->Position());
  m.SetAnswerDelay(DelayUD->Position());
  ProgressRequestSent();
  // The text follows the request, so the line works while the panel changes; a call that fails still
  // shows it, before what its failure shows.
  const AtExit shown{[this, address] { FStatePanel->setText(kSearchingAt.arg(address)); }};
  m.GetDeviceName(0);
  FRequestPending = true;
}

void TMainForm::WMExchangeResult() {
  // Only the answer to the request in flight counts: not one dropped by Stop, nor one of an older search.
  if (!FSearching || !FRequestPending) return;
  FRequestPending = false;
  const std::uint64_t generation = FSearchGeneration;

  // A frame behind the paint pace, so that the held paint comes first and lays the list out with it.
  const int paint = PaintInterval();
  DevLV->SetLayoutPace(paint > kPaintIntervalMs ? paint + kPaintIntervalMs : kPaintIntervalMs);
  const ResultRow result = CurrentResultRow();
  ResultCounted();
  // The row goes last. A new search clears the list, and this row with it, in a wait of this step.
  QPersistentModelIndex shownRow;
  const auto append = [this, &result, &shownRow, generation] {
    if (!Stale(generation)) shownRow = AppendResultRow(result);
  };
  const auto show = [this, &shownRow, generation] {
    ShowProgress();
    if (shownRow.isValid()) DevLV->scrollTo(shownRow, QAbstractItemView::EnsureVisible);
    // A search that ended meanwhile has put the focus where it belongs.
    if (!Stale(generation)) DevLV->setFocus();
  };

  if (Res == 0 && StopOnFoundCB->isChecked()) {
    append();
    show();
    CloseChannel();
    EndSearch(SearchFinishedText());
    return;
  }
  if (NextAddress()) {
    // The next request goes out first, so the line works while the window adds this row, shows the count
    // and scrolls to it; a call that fails still adds and shows them.
    const AtExit shown{[&] {
      append();
      show();
    }};
    QueryCurrentAddress();
    return;
  }
  append();
  show();
  if (NextSpeed()) {
    if (CloseAndWait() != WaitResult::Changed || Stale(generation)) return;
    if (!ReopenAndWait(generation)) return;
    CurrentAddrIndex = 0;
    QueryCurrentAddress();
    return;
  }
  if (NextPort()) {
    if (CloseAndWait() != WaitResult::Changed || Stale(generation)) return;
    SetCurrSpeedIndex(MinComSpeedCB->currentIndex());
    if (!ReopenAndWait(generation)) return;
    CurrentAddrIndex = 0;
    new QTreeWidgetItem(DevLV);
    QueryCurrentAddress();
    return;
  }
  CloseChannel();
  EndSearch(SearchFinishedText());
}

TMainForm::WaitResult TMainForm::CloseAndWait() {
  const std::uint64_t generation = FSearchGeneration;
  // A channel that is closed already brings no notification to wait for.
  if (!CloseChannel()) return WaitResult::Changed;
  const WaitResult waited = WaitConnectionChange();
  if (waited == WaitResult::Deadline && !Stale(generation)) Halt(NoChannelNoticeText());
  return waited;
}

bool TMainForm::ReopenAndWait(std::uint64_t generation) {
  // A failed open has shown its message; the sweep halts where it is until Stop.
  if (!OpenChannel()) return false;
  const WaitResult waited = WaitConnectionChange();
  if (Stale(generation) || waited == WaitResult::Abandoned) return false;
  if (waited == WaitResult::Deadline) {
    Halt(NoChannelNoticeText());
    return false;
  }
  // A channel that did not open halts the sweep too; panel 1 shows the closed channel.
  return FMainDM->ServerConnected();
}

bool TMainForm::NextAddress() {
  return NextAddressIndex(CurrentAddrIndex, static_cast<int>(Addrs.size()));
}

bool TMainForm::NextSpeed() {
  int index = FCurrSpeedIndex;
  if (!NextSpeedIndex(index, MaxComSpeedCB->currentIndex())) return false;
  SetCurrSpeedIndex(index);
  return true;
}

bool TMainForm::NextPort() {
  return NextPortIndex(CurrentPortIndex, static_cast<int>(SelectedCOMPorts.size()));
}

bool TMainForm::OpenChannel() {
  TMainDM &dm = *FMainDM;
  dm.ChangeConnectionAppeared = false;
  if (!dm.ServerPresent()) return false;
  QuornaSrvComp::TMBComMaster &m = *dm.MBComMaster;

  const QString machine = MachineNameE->text();
  if (!dm.ServerConnected() || m.RemoteMachineName() != machine) {
    try {
      dm.SetServerConnected(false);
      m.Disconnect();
      // Notifications still on their way from the old connection are dropped with it.
      FOwedChanges = 0;
      if (!machine.isEmpty()) {
        m.SetRemoteMachineName(machine);
        m.SetConnectKind(platform::ole::ckRemote);
      } else {
        m.SetRemoteMachineName(QString());
        m.SetConnectKind(platform::ole::ckRunningOrNew);
      }
      m.Connect();
    } catch (...) {
      FMessages.showMessage(machine.isEmpty() ? NoLocalServerText() : NoRemoteServerText(machine));
      return false;
    }
  }

  try {
    if (m.Connected()) {
      m.SetConnected(false);
      ++FOwedChanges;
    }
    m.SetComPort(SelectedCOMPorts[CurrentPortIndex]);
    m.SetComSpeed(MinComSpeedCB->itemText(FCurrSpeedIndex).toInt());
    m.SetLinkType(static_cast<TxLinkType>(LinkTypeRG->ItemIndex()));
    m.SetMode(ModeOfStopBits(1));
    const int parityItem = LinkParityControlRG->ItemIndex();
    m.SetParity(ParityOfItem(parityItem));
    if (parityItem < 0) LinkParityControlRG->SetItemIndex(0);
    try {
      m.SetInterByte(kInterByteMs);
    } catch (...) {
      // A server without this setting keeps its own gap.
    }
    m.SetConnected(true);
    ++FOwedChanges;
  } catch (...) {
    FMessages.showMessage(OpenFailedText());
    return false;
  }
  return true;
}

bool TMainForm::CloseChannel() {
  FMainDM->ChangeConnectionAppeared = false;
  QuornaSrvComp::TMBComMaster &m = *FMainDM->MBComMaster;
  // Without a live server there is no channel to close, and asking would start or wait for a server.
  if (!m.HasLiveInterface()) return false;
  if (!m.Connected()) return false;
  m.SetConnected(false);
  ++FOwedChanges;
  return true;
}

TMainForm::WaitResult TMainForm::WaitConnectionChange() {
  QPointer<TMainDM> dm(FMainDM);
  const auto arrived = [&] { return dm && dm->ChangeConnectionAppeared && FOwedChanges == 0; };
  const std::uint64_t generation = FSearchGeneration;
  bool expired = false;
  if (!arrived()) {
    // The window goes on meanwhile: Stop, the notifications and every other control run in this loop.
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, [&] {
      expired = true;
      loop.quit();
    });
    QEventLoop *outer = std::exchange(FWaitLoop, &loop);
    deadline.start(FConnectionWaitMs);
    loop.exec();
    FWaitLoop = outer;
  }
  if (!dm) return WaitResult::Abandoned;
  const bool changed = arrived();
  dm->ChangeConnectionAppeared = false;
  if (Stale(generation)) return WaitResult::Abandoned;
  if (changed) return WaitResult::Changed;
  // Quit from outside (the application ending) counts as given up.
  return expired ? WaitResult::Deadline : WaitResult::Abandoned;
}

void TMainForm::BtnStopClick() {
  if (!FSearching) return;
  // A stop always stops: the channel closes and the search ends even when the server fails a call;
  // the first failure is reported afterwards.
  std::exception_ptr failure;
  try {
    // A lost or absent server has no task to drop; Stop never starts or waits for one.
    if (FMainDM->MBComMaster->HasLiveInterface()) FMainDM->MBComMaster->FreeTask(0);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    CloseChannel();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  EndSearch(SearchInterruptedText());
  if (failure) std::rethrow_exception(failure);
}

void TMainForm::Halt(const QString &text) {
  // Searching, with nothing in flight, until Stop.
  FStatePanel->setText(text);
  PaintHeldSoon();
}

void TMainForm::EndSearch(const QString &text) {
  ++FSearchGeneration;
  FSearching = false;
  FRequestPending = false;
  if (FWaitLoop) FWaitLoop->quit();
  AddrE->setEnabled(true);
  BtnSearch->setEnabled(true);
  BtnStop->setEnabled(false);
  AddrE->setFocus();
  FStatePanel->setText(text);
  ProgressEnded();
  PaintHeldSoon();
}

void TMainForm::AbandonSearch() {
  ++FSearchGeneration;
  FRequestPending = false;
  if (FWaitLoop) FWaitLoop->quit();
  if (!FSearching) return;
  FSearching = false;
  PaintHeldSoon();
  AddrE->setEnabled(true);
  BtnSearch->setEnabled(true);
  BtnStop->setEnabled(false);
}
