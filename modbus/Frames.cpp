/*
 * Builds Modbus RTU requests, works out from the first bytes of a frame how long it will be, and
 * checks and decodes answers. A request builder validates its arguments and returns a PDU or an
 * error; RequestFrame() then adds address and CRC. The length functions can be asked again as a
 * buffer grows, and answer known, need more or invalid. CheckAnswer() uses them to judge a whole
 * frame, and the decoders take the PDU inside it, without address and CRC. No state is kept
 * between calls.
 */
#include "Frames.h"

#include "Crc.h"

#include <QStringList>

namespace modbus {

namespace {

// Going through an unsigned byte matters where char is signed: 0xFF would otherwise read as -1.
// The index is not checked, so callers test the size first.
std::uint8_t U8(QByteArrayView b, qsizetype i) {
  return static_cast<std::uint8_t>(b[i]);
}
int Be16(QByteArrayView b, qsizetype i) {
  return (U8(b, i) << 8) | U8(b, i + 1);
}

// High byte first, unlike the CRC, which goes low byte first. Bits above the sixteenth are
// dropped.
void PutBe16(QByteArray &out, int v) {
  out.append(static_cast<char>((v >> 8) & 0xFF));
  out.append(static_cast<char>(v & 0xFF));
}

PduOrError Fail(const QString &text, RequestFault fault = RequestFault::Value, int limit = 0) {
  return {{}, text, fault, limit};
}

// A result without an error means the range is good. Start and count are each bounded before they
// are added, so the sum cannot overflow. Start 65535 with quantity 1 gives exactly 0x10000 and
// passes; quantity 2 does not.
PduOrError CheckRange(int start, int count, int maxCount) {
  if (start < 0 || start > 0xFFFF)
    return Fail(QStringLiteral("start address %1 is outside 0..65535").arg(start), RequestFault::Start);
  if (count < 1 || count > maxCount)
    return Fail(QStringLiteral("quantity %1 is outside 1..%2").arg(count).arg(maxCount),
                RequestFault::Quantity, maxCount);
  if (start + count > 0x10000)
    return Fail(QStringLiteral("start %1 with quantity %2 runs past address 65535").arg(start).arg(count),
                RequestFault::PastEnd);
  return {};
}

// The four read functions share this five-byte form. Start 300 and quantity 10 become 01 2C 00 0A
// after the function code.
PduOrError ReadRequest(Function fn, int start, int count, int maxCount) {
  if (PduOrError e = CheckRange(start, count, maxCount); !e.ok()) return e;
  QByteArray pdu;
  pdu.append(static_cast<char>(fn));
  PutBe16(pdu, start);
  PutBe16(pdu, count);
  return {pdu, {}};
}

// Walks the object list of a Read Device Identification answer: MEI type, read code, conformity,
// more follows, next object id, number of objects, then id, length and value per object.
AnswerLength WalkDeviceId(QByteArrayView rx, int maxObjects) {
  constexpr int kHeader = 8;  // address, function, MEI type ... number of objects
  if (rx.size() < kHeader) return AnswerLength::needMore(kHeader);
  const int n = U8(rx, 7);
  // Each object takes at least an id and a length byte, and the CRC follows. A count that cannot
  // fit even with empty objects is refused before any of them is read.
  if (n > maxObjects || kHeader + 2 * n + 2 > kMaxFrame) return AnswerLength::invalid();
  int pos = kHeader;
  for (int i = 0; i < n; ++i) {
    // Asks only for enough to see this object's length byte; the real end is not known until the
    // last length has been read.
    if (rx.size() < pos + 2) return AnswerLength::needMore(pos + 2);
    pos += 2 + U8(rx, pos + 1);
    const int remaining = n - i - 1;
    // Empty objects are the least that can still follow, so a length that leaves no room for them
    // and the CRC is already wrong here.
    if (pos + 2 * remaining + 2 > kMaxFrame) return AnswerLength::invalid();
  }
  // Three objects of 4, 2 and 3 bytes give 8 + 6 + 4 + 5 = 23, and 25 with the CRC. This is known
  // once the last length byte is in, before its value has arrived.
  return AnswerLength::known(pos + 2);
}

AnswerLength ByteCountFrame(QByteArrayView rx) {
  if (rx.size() < 3) return AnswerLength::needMore(3);
  // The five are address, function, the count itself and two CRC bytes. Ten registers have a count
  // of 20, so the frame is 25 bytes.
  const int total = 5 + U8(rx, 2);
  if (total > kMaxFrame) return AnswerLength::invalid();
  return AnswerLength::known(total);
}

// The request fixes the byte count, so a different one is refused at the third byte instead of
// waiting for data that may never come.
AnswerLength ExactByteCount(QByteArrayView rx, int expected) {
  if (rx.size() < 3) return AnswerLength::needMore(3);
  if (U8(rx, 2) != expected || 5 + expected > kMaxFrame) return AnswerLength::invalid();
  return AnswerLength::known(5 + expected);
}

// The most objects an answer to this read code may carry.
int MaxDeviceIdObjects(std::uint8_t readCode) {
  switch (readCode) {
    case kDeviceIdBasic:
      return 3;  // VendorName, ProductCode, MajorMinorRevision
    case kDeviceIdIndividual:
      return 1;
    default:
      // Header and CRC take ten bytes, and an object at least two.
      return (kMaxFrame - 10) / 2;
  }
}

// The sizes are tested first because first(n) requires that many bytes.
bool Mirrors(QByteArrayView answerPdu, QByteArrayView requestPdu, qsizetype n) {
  return answerPdu.size() >= n && requestPdu.size() >= n && answerPdu.first(n) == requestPdu.first(n);
}

void SetError(QString *error, const QString &text) {
  if (error) *error = text;
}

}  // namespace

PduOrError ReadDeviceIdentificationRequest(std::uint8_t readCode, std::uint8_t objectId) {
  if (readCode < kDeviceIdBasic || readCode > kDeviceIdIndividual)
    return Fail(QStringLiteral("read device id code %1 is outside 1..4").arg(readCode));
  QByteArray pdu;
  pdu.append(static_cast<char>(kEncapsulatedInterface));
  pdu.append(static_cast<char>(kMeiReadDeviceId));
  pdu.append(static_cast<char>(readCode));
  pdu.append(static_cast<char>(objectId));
  return {pdu, {}};
}

PduOrError ReportServerIdRequest() {
  return {QByteArray(1, static_cast<char>(kReportServerId)), {}};
}

PduOrError ReadCoilsRequest(int start, int count) {
  return ReadRequest(kReadCoils, start, count, kMaxReadBits);
}

PduOrError ReadDiscreteInputsRequest(int start, int count) {
  return ReadRequest(kReadDiscreteInputs, start, count, kMaxReadBits);
}

PduOrError ReadHoldingRegistersRequest(int start, int count) {
  return ReadRequest(kReadHoldingRegisters, start, count, kMaxReadRegisters);
}

PduOrError ReadInputRegistersRequest(int start, int count) {
  return ReadRequest(kReadInputRegisters, start, count, kMaxReadRegisters);
}

PduOrError WriteSingleCoilRequest(int address, bool on) {
  // With a quantity of 1 only the address can be at fault.
  if (PduOrError e = CheckRange(address, 1, 1); !e.ok()) return e;
  QByteArray pdu;
  pdu.append(static_cast<char>(kWriteSingleCoil));
  PutBe16(pdu, address);
  // A coil is one bit, but the request carries it as a 16-bit word with just these two values
  // allowed.
  PutBe16(pdu, on ? 0xFF00 : 0x0000);
  return {pdu, {}};
}

PduOrError WriteSingleRegisterRequest(int address, int value) {
  if (PduOrError e = CheckRange(address, 1, 1); !e.ok()) return e;
  // Signed values are common for registers: -32768..-1 go out as their 16-bit pattern.
  if (value < -0x8000 || value > 0xFFFF)
    return Fail(QStringLiteral("register value %1 does not fit 16 bits").arg(value));
  QByteArray pdu;
  pdu.append(static_cast<char>(kWriteSingleRegister));
  PutBe16(pdu, address);
  // -1 goes out as FF FF, the same bytes as 65535, so the two cannot be told apart on the line.
  PutBe16(pdu, value & 0xFFFF);
  return {pdu, {}};
}

PduOrError WriteMultipleCoilsRequest(int start, const QList<bool> &values) {
  // Capped before narrowing to int, so a huge list cannot wrap round to a small count that looks
  // valid. The cap itself is still far too large and CheckRange() refuses it.
  const int count = static_cast<int>(qMin<qsizetype>(values.size(), 0x10000));
  if (PduOrError e = CheckRange(start, count, kMaxWriteBits); !e.ok()) return e;
  QByteArray pdu;
  pdu.append(static_cast<char>(kWriteMultipleCoils));
  PutBe16(pdu, start);
  PutBe16(pdu, count);
  const int bytes = (count + 7) / 8;
  pdu.append(static_cast<char>(bytes));
  QByteArray bits(bytes, '\0');
  // The first value goes into the lowest bit of the first byte. Ten values with only the first and
  // last set give 01 02; the six spare bits stay zero.
  for (int i = 0; i < count; ++i)
    if (values[i]) bits[i / 8] = static_cast<char>(static_cast<std::uint8_t>(bits[i / 8]) | (1u << (i % 8)));
  pdu.append(bits);
  return {pdu, {}};
}

PduOrError WriteMultipleRegistersRequest(int start, const QList<std::uint16_t> &values) {
  const int count = static_cast<int>(qMin<qsizetype>(values.size(), 0x10000));
  if (PduOrError e = CheckRange(start, count, kMaxWriteRegisters); !e.ok()) return e;
  QByteArray pdu;
  pdu.append(static_cast<char>(kWriteMultipleRegisters));
  PutBe16(pdu, start);
  PutBe16(pdu, count);
  // The count has one byte to fit in, so kMaxWriteRegisters must not exceed 127.
  pdu.append(static_cast<char>(2 * count));
  for (std::uint16_t v : values) PutBe16(pdu, v);
  return {pdu, {}};
}

PduOrError ReadExceptionStatusRequest() {
  return {QByteArray(1, static_cast<char>(kReadExceptionStatus)), {}};
}

PduOrError DiagnosticsEchoRequest(QByteArrayView data) {
  if (data.size() > kMaxDiagnosticsData)
    return Fail(QStringLiteral("diagnostics data of %1 bytes is longer than %2")
                    .arg(data.size())
                    .arg(kMaxDiagnosticsData));
  QByteArray pdu;
  pdu.append(static_cast<char>(kDiagnostics));
  PutBe16(pdu, 0x0000);
  pdu.append(data.data(), data.size());
  return {pdu, {}};
}

QByteArray RequestFrame(std::uint8_t address, QByteArrayView pdu) {
  // An empty frame means the PDU cannot be sent. AnswerCollector::begin() relies on this and then
  // expects no echo.
  if (pdu.isEmpty() || pdu.size() > kMaxPdu) return {};
  QByteArray frame;
  frame.reserve(pdu.size() + 3);
  frame.append(static_cast<char>(address));
  frame.append(pdu.data(), pdu.size());
  return WithCrc(frame);
}

// Judges an answer without knowing its request, as for frames from other addresses. Lengths
// include address and CRC. Where the function does not tell the length, it asks for kMaxFrame, so
// the frame ends by silence or a full buffer.
AnswerLength FrameLength(QByteArrayView rx) {
  if (rx.size() < 2) return AnswerLength::needMore(2);
  const std::uint8_t fn = U8(rx, 1);
  // An exception answer has one shape for every function: address, function with the top bit set,
  // code and CRC.
  if (fn & kExceptionFlag) return AnswerLength::known(5);
  switch (fn) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters:
    case kReportServerId:
      return ByteCountFrame(rx);
    case kWriteSingleCoil:
    case kWriteSingleRegister:
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters:
      // Address, function, two 16-bit words and the CRC.
      return AnswerLength::known(8);
    case kReadExceptionStatus:
      return AnswerLength::known(5);
    case kEncapsulatedInterface:
      if (rx.size() < 3) return AnswerLength::needMore(3);
      // The read code is unknown here, so 0 selects the loosest object limit.
      if (U8(rx, 2) == kMeiReadDeviceId) return WalkDeviceId(rx, MaxDeviceIdObjects(0));
      return AnswerLength::needMore(kMaxFrame);
    default:
      return AnswerLength::needMore(kMaxFrame);
  }
}

