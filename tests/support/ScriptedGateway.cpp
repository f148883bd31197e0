/*
 * A worker on its own thread does all the socket work, while the outer object starts it, ends it
 * and reads what it recorded. Incoming bytes pass a telnet decoder when the script asks for RFC
 * 2217, gather per connection until a request frame is whole, and go to the script's device, whose
 * answer is sent back in timed pieces. The recorded frames, commands and counters are shared
 * between the threads under one mutex. The script is stored before the thread starts and only read
 * after that, so it needs no lock.
 */
#include "ScriptedGateway.h"

#include <QMutexLocker>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {

constexpr unsigned char kIac = 255, kSb = 250, kSe = 240, kWill = 251, kWont = 252, kDo = 253, kDont = 254;
constexpr unsigned char kComPort = 44;
constexpr int kRequestSize = 8;

// Doubles each 255 byte, since a lone one would start a telnet command: 01 FF 02 goes out as 01 FF
// FF 02.
QByteArray Escaped(const QByteArray &data) {
  QByteArray out;
  for (const char c : data) {
    out.append(c);
    if (static_cast<unsigned char>(c) == kIac) out.append(c);
  }
  return out;
}

QByteArray Bytes(std::initializer_list<unsigned char> list) {
  QByteArray b;
  for (const unsigned char c : list) b.append(static_cast<char>(c));
  return b;
}

}  // namespace

class ScriptedGateway::Worker : public QObject {
 public:
  explicit Worker(ScriptedGateway &g) : g_(g) {}

  // Must run on the worker's thread, so that the server and its sockets belong to that thread's
  // event loop. Port 0 lets the system pick a free one.
  quint16 listen() {
    server_ = new QTcpServer(this);
    server_->listen(QHostAddress::LocalHost, 0);
    connect(server_, &QTcpServer::newConnection, this, &Worker::accept);
    return server_->serverPort();
  }

 private:
  struct Session {
    QByteArray line;  // data of the line received, not yet a whole request
    QByteArray sub;
    // Kept between reads, so a command split across TCP segments is still decoded.
    int state = 0;  // 0 data, 1 IAC, 2 verb, 3 sub, 4 sub IAC
    unsigned char verb = 0;
  };

  void accept() {
    while (QTcpSocket *s = server_->nextPendingConnection()) {
      s->setParent(this);
      s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
      {
        QMutexLocker lock(&g_.mutex_);
        ++g_.connections_;
        ++g_.open_;
      }
      connect(s, &QTcpSocket::disconnected, this, [this, s] {
        {
          QMutexLocker lock(&g_.mutex_);
          --g_.open_;
        }
        sessions_.erase(s);
        s->deleteLater();
      });
      // A greeted connection gets no session and no read handler; disconnectFromHost() closes only
      // after the pending greeting is written.
      if (!g_.script_.greeting.isEmpty()) {
        s->write(g_.script_.greeting);
        s->disconnectFromHost();
        continue;
      }
      sessions_[s] = Session{};
      connect(s, &QTcpSocket::readyRead, this, [this, s] { onData(s); });
    }
  }

  void onData(QTcpSocket *s) {
    const QByteArray in = s->readAll();
    // The bytes are already taken from the socket, so a mute gateway drops them and records no
    // request.
    if (g_.script_.mute) return;
    auto it = sessions_.find(s);
    if (it == sessions_.end()) return;
    Session &ss = it->second;
    if (!g_.script_.rfc2217) {
      ss.line.append(in);
    } else {
      for (const char ch : in) {
        const auto b = static_cast<unsigned char>(ch);
        switch (ss.state) {
          case 0:
            if (b == kIac)
              ss.state = 1;
            else
              ss.line.append(ch);
            break;
          case 1:
            if (b == kIac) {
              ss.line.append(ch);
              ss.state = 0;
            } else if (b >= kWill && b <= kDont) {
              ss.verb = b;
              ss.state = 2;
            } else if (b == kSb) {
              ss.sub.clear();
              ss.state = 3;
            } else {
              ss.state = 0;
            }
            break;
          case 2:
            negotiate(s, ss.verb, b);
            ss.state = 0;
            break;
          case 3:
            if (b == kIac)
              ss.state = 4;
            else
              ss.sub.append(ch);
            break;
          case 4:
            if (b == kIac) {
              ss.sub.append(ch);
              ss.state = 3;
            } else {
              // Only 255 240 completes a subnegotiation; after another byte the collected part is
              // dropped.
              if (b == kSe) subnegotiation(s, ss.sub);
              ss.state = 0;
            }
            break;
        }
      }
    }
    // One read may hold several requests or part of one: with 5 bytes kept and 14 arriving, two
    // frames are taken and 3 bytes wait.
    while (ss.line.size() >= kRequestSize) {
      const QByteArray request = ss.line.left(kRequestSize);
      ss.line.remove(0, kRequestSize);
      {
        QMutexLocker lock(&g_.mutex_);
        g_.requests_.append(request);
      }
      // The lock is released by now, so the device function, which runs on this thread, may call
      // requests() without a deadlock.
      if (g_.script_.device) answer(s, g_.script_.device(request));
    }
  }

