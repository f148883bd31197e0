/*
 * Checks the Modbus frame code on fixed byte strings, without any serial line: checksums, request
 * builders, length prediction, answer checking, decoders and the text helpers. Most checks come in
 * pairs, where a slot ending in _data fills a table and Qt Test runs the slot of the same name
 * once per row. The small hex helpers build the inputs, either as bare PDUs (function code and
 * data) or as whole frames with address and CRC. The slots share no state, so each can run alone.
 */
#include "Crc.h"
#include "DeviceText.h"
#include "Frames.h"
#include "MbMaster.h"

#include <QTest>

using namespace modbus;

namespace {

// fromHex skips characters that are not hex digits, so rows may put blanks anywhere: "0105000
// 70000" still gives 01 05 00 07 00 00.
QByteArray Hex(const char *hex) {
  return QByteArray::fromHex(hex);
}
// A frame with its CRC.
QByteArray F(const char *hex) {
  return WithCrc(Hex(hex));
}
// XOR with a non-zero constant is certain to change the last CRC byte, while the frame's length,
// address and data stay as they were. The rows can thus show that the CRC alone causes the result.
QByteArray BadCrc(const char *hex) {
  QByteArray f = F(hex);
  f[f.size() - 1] = static_cast<char>(f[f.size() - 1] ^ 0x5A);
  return f;
}
// Stops at the first NUL, so values with NULs inside are written with Hex or with an explicit size
// instead.
QByteArray Text(const char *s) {
  return QByteArray(s);
}

// The tables keep the state as a plain int, which Qt Test can store and print without registering
// the enum.
int StateOf(AnswerLength::State s) {
  return static_cast<int>(s);
}
constexpr int kNeedMore = static_cast<int>(AnswerLength::State::NeedMore);
constexpr int kKnown = static_cast<int>(AnswerLength::State::Known);
constexpr int kInvalid = static_cast<int>(AnswerLength::State::Invalid);

}  // namespace

// Qt Test finds these slots by name, so a new check must be declared here, and its table slot must
// bear exactly the same name plus _data or the rows are not used.
class FramesTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void crc_data();
  void crc();
  void builders_data();
  void builders();
  void requestFrame();
  void expectedLength_data();
  void expectedLength();
  void expectedLengthGrowsConsistently();
  void requestLength_data();
  void requestLength();
  void checkAnswer_data();
  void checkAnswer();
  void deviceId_data();
  void deviceId();
  void conformity_data();
  void conformity();
  void serverId_data();
  void serverId();
  void reads();
  void writeMultiple_data();
  void writeMultiple();
  void deviceText_data();
  void deviceText();
  void toHex_data();
  void toHex();
};

// The expected CRC is in wire order, low byte first: C5CD stands for the value 0xCDC5.
void FramesTest::crc_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<QByteArray>("crc");
  QTest::newRow("read 10 holding registers") << Hex("01030000000A") << Hex("C5CD");
  QTest::newRow("read holding 108..110 of 17") << Hex("1103006B0003") << Hex("7687");
  QTest::newRow("read exception status of 2") << Hex("0207") << Hex("4112");
  QTest::newRow("input register answer") << Hex("010402FFFF") << Hex("B880");
}

void FramesTest::crc() {
  QFETCH(QByteArray, bytes);
  QFETCH(QByteArray, crc);
  const QByteArray framed = WithCrc(bytes);
  QCOMPARE(framed.right(2), crc);
  QCOMPARE(framed.left(bytes.size()), bytes);
  QVERIFY(CrcOk(framed));
  // A CRC detects every single-bit error, so flipping the lowest bit of the first byte must make
  // the check fail.
  QByteArray broken = framed;
  broken[0] = static_cast<char>(broken[0] ^ 1);
  QVERIFY(!CrcOk(broken));
}