// Reads the bytes as a request from the master, whose shape differs from the answer to the same
// function: a register read is always eight bytes here, while its answer carries a byte count.
AnswerLength RequestLength(QByteArrayView rx) {
  if (rx.size() < 2) return AnswerLength::needMore(2);
  // A request that carries a byte count at `at`: `fixed` bytes besides the counted ones.
  const auto counted = [&](int at, int fixed) {
    // The byte at index `at` is there only once at + 1 bytes have come.
    if (rx.size() <= at) return AnswerLength::needMore(at + 1);
    const int total = fixed + U8(rx, at);
    return total > kMaxFrame ? AnswerLength::invalid() : AnswerLength::known(total);
  };
  switch (U8(rx, 1)) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters:
    case kWriteSingleCoil:
    case kWriteSingleRegister:
    case kDiagnostics:  // a sub-function and one word of data
      return AnswerLength::known(8);
    case kReadExceptionStatus:
    case 0x0B:  // Get Comm Event Counter
    case 0x0C:  // Get Comm Event Log
    case kReportServerId:
      return AnswerLength::known(4);
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters:
      // The nine are address, function, start, quantity, the count byte and the CRC. Two registers
      // add 4 bytes, making 13.
      return counted(6, 9);
    case 0x14:  // Read File Record
    case 0x15:  // Write File Record
      return counted(2, 5);
    case 0x16:  // Mask Write Register
      return AnswerLength::known(10);
    case 0x17:  // Read/Write Multiple Registers
      // Two starts and two quantities come before the count, which puts it at index 10.
      return counted(10, 13);
    case 0x18:  // Read FIFO Queue
      return AnswerLength::known(6);
    case kEncapsulatedInterface:
      return AnswerLength::known(7);
    default:
      return AnswerLength::needMore(kMaxFrame);
  }
}

