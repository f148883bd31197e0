/*
 * Translates messages between the Message struct and length-prefixed CBOR frames. Encode builds a
 * map by kind, turns its values into CBOR through ToCbor and puts the length in front. On the way
 * in, FrameReader::next cuts one frame from its buffer, decodes it and hands the map to Parse,
 * which checks the fields and restores values through FromCbor. Failure travels as an empty result
 * (nullopt, or an empty byte array from Encode), and a bad frame leaves the reader unusable for
 * good.
 */
#include "Wire.h"

#include <QCborArray>
#include <QCborParserError>
#include <QtEndian>
#include <limits>

namespace platform::wire {

namespace {

const QString kType = QStringLiteral("t");

// These texts must match the ones Parse compares against, or the peer refuses the message as an
// unknown kind.
QString KindName(Kind k) {
  switch (k) {
    case Kind::Hello:
      return QStringLiteral("hello");
    case Kind::Welcome:
      return QStringLiteral("welcome");
    case Kind::Call:
      return QStringLiteral("call");
    case Kind::Return:
      return QStringLiteral("ret");
    case Kind::Event:
      return QStringLiteral("event");
    case Kind::Ping:
      return QStringLiteral("ping");
    case Kind::Pong:
      return QStringLiteral("pong");
  }
  return {};
}

// One item that cannot be carried fails the whole list, so no list goes out with gaps. Items are
// one level deeper than their list: arguments start at depth 1, and with kMaxDepth 8 an item at
// depth 9 is refused.
std::optional<QCborArray> ListToCbor(const QVariantList &list, int depth) {
  QCborArray a;
  for (const QVariant &item : list) {
    auto c = ToCbor(item, depth + 1);
    if (!c) return std::nullopt;
    a.append(*c);
  }
  return a;
}

std::optional<QVariantList> ListFromCbor(const QCborArray &a, int depth) {
  QVariantList list;
  list.reserve(a.size());
  for (const QCborValue &item : a) {
    auto v = FromCbor(item, depth + 1);
    if (!v) return std::nullopt;
    list.append(*v);
  }
  return list;
}

// An integer field that must be present and within [lo, hi].
bool IntField(const QCborMap &m, const char *key, qint64 lo, qint64 hi, qint64 *out) {
  const QCborValue v = m.value(QLatin1String(key));
  // A missing key reads as Undefined, so absence and a wrong type fail alike. On failure *out
  // keeps its old value.
  if (!v.isInteger()) return false;
  const qint64 n = v.toInteger();
  if (n < lo || n > hi) return false;
  *out = n;
  return true;
}

bool Fail(QString *error, const QString &text) {
  if (error) *error = text;
  return false;
}

}  // namespace

std::optional<QCborValue> ToCbor(const QVariant &v, int depth) {
  // Bounds the mutual recursion with ListToCbor.
  if (depth > kMaxDepth) return std::nullopt;
  if (!v.isValid() || v.isNull()) {
    // A null string or byte array still carries its kind.
    if (v.metaType() == QMetaType::fromType<QString>()) return QCborValue(QString());
    // A null string or byte array goes out as an empty one, so the receiver still gets text or
    // bytes instead of null.
    if (v.metaType() == QMetaType::fromType<QByteArray>()) return QCborValue(QByteArray());
    if (!v.isValid()) return QCborValue(QCborValue::Null);
  }
  // Tested ahead of the switch, which has no case for this type and would refuse it.
  if (ole::IsErrorVariant(v)) {
    return QCborValue(QCborTag(kErrorVariantTag), QCborValue(qint64(v.value<ole::ErrorVariant>().scode)));
  }
  switch (v.metaType().id()) {
    case QMetaType::Bool:
      return QCborValue(v.toBool());
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
      return QCborValue(v.toLongLong());
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
      const qulonglong u = v.toULongLong();
      // QCborValue holds integers as qint64, so 9223372036854775808 (2^63) would turn negative in
      // the cast below; it is refused instead.
      if (u > qulonglong(std::numeric_limits<qint64>::max())) return std::nullopt;
      return QCborValue(qint64(u));
    }
    case QMetaType::Float:
    case QMetaType::Double:
      return QCborValue(v.toDouble());
    case QMetaType::QString:
      return QCborValue(v.toString());
    case QMetaType::QByteArray:
      return QCborValue(v.toByteArray());
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
      // Passes its own depth on unchanged, since ListToCbor adds the level for the items.
      auto a = ListToCbor(v.toList(), depth);
      if (!a) return std::nullopt;
      return QCborValue(*a);
    }
    case QMetaType::Nullptr:
      return QCborValue(QCborValue::Null);
    default:
      return std::nullopt;
  }
}

