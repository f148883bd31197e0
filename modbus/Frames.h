#pragma once

// Modbus RTU frames: request PDUs, the length of a request or an answer from its first bytes, answer
// checking into result codes, and decoding of answer PDUs. Pure functions, no I/O.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

namespace modbus {

// Result codes of one exchange (the numbers the tool shows texts for).
enum Result : int {
  kOk = 0,
  kNoAnswer = 1,
  kCrcError = 2,
  kCannotSend = 3,
  kException1 = 4,
  kException3 = 5,
  kException4 = 6,
  kException5 = 7,
  kException6 = 8,
  kException7 = 9,
  kException8 = 10,
  kException2 = 11,
  kWrongAddress = 12,
  kWrongFunction = 13,
  kUnknownError = 14,
  kTypeError = 15,
  kBadLength = 16,
  kBadFloat = 17,
};

// Function codes this library builds requests for.
enum Function : std::uint8_t {
  kReadCoils = 0x01,
  kReadDiscreteInputs = 0x02,
  kReadHoldingRegisters = 0x03,
  kReadInputRegisters = 0x04,
  kWriteSingleCoil = 0x05,
  kWriteSingleRegister = 0x06,
  kReadExceptionStatus = 0x07,
  kDiagnostics = 0x08,
  kWriteMultipleCoils = 0x0F,
  kWriteMultipleRegisters = 0x10,
  kReportServerId = 0x11,
  kEncapsulatedInterface = 0x2B,
};

constexpr std::uint8_t kMeiReadDeviceId = 0x0E;
constexpr std::uint8_t kExceptionFlag = 0x80;

// An RTU frame is address + PDU + CRC and never longer than 256 bytes.
constexpr int kMaxFrame = 256;
constexpr int kMaxPdu = kMaxFrame - 3;

// Quantity limits of the standard functions (each must fit one frame).
constexpr int kMaxReadBits = 2000;
constexpr int kMaxReadRegisters = 125;
constexpr int kMaxWriteBits = 1968;
constexpr int kMaxWriteRegisters = 123;
constexpr int kMaxDiagnosticsData = kMaxPdu - 3;

// Read codes of Read Device Identification.
enum DeviceIdReadCode : std::uint8_t {
  kDeviceIdBasic = 0x01,
  kDeviceIdRegular = 0x02,
  kDeviceIdExtended = 0x03,
  kDeviceIdIndividual = 0x04,
};

// Basic object ids.
enum DeviceIdObjectId : std::uint8_t {
  kVendorName = 0x00,
  kProductCode = 0x01,
  kMajorMinorRevision = 0x02,
};

// Which field a request builder refused, for callers that word the refusal themselves.
enum class RequestFault : std::uint8_t {
  None,
  Start,     // the start address is outside 0..65535
  Quantity,  // the quantity is outside 1..limit
  PastEnd,   // start and quantity run past address 65535
  Value,     // a value or code does not fit its field
};

// A request PDU (function code and data), or why it could not be built.
struct PduOrError {
  QByteArray pdu;
  QString error;  // empty when pdu is valid
  RequestFault fault = RequestFault::None;
  int limit = 0;  // with Quantity: the most the function carries
  bool ok() const { return error.isEmpty(); }
};

PduOrError ReadDeviceIdentificationRequest(std::uint8_t readCode = kDeviceIdBasic,
                                           std::uint8_t objectId = kVendorName);
PduOrError ReportServerIdRequest();
PduOrError ReadCoilsRequest(int start, int count);
PduOrError ReadDiscreteInputsRequest(int start, int count);
PduOrError ReadHoldingRegistersRequest(int start, int count);
PduOrError ReadInputRegistersRequest(int start, int count);
PduOrError WriteSingleCoilRequest(int address, bool on);
PduOrError WriteSingleRegisterRequest(int address, int value);
PduOrError WriteMultipleCoilsRequest(int start, const QList<bool> &values);
PduOrError WriteMultipleRegistersRequest(int start, const QList<std::uint16_t> &values);
PduOrError ReadExceptionStatusRequest();
// Diagnostics sub-function 0 (return query data): the device answers with the same data.
PduOrError DiagnosticsEchoRequest(QByteArrayView data);

// The whole request frame (address, PDU, CRC); empty when the PDU is empty or too long.
QByteArray RequestFrame(std::uint8_t address, QByteArrayView pdu);

// What the bytes received so far tell about the whole frame (an answer, or a request for RequestLength).
struct AnswerLength {
  enum class State {
    NeedMore,  // not decidable yet: `length` is the number of bytes needed to tell more
    Known,     // `length` is the whole frame (address + PDU + CRC)
    Invalid,   // a count in the answer cannot be right (too large for the request or for a frame)
  };
  State state = State::NeedMore;
  int length = 0;