// `req` is a bare PDU while `rx` begins with the address, so the function is at index 0 in one and
// 1 in the other. Knowing the request makes this stricter than FrameLength(), which it falls back
// on when the two functions differ.
AnswerLength ExpectedAnswerLength(QByteArrayView req, QByteArrayView rx) {
  if (rx.size() < 2) return AnswerLength::needMore(2);
  const std::uint8_t fn = U8(rx, 1);
  if (fn & kExceptionFlag) return AnswerLength::known(5);
  if (req.isEmpty() || req.size() > kMaxPdu || fn != U8(req, 0)) return FrameLength(rx);
  switch (fn) {
    case kReadCoils:
    case kReadDiscreteInputs:
      if (req.size() < 5) return FrameLength(rx);
      // The quantity sits at bytes 3 and 4 of the request PDU. Bits are rounded up to whole bytes,
      // so 10 coils expect 2.
      return ExactByteCount(rx, (Be16(req, 3) + 7) / 8);
    case kReadHoldingRegisters:
    case kReadInputRegisters:
      if (req.size() < 5) return FrameLength(rx);
      return ExactByteCount(rx, 2 * Be16(req, 3));
    case kDiagnostics:
      // The answer repeats the request, so only address and CRC are added to its size.
      return AnswerLength::known(static_cast<int>(req.size()) + 3);
    case kEncapsulatedInterface:
      if (req.size() < 2 || U8(req, 1) != kMeiReadDeviceId) return FrameLength(rx);
      if (rx.size() < 3) return AnswerLength::needMore(3);
      if (U8(rx, 2) != kMeiReadDeviceId) return AnswerLength::invalid();
      // A request too short to hold a read code gets the loosest limit.
      return WalkDeviceId(rx, MaxDeviceIdObjects(req.size() >= 3 ? U8(req, 2) : 0));
    default:
      return FrameLength(rx);
  }
}

