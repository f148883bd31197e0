#pragma once

// A scripted Modbus server for the sweep tests: one object per connection, as the real server gives,
// sharing one script that says which devices answer and which calls fail, and keeping a log of what
// the tool asked. Notifications are posted to the event loop, never delivered inside a call.

#include <QCoreApplication>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <functional>
#include <memory>

#include "MBComMasterDisp.h"
#include "OleTypes.h"

namespace sweeptest {

using namespace QuornaSrv_TLB;
using platform::ole::HRESULT;

struct Answer {
  std::uint32_t result = mrNoAnswer;
  QString name;
};

struct Script {
  // Answers by "COMn speed address"; every other address is silent.
  QHash<QString, Answer> devices;
  // Ports whose channel does not open (the server tells it closed).
  QStringList unopenable;
  // The operation named here ("Set_ComPort", "FreeTask", ...) fails at its failCall-th call, or at every
  // call when failCall is 0.
  QString failOp;
  int failCall = 0;
  // How many channel notifications the server gives before it falls silent; -1 for no limit.
  int channelNotices = -1;
  // Held notifications wait for release...() instead of being posted.
  bool holdChannel = false;
  bool holdAnswers = false;
  // Runs at each logged call, with its log entry, before the call takes effect.
  std::function<void(const QString &entry)> onCall;

  // "port COM1", "speed 9600", "link 0", "mode 0", "parity 2", "interbyte 50", "connected 1",
  // "address 5", "retries 1", "delay 100", "ask COM1 9600 5", "free 0".
  QStringList log;
  QHash<QString, int> calls;

  // The log entries that start with a prefix, without it: Entries("ask ") gives "COM1 9600 5", ...
  QStringList Entries(const QString &prefix) const {
    QStringList out;
    for (const QString &e : log)
      if (e.startsWith(prefix)) out << e.mid(prefix.size());
    return out;
  }

  void ReleaseChannel() { Release(heldChannel); }
  void ReleaseAnswers() { Release(heldAnswers); }

  // Internal: what the objects hold back.
  QList<std::function<void()>> heldChannel;
  QList<std::function<void()>> heldAnswers;

 private:
  static void Release(QList<std::function<void()>> &held) {
    const QList<std::function<void()>> all = std::exchange(held, {});
    for (const auto &f : all) QTimer::singleShot(0, QCoreApplication::instance(), f);
  }
};

class SweepServer : public TMBComMasterObject, public std::enable_shared_from_this<SweepServer> {
 public:
  explicit SweepServer(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  HRESULT Set_ComPort(const QString &v) override {
    return Rec("Set_ComPort", "port " + v, [&] { port_ = v; });
  }
  HRESULT Set_ComSpeed(std::int32_t v) override {
    return Rec("Set_ComSpeed", QStringLiteral("speed %1").arg(v), [&] { speed_ = v; });
  }
  HRESULT Set_LinkType(TxLinkType v) override {
    return Rec("Set_LinkType", QStringLiteral("link %1").arg(v));
  }
  HRESULT Set_Mode(TxMBMode v) override { return Rec("Set_Mode", QStringLiteral("mode %1").arg(v)); }
  HRESULT Set_Parity(TxParity v) override { return Rec("Set_Parity", QStringLiteral("parity %1").arg(v)); }
  HRESULT Set_InterByte(std::int32_t v) override {
    return Rec("Set_InterByte", QStringLiteral("interbyte %1").arg(v));
  }
  HRESULT Set_DeviceAddres(std::int32_t v) override {
    return Rec("Set_DeviceAddres", QStringLiteral("address %1").arg(v), [&] { address_ = v; });
  }
  HRESULT Set_Retries(std::int32_t v) override {
    return Rec("Set_Retries", QStringLiteral("retries %1").arg(v));
  }
  HRESULT Set_AnswerDelay(std::int32_t v) override {
    return Rec("Set_AnswerDelay", QStringLiteral("delay %1").arg(v));
  }
  HRESULT Get_Connected(bool &v) override {
    v = connected_;
    return Check("Get_Connected");
  }
  HRESULT Set_Connected(bool v) override {
    return Rec("Set_Connected", QStringLiteral("connected %1").arg(int(v)), [&] {
      connected_ = v && !script_->unopenable.contains(port_);
      PostChannel(connected_);
    });
  }
  HRESULT GetDeviceName(std::int32_t QID) override {
    if (!connected_) return Fail(platform::ole::E_FAIL, QStringLiteral("the channel is closed"));
    const QString key = QStringLiteral("%1 %2 %3").arg(port_).arg(speed_).arg(address_);
    return Rec("GetDeviceName", "ask " + key, [&] {
      const Answer a = script_->devices.value(key);
      std::weak_ptr<SweepServer> weak = weak_from_this();
      const std::int32_t address = address_;
      auto notify = [weak, QID, address, a] {
        if (auto self = weak.lock())
          self->NotifyExchange(QID, address, 0x2B, a.name.isEmpty() ? QVariant() : QVariant(a.name),
                               a.result);
      };
      if (script_->holdAnswers)
        script_->heldAnswers << notify;
      else
        QTimer::singleShot(0, QCoreApplication::instance(), notify);
    });
  }
  HRESULT FreeTask(std::int32_t QID) override { return Rec("FreeTask", QStringLiteral("free %1").arg(QID)); }

 private:
  void PostChannel(bool state) {
    if (script_->channelNotices == 0) return;
    if (script_->channelNotices > 0) --script_->channelNotices;
    std::weak_ptr<SweepServer> weak = weak_from_this();
    auto notify = [weak, state] {
      if (auto self = weak.lock()) self->NotifyChangeConnected(state);
    };
    if (script_->holdChannel)
      script_->heldChannel << notify;
    else
      QTimer::singleShot(0, QCoreApplication::instance(), notify);
  }

  HRESULT Check(const QString &op) {
    const int n = ++script_->calls[op];
    if (op == script_->failOp && (script_->failCall == 0 || script_->failCall == n))
      return Fail(platform::ole::E_FAIL, QStringLiteral("scripted failure of %1").arg(op));
    return platform::ole::S_OK;
  }

  HRESULT Rec(const QString &op, const QString &entry, const std::function<void()> &effect = {}) {
    const HRESULT hr = Check(op);
    if (platform::ole::Failed(hr)) return hr;
    script_->log << entry;
    if (script_->onCall) script_->onCall(entry);
    if (effect) effect();
    return hr;
  }

  std::shared_ptr<Script> script_;
  QString port_;
  std::int32_t speed_ = 0;
  std::int32_t address_ = 0;
  bool connected_ = false;
};

}  // namespace sweeptest