  static AnswerLength needMore(int n) { return {State::NeedMore, n}; }
  static AnswerLength known(int n) { return {State::Known, n}; }
  static AnswerLength invalid() { return {State::Invalid, 0}; }
  bool operator==(const AnswerLength &) const = default;
};

// Length of the answer to `requestPdu` from its first bytes `received` (address first). An answer with
// the request's function is held to the request (counts must match what was asked); an exception frame
// is 5 bytes; an answer with another function is measured by its own layout (FrameLength).
AnswerLength ExpectedAnswerLength(QByteArrayView requestPdu, QByteArrayView received);

// Length of a frame by its own function code alone, without the request: used for frames that are not
// the answer we wait for (another address, another function). NeedMore with length kMaxFrame when the
// function's layout does not tell its length (the gap between frames has to end it).
AnswerLength FrameLength(QByteArrayView received);

// Length of a request frame from its first bytes (address first), as a device on the bus cuts requests
// out of the line: NeedMore with length kMaxFrame when the function has no fixed request layout (the
// quiet line ends it), Invalid when its byte count makes it longer than a frame.
AnswerLength RequestLength(QByteArrayView received);

// Classifies a received frame (address, PDU, CRC) as the answer to the request into a Result code.
// Order: nothing received (1); a frame complete by its length is checked for CRC (2), then address (12),
// function (13), exception (4..11, unknown exception codes 14), then fields echoed from the request (14);
// a frame whose length does not fit is 16, unless its CRC shows it is a whole frame of another address
// (12) or function (13).
int CheckAnswer(std::uint8_t requestAddress, QByteArrayView requestPdu, QByteArrayView frame);

// The result code of a Modbus exception (1..8 -> 4..11; a gateway's 0x0A -> 3 and 0x0B -> 1, absence;
// anything else 14).
int ExceptionResult(std::uint8_t exceptionCode);

// Whether a correct answer to this request is byte for byte the request itself (single writes and
// diagnostics echo), so that an adapter's echo cannot be told from the answer.
bool AnswerMirrorsRequest(QByteArrayView requestPdu);

// ---- Decoding of answer PDUs (function code first, as Outcome::pdu holds them) ----

struct DeviceIdObject {
  std::uint8_t id = 0;
  QByteArray value;
  bool operator==(const DeviceIdObject &) const = default;
};

struct DeviceIdentification {
  std::uint8_t readCode = 0;
  std::uint8_t conformity = 0;  // raw conformity byte
  bool moreFollows = false;
  std::uint8_t nextObjectId = 0;
  QList<DeviceIdObject> objects;

  // 1 basic, 2 regular, 3 extended; 0 when the conformity byte is none of the defined values.
  int conformityLevel() const;
  // Whether the device also serves single objects (read code 4).
  bool individualAccess() const;
  // The value of an object of this answer, or nothing.
  std::optional<QByteArray> object(std::uint8_t id) const;
};

// Decodes a Read Device Identification answer; nothing with *error set when it is malformed
// (wrong function or MEI type, truncated object list, lengths that overrun the PDU, bytes left over,
// a "more follows" byte other than 0x00/0xFF).
std::optional<DeviceIdentification> DecodeDeviceIdentification(QByteArrayView pdu, QString *error = nullptr);

// Report Server ID. The standard leaves the server id's length to the device, so it is not
// self-describing. Layout taken here: the first data byte is the server id; the second is the run
// indicator when it is 0x00 (off) or 0xFF (on), and the additional data follows it; when the second
// byte is anything else the device sent no run indicator and the additional data starts right there.
// `data` keeps all bytes after the byte count for callers that know their device better.
struct ServerIdReport {
  QByteArray data;
  std::optional<std::uint8_t> serverId;
  std::optional<bool> running;
  QByteArray additional;
};

std::optional<ServerIdReport> DecodeReportServerId(QByteArrayView pdu, QString *error = nullptr);

// Reads: `count` is the quantity the request asked for.
std::optional<QList<bool>> DecodeReadBits(QByteArrayView pdu, int count, QString *error = nullptr);
std::optional<QList<std::uint16_t>> DecodeReadRegisters(QByteArrayView pdu, int count,
                                                        QString *error = nullptr);
std::optional<std::uint8_t> DecodeExceptionStatus(QByteArrayView pdu, QString *error = nullptr);
// The data of a diagnostics answer after the sub-function.
std::optional<QByteArray> DecodeDiagnosticsEcho(QByteArrayView pdu, QString *error = nullptr);

// The range a Write Multiple Coils (0F) or Registers (10) answer confirms.
struct WrittenRange {
  int start = 0;
  int count = 0;
  bool operator==(const WrittenRange &) const = default;
};
std::optional<WrittenRange> DecodeWriteMultiple(QByteArrayView pdu, QString *error = nullptr);

// Bytes in hex for logs: "01 03 00 00". With a limit of 0 or more, the bytes after the first `limit`
// are left out and the whole size is given: "01 03 ... (300 bytes)".
QString ToHex(QByteArrayView bytes, qsizetype limit = -1);

}  // namespace modbus