int ExceptionResult(std::uint8_t code) {
  switch (code) {
    case 1:
      return kException1;
    case 3:
      return kException3;
    case 4:
      return kException4;
    case 5:
      return kException5;
    case 6:
      return kException6;
    case 7:
      return kException7;
    case 8:
      return kException8;
    case 2:
      return kException2;
    // A gateway speaks for a device that is not there: its path to the line is down, or the device
    // was silent. Absence, as on a line of our own.
    case 0x0A:
      return kCannotSend;
    case 0x0B:
      return kNoAnswer;
    default:
      return kUnknownError;
  }
}

// For these functions a good answer equals the request byte for byte, so it looks the same as an
// echo of our own sending. AnswerCollector asks this to decide whether to keep such a frame until
// the wait runs out. Multiple writes are not among them, as their answer leaves out the data.
bool AnswerMirrorsRequest(QByteArrayView req) {
  if (req.isEmpty()) return false;
  const std::uint8_t fn = U8(req, 0);
  return fn == kWriteSingleCoil || fn == kWriteSingleRegister || fn == kDiagnostics;
}

// The order of checks matters: shape, CRC, address, function, then content. Address and function
// are believed only when the CRC holds, so a damaged address byte counts as a CRC error and not as
// another device. `frame` must be the whole frame and nothing more, since a surplus byte already
// makes its shape wrong.
int CheckAnswer(std::uint8_t address, QByteArrayView req, QByteArrayView frame) {
  if (frame.isEmpty()) return kNoAnswer;
  if (req.isEmpty()) return kUnknownError;
  const std::uint8_t reqFn = U8(req, 0);
  const AnswerLength len = ExpectedAnswerLength(req, frame);
  const bool complete = len.state == AnswerLength::State::Known && len.length == frame.size();
  if (!complete) {
    // Wrong shape for this request; a valid CRC still shows whose frame it is.
    if (frame.size() >= 4 && CrcOk(frame)) {
      if (U8(frame, 0) != address) return kWrongAddress;
      if ((U8(frame, 1) & ~kExceptionFlag) != reqFn) return kWrongFunction;
    }
    return kBadLength;
  }
  if (!CrcOk(frame)) return kCrcError;
  if (U8(frame, 0) != address) return kWrongAddress;
  const std::uint8_t fn = U8(frame, 1);
  if ((fn & ~kExceptionFlag) != reqFn) return kWrongFunction;
  // The code at index 2 is there, because a complete exception frame has five bytes.
  if (fn & kExceptionFlag) return ExceptionResult(U8(frame, 2));
  // Leaves out the address in front and the CRC behind, three bytes in all.
  const QByteArrayView pdu = frame.sliced(1, frame.size() - 3);
  switch (fn) {
    case kWriteSingleCoil:
    case kWriteSingleRegister:
    case kDiagnostics:
      // The answer repeats the request; anything else means the device did something else.
      return pdu == req ? kOk : kUnknownError;
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters:
      // The first five bytes are function, start and quantity; the request's count and data do not
      // come back.
      return Mirrors(pdu, req, 5) ? kOk : kUnknownError;
    // A read whose byte count differs from the requested quantity has already failed on its shape,
    // so nothing is left to compare.
    default:
      return kOk;
  }
}

