#pragma once

// The far end of a pseudo-terminal, played by a test: it reads the requests the engine sends to the
// slave side and answers with scripted chunks.

#include <QByteArray>
#include <QByteArrayList>
#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

class PtyDevice : public QObject {
  Q_OBJECT
 public:
  explicit PtyDevice(int requestSize, QObject *parent = nullptr);
  ~PtyDevice() override;

  bool isOpen() const { return master_ >= 0; }
  QString slavePath() const { return slavePath_; }

  // Called with each whole request (requestSize bytes) and its index from 0.
  std::function<void(int index, const QByteArray &request)> onRequest;

  // Plays a script: chunks written in order; "ECHO" writes the request back; "@N" waits N ms first.
  void play(const QByteArrayList &script, const QByteArray &request);
  void write(const QByteArray &bytes);
  // Closes the master side, as when a USB adapter is pulled.
  void vanish();
  // Waits, without running the event loop, until the line's input queue (the engine's side) holds at
  // least n bytes: they are in the driver and nobody has read them yet.
  bool waitUntilQueued(int n, int timeoutMs);
  // The engine's side of the line, for a test that reads behind the engine's back.
  int slaveFd() const { return slave_; }

  const QList<QByteArray> &requests() const { return requests_; }

 private:
  void onReadable();

  int requestSize_;
  int master_ = -1;
  int slave_ = -1;
  QString slavePath_;
  std::unique_ptr<QSocketNotifier> notifier_;
  QByteArray buf_;
  QList<QByteArray> requests_;
};
