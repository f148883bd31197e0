#pragma once

// The byte stream between a client and the server, at both ends: the client reads its answers from it and
// the server its calls. A local server is reached over a Unix socket, one on another machine over TLS;
// both are a LinkStream, so the code above serves them alike.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>

class QIODevice;
class QLocalSocket;

namespace platform::ole {

// Why a stream ended, as the client's user reads it.
inline const QString kServerClosedText = QStringLiteral("сервер закрыл соединение");
inline const QString kClosedHereText = QStringLiteral("соединение закрыто");

class LinkStream : public QObject {
  Q_OBJECT
 public:
  ~LinkStream() override;

  // Not ended, and the socket is connected.
  bool isOpen() const;
  QByteArray readAll();
  // Hands the bytes to the system now (what it cannot take yet stays queued); false when the stream is
  // ended or closing.
  bool write(const QByteArray &bytes);
  // Bytes written but not yet sent.
  virtual qint64 pendingBytes() const = 0;
  // Bounds what the stream reads ahead of its reader; a peer that sends more waits until it is read.
  virtual void setReadBufferSize(qint64 bytes) = 0;
  // Sends what is queued, then ends the stream; a peer that reads nothing more is cut off after the close
  // timeout.
  void close();
  // Ends the stream now; unsent bytes are dropped.
  void abort();
  // Blocks the thread until bytes arrive (readyRead is emitted from inside), the stream ends (closed too)
  // or the time is up; no other event is handled meanwhile. False when nothing came.
  bool waitForReadyRead(int timeoutMs);
  // What the stream leads to, for logs and error texts.
  QString peer() const { return peer_; }
  void setCloseTimeout(int ms) { closeTimeoutMs_ = ms; }

 Q_SIGNALS:
  void readyRead();
  // Emitted once, when the stream ends for whatever reason. Never from inside write(), close() or abort():
  // their caller is still handling this stream.
  void closed(const QString &why);

 protected:
  // The device stays owned by the subclass, which calls watch() once it is set up.
  LinkStream(QIODevice *device, QString peer, QObject *parent);
  // Follows the device's end; errorOf maps its error to a text, empty for an error that ends nothing.
  template <typename Socket, typename Error>
  void watch(Socket *socket, QString (*errorOf)(Error));
  virtual bool connected() const = 0;
  // Starts the orderly end of the connection.
  virtual void disconnectDevice() = 0;
  virtual void abortDevice() = 0;
  virtual void flushDevice() = 0;
  void end(const QString &why);

 private:
  QIODevice *device_;
  QString peer_;
  int closeTimeoutMs_ = 2000;
  int inCall_ = 0;  // inside write(), close() or abort()
  bool closing_ = false;
  bool ended_ = false;
};

template <typename Socket, typename Error>
void LinkStream::watch(Socket *socket, QString (*errorOf)(Error)) {
  connect(socket, &Socket::disconnected, this,
          [this] { end(closing_ ? kClosedHereText : kServerClosedText); });
  connect(socket, &Socket::errorOccurred, this, [this, errorOf](Error e) {
    const QString why = errorOf(e);
    if (why.isEmpty()) return;
    end(why);
    // The socket is still inside its own handling here: it is ended from the event loop.
    QMetaObject::invokeMethod(
        this, [this] { abortDevice(); }, Qt::QueuedConnection);
  });
  // A socket that ended before it was handed over.
  if (!connected()) {
    ++inCall_;
    end(kServerClosedText);
    --inCall_;
  }
}

// A connection on a Unix socket.
class LocalStream final : public LinkStream {
  Q_OBJECT
 public:
  // Takes a connected socket.
  LocalStream(std::unique_ptr<QLocalSocket> socket, QString peer, QObject *parent = nullptr);
  ~LocalStream() override;

  qint64 pendingBytes() const override;
  void setReadBufferSize(qint64 bytes) override;

 private:
  bool connected() const override;
  void disconnectDevice() override;
  void abortDevice() override;
  void flushDevice() override;

  std::unique_ptr<QLocalSocket> socket_;
};

// Connects to a Unix socket. nullptr with *error when nobody listens there (no socket file, a stale
// one, or no answer within timeoutMs).
std::unique_ptr<LinkStream> ConnectLocalSocket(const QString &path, int timeoutMs, QString *error);

}  // namespace platform::ole
