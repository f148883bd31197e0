#pragma once

// The byte channel between a client and a server process. The local server is reached over a Unix
// socket; other channels (a secured TCP link) implement the same interface.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>

class QIODevice;
class QLocalSocket;

namespace platform::ole {

// Why a channel ended, as the user reads it.
inline const QString kServerClosedText = QStringLiteral("сервер закрыл соединение");
inline const QString kClosedHereText = QStringLiteral("соединение закрыто");

class IChannelTransport : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual bool IsOpen() const = 0;
  virtual QByteArray ReadAll() = 0;
  // Queues the bytes for sending; false when the channel is closed.
  virtual bool Write(const QByteArray &bytes) = 0;
  virtual void Close() = 0;
  // Blocks the thread until bytes arrive (ReadyRead is emitted from inside), the channel ends or the time
  // is up; no other event is handled meanwhile. False when nothing came.
  virtual bool WaitForReadyRead(int timeoutMs) = 0;
  // What the channel leads to, for error texts.
  virtual QString Peer() const = 0;

 Q_SIGNALS:
  void ReadyRead();
  // Emitted once, when the channel ends for whatever reason.
  void Closed(const QString &why);
};

// What every socket channel shares: reading, writing, and ending exactly once.
class SocketTransport : public IChannelTransport {
  Q_OBJECT
 public:
  QByteArray ReadAll() override;
  bool Write(const QByteArray &bytes) override;
  bool WaitForReadyRead(int timeoutMs) override;

 protected:
  // The device stays owned by the subclass and must outlive this part.
  SocketTransport(QIODevice *device, QObject *parent);
  bool Ended() const { return ended_; }
  // Hands written bytes to the system now rather than on the next event-loop pass.
  virtual void Flush() = 0;
  // Emits Closed, the first time only.
  void End(const QString &why);

 private:
  QIODevice *device_;
  bool ended_ = false;
};

class LocalSocketTransport final : public SocketTransport {
  Q_OBJECT
 public:
  // Takes a connected socket.
  explicit LocalSocketTransport(std::unique_ptr<QLocalSocket> socket, QObject *parent = nullptr);
  ~LocalSocketTransport() override;

  bool IsOpen() const override;
  void Close() override;
  QString Peer() const override;

 private:
  void Flush() override;

  std::unique_ptr<QLocalSocket> socket_;
  QString path_;
};

// Connects to a Unix socket. nullptr with *error when nobody listens there (no socket file, a stale
// one, or no answer within timeoutMs).
std::unique_ptr<IChannelTransport> ConnectLocalSocket(const QString &path, int timeoutMs, QString *error);

}  // namespace platform::ole