int DeviceIdentification::conformityLevel() const {
  // The top bit tells of individual access and the rest is the level: 0x83 is level 3 with
  // individual access. A level outside 1..3 is reported as 0, which also makes individualAccess()
  // false.
  const int level = conformity & 0x7F;
  return level >= 1 && level <= 3 ? level : 0;
}

bool DeviceIdentification::individualAccess() const {
  return (conformity & 0x80) && conformityLevel() != 0;
}

// The first object with the id wins. An object that is there but empty gives an empty value, not
// nullopt.
std::optional<QByteArray> DeviceIdentification::object(std::uint8_t id) const {
  for (const DeviceIdObject &o : objects)
    if (o.id == id) return o.value;
  return std::nullopt;
}

// Offsets are one less than in WalkDeviceId(), since the address is gone: the object count is at
// 6, not 7. Any mismatch gives nullopt and no partial list; the reason is written only when
// `error` is not null.
std::optional<DeviceIdentification> DecodeDeviceIdentification(QByteArrayView pdu, QString *error) {
  if (pdu.size() < 2 || U8(pdu, 0) != kEncapsulatedInterface || U8(pdu, 1) != kMeiReadDeviceId) {
    SetError(error, QStringLiteral("not a device identification answer"));
    return std::nullopt;
  }
  if (pdu.size() < 7) {
    SetError(error, QStringLiteral("device identification header is truncated"));
    return std::nullopt;
  }
  DeviceIdentification id;
  id.readCode = U8(pdu, 2);
  id.conformity = U8(pdu, 3);
  const std::uint8_t more = U8(pdu, 4);
  if (more != 0x00 && more != 0xFF) {
    SetError(
        error,
        QStringLiteral("\"more follows\" byte 0x%1 is neither 0x00 nor 0xFF").arg(more, 2, 16, QChar('0')));
    return std::nullopt;
  }
  id.moreFollows = more == 0xFF;
  id.nextObjectId = U8(pdu, 5);
  const int n = U8(pdu, 6);
  qsizetype pos = 7;
  for (int i = 0; i < n; ++i) {
    // Checked in two steps, first id and length, then the value, because the length may be read
    // only after the first test.
    if (pdu.size() < pos + 2) {
      SetError(error, QStringLiteral("object %1 of %2 is missing").arg(i + 1).arg(n));
      return std::nullopt;
    }
    const int len = U8(pdu, pos + 1);
    if (pdu.size() < pos + 2 + len) {
      SetError(error, QStringLiteral("object %1 claims %2 bytes beyond the answer").arg(i + 1).arg(len));
      return std::nullopt;
    }
    id.objects.append({U8(pdu, pos), pdu.sliced(pos + 2, len).toByteArray()});
    pos += 2 + len;
  }
  // The objects must fill the PDU exactly, so bytes left over refuse the whole answer.
  if (pos != pdu.size()) {
    SetError(error, QStringLiteral("%1 bytes after the object list").arg(pdu.size() - pos));
    return std::nullopt;
  }
  return id;
}

