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
