#pragma once

// The user's Unix socket. One server per socket: a lock file beside it decides who serves, so two tools
// that start servers at the same moment end up on the same one, and a socket file left by a dead server
// is taken over.

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>

namespace platform::ole {
class LinkStream;
}

namespace quornasrv {

class LocalEndpoint final : public QObject {
  Q_OBJECT
 public:
  enum class Outcome { Listening, OtherServer, Failed };
  Q_ENUM(Outcome)

  // isDefault: the socket lies in the user's runtime folder, whose folder this endpoint owns.
  LocalEndpoint(QString socketPath, bool isDefault, QObject *parent = nullptr);
  ~LocalEndpoint() override;

  // $XDG_RUNTIME_DIR/quorna/quornasrv.sock
  static QString defaultSocketPath();
  // quornasrv.lock beside quornasrv.sock; <path>.lock for other names.
  static QString lockPathFor(const QString &socketPath);

  // Starts taking the socket; settled() follows once, from the event loop.
  void start();
  // Removes the socket file so no new client finds this server; connections already on their way
  // are still accepted.
  void unpublish();
  // Publishes the socket again after unpublish().
  bool republish(QString *error);
  const QString &socketPath() const { return path_; }

 Q_SIGNALS:
  void settled(quornasrv::LocalEndpoint::Outcome outcome, const QString &message);
  void newStream(platform::ole::LinkStream *stream);  // the receiver takes ownership

 private:
  void attempt();
  bool prepareFolder(QString *error);
  bool listen(QString *error);
  void settle(Outcome outcome, const QString &message);
  void onNewConnection();

  QString path_;
  bool isDefault_;
  int lockFd_ = -1;
  QLocalServer server_;
  QLocalSocket probe_;
  QTimer retry_;
  QElapsedTimer waiting_;
  bool settled_ = false;
};

}  // namespace quornasrv
