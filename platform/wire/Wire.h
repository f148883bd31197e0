#pragma once

// The message protocol between the tool's server link and quornasrv: length-prefixed CBOR.
//
// A frame is a 4-byte big-endian length followed by that many bytes of one CBOR map.
// Messages (key "t"):
//   hello   client -> server, first message: {v: protocol version, cls: class id text}
//   welcome server -> client, answer to hello: {v, st: status, msg: text}; st < 0 refuses
//   call    client -> server: {id, slot: 1..39, args: [values], ow: true for a one-way call}
//   ret     server -> client: {id, st: status, val: value}; on failure val may be a text
//           A one-way call is answered by nobody. When it fails, the calls sent after it are not run up to
//           the next call that is not one-way, whose ret carries the one-way call's failure. (A server
//           that does not know "ow" answers it as any call, and runs the rest.)
//   event   server -> client: {disp: dispatch number, args: [values]}
//   ping    client -> server, after the welcome: {id}; answered by
//   pong    server -> client: {id}, so a client notices a peer that went silent
// Values: null, bool, integers, doubles, text, bytes, arrays of values, and the error variant
// (CBOR tag kErrorVariantTag on its status).

#include <QByteArray>
#include <QCborMap>
#include <QCborValue>
#include <QString>
#include <QUuid>
#include <QVariant>
#include <QVariantList>
#include <cstdint>
#include <optional>

#include "OleTypes.h"

namespace platform::wire {

// 2: ping and pong.
inline constexpr int kProtocolVersion = 2;
inline constexpr qsizetype kMaxMessageSize = 64 * 1024;
inline constexpr int kMaxDepth = 8;
inline constexpr int kMaxArgs = 64;
inline constexpr std::uint64_t kErrorVariantTag = 40001;

enum class Kind { Hello, Welcome, Call, Return, Event, Ping, Pong };

struct Message {
  Kind kind = Kind::Call;
  int version = kProtocolVersion;  // Hello, Welcome
  QUuid clsid;                     // Hello
  qint64 id = 0;                   // Call, Return, Ping, Pong
  int slot = 0;                    // Call
  int dispId = 0;                  // Event
  ole::HRESULT status = 0;         // Welcome, Return
  QString text;                    // Welcome
  QVariantList args;               // Call, Event
  bool oneWay = false;             // Call
  QVariant value;                  // Return
};

// One message as a whole frame, ready to write.
QByteArray Encode(const Message &m);

// Values to CBOR and back; nullopt for a value that the protocol cannot carry or is nested too deep.
std::optional<QCborValue> ToCbor(const QVariant &v, int depth = 0);
std::optional<QVariant> FromCbor(const QCborValue &v, int depth = 0);

// Cuts frames out of a byte stream and checks each message.
class FrameReader {
 public:
  enum class Status { NeedMore, Ready, Bad };
  void append(const QByteArray &bytes) { buffer_.append(bytes); }
  // Ready: *out holds the next message. Bad: the stream is unusable and *error says why;
  // the connection should be closed.
  Status next(Message *out, QString *error);
  qsizetype buffered() const { return buffer_.size(); }

 private:
  QByteArray buffer_;
  bool broken_ = false;
};

// Checks one decoded CBOR map as a message.
std::optional<Message> Parse(const QCborMap &map, QString *error);

}  // namespace platform::wire