std::optional<ServerIdReport> DecodeReportServerId(QByteArrayView pdu, QString *error) {
  if (pdu.size() < 2 || U8(pdu, 0) != kReportServerId) {
    SetError(error, QStringLiteral("not a report server id answer"));
    return std::nullopt;
  }
  const int count = U8(pdu, 1);
  if (pdu.size() != 2 + count) {
    SetError(error,
             QStringLiteral("byte count %1 does not match %2 data bytes").arg(count).arg(pdu.size() - 2));
    return std::nullopt;
  }
  ServerIdReport r;
  r.data = pdu.sliced(2).toByteArray();
  if (count >= 1) r.serverId = U8(pdu, 2);
  // The byte after the id counts as the run state only if it is 00 or FF; otherwise it stays with
  // the additional data. So 11 FF 41 is id 0x11, running, additional 41, while 11 41 42 leaves the
  // run state unset and keeps 41 42.
  if (count >= 2 && (U8(pdu, 3) == 0x00 || U8(pdu, 3) == 0xFF)) {
    r.running = U8(pdu, 3) == 0xFF;
    r.additional = r.data.mid(2);
  } else {
    r.additional = r.data.mid(1);
  }
  return r;
}

std::optional<QList<bool>> DecodeReadBits(QByteArrayView pdu, int count, QString *error) {
  if (pdu.size() < 2 || (U8(pdu, 0) != kReadCoils && U8(pdu, 0) != kReadDiscreteInputs)) {
    SetError(error, QStringLiteral("not a bit read answer"));
    return std::nullopt;
  }
  // The caller must pass the quantity it asked for, since the answer gives only whole bytes: 10
  // bits and 16 bits both arrive as 2.
  const int bytes = (count + 7) / 8;
  if (count < 1 || U8(pdu, 1) != bytes || pdu.size() != 2 + bytes) {
    SetError(error, QStringLiteral("answer does not hold %1 bits").arg(count));
    return std::nullopt;
  }
  QList<bool> bits;
  bits.reserve(count);
  // Bit 9 is in the second data byte, index 3 of the PDU, shifted right by 1.
  for (int i = 0; i < count; ++i) bits.append((U8(pdu, 2 + i / 8) >> (i % 8)) & 1);
  return bits;
}