  // WONT and DONT get no reply. Options other than COM-PORT are agreed to in both directions.
  void negotiate(QTcpSocket *s, unsigned char verb, unsigned char option) {
    if (verb == kWill && option == kComPort)
      s->write(Bytes({kIac, g_.script_.refuseComPort ? kDont : kDo, kComPort}));
    else if (verb == kWill)
      s->write(Bytes({kIac, kDo, option}));
    else if (verb == kDo)
      s->write(Bytes({kIac, kWill, option}));
  }

  void subnegotiation(QTcpSocket *s, const QByteArray &sub) {
    if (sub.size() < 2 || static_cast<unsigned char>(sub[0]) != kComPort) return;
    const int command = static_cast<unsigned char>(sub[1]);
    QByteArray value = sub.mid(2);
    {
      QMutexLocker lock(&g_.mutex_);
      // Recorded before the early return below, so commands left unacknowledged are listed too.
      g_.commands_.append({command, value});
    }
    if (command == 5) return;  // SET-CONTROL: this gateway never acknowledges it
    if (command == 1 && g_.script_.ackBaud) {
      const quint32 v = *g_.script_.ackBaud;
      value = Bytes({static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                     static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)});
    }
    // The acknowledgement carries the command number plus 100 and the value: command 1 with 00 00
    // 25 80 (9600) is answered by 101 and the same four bytes, unless ackBaud replaced them.
    QByteArray ack = Bytes({kIac, kSb, kComPort, static_cast<unsigned char>(command + 100)});
    ack.append(Escaped(value)).append(Bytes({kIac, kSe}));
    s->write(ack);
  }

  void answer(QTcpSocket *s, const QByteArray &frame) {
    const QByteArray wire = g_.script_.rfc2217 ? Escaped(frame) : frame;
    // Pieces are cut after escaping, so a doubled 255 may be split between two. Seven bytes with a
    // segment of 3 go as 3, 3 and 1. An empty answer gives size 0, but then the loop below never
    // runs.
    const int size = g_.script_.segment > 0 ? g_.script_.segment : int(wire.size());
    QList<QByteArray> pieces;
    for (qsizetype i = 0; i < wire.size(); i += size) pieces.append(wire.mid(i, size));
    sendPieces(QPointer<QTcpSocket>(s), pieces, 0);
  }

  // The guarded pointer turns null when the socket is deleted, so a timer that fires later ends
  // the chain.
  void sendPieces(QPointer<QTcpSocket> s, QList<QByteArray> pieces, int i) {
    if (!s || i >= pieces.size()) return;
    s->write(pieces[i]);
    // Hands the piece to the system now, so that it is not merged with the next one in Qt's write
    // buffer.
    s->flush();
    if (i + 1 < pieces.size())
      QTimer::singleShot(g_.script_.gapMs, this, [this, s, pieces, i] { sendPieces(s, pieces, i + 1); });
  }

  ScriptedGateway &g_;
  QTcpServer *server_ = nullptr;
  std::map<QTcpSocket *, Session> sessions_;
};

ScriptedGateway::ScriptedGateway(Script script) : script_(std::move(script)) {
  worker_ = new Worker(*this);
  worker_->moveToThread(&thread_);
  QObject::connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
  thread_.start();
  // Blocks until the worker has listened, so port() is valid as soon as the constructor returns.
  QMetaObject::invokeMethod(
      worker_, [this] { port_ = worker_->listen(); }, Qt::BlockingQueuedConnection);
}

ScriptedGateway::~ScriptedGateway() {
  thread_.quit();
  thread_.wait();
}

QList<QByteArray> ScriptedGateway::requests() const {
  QMutexLocker lock(&mutex_);
  return requests_;
}

QList<QPair<int, QByteArray>> ScriptedGateway::comPortCommands() const {
  QMutexLocker lock(&mutex_);
  return commands_;
}

int ScriptedGateway::connections() const {
  QMutexLocker lock(&mutex_);
  return connections_;
}

int ScriptedGateway::openSessions() const {
  QMutexLocker lock(&mutex_);
  return open_;
}
