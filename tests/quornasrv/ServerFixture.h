#pragma once

// Real programs for the server tests: a quornasrv (the simulator is MbsimProcess), plus a client component
// that records its notifications and a raw client that speaks the wire protocol by hand.

#include <QByteArray>
#include <QLocalSocket>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>

#include "Changes.h"
#include "QuornaSrvComp.h"
#include "Wire.h"

struct Exchange {
  int qid = 0, addr = 0, fn = 0;
  QVariant value;
  quint32 result = 0;
};

class RecordingClient {
 public:
  RecordingClient();
  // First, so that it outlives the component's callbacks.
  Changes recorded;
  QuornaSrvComp::TMBComMaster comp;
  QList<bool> changes;
  QList<Exchange> exchanges;
  QList<Exchange> of(int qid) const;
  // Opens the channel on that port and waits for its notification; false when it reports closed.
  bool open(const QString &port, int speed = 19200);
  // Asks for the name at an address and waits for the one answer with that QID.
  Exchange name(int address, int qid = 0, int timeoutMs = 10000);
};

// A program of the build tree, such as quornasrv, its output gathered.
class Program {
 public:
  ~Program();
  bool start(const QString &relative, const QStringList &args);
  // Waits until its standard output or error holds the text.
  bool waitFor(const QByteArray &text, int timeoutMs = 10000);
  void stop();
  QProcess process;
  QByteArray out;
  Changes changes;
};

class RawClient {
 public:
  bool connectTo(const QString &path);
  void send(const platform::wire::Message &m);
  void sendBytes(const QByteArray &bytes);
  // Waits for the next message of that kind.
  std::optional<platform::wire::Message> waitFor(platform::wire::Kind kind, int timeoutMs = 5000);
  bool waitClosed(int timeoutMs);
  bool hello(int version = platform::wire::kProtocolVersion);
  QLocalSocket socket;
  Changes changes;
  platform::wire::FrameReader reader;
  QList<platform::wire::Message> got;
};

platform::wire::Message Call(qint64 id, int slot, QVariantList args);