// Row names count coils and registers from 1, as device manuals do, while the arguments and the
// wire count from 0. "read coils 20..38" therefore passes start 0x13 (19) and count 0x13 (19).
void FramesTest::builders_data() {
  QTest::addColumn<QByteArray>("pdu");
  QTest::addColumn<QString>("error");
  QTest::addColumn<QByteArray>("expected");  // empty: the builder must refuse
  // Takes the builder's whole result so that each row carries both the PDU and the error;
  // builders() then checks that exactly one of them is filled.
  auto add = [](const char *name, const PduOrError &r, const char *hex) {
    QTest::newRow(name) << r.pdu << r.error << Hex(hex);
  };
  add("device id basic", ReadDeviceIdentificationRequest(), "2B0E0100");
  add("device id object 2", ReadDeviceIdentificationRequest(kDeviceIdIndividual, 2), "2B0E0402");
  add("report server id", ReportServerIdRequest(), "11");
  add("read coils 20..38", ReadCoilsRequest(0x13, 0x13), "0100130013");
  add("read inputs 197..218", ReadDiscreteInputsRequest(0xC4, 0x16), "0200C40016");
  add("read holding 108..110", ReadHoldingRegistersRequest(0x6B, 3), "03006B0003");
  add("read input 9", ReadInputRegistersRequest(8, 1), "0400080001");
  // The last address, 65535, may be read alone. The same start with a count of 2 is refused
  // further down, because the range as a whole must stay within 65536 registers.
  add("read last register", ReadHoldingRegistersRequest(0xFFFF, 1), "03FFFF0001");
  add("read 125 registers", ReadHoldingRegistersRequest(0, 125), "030000007D");
  add("read 2000 coils", ReadCoilsRequest(0, 2000), "01000007D0");
  // A coil is written as FF00 for on and 0000 for off, not as 1 and 0.
  add("coil 173 on", WriteSingleCoilRequest(0xAC, true), "0500ACFF00");
  add("coil off", WriteSingleCoilRequest(1, false), "0500010000");
  add("register 2 = 3", WriteSingleRegisterRequest(1, 3), "0600010003");
  // Negative values are sent in two's complement, so -1 becomes FFFF. Together with the refused
  // rows 65536 and -32769 this lets a caller pass either a signed or an unsigned 16-bit value.
  add("register = -1", WriteSingleRegisterRequest(1, -1), "060001FFFF");
  // Coils are packed lowest bit first. The first eight, 1 0 1 1 0 0 1 1, set bits 0, 2, 3, 6 and
  // 7, which is 0xCD; the other two give 01. The 02 before them is the byte count and 000A the
  // coil count.
  add("coils 20..29", WriteMultipleCoilsRequest(0x13, {1, 0, 1, 1, 0, 0, 1, 1, 1, 0}), "0F0013000A02CD01");
  add("registers 2..3", WriteMultipleRegistersRequest(1, {0x000A, 0x0102}), "100001000204000A0102");
  add("exception status", ReadExceptionStatusRequest(), "07");
  add("diagnostics echo", DiagnosticsEchoRequest(Hex("A537")), "080000A537");
  // From here on the input is out of range and the empty expected string asks for a refusal. Most
  // rows lie one step beyond a limit that an accepted row above reaches, such as 2001 against 2000
  // or 126 against 125.
  add("device id code 0", ReadDeviceIdentificationRequest(0, 0), "");
  add("device id code 5", ReadDeviceIdentificationRequest(5, 0), "");
  add("read 0 coils", ReadCoilsRequest(0, 0), "");
  add("read 2001 inputs", ReadDiscreteInputsRequest(0, 2001), "");
  add("negative start", ReadHoldingRegistersRequest(-1, 1), "");
  add("start beyond 65535", ReadInputRegistersRequest(0x10000, 1), "");
  add("past the last register", ReadHoldingRegistersRequest(0xFFFF, 2), "");
  add("read 126 registers", ReadInputRegistersRequest(0, 126), "");
  add("coil address 65536", WriteSingleCoilRequest(0x10000, true), "");
  add("register value 65536", WriteSingleRegisterRequest(0, 0x10000), "");
  add("register value -32769", WriteSingleRegisterRequest(0, -0x8001), "");
  add("write no coils", WriteMultipleCoilsRequest(0, {}), "");
  add("write 1969 coils", WriteMultipleCoilsRequest(0, QList<bool>(1969, true)), "");
  // With 124 registers the PDU would take 6 + 248 = 254 bytes, one more than the 253 that fit; 123
  // registers need 252.
  add("write 124 registers", WriteMultipleRegistersRequest(0, QList<std::uint16_t>(124, 1)), "");
  // The function code and the two sub-function bytes come first, so 251 data bytes would make a
  // PDU of 254.
  add("diagnostics 251 bytes", DiagnosticsEchoRequest(QByteArray(251, 'x')), "");
}

void FramesTest::builders() {
  QFETCH(QByteArray, pdu);
  QFETCH(QString, error);
  QFETCH(QByteArray, expected);
  // A refusal must give an error text and no PDU, so that a caller who ignores the error has
  // nothing to send.
  if (expected.isEmpty()) {
    QVERIFY2(!error.isEmpty(), "the builder accepted bad input");
    QVERIFY(pdu.isEmpty());
  } else {
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Comparing the hex texts rather than the raw bytes makes a failure readable.
    QCOMPARE(ToHex(pdu), ToHex(expected));
  }
}

// A frame is the address, the PDU and two CRC bytes, so the largest PDU of 253 gives exactly the
// largest frame of 256. An empty PDU or one a byte too long yields an empty frame instead of a cut
// one.
void FramesTest::requestFrame() {
  QCOMPARE(RequestFrame(1, Hex("030000000A")), Hex("01030000000AC5CD"));
  QVERIFY(RequestFrame(1, QByteArray()).isEmpty());
  QVERIFY(RequestFrame(1, QByteArray(kMaxPdu + 1, '\x03')).isEmpty());
  QCOMPARE(RequestFrame(1, QByteArray(kMaxPdu, '\x03')).size(), kMaxFrame);
}

