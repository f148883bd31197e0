#pragma once

// One client: the hello/welcome exchange, then calls to its own server object and that object's
// notifications back as events.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QVariant>
#include <memory>
#include <optional>

#include "LinkStream.h"
#include "OleTypes.h"
#include "Wire.h"

namespace quornasrv {

class ComMasterObject;
class LineService;

struct ConnectionLimits {
  int helloTimeoutMs = 5000;
  // A welcomed client without an open channel or a task that makes no call for this long is closed; it
  // reconnects on its next call.
  int idleTimeoutMs = 120000;
  // A client that stops reading is dropped before its unsent events pile up without bound.
  qint64 maxPendingBytes = 4 * 1024 * 1024;
};

class Connection final : public QObject, private platform::ole::IEventSink {
  Q_OBJECT
 public:
  Connection(std::unique_ptr<platform::ole::LinkStream> stream, LineService &lines,
             const ConnectionLimits &limits, QObject *parent = nullptr);
  ~Connection() override;

  bool welcomed() const { return object_ != nullptr; }
  // Welcomed, not closing, with no open channel and no task: nothing is lost when it goes.
  bool idle() const;
  // Not welcomed yet and not closing: it holds nothing, like an idle client.
  bool awaitingHello() const { return !object_ && !closing_; }
  // How long since its last call (or its welcome); before the hello, how long it has been connected.
  qint64 quietMs() const { return quiet_.elapsed(); }
  // Closes a client that holds nothing (idle, or before its hello), past its idle bound or to make way for
  // another; a welcomed one reconnects when it needs the server again.
  void letGo(const QString &reason);
  // Refuses the client with a welcome that says why, then closes.
  void refuse(const QString &reason);

 Q_SIGNALS:
  // The stream is over and the object released; the owner deletes the connection later.
  void finished();

 private:
  void onReadyRead();
  // Handles the messages read so far, a bounded number per pass of the event loop.
  void handleRead();
  void handle(const platform::wire::Message &m);
  void send(const platform::wire::Message &m);
  void drop(const QString &reason);
  void onClosed();
  void Invoke(int dispId, const QVariantList &params) override;

  std::unique_ptr<platform::ole::LinkStream> stream_;
  LineService &lines_;
  ConnectionLimits limits_;
  platform::wire::FrameReader reader_;
  QTimer helloTimer_;
  QTimer idleTimer_;
  QTimer more_;  // the rest of a burst, on the next pass
  QElapsedTimer quiet_;
  std::unique_ptr<ComMasterObject> object_;
  QString peer_;
  // A one-way call that failed: told in the answer of the next call that is not one-way.
  struct Failure {
    platform::ole::HRESULT status = 0;
    QVariant text;
  };
  std::optional<Failure> failedOneWay_;
  bool closing_ = false;
  bool finished_ = false;
};

}  // namespace quornasrv