std::optional<QVariant> FromCbor(const QCborValue &v, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  switch (v.type()) {
    case QCborValue::Null:
    case QCborValue::Undefined:
      return QVariant();
    case QCborValue::False:
    case QCborValue::True:
      return QVariant(v.toBool());
    case QCborValue::Integer: {
      const qint64 n = v.toInteger();
      // The integer's original width is not on the wire, so the value picks the type: 2147483647
      // comes back as int, 2147483648 as qlonglong. A qlonglong holding 5 therefore returns as an
      // int.
      if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max())
        return QVariant(int(n));
      return QVariant(qlonglong(n));
    }
    case QCborValue::Double:
      return QVariant(v.toDouble());
    case QCborValue::String:
      return QVariant(v.toString());
    case QCborValue::ByteArray:
      return QVariant(v.toByteArray());
    case QCborValue::Array: {
      auto list = ListFromCbor(v.toArray(), depth);
      if (!list) return std::nullopt;
      return QVariant(*list);
    }
    case QCborValue::Tag: {
      // Other tags are refused rather than unwrapped, so a tagged value cannot pass for a plain
      // one.
      if (v.tag() != QCborTag(kErrorVariantTag)) return std::nullopt;
      const QCborValue inner = v.taggedValue();
      if (!inner.isInteger()) return std::nullopt;
      const qint64 n = inner.toInteger();
      // The range is checked before the narrowing cast, which would otherwise turn an oversized
      // number into some other status.
      if (n < std::numeric_limits<ole::HRESULT>::min() || n > std::numeric_limits<ole::HRESULT>::max())
        return std::nullopt;
      return ole::MakeErrorVariant(static_cast<ole::HRESULT>(n));
    }
    default:
      return std::nullopt;
  }
}

// Returns an empty array when a value cannot be carried or the body is too large, so callers must
// test for that before writing.
QByteArray Encode(const Message &m) {
  QCborMap map;
  map.insert(kType, KindName(m.kind));
  switch (m.kind) {
    case Kind::Hello:
      map.insert(QLatin1String("v"), m.version);
      map.insert(QLatin1String("cls"), m.clsid.toString(QUuid::WithBraces));
      break;
    case Kind::Welcome:
      map.insert(QLatin1String("v"), m.version);
      map.insert(QLatin1String("st"), m.status);
      map.insert(QLatin1String("msg"), m.text);
      break;
    case Kind::Call: {
      auto args = ListToCbor(m.args, 0);
      if (!args) return {};
      map.insert(QLatin1String("id"), m.id);
      map.insert(QLatin1String("slot"), m.slot);
      map.insert(QLatin1String("args"), *args);
      // Written only when set; Parse takes a missing mark as false, so ordinary calls stay as
      // short as before.
      if (m.oneWay) map.insert(QLatin1String("ow"), true);
      break;
    }
    case Kind::Return: {
      auto value = ToCbor(m.value, 0);
      if (!value) return {};
      map.insert(QLatin1String("id"), m.id);
      map.insert(QLatin1String("st"), m.status);
      map.insert(QLatin1String("val"), *value);
      break;
    }
    case Kind::Event: {
      auto args = ListToCbor(m.args, 0);
      if (!args) return {};
      map.insert(QLatin1String("disp"), m.dispId);
      map.insert(QLatin1String("args"), *args);
      break;
    }
    case Kind::Ping:
    case Kind::Pong:
      map.insert(QLatin1String("id"), m.id);
      break;
  }
  const QByteArray body = map.toCborValue().toCbor();
  // The same limit that FrameReader::next applies to the length: a body of exactly 65536 bytes
  // passes, one byte more does not.
  if (body.size() > kMaxMessageSize) return {};
  QByteArray frame(4, Qt::Uninitialized);
  // The length counts the body without its own four bytes: a 300-byte body gets the prefix 00 00
  // 01 2C and makes a frame of 304 bytes.
  qToBigEndian<quint32>(quint32(body.size()), frame.data());
  frame.append(body);
  return frame;
}