// The length column depends on the state. For Known it is the size of the whole frame with address
// and CRC; for NeedMore it is how many bytes must be in before asking again; for Invalid it is 0.
void FramesTest::expectedLength_data() {
  QTest::addColumn<QByteArray>("request");
  QTest::addColumn<QByteArray>("received");
  QTest::addColumn<int>("state");
  QTest::addColumn<int>("length");
  const QByteArray holding10 = ReadHoldingRegistersRequest(0, 10).pdu;
  const QByteArray coils19 = ReadCoilsRequest(0, 19).pdu;
  const QByteArray basic = ReadDeviceIdentificationRequest().pdu;
  const QByteArray regular = ReadDeviceIdentificationRequest(kDeviceIdRegular, 0).pdu;
  const QByteArray single = ReadDeviceIdentificationRequest(kDeviceIdIndividual, 1).pdu;
  const QByteArray serverId = ReportServerIdRequest().pdu;

  QTest::newRow("nothing yet") << holding10 << Hex("") << kNeedMore << 2;
  QTest::newRow("address only") << holding10 << Hex("01") << kNeedMore << 2;
  // A function code with the high bit set marks an exception, whose frame is fixed at five bytes:
  // address, function, code and two CRC bytes. The next row shows that this holds even if the
  // function is not the one asked for.
  QTest::newRow("exception") << holding10 << Hex("0183") << kKnown << 5;
  QTest::newRow("exception of other function") << holding10 << Hex("0190") << kKnown << 5;
  QTest::newRow("registers before count") << holding10 << Hex("0103") << kNeedMore << 3;
  // Ten registers take 20 bytes (0x14), so the frame is 3 + 20 + 2 = 25. A count that disagrees
  // with the request is Invalid at once, without waiting for bytes that may never come.
  QTest::newRow("registers count right") << holding10 << Hex("010314") << kKnown << 25;
  QTest::newRow("registers count short") << holding10 << Hex("010312") << kInvalid << 0;
  QTest::newRow("registers count lies") << holding10 << Hex("0103FF") << kInvalid << 0;
  // 19 coils round up to 3 bytes, giving 3 + 3 + 2 = 8.
  QTest::newRow("coils count right") << coils19 << Hex("010103") << kKnown << 8;
  QTest::newRow("coils count lies") << coils19 << Hex("010104") << kInvalid << 0;
  QTest::newRow("single coil") << WriteSingleCoilRequest(1, true).pdu << Hex("0105") << kKnown << 8;
  QTest::newRow("single register") << WriteSingleRegisterRequest(1, 1).pdu << Hex("0106") << kKnown << 8;
  QTest::newRow("multiple coils") << WriteMultipleCoilsRequest(1, {1, 1}).pdu << Hex("010F") << kKnown << 8;
  QTest::newRow("multiple registers")
      << WriteMultipleRegistersRequest(1, {1}).pdu << Hex("0110") << kKnown << 8;
  QTest::newRow("exception status") << ReadExceptionStatusRequest().pdu << Hex("0107") << kKnown << 5;
  // The answer repeats the request, so its length follows from the request: a PDU of 5 bytes plus
  // address and CRC is 8.
  QTest::newRow("diagnostics echo") << DiagnosticsEchoRequest(Hex("A537")).pdu << Hex("0108") << kKnown << 8;
  // The request says nothing about the size of this answer, so the count byte is believed as long
  // as the frame stays within 256: 3 + 251 + 2 fits, while a count of 252 would need 257.
  QTest::newRow("server id") << serverId << Hex("011105") << kKnown << 10;
  QTest::newRow("server id fills a frame") << serverId << Hex("0111FB") << kKnown << 256;
  QTest::newRow("server id past a frame") << serverId << Hex("0111FC") << kInvalid << 0;
  // An answer to another function is still measured by its own layout, here 3 + 2 + 2 = 7. The
  // frame can then be read to its end and reported as a wrong function.
  QTest::newRow("other function by its layout") << holding10 << Hex("010402") << kKnown << 7;
  // Function 0x41 has no known layout, so the answer is bounded only by the largest frame.
  QTest::newRow("unknown function") << holding10 << Hex("0141") << kNeedMore << kMaxFrame;
  // This answer has no total length. It must be walked object by object: eight bytes up to the
  // object count, then an id and a length byte before each value.
  QTest::newRow("device id header") << basic << Hex("012B0E0101") << kNeedMore << 8;
  QTest::newRow("device id first object") << basic << Hex("012B0E0101000003") << kNeedMore << 10;
  // Ten bytes are in and the first value takes 5 more, so the next object's header ends at 10 + 5
  // + 2 = 17.
  QTest::newRow("device id first length") << basic << Hex("012B0E010100000300 05") << kNeedMore << 17;
  // The sum is the eight-byte header, three objects with two bytes of id and length each, and the
  // CRC: 24 in all. The values themselves need not be in yet, only the last object's length byte.
  QTest::newRow("device id all lengths")
      << basic << Hex("012B0E01010000030003414243010250310203312E30") << kKnown << 8 + 5 + 4 + 5 + 2;
  QTest::newRow("device id no objects") << basic << Hex("012B0E0101000000") << kKnown << 10;
  // The number of objects is held against the request: a basic request allows three, an individual
  // one allows a single object.
  QTest::newRow("basic with 4 objects") << basic << Hex("012B0E0101000004") << kInvalid << 0;
  QTest::newRow("individual with 2 objects") << single << Hex("012B0E0481000102") << kInvalid << 0;
  // Even empty objects take two bytes each. With 124 of them the frame would be 8 + 248 + 2 = 258
  // bytes, whereas 123 give exactly 256.
  QTest::newRow("regular with 124 objects") << regular << Hex("012B0E020200007C") << kInvalid << 0;
  QTest::newRow("regular with 123 objects") << regular << Hex("012B0E020200007B") << kNeedMore << 10;
  QTest::newRow("object overruns a frame") << regular << Hex("012B0E02020000010AFF") << kInvalid << 0;
  // 0xF4 is 244, and 10 + 244 + 2 = 256. In the next row two more objects are announced, whose
  // headers alone need 4 more bytes, so the answer is refused before they arrive.
  QTest::newRow("last object fills a frame") << regular << Hex("012B0E02020000010AF4") << kKnown << 256;
  QTest::newRow("later objects cannot fit") << regular << Hex("012B0E02020000030AF4") << kInvalid << 0;
  QTest::newRow("other MEI type") << basic << Hex("012B0D") << kInvalid << 0;
}

void FramesTest::expectedLength() {
  QFETCH(QByteArray, request);
  QFETCH(QByteArray, received);
  QFETCH(int, state);
  QFETCH(int, length);
  const AnswerLength got = ExpectedAnswerLength(request, received);
  QCOMPARE(StateOf(got.state), state);
  QCOMPARE(got.length, length);
}