std::optional<QList<std::uint16_t>> DecodeReadRegisters(QByteArrayView pdu, int count, QString *error) {
  if (pdu.size() < 2 || (U8(pdu, 0) != kReadHoldingRegisters && U8(pdu, 0) != kReadInputRegisters)) {
    SetError(error, QStringLiteral("not a register read answer"));
    return std::nullopt;
  }
  // Byte count and actual size must both agree with the quantity, so the loop below stays inside
  // the PDU.
  if (count < 1 || U8(pdu, 1) != 2 * count || pdu.size() != 2 + 2 * count) {
    SetError(error, QStringLiteral("answer does not hold %1 registers").arg(count));
    return std::nullopt;
  }
  QList<std::uint16_t> regs;
  regs.reserve(count);
  for (int i = 0; i < count; ++i) regs.append(static_cast<std::uint16_t>(Be16(pdu, 2 + 2 * i)));
  return regs;
}

std::optional<std::uint8_t> DecodeExceptionStatus(QByteArrayView pdu, QString *error) {
  if (pdu.size() != 2 || U8(pdu, 0) != kReadExceptionStatus) {
    SetError(error, QStringLiteral("not an exception status answer"));
    return std::nullopt;
  }
  return U8(pdu, 1);
}

std::optional<QByteArray> DecodeDiagnosticsEcho(QByteArrayView pdu, QString *error) {
  // The size test comes first, as the sub-function takes up bytes 1 and 2. An echo without data
  // passes and gives an empty array.
  if (pdu.size() < 3 || U8(pdu, 0) != kDiagnostics || Be16(pdu, 1) != 0x0000) {
    SetError(error, QStringLiteral("not a diagnostics echo answer"));
    return std::nullopt;
  }
  return pdu.sliced(3).toByteArray();
}

// Returns the range as the device states it; comparing it with the request is left to
// CheckAnswer().
std::optional<WrittenRange> DecodeWriteMultiple(QByteArrayView pdu, QString *error) {
  if (pdu.size() != 5 || (U8(pdu, 0) != kWriteMultipleCoils && U8(pdu, 0) != kWriteMultipleRegisters)) {
    SetError(error, QStringLiteral("not a multiple write answer"));
    return std::nullopt;
  }
  return WrittenRange{Be16(pdu, 1), Be16(pdu, 3)};
}

// A negative limit means no cut. Three bytes with a limit of 2 read as "01 03 ... (3 bytes)",
// where the number is the full size and not what was left out.
QString ToHex(QByteArrayView bytes, qsizetype limit) {
  const bool cut = limit >= 0 && bytes.size() > limit;
  QString text =
      QString::fromLatin1(bytes.first(cut ? limit : bytes.size()).toByteArray().toHex(' ')).toUpper();
  if (cut) text += QStringLiteral(" ... (%1 bytes)").arg(bytes.size());
  return text;
}

}  // namespace modbus