std::optional<Message> Parse(const QCborMap &map, QString *error) {
  Message m;
  const QString t = map.value(kType).toString();
  qint64 n = 0;
  const auto bad = [error](const QString &text) -> std::optional<Message> {
    Fail(error, text);
    return std::nullopt;
  };
  const auto args = [&](const char *key) -> bool {
    const QCborValue a = map.value(QLatin1String(key));
    // The count is checked before conversion, so an overlong list costs no work on its items.
    if (!a.isArray() || a.toArray().size() > kMaxArgs) return false;
    auto list = ListFromCbor(a.toArray(), 0);
    if (!list) return false;
    m.args = *list;
    return true;
  };
  constexpr qint64 kI32Min = std::numeric_limits<std::int32_t>::min();
  constexpr qint64 kI32Max = std::numeric_limits<std::int32_t>::max();
  if (t == QLatin1String("hello")) {
    m.kind = Kind::Hello;
    if (!IntField(map, "v", 0, kI32Max, &n)) return bad(QStringLiteral("hello without a protocol version"));
    m.version = int(n);
    m.clsid = QUuid::fromString(map.value(QLatin1String("cls")).toString());
    // QUuid::fromString yields a null id for text it cannot read, so a missing and a malformed
    // class id both end here.
    if (m.clsid.isNull()) return bad(QStringLiteral("hello without a class id"));
  } else if (t == QLatin1String("welcome")) {
    m.kind = Kind::Welcome;
    if (!IntField(map, "v", 0, kI32Max, &n)) return bad(QStringLiteral("welcome without a protocol version"));
    m.version = int(n);
    if (!IntField(map, "st", kI32Min, kI32Max, &n)) return bad(QStringLiteral("welcome without a status"));
    m.status = ole::HRESULT(n);
    m.text = map.value(QLatin1String("msg")).toString();
  } else if (t == QLatin1String("call")) {
    m.kind = Kind::Call;
    if (!IntField(map, "id", 0, std::numeric_limits<qint64>::max(), &n))
      return bad(QStringLiteral("call without an id"));
    m.id = n;
    if (!IntField(map, "slot", 1, 1000, &n)) return bad(QStringLiteral("call without a valid slot"));
    m.slot = int(n);
    if (!args("args")) return bad(QStringLiteral("call with arguments the protocol cannot carry"));
    const QCborValue oneWay = map.value(QLatin1String("ow"));
    // An absent mark is fine, but a present one must be a bool; a 1 in its place is an error, not
    // true.
    if (!oneWay.isUndefined() && !oneWay.isBool()) return bad(QStringLiteral("call with a bad one-way mark"));
    m.oneWay = oneWay.isTrue();
  } else if (t == QLatin1String("ret")) {
    m.kind = Kind::Return;
    if (!IntField(map, "id", 0, std::numeric_limits<qint64>::max(), &n))
      return bad(QStringLiteral("return without an id"));
    m.id = n;
    if (!IntField(map, "st", kI32Min, kI32Max, &n)) return bad(QStringLiteral("return without a status"));
    m.status = ole::HRESULT(n);
    // A missing "val" reads as Undefined, which FromCbor turns into an invalid QVariant, so a
    // return without a value is accepted.
    auto value = FromCbor(map.value(QLatin1String("val")), 0);
    if (!value) return bad(QStringLiteral("return with a value the protocol cannot carry"));
    m.value = *value;
  } else if (t == QLatin1String("event")) {
    m.kind = Kind::Event;
    if (!IntField(map, "disp", kI32Min, kI32Max, &n))
      return bad(QStringLiteral("event without a dispatch number"));
    m.dispId = int(n);
    if (!args("args")) return bad(QStringLiteral("event with parameters the protocol cannot carry"));
  } else if (t == QLatin1String("ping") || t == QLatin1String("pong")) {
    m.kind = t == QLatin1String("ping") ? Kind::Ping : Kind::Pong;
    if (!IntField(map, "id", 0, std::numeric_limits<qint64>::max(), &n))
      return bad(QStringLiteral("%1 without an id").arg(t));
    m.id = n;
  } else {
    return bad(QStringLiteral("unknown message kind"));
  }
  return m;
}

// Gives at most one message per call. One append may bring several frames, so call it again until
// it stops returning Ready.
FrameReader::Status FrameReader::next(Message *out, QString *error) {
  if (broken_) {
    Fail(error, QStringLiteral("the stream is broken"));
    return Status::Bad;
  }
  if (buffer_.size() < 4) return Status::NeedMore;
  const quint32 length = qFromBigEndian<quint32>(buffer_.constData());
  // Judged as soon as the four bytes are in, so a nonsense length fails at once instead of making
  // the buffer grow while waiting for it. Zero is refused because even an empty CBOR map takes one
  // byte.
  if (length == 0 || length > quint32(kMaxMessageSize)) {
    broken_ = true;
    Fail(error, QStringLiteral("frame length %1 out of bounds").arg(length));
    return Status::Bad;
  }
  // Nothing is consumed yet, so a later append can complete the frame: with length 8 and 10 bytes
  // buffered, 12 are needed.
  if (buffer_.size() < qsizetype(length) + 4) return Status::NeedMore;
  const QByteArray body = buffer_.mid(4, length);
  buffer_.remove(0, qsizetype(length) + 4);
  QCborParserError perr;
  const QCborValue value = QCborValue::fromCbor(body, &perr);
  // The offset shows where decoding stopped. It must equal the length, or extra bytes follow the
  // first CBOR value in the frame.
  if (perr.error != QCborError::NoError || perr.offset != qsizetype(length) || !value.isMap()) {
    broken_ = true;
    Fail(error, QStringLiteral("malformed message"));
    return Status::Bad;
  }
  auto m = Parse(value.toMap(), error);
  // Parse has already filled in *error. A well-framed message with bad content breaks the stream
  // too, although the next frame could still be found.
  if (!m) {
    broken_ = true;
    return Status::Bad;
  }
  *out = std::move(*m);
  return Status::Ready;
}

}  // namespace platform::wire