// Feeding a real answer byte by byte never changes a length once known, and it is the frame's own.
void FramesTest::expectedLengthGrowsConsistently() {
  const QByteArray request = ReadDeviceIdentificationRequest().pdu;
  const QByteArray answer = F("012B0E01010000030003414243010250310203312E30");
  int known = -1;
  // Starts with nothing received and ends with the full frame. While the length is open it must
  // exceed n, or a reader waiting for that many bytes would make no progress. It becomes known at
  // 19 bytes, when the third object's length byte is in.
  for (qsizetype n = 0; n <= answer.size(); ++n) {
    const AnswerLength l = ExpectedAnswerLength(request, answer.first(n));
    QVERIFY(l.state != AnswerLength::State::Invalid);
    if (known >= 0) QCOMPARE(l.length, known);
    if (l.state == AnswerLength::State::Known)
      known = l.length;
    else
      QVERIFY(l.length > n);
  }
  QCOMPARE(known, answer.size());
}

// How a device on the bus cuts requests out of the line.
void FramesTest::requestLength_data() {
  // Unlike an answer, a request has nothing to be compared with, so its length comes from the
  // function code and, where there is one, the byte count. The meaning of the length column is the
  // same as for answers.
  QTest::addColumn<QByteArray>("received");
  QTest::addColumn<int>("state");
  QTest::addColumn<int>("length");
  QTest::newRow("address only") << Hex("01") << kNeedMore << 2;
  // Address, function, two 16-bit fields and the CRC make 1 + 1 + 4 + 2 = 8. Functions without
  // data need only 4.
  QTest::newRow("read holding registers") << Hex("0103") << kKnown << 8;
  QTest::newRow("read coils") << Hex("0101") << kKnown << 8;
  QTest::newRow("write single register") << Hex("0106") << kKnown << 8;
  QTest::newRow("diagnostics") << Hex("0108") << kKnown << 8;
  QTest::newRow("exception status") << Hex("0107") << kKnown << 4;
  QTest::newRow("comm event counter") << Hex("010B") << kKnown << 4;
  QTest::newRow("report server id") << Hex("0111") << kKnown << 4;
  // The byte count is the seventh byte, after address, function, start and quantity. Once it is
  // in, the length is 7 + count + 2: 13 for four bytes, 11 for two.
  QTest::newRow("multiple registers before count") << Hex("011000000002") << kNeedMore << 7;
  QTest::newRow("multiple registers") << Hex("01100000000204") << kKnown << 13;
  QTest::newRow("multiple coils") << Hex("010F0000000A02") << kKnown << 11;
  // 0xFA is 250, which would make 259 bytes. The largest count that fits is 247 (0xF7), since 7 +
  // 247 + 2 = 256.
  QTest::newRow("count past a frame") << Hex("01100000007DFA") << kInvalid << 0;
  QTest::newRow("count fills a frame") << Hex("01100000007BF7") << kKnown << kMaxFrame;
  QTest::newRow("file record before count") << Hex("0114") << kNeedMore << 3;
  // Here the count is the third byte, so the length is 3 + 7 + 2 = 12.
  QTest::newRow("file record") << Hex("011407") << kKnown << 12;
  QTest::newRow("mask write") << Hex("0116") << kKnown << 10;
  // The read range and the write range, four bytes each, come before the count, which makes it the
  // eleventh byte. A count of 2 then gives 11 + 2 + 2 = 15.
  QTest::newRow("read/write registers before count") << Hex("01170000000100000001") << kNeedMore << 11;
  QTest::newRow("read/write registers") << Hex("0117000000010000000102") << kKnown << 15;
  QTest::newRow("FIFO queue") << Hex("0118") << kKnown << 6;
  QTest::newRow("device identification") << Hex("012B") << kKnown << 7;
  QTest::newRow("unknown function: the quiet line ends it") << Hex("0141") << kNeedMore << kMaxFrame;
}

void FramesTest::requestLength() {
  QFETCH(QByteArray, received);
  const AnswerLength got = RequestLength(received);
  // QTEST fetches the expected value from the column of that name, so no QFETCH is needed for it.
  QTEST(StateOf(got.state), "state");
  QTEST(got.length, "length");
}

