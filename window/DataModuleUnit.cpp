#include "DataModuleUnit.h"

#include <QCoreApplication>
#include <QLabel>

#include "DeviceName.h"
#include "MainFormUnit.h"
#include "MbcResults.h"
#include "ServerVersion.h"

TMainDM::TMainDM(TMainForm &form, platform::ole::ClassTable *classes)
    : MBComMaster(new QuornaSrvComp::TMBComMaster(this)), FMainForm(form) {
  MBComMaster->setObjectName(QStringLiteral("MBComMaster"));
  MBComMaster->SetAutoConnect(false);
  MBComMaster->SetConnectKind(platform::ole::ckRunningOrNew);
  MBComMaster->SetClassTable(classes);
  MBComMaster->OnChangeConnected([this](QuornaSrvComp::TMBComMaster &sender, bool connected) {
    MBComMasterChangeConnected(sender, connected);
  });
  MBComMaster->OnExchange([this](QuornaSrvComp::TMBComMaster &sender, std::int32_t qid, std::int32_t addr,
                                 std::int32_t fn, const QVariant &value, std::uint32_t result) {
    MBComMasterExchange(sender, qid, addr, fn, value, result);
  });
  // An error escaping a handler is the general error report's, as in any other handler.
  MBComMaster->SetEventErrorHandler(
      [this](std::exception_ptr e) { FMainForm.Messages().showError(platform::ErrorText(std::move(e))); });
  MBComMaster->Loaded();
  platform::Guarded(FMainForm.Messages(), [this] { DataModuleCreate(); });
  // The server's start (the better part of the first search's wait) runs while the window opens; the
  // first search connects to it as to any running server, and reports a server that did not come.
  MBComMaster->StartAhead([this] {
    if (MBComMaster->GettingServer() || MBComMaster->HasLiveInterface() || FMainForm.Searching()) return;
    try {
      // Held from now on, so it does not leave before the first search.
      MBComMaster->Connect();
    } catch (...) {
      // The first search meets the same failure and reports it.
    }
  });
}

TMainDM::~TMainDM() {
  // The component goes first, without closing the serial channel; no notification reaches a module
  // that is going away.
  MBComMaster->OnChangeConnected(nullptr);
  MBComMaster->OnExchange(nullptr);
  delete MBComMaster;
}

void TMainDM::DataModuleCreate() {
  SetServerConnected(false);
  ChangeConnectionAppeared = false;
}

void TMainDM::SetServerConnected(bool value) {
  FServerConnected = value;
  FMainForm.MainSBPanel(1)->setText(value ? QStringLiteral("Канал связи открыт...")
                                          : QStringLiteral("Канал связи закрыт..."));
}

namespace {

// Panel 1's tooltip for a channel the notification left closed: why the port did not open, or why an
// open channel was lost. The server's reason may be a system text in English; the lead-in is ours.
QString ChannelFailureText(const QString &reason, bool wasOpen) {
  if (reason.isEmpty()) return {};
  return (wasOpen ? QStringLiteral("Канал связи потерян: ") : QStringLiteral("Порт не открыт: ")) + reason;
}

}  // namespace

void TMainDM::MBComMasterChangeConnected(QuornaSrvComp::TMBComMaster &Sender, bool Connected) {
  // Each notification replaces the last one's reason; an open channel clears it.
  FMainForm.MainSBPanel(1)->setToolTip(
      Connected ? QString() : ChannelFailureText(Sender.ChannelFailure(), FServerConnected));
  SetServerConnected(Connected);
  ChangeConnectionAppeared = true;
  Q_EMIT ChangeConnectionAppearedSet();
}

void TMainDM::MBComMasterExchange(QuornaSrvComp::TMBComMaster & /*Sender*/, std::int32_t QID,
                                  std::int32_t /*MBAddr*/, std::int32_t /*FunNumber*/, const QVariant &Value,
                                  std::uint32_t Result) {
  // The search asks only with QID 0; anything else is not ours.
  if (QID != 0) return;
  FMainForm.DevName = CutDeviceName(ExchangeValueText(Value));
  const int res = static_cast<int>(Result);
  FMainForm.MBRes = MbcResToStr(res);
  FMainForm.Res = res;
  QCoreApplication::postEvent(&FMainForm, new QEvent(WM_EXCHANGE_RESULT));
}

bool TMainDM::ServerPresent() {
  const ServerVersionCheck check = CheckServerVersion(RegisteredServerVersion());
  if (check.result == ServerVersionResult::Usable) return true;
  FMainForm.Messages().showMessage(check.message);
  return false;
}
