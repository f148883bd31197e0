// Feeds arbitrary bytes as the answer to a chosen request: the length rules, the answer check, the
// decoders and the reassembly the engine runs must agree with each other and never misbehave.
//
// Input: kind, address, param1, param2, schedule, flags, then the answer bytes.
//   flags bit 0: the answer gets its CRC appended; bit 1: the request's echo comes first;
//   bits 2-3: what the line is known to do about echoes.

#include "AnswerCollector.h"
#include "Crc.h"
#include "Frames.h"
#include "MbMaster.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace modbus;

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

struct FuzzRequest {
  QByteArray pdu;
  int count = 0;  // quantity asked for by reads
};

FuzzRequest MakeRequest(std::uint8_t kind, std::uint8_t p1, std::uint8_t p2) {
  const int start = p1 * 7;
  switch (kind % 12) {
    case 0:
      return {ReadDeviceIdentificationRequest(static_cast<std::uint8_t>(p1 % 4 + 1), p2).pdu, 0};
    case 1:
      return {ReportServerIdRequest().pdu, 0};
    case 2:
      return {ReadCoilsRequest(start, p2 * 8 % kMaxReadBits + 1).pdu, p2 * 8 % kMaxReadBits + 1};
    case 3:
      return {ReadDiscreteInputsRequest(start, p2 % 64 + 1).pdu, p2 % 64 + 1};
    case 4:
      return {ReadHoldingRegistersRequest(start, p2 % kMaxReadRegisters + 1).pdu, p2 % kMaxReadRegisters + 1};
    case 5:
      return {ReadInputRegistersRequest(start, p2 % kMaxReadRegisters + 1).pdu, p2 % kMaxReadRegisters + 1};
    case 6:
      return {WriteSingleCoilRequest(start, p2 & 1).pdu, 0};
    case 7:
      return {WriteSingleRegisterRequest(start, p2 * 257).pdu, 0};
    case 8:
      return {WriteMultipleCoilsRequest(start, QList<bool>(p2 % 40 + 1, true)).pdu, 0};
    case 9:
      return {WriteMultipleRegistersRequest(start, QList<std::uint16_t>(p2 % 12 + 1, 0x1234)).pdu, 0};
    case 10:
      return {ReadExceptionStatusRequest().pdu, 0};
    default:
      return {DiagnosticsEchoRequest(QByteArray(p2 % 9, static_cast<char>(p1))).pdu, 0};
  }
}

bool ValidResult(int r) {
  return r >= 0 && r <= 16 && r != kCannotSend && r != kTypeError;
}

// Length rules: bounded, and a length once decided never changes as more bytes come.
void CheckLengths(QByteArrayView pdu, QByteArrayView answer) {
  AnswerLength decided;
  bool haveDecided = false;
  for (qsizetype n = 0; n <= answer.size(); ++n) {
    const AnswerLength l = ExpectedAnswerLength(pdu, answer.first(n));
    const AnswerLength own = FrameLength(answer.first(n));
    for (const AnswerLength &x : {l, own}) {
      if (x.state == AnswerLength::State::Known) Require(x.length >= 4 && x.length <= kMaxFrame);
      if (x.state == AnswerLength::State::NeedMore)
        Require(x.length <= kMaxFrame && (x.length > n || n >= kMaxFrame));
    }
    if (haveDecided) Require(l == decided);
    if (l.state != AnswerLength::State::NeedMore) {
      decided = l;
      haveDecided = true;
    }
  }
}

// A frame the check accepts must decode as what was asked.
void CheckDecoders(const FuzzRequest &req, QByteArrayView answerPdu) {
  const std::uint8_t fn = static_cast<std::uint8_t>(req.pdu[0]);
  switch (fn) {
    case kEncapsulatedInterface: {
      const bool moreByteOk = answerPdu.size() > 4 && (static_cast<std::uint8_t>(answerPdu[4]) == 0x00 ||
                                                       static_cast<std::uint8_t>(answerPdu[4]) == 0xFF);
      const auto id = DecodeDeviceIdentification(answerPdu);
      Require(id.has_value() == moreByteOk);
      if (id) {
        id->conformityLevel();
        id->individualAccess();
        Require(id->objects.size() <= 123);
      }
      break;
    }
    case kReportServerId: {
      const auto r = DecodeReportServerId(answerPdu);
      Require(r.has_value());
      Require(r->data.size() == answerPdu.size() - 2);
      break;
    }
    case kReadCoils:
    case kReadDiscreteInputs:
      Require(DecodeReadBits(answerPdu, req.count).has_value());
      break;
    case kReadHoldingRegisters:
    case kReadInputRegisters:
      Require(DecodeReadRegisters(answerPdu, req.count).has_value());
      break;
    case kReadExceptionStatus:
      Require(DecodeExceptionStatus(answerPdu).has_value());
      break;
    case kDiagnostics:
      Require(DecodeDiagnosticsEcho(answerPdu).has_value());
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 6) return 0;
  const std::uint8_t address = data[1];
  const FuzzRequest req = MakeRequest(data[0], data[2], data[3]);
  if (req.pdu.isEmpty()) return 0;
  const std::uint8_t schedule = data[4];
  const std::uint8_t flags = data[5];
  QByteArray answer(reinterpret_cast<const char *>(data + 6), static_cast<qsizetype>(size - 6));
  if (flags & 1) answer = WithCrc(answer);
  if (flags & 2) answer.prepend(RequestFrame(address, req.pdu));

  CheckLengths(req.pdu, answer);

  const int r = CheckAnswer(address, req.pdu, answer);
  Require(ValidResult(r));
  if (r == kOk) {
    Require(answer.size() >= 4 && CrcOk(answer));
    CheckDecoders(req, QByteArrayView(answer).sliced(1, answer.size() - 3));
  }
  // Decoders take any bytes without harm.
  DecodeDeviceIdentification(answer);
  DecodeReportServerId(answer);
  DecodeReadBits(answer, req.count);
  DecodeReadRegisters(answer, req.count);

  // Reassembly as the engine drives it: chunks, silences, and the end of the wait.
  static const EchoMode kModes[] = {EchoMode::Unknown, EchoMode::Echoes, EchoMode::NoEcho, EchoMode::Unknown};
  AnswerCollector c;
  c.begin(address, req.pdu, kModes[(flags >> 2) & 3]);
  const int chunk = (schedule & 0x0F) + 1;
  const bool gaps = schedule & 0x10;
  for (qsizetype pos = 0; pos < answer.size() && !c.done(); pos += chunk) {
    c.feed(QByteArrayView(answer).sliced(pos, qMin<qsizetype>(chunk, answer.size() - pos)));
    if (gaps && ((pos / chunk) & 1)) c.gap();
  }
  c.timeout();
  Require(c.done());
  Require(ValidResult(c.result()));
  if (c.result() == kOk) {
    const QByteArray frame = WithCrc(QByteArray(1, static_cast<char>(address)) + c.answerPdu());
    Require(CheckAnswer(address, req.pdu, frame) == kOk);
    CheckDecoders(req, c.answerPdu());
  }
  return 0;
}