// The rows also fix which error wins when several apply, because callers see just one result.
void FramesTest::checkAnswer_data() {
  QTest::addColumn<int>("address");
  QTest::addColumn<QByteArray>("request");
  QTest::addColumn<QByteArray>("frame");
  QTest::addColumn<int>("result");
  const QByteArray holding2 = ReadHoldingRegistersRequest(0, 2).pdu;
  QTest::newRow("nothing") << 1 << holding2 << QByteArray() << int(kNoAnswer);
  QTest::newRow("ok") << 1 << holding2 << F("01030400010002") << int(kOk);
  QTest::newRow("crc") << 1 << holding2 << BadCrc("01030400010002") << int(kCrcError);
  // The CRC comes before the address: in a damaged frame the address byte itself may be wrong, so
  // blaming another device would mislead.
  QTest::newRow("crc before address") << 1 << holding2 << BadCrc("02030400010002") << int(kCrcError);
  QTest::newRow("address") << 1 << holding2 << F("02030400010002") << int(kWrongAddress);
  QTest::newRow("function") << 1 << holding2 << F("01040400010002") << int(kWrongFunction);
  QTest::newRow("exception 1") << 1 << holding2 << F("018301") << int(kException1);
  QTest::newRow("exception 2") << 1 << holding2 << F("018302") << int(kException2);
  QTest::newRow("exception 3") << 1 << holding2 << F("018303") << int(kException3);
  QTest::newRow("exception 4") << 1 << holding2 << F("018304") << int(kException4);
  QTest::newRow("exception 5") << 1 << holding2 << F("018305") << int(kException5);
  QTest::newRow("exception 6") << 1 << holding2 << F("018306") << int(kException6);
  QTest::newRow("exception 7") << 1 << holding2 << F("018307") << int(kException7);
  QTest::newRow("exception 8") << 1 << holding2 << F("018308") << int(kException8);
  // Codes 1 to 8 have results of their own. Others become kUnknownError, except the two gateway
  // codes below, which are mapped to results that describe the same situation on the line.
  QTest::newRow("exception 0") << 1 << holding2 << F("018300") << int(kUnknownError);
  QTest::newRow("exception 9") << 1 << holding2 << F("018309") << int(kUnknownError);
  QTest::newRow("gateway path unavailable (0x0A)") << 1 << holding2 << F("01830A") << int(kCannotSend);
  QTest::newRow("gateway target did not respond (0x0B)") << 1 << holding2 << F("01830B") << int(kNoAnswer);
  // 0x84 is the exception form of function 4, but function 3 was asked, so the exception code is
  // not reported.
  QTest::newRow("exception of other function") << 1 << holding2 << F("018402") << int(kWrongFunction);
  QTest::newRow("exception crc") << 1 << holding2 << BadCrc("018302") << int(kCrcError);
  // Two registers need four data bytes. This frame holds two and its CRC is right, so only the
  // comparison with the request reveals the mismatch.
  QTest::newRow("count too small") << 1 << holding2 << F("0103020001") << int(kBadLength);
  // A short or overlong frame is reported as a bad length and not as a CRC error, although its
  // last two bytes are no valid CRC either.
  QTest::newRow("truncated") << 1 << holding2 << Hex("01030400") << int(kBadLength);
  QTest::newRow("two bytes") << 1 << holding2 << Hex("0103") << int(kBadLength);
  QTest::newRow("extra byte") << 1 << holding2 << F("01030400010002") + Hex("00") << int(kBadLength);
  // The length of function 0x41 cannot be predicted, so the frame passes on to the address check,
  // which fails first.
  QTest::newRow("unknown function of other address") << 1 << holding2 << F("054101") << int(kWrongAddress);
  // 300 bytes are more than any frame can hold.
  QTest::newRow("flood") << 1 << holding2 << QByteArray(300, '\x55') << int(kBadLength);
  QTest::newRow("coil echo") << 1 << WriteSingleCoilRequest(7, true).pdu << F("010500 07FF00") << int(kOk);
  // The coil was switched on (FF00) but the answer says 0000. The frame is well formed, so only
  // comparing the echo with the request shows that the write did not take place as asked.
  QTest::newRow("coil echo differs") << 1 << WriteSingleCoilRequest(7, true).pdu << F("0105000 70000")
                                     << int(kUnknownError);
  // The answer to a multiple write holds the start and the quantity but not the values, so these
  // two fields are what can be compared. The next row differs in the start alone.
  QTest::newRow("registers written") << 1 << WriteMultipleRegistersRequest(1, {5, 6}).pdu << F("011000010002")
                                     << int(kOk);
  QTest::newRow("registers written elsewhere")
      << 1 << WriteMultipleRegistersRequest(1, {5, 6}).pdu << F("011000020002") << int(kUnknownError);
  QTest::newRow("diagnostics echo") << 1 << DiagnosticsEchoRequest(Hex("A537")).pdu << F("01080000A537")
                                    << int(kOk);
  QTest::newRow("diagnostics echo differs")
      << 1 << DiagnosticsEchoRequest(Hex("A537")).pdu << F("01080000A538") << int(kUnknownError);
  QTest::newRow("exception status") << 1 << ReadExceptionStatusRequest().pdu << F("01076D") << int(kOk);
  QTest::newRow("server id") << 1 << ReportServerIdRequest().pdu << F("011103 07FF41") << int(kOk);
  QTest::newRow("device id") << 1 << ReadDeviceIdentificationRequest().pdu << F("012B0E010100000100 0141")
                             << int(kOk);
  // The CRC is right, but 0x0D is not the type asked for and has no known layout, hence a length
  // error.
  QTest::newRow("device id other MEI")
      << 1 << ReadDeviceIdentificationRequest().pdu << F("012B0D0101000000") << int(kBadLength);
  QTest::newRow("broadcast address 247") << 247 << holding2 << F("F7030400010002") << int(kOk);
}

void FramesTest::checkAnswer() {
  QFETCH(int, address);
  QFETCH(QByteArray, request);
  QFETCH(QByteArray, frame);
  QFETCH(int, result);
  QCOMPARE(CheckAnswer(static_cast<std::uint8_t>(address), request, frame), result);
}

