#pragma once

// The client end of a server object in another process, spoken to with the wire protocol.
//
// A call writes one message and waits for its answer with a deadline, in a local event loop that takes no
// user input. Notifications that arrive meanwhile are held; all notifications reach the sinks later from
// the event loop, never inside a call.

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QSet>
#include <QUuid>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

#include "LinkStream.h"
#include "OleTypes.h"
#include "Wire.h"

namespace platform::ole {

// The text of a call on a lost link: which server, and why the link ended.
QString LostText(const QString &peer, const QString &why);

// Marks an object whose notifications already come from the event loop and outside its calls, so a
// sink may handle them at once.
class IEventLoopSource {
 public:
  virtual ~IEventLoopSource() = default;
};

class RemoteDispatch final : public IDispatchObject,
                             public IEventLoopSource,
                             public std::enable_shared_from_this<RemoteDispatch> {
 public:
  struct Options {
    int callTimeoutMs = 10000;
    QList<QUuid> interfaces;  // what the class offers, answered by Supports
    // A link over the network may go silent without closing. With pingIntervalMs > 0 the server is pinged
    // that often, and a link that brought nothing for silenceLimitMs counts as lost.
    int pingIntervalMs = 0;
    int silenceLimitMs = 0;
  };

  // Greets the server on an open channel and waits for its welcome. Throws EOleSysError when the
  // server refuses, speaks another protocol version, closes, or does not answer in time.
  static std::shared_ptr<RemoteDispatch> Open(std::unique_ptr<LinkStream> stream, const QUuid &clsid,
                                              const Options &options);

  ~RemoteDispatch() override;
  RemoteDispatch(const RemoteDispatch &) = delete;
  RemoteDispatch &operator=(const RemoteDispatch &) = delete;

  bool Supports(const QUuid &iid) const override;
  // A failure of the link itself is RPC_E_DISCONNECTED or RPC_E_TIMEOUT with a text in *result.
  HRESULT Invoke(int slot, const QVariantList &args, QVariant *result) override;
  // Held and written with the next call (or on the next pass of the event loop), so a few writes and the
  // call that needs them cost one round trip. A failure comes back as the next call's.
  HRESULT Post(int slot, const QVariantList &args, QVariant *error) override;
  void Advise(IEventSink *sink) override;
  void Unadvise(IEventSink *sink) override;

  bool IsConnected() const { return !closed_; }
  // Reads what the link holds without waiting, so an end the event loop has not yet seen is noticed
  // (and told to the sinks from the event loop, as any other); then IsConnected().
  bool Probe();
  // Why the link ended; empty while it is up.
  const QString &CloseReason() const { return closeReason_; }

 private:
  struct Answer {
    HRESULT status = 0;
    QVariant value;
  };

  RemoteDispatch(std::unique_ptr<LinkStream> stream, const Options &options);
  void Pump();
  void OnClosed(const QString &why);
  // Runs a local event loop until done() holds, the link ends or the time is up; true when done() holds.
  bool WaitFor(const std::function<bool()> &done, int timeoutMs);
  // The same, waiting on the link alone for its first few milliseconds.
  bool Await(const std::function<bool()> &done, int timeoutMs);
  void ScheduleDelivery();
  void Deliver();
  void Ping();
  // Writes what Post held, then the frame; false when the link cannot take it.
  bool Send(const QByteArray &frame);
  void FlushPosted();

  std::unique_ptr<LinkStream> stream_;
  Options options_;
  wire::FrameReader reader_;
  std::optional<wire::Message> welcome_;
  QSet<qint64> waiting_;
  QHash<qint64, Answer> answers_;
  QList<wire::Message> held_;
  QByteArray posted_;                 // one-way calls not yet written
  QSet<qint64> oneWay_;               // one-way calls a server of an older kind may still answer
  std::optional<Answer> failedPost_;  // the first failure such an answer told
  std::vector<IEventSink *> sinks_;
  qint64 nextId_ = 0;
  int inCall_ = 0;
  bool closed_ = false;
  bool lossDelivered_ = false;
  QString closeReason_;
  QElapsedTimer lastHeard_;
  std::unique_ptr<QTimer> pingTimer_;
  // The steps due from the event loop, on zero-time timers rather than posted calls: one that the next
  // call makes needless (the write of what Post held) is stopped before it wakes the loop, and a due one
  // runs on the loop's next pass without a wake-up of its own.
  std::unique_ptr<QTimer> flushTimer_;
  std::unique_ptr<QTimer> deliveryTimer_;
};

}  // namespace platform::ole
