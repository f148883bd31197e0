#pragma once

// A client's byte stream, whatever carries it. The connection code sees only this, so a local socket
// and an encrypted TCP stream are served alike.

#include <QByteArray>
#include <QObject>
#include <QString>

class QLocalSocket;

namespace quornasrv {

class Channel : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~Channel() override = default;

  virtual QByteArray readAll() = 0;
  // Queues bytes for sending; false when the stream is already unusable.
  virtual bool write(const QByteArray &bytes) = 0;
  // Bytes written but not yet sent.
  virtual qint64 pendingBytes() const = 0;
  // Sends what is queued, then ends the stream; closed() follows.
  virtual void close() = 0;
  virtual QString peer() const = 0;

 Q_SIGNALS:
  void readyRead();
  void closed();
};

// A connection on the user's Unix socket.
class LocalChannel final : public Channel {
  Q_OBJECT
 public:
  // Takes ownership of the socket.
  explicit LocalChannel(QLocalSocket *socket, QObject *parent = nullptr);
  ~LocalChannel() override;

  QByteArray readAll() override;
  bool write(const QByteArray &bytes) override;
  qint64 pendingBytes() const override;
  void close() override;
  QString peer() const override;

 private:
  QLocalSocket *socket_;
  bool closed_ = false;
};

}  // namespace quornasrv