// The input is a PDU without address and CRC. In rows with ok false the later columns are fillers:
// deviceId returns before it fetches them.
void FramesTest::deviceId_data() {
  QTest::addColumn<QByteArray>("pdu");
  QTest::addColumn<bool>("ok");
  QTest::addColumn<int>("readCode");
  QTest::addColumn<int>("level");
  QTest::addColumn<bool>("more");
  QTest::addColumn<int>("next");
  QTest::addColumn<QStringList>("objects");
  // The header is function, 0E, read code, conformity, more-follows, next object id and object
  // count. Each object then has its id, its length and its value.
  QTest::newRow("basic complete") << Hex("2B0E0101000003") + Hex("0003") + Text("ABC") + Hex("0102") +
                                         Text("P1") + Hex("0203") + Text("1.0")
                                  << true << 1 << 1 << false << 0 << QStringList{"0=ABC", "1=P1", "2=1.0"};
  // FF says that more objects follow, and the byte after it (02) is the id to ask for next. The
  // conformity byte 0x81 still gives level 1.
  QTest::newRow("more follows") << Hex("2B0E0181FF0202") + Hex("0003") + Text("ABC") + Hex("0102") +
                                       Text("P1")
                                << true << 1 << 1 << true << 2 << QStringList{"0=ABC", "1=P1"};
  // A continued answer begins at the requested id, so the first object need not be number 0.
  QTest::newRow("rest after more follows") << Hex("2B0E0101000001") + Hex("0203") + Text("2.1") << true << 1
                                           << 1 << false << 0 << QStringList{"2=2.1"};
  QTest::newRow("no objects") << Hex("2B0E0102000000") << true << 1 << 2 << false << 0 << QStringList{};
  // An object of length 0 is kept with an empty value rather than dropped.
  QTest::newRow("empty value") << Hex("2B0E01030000010000") << true << 1 << 3 << false << 0
                               << QStringList{"0="};
  // Each of these malformed PDUs must be refused as a whole; objects decoded before the error are
  // not handed out.
  QTest::newRow("truncated list") << Hex("2B0E0101000002") + Hex("0003") + Text("ABC") << false << 0 << 0
                                  << false << 0 << QStringList{};
  QTest::newRow("truncated object header")
      << Hex("2B0E010100000100") << false << 0 << 0 << false << 0 << QStringList{};
  QTest::newRow("length lies") << Hex("2B0E0101000001000A") + Text("ABC") << false << 0 << 0 << false << 0
                               << QStringList{};
  // The announced objects must use up the PDU exactly, so one spare byte is as wrong as a missing
  // one.
  QTest::newRow("bytes left over") << Hex("2B0E0101000001000141") + Hex("00") << false << 0 << 0 << false << 0
                                   << QStringList{};
  // More-follows may be 00 or FF; other values are refused rather than read as true.
  QTest::newRow("more follows byte 1")
      << Hex("2B0E0101010000") << false << 0 << 0 << false << 0 << QStringList{};
  QTest::newRow("short header") << Hex("2B0E010100") << false << 0 << 0 << false << 0 << QStringList{};
  QTest::newRow("other MEI") << Hex("2B0D0101000000") << false << 0 << 0 << false << 0 << QStringList{};
  QTest::newRow("other function") << Hex("110E0101000000") << false << 0 << 0 << false << 0 << QStringList{};
  QTest::newRow("three one-letter objects")
      << Hex("2B0E0101000003"
             "000141"
             "01024243"
             "020144")
      << true << 1 << 1 << false << 0 << QStringList{"0=A", "1=BC", "2=D"};
  QTest::newRow("more follows, one object") << Hex("2B0E0101FF0101"
                                                   "000141")
                                            << true << 1 << 1 << true << 1 << QStringList{"0=A"};
  QTest::newRow("basic, no objects") << Hex("2B0E0101000000") << true << 1 << 1 << false << 0
                                     << QStringList{};
  QTest::newRow("object runs past the end")
      << Hex("2B0E010100000100054142") << false << 0 << 0 << false << 0 << QStringList{};
  QTest::newRow("byte after the objects")
      << Hex("2B0E0101000001000141FF") << false << 0 << 0 << false << 0 << QStringList{};
  QTest::newRow("fewer objects than announced")
      << Hex("2B0E0101000002000141") << false << 0 << 0 << false << 0 << QStringList{};
  QTest::newRow("more follows byte 7")
      << Hex("2B0E0101070000") << false << 0 << 0 << false << 0 << QStringList{};
  QTest::newRow("MEI type only") << Hex("2B0E01") << false << 0 << 0 << false << 0 << QStringList{};
}

void FramesTest::deviceId() {
  QFETCH(QByteArray, pdu);
  QFETCH(bool, ok);
  QString error;
  const auto id = DecodeDeviceIdentification(pdu, &error);
  QCOMPARE(id.has_value(), ok);
  if (!ok) {
    // A refusal must also explain itself.
    QVERIFY(!error.isEmpty());
    return;
  }
  QFETCH(int, readCode);
  QFETCH(int, level);
  QFETCH(bool, more);
  QFETCH(int, next);
  QFETCH(QStringList, objects);
  QCOMPARE(int(id->readCode), readCode);
  QCOMPARE(id->conformityLevel(), level);
  QCOMPARE(id->moreFollows, more);
  QCOMPARE(int(id->nextObjectId), next);
  // Objects are flattened to "id=value" strings so that one comparison covers their number, order,
  // ids and values.
  QStringList got;
  for (const DeviceIdObject &o : id->objects)
    got << QStringLiteral("%1=%2").arg(o.id).arg(QString::fromLatin1(o.value));
  QCOMPARE(got, objects);
}

void FramesTest::conformity_data() {
  QTest::addColumn<int>("byte");
  QTest::addColumn<int>("level");
  QTest::addColumn<bool>("individual");
  // The low bits give the level from 1 to 3 and the high bit tells whether single objects can be
  // read. The high bit counts only with a defined level: 0x80 gives level 0 and no individual
  // access.
  QTest::newRow("basic") << 0x01 << 1 << false;
  QTest::newRow("regular") << 0x02 << 2 << false;
  QTest::newRow("extended") << 0x03 << 3 << false;
  QTest::newRow("basic + individual") << 0x81 << 1 << true;
  QTest::newRow("regular + individual") << 0x82 << 2 << true;
  QTest::newRow("extended + individual") << 0x83 << 3 << true;
  QTest::newRow("none") << 0x00 << 0 << false;
  QTest::newRow("undefined 4") << 0x04 << 0 << false;
  QTest::newRow("undefined 0x80") << 0x80 << 0 << false;
}

void FramesTest::conformity() {
  QFETCH(int, byte);
  QFETCH(int, level);
  QFETCH(bool, individual);
  // Places the byte under test in the conformity position of an otherwise valid header with no
  // objects. Undefined values must decode too, with level 0, and not be refused.
  const QByteArray pdu = Hex("2B0E01") + QByteArray(1, static_cast<char>(byte)) + Hex("000000");
  const auto id = DecodeDeviceIdentification(pdu);
  QVERIFY(id.has_value());
  QCOMPARE(id->conformityLevel(), level);
  QCOMPARE(id->individualAccess(), individual);
}

void FramesTest::serverId_data() {
  QTest::addColumn<QByteArray>("pdu");
  QTest::addColumn<bool>("ok");
  QTest::addColumn<int>("serverId");  // -1: none
  QTest::addColumn<int>("running");   // -1: no run indicator
  QTest::addColumn<QByteArray>("additional");
  // The count covers all that follows it: the server id 07, the run indicator FF and the three
  // letters make 5.
  QTest::newRow("running with name") << Hex("110507FF") + Text("ABC") << true << 7 << 1 << Text("ABC");
  QTest::newRow("stopped with name") << Hex("11040700") + Text("AB") << true << 7 << 0 << Text("AB");
  // The byte after the id is a run indicator only if it is 00 or FF. Here it is 'A' (0x41), so it
  // belongs to the additional data and the running state stays unknown.
  QTest::newRow("no run indicator") << Hex("110407") + Text("ABC") << true << 7 << -1 << Text("ABC");
  QTest::newRow("id and indicator only") << Hex("110207FF") << true << 7 << 1 << QByteArray();
  QTest::newRow("id only") << Hex("110107") << true << 7 << -1 << QByteArray();
  // A count of 0 is a valid answer with neither id nor run indicator, unlike the row below where
  // the count byte itself is absent.
  QTest::newRow("empty") << Hex("1100") << true << -1 << -1 << QByteArray();
  // The count must match the remaining bytes exactly: here 5 are announced and 4 follow, and in
  // the next row 2 are announced and 3 follow.
  QTest::newRow("count lies") << Hex("110507FF") + Text("AB") << false << 0 << 0 << QByteArray();
  QTest::newRow("count short") << Hex("110207FF41") << false << 0 << 0 << QByteArray();
  QTest::newRow("no count") << Hex("11") << false << 0 << 0 << QByteArray();
  QTest::newRow("other function") << Hex("030207FF") << false << 0 << 0 << QByteArray();
  QTest::newRow("name") << Hex("110701FF4D65746572") << true << 1 << 1 << Text("Meter");
  // The decoder hands on padding unchanged; trimming is left to DeviceText.
  QTest::newRow("name with trailing blanks and NULs")
      << Hex("110801FF4D2020000000") << true << 1 << 1 << Hex("4D2020000000");
  QTest::newRow("no additional data") << Hex("110201FF") << true << 1 << 1 << QByteArray();
  // Without a run indicator, a name right after the server id keeps its first letter.
  QTest::newRow("name without run indicator") << Hex("1106074D65746572") << true << 7 << -1 << Text("Meter");
  QTest::newRow("name, run indicator off") << Hex("110707004D65746572") << true << 7 << 0 << Text("Meter");
  QTest::newRow("server id 7 only") << Hex("110107") << true << 7 << -1 << QByteArray();
  QTest::newRow("count too large") << Hex("110901FF4D") << false << 0 << 0 << QByteArray();
  QTest::newRow("count below id and run") << Hex("110101FF") << false << 0 << 0 << QByteArray();
}

void FramesTest::serverId() {
  QFETCH(QByteArray, pdu);
  QFETCH(bool, ok);
  QString error;
  const auto r = DecodeReportServerId(pdu, &error);
  QCOMPARE(r.has_value(), ok);
  if (!ok) {
    QVERIFY(!error.isEmpty());
    return;
  }
  QFETCH(int, serverId);
  QFETCH(int, running);
  QFETCH(QByteArray, additional);
  // Absent optional fields turn into -1, which no byte value can equal, so "absent" and "zero"
  // stay apart.
  QCOMPARE(r->serverId ? int(*r->serverId) : -1, serverId);
  QCOMPARE(r->running ? int(*r->running) : -1, running);
  QCOMPARE(r->additional, additional);
  // data holds everything after the function code and count, so it still includes the id and the
  // run indicator that are also decoded separately.
  QCOMPARE(r->data, pdu.mid(2));
}

void FramesTest::reads() {
  // Bits are unpacked lowest first, the reverse of the builder's packing. The two bytes hold 16
  // bits, but only the ten asked for are returned and the padding is dropped.
  const auto bits = DecodeReadBits(Hex("0102CD01"), 10);
  QVERIFY(bits.has_value());
  QCOMPARE(*bits, (QList<bool>{1, 0, 1, 1, 0, 0, 1, 1, 1, 0}));
  // 17 bits would need three bytes and the PDU has two. In the next line the count byte claims
  // three while two follow.
  QVERIFY(!DecodeReadBits(Hex("0102CD01"), 17).has_value());
  QVERIFY(!DecodeReadBits(Hex("0103CD01"), 10).has_value());
  // Registers arrive high byte first, so 02 2B is 0x022B.
  const auto regs = DecodeReadRegisters(Hex("0304022B0064"), 2);
  QVERIFY(regs.has_value());
  QCOMPARE(*regs, (QList<std::uint16_t>{0x022B, 0x0064}));
  // Three registers would need a byte count of 6. The line after it has the right count for two
  // registers but lacks the last byte.
  QVERIFY(!DecodeReadRegisters(Hex("0304022B0064"), 3).has_value());
  QVERIFY(!DecodeReadRegisters(Hex("0304022B00"), 2).has_value());
  // value_or makes a failed decode show up as a mismatch instead of reading an empty optional.
  QCOMPARE(DecodeExceptionStatus(Hex("076D")).value_or(0), 0x6D);
  QVERIFY(!DecodeExceptionStatus(Hex("07")).has_value());
  QCOMPARE(DecodeDiagnosticsEcho(Hex("080000A537")).value_or(QByteArray()), Hex("A537"));
  // Only sub-function 0000 is an echo; 0001 must not be decoded as one.
  QVERIFY(!DecodeDiagnosticsEcho(Hex("080001A537")).has_value());
}

void FramesTest::writeMultiple_data() {
  QTest::addColumn<QByteArray>("pdu");
  QTest::addColumn<bool>("ok");
  QTest::addColumn<int>("start");
  QTest::addColumn<int>("count");
  // A valid answer is exactly five bytes: function, start and quantity. The same layout serves
  // registers (10) and coils (0F), while function 06 is refused although its length fits.
  QTest::newRow("registers") << Hex("1000100002") << true << 16 << 2;
  QTest::newRow("coils") << Hex("0FFFFE0001") << true << 0xFFFE << 1;
  QTest::newRow("short") << Hex("10001000") << false << 0 << 0;
  QTest::newRow("long") << Hex("100010000200") << false << 0 << 0;
  QTest::newRow("other function") << Hex("0600100002") << false << 0 << 0;
}

void FramesTest::writeMultiple() {
  QFETCH(QByteArray, pdu);
  QFETCH(bool, ok);
  QString error;
  const auto range = DecodeWriteMultiple(pdu, &error);
  QCOMPARE(range.has_value(), ok);
  // The error text must be empty on success and filled on failure, so callers may test either
  // result.
  QCOMPARE(error.isEmpty(), ok);
  if (!ok) return;
  QTEST(range->start, "start");
  QTEST(range->count, "count");
}

void FramesTest::deviceText_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<QString>("text");
  // The explicit size keeps the two NULs, which a plain C string would lose: five characters and
  // two NULs make 7.
  QTest::newRow("ASCII, NULs and blanks trimmed") << QByteArray("Pump \0\0", 7) << QStringLiteral("Pump");
  QTest::newRow("UTF-8 Cyrillic") << Hex("D09CD0B8D180") << QStringLiteral("Мир");
  QTest::newRow("UTF-8 accented Latin") << Hex("43616DC3A9") << QStringLiteral("Camé");
  // Bytes that are not valid UTF-8 are read as Windows-1251. Here D1 would start a two-byte UTF-8
  // sequence, but F7 cannot continue it.
  QTest::newRow("Windows-1251 name") << Hex("D1F7B8F2F7E8EA20B93520A8B8") << QStringLiteral("Счётчик №5 Ёё");
  QTest::newRow("Windows-1251 upper and lower ends") << Hex("C0DFE0FF") << QStringLiteral("АЯая");
  QTest::newRow("Windows-1251 punctuation and Ukrainian letters")
      << Hex("8885AB96BBB2B3AABAAFBFA5B4") << QStringLiteral("€…«–»ІіЄєЇїҐґ");
  // One byte that would be a valid UTF-8 start alone is not UTF-8: the whole text is read as 1251.
  QTest::newRow("mixed is not UTF-8") << Hex("D09CCFF0E8E1EEF0") << QStringLiteral("РњПрибор");
  // 0x98 has no character in Windows-1251 and alone is not UTF-8 either, so it becomes the
  // replacement character and the text before it is kept.
  QTest::newRow("undefined byte") << Hex("4198") << QStringLiteral("A\uFFFD");
}

void FramesTest::deviceText() {
  QFETCH(QByteArray, bytes);
  QTEST(DeviceText(bytes), "text");
}

void FramesTest::toHex_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<int>("limit");
  QTest::addColumn<QString>("text");
  // A limit of -1 means no limit.
  QTest::newRow("nothing") << QByteArray() << -1 << QString();
  QTest::newRow("upper case, spaced") << Hex("0103ab0F") << -1 << QStringLiteral("01 03 AB 0F");
  QTest::newRow("within the limit") << Hex("0103") << 2 << QStringLiteral("01 03");
  // The note gives the full size, not the number of bytes left out. Exactly as many bytes as the
  // limit, as in the row above, are shown without a note.
  QTest::newRow("cut after the limit") << Hex("010300") << 2 << QStringLiteral("01 03 ... (3 bytes)");
}

void FramesTest::toHex() {
  QFETCH(QByteArray, bytes);
  QFETCH(int, limit);
  QTEST(ToHex(bytes, limit), "text");
}

// Runs with a QCoreApplication, so the test needs no display. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(FramesTest)
#include "tst_frames.moc"
