// The operations' requests and answer decoding, and the command line, without any line or socket.

#include <QtTest>

#include "ModbusOps.h"
#include "Options.h"

using namespace quornasrv;

namespace {
// The hex text is a whole answer PDU, starting with the function code and without address or
// checksum.
modbus::Outcome Ok(const char *hex) {
  return {modbus::kOk, QByteArray::fromHex(hex)};
}
// Carries no PDU, so an operation has only the result code to decide on.
modbus::Outcome Failed(int result) {
  return {result, {}};
}
}  // namespace

// Drives each operation by hand, in the order a line would: firstPdu gives the request, onOutcome
// takes an answer and returns a Step, which is either done with a result or carries the next
// request to send.
class TestModbusOps : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // One device-name operation fed with canned answers.
  void deviceName_data() {
    QTest::addColumn<QList<modbus::Outcome>>("answers");
    QTest::addColumn<QList<QByteArray>>("requests");  // after the first
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("function");
    QTest::addColumn<QString>("name");
    // After 2B 0E 01 01 come more-follows 00, next object 00 and the object count 03. Each object
    // is then id, length and text: 00 04 41636D65 gives "Acme", 01 04 gives "Pump" and 02 04 gives
    // "2.01", joined with single spaces.
    QTest::newRow("basic objects in one answer")
        << QList<modbus::Outcome>{Ok("2B0E010100000300044163"
                                     "6D6501045075"
                                     "6D700204322E3031")}
        << QList<QByteArray>{} << 0 << 0x2B << QStringLiteral("Acme Pump 2.01");
    // FF says that more follows, and the byte after it names the object to ask for next: 01 leads
    // to the request 2B0E0101, then 02 to 2B0E0102. The texts are gathered over all three answers.
    QTest::newRow("more follows") << QList<modbus::Outcome>{Ok("2B0E0101FF0101"
                                                               "000141"),
                                                            Ok("2B0E0101FF0201"
                                                               "010142"),
                                                            Ok("2B0E0101000001"
                                                               "020143")}
                                  << QList<QByteArray>{QByteArray::fromHex("2B0E0101"),
                                                       QByteArray::fromHex("2B0E0102")}
                                  << 0 << 0x2B << QStringLiteral("A B C");
    // Object 01 is absent, and the name still has a single space between the two texts it did get.
    QTest::newRow("missing object skipped") << QList<modbus::Outcome>{Ok("2B0E0101000002"
                                                                         "000141"
                                                                         "020143")}
                                            << QList<QByteArray>{} << 0 << 0x2B << QStringLiteral("A C");
    // FF announces more, but from object 00, which has just been delivered. Following it would
    // repeat the same request without end, so the operation finishes with what it has.
    QTest::newRow("more follows that does not advance")
        << QList<modbus::Outcome>{Ok("2B0E0101FF0001"
                                     "000141")}
        << QList<QByteArray>{} << 0 << 0x2B << QStringLiteral("A");
    // In the 0x11 answer the byte count 06 covers the id 01, the run indicator FF and the four
    // letters of "Mete"; only the letters make the name.
    QTest::newRow("exception 1 falls back to 0x11")
        << QList<modbus::Outcome>{Failed(modbus::kException1), Ok("110601FF4D657465")}
        << QList<QByteArray>{QByteArray::fromHex("11")} << 0 << 0x11 << QStringLiteral("Mete");
    // The byte after the id 07 is 4D, which is no run indicator, so it is kept as the first letter
    // of "Meter".
    QTest::newRow("0x11 answer without run indicator")
        << QList<modbus::Outcome>{Failed(modbus::kException1), Ok("1106074D65746572")}
        << QList<QByteArray>{QByteArray::fromHex("11")} << 0 << 0x11 << QStringLiteral("Meter");
    // Byte count 08 is the id, the run indicator and six single-byte letters, CF being the first.
    // The bytes are not valid UTF-8, so the text needs the code page.
    QTest::newRow("0x11 name in Windows-1251")
        << QList<modbus::Outcome>{Failed(modbus::kException1), Ok("110801FFCFF0E8E1EEF0")}
        << QList<QByteArray>{QByteArray::fromHex("11")} << 0 << 0x11 << QStringLiteral("Прибор");
    // The reported function is that of the last request tried, here the fallback's 0x11.
    QTest::newRow("0x11 refused too")
        << QList<modbus::Outcome>{Failed(modbus::kException1), Failed(modbus::kException1)}
        << QList<QByteArray>{QByteArray::fromHex("11")} << int(modbus::kException1) << 0x11 << QString();
    // Only exception 1 leads to the fallback; with exception 6 no second request is made and the
    // function stays 0x2B.
    QTest::newRow("other exception ends it")
        << QList<modbus::Outcome>{Failed(modbus::kException6)} << QList<QByteArray>{}
        << int(modbus::kException6) << 0x2B << QString();
    QTest::newRow("no answer") << QList<modbus::Outcome>{Failed(modbus::kNoAnswer)} << QList<QByteArray>{}
                               << int(modbus::kNoAnswer) << 0x2B << QString();
    // The object claims 09 bytes of text, but a single byte, 41, is left in the answer.
    QTest::newRow("malformed answer") << QList<modbus::Outcome>{Ok("2B0E0101000001000941")}
                                      << QList<QByteArray>{} << int(modbus::kBadLength) << 0x2B << QString();
    QTest::newRow("answer of another function")
        << QList<modbus::Outcome>{Ok("0302AABB")} << QList<QByteArray>{} << int(modbus::kWrongFunction)
        << 0x2B << QString();
  }
  void deviceName() {
    QFETCH(QList<modbus::Outcome>, answers);
    QFETCH(QList<QByteArray>, requests);
    auto op = MakeDeviceName();
    QCOMPARE(op->firstPdu(), QByteArray::fromHex("2B0E0100"));
    Step step;
    for (qsizetype i = 0; i < answers.size(); ++i) {
      QVERIFY2(!step.done, "finished before all answers were used");
      step = op->onOutcome(answers[i]);
      if (!step.done) {
        // Entry i is the request expected after answer i, so an unexpected further request is
        // caught here before it would index past the list.
        QVERIFY(i < requests.size());
        QCOMPARE(step.nextPdu, requests[i]);
      }
    }
    QVERIFY(step.done);
    QTEST(step.result, "result");
    QTEST(int(step.function), "function");
    if (step.result == modbus::kOk) QTEST(step.value.toString(), "name");
  }

  void followUpsAreBounded() {
    // A device that keeps announcing new objects beyond the basic ones is not followed.
    auto op = MakeDeviceName();
    op->firstPdu();
    // The next object, 05, does advance from 00, so it is the limit to the basic objects 00 to 02
    // that ends this one, with the text already received.
    Step s =
        op->onOutcome(Ok("2B0E0101FF0501"
                         "000141"));
    QVERIFY(s.done);
    QCOMPARE(s.value.toString(), QStringLiteral("A"));
  }

  void reads_data() {
    QTest::addColumn<int>("function");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("result");
    QTest::addColumn<QVariant>("value");
    // Registers arrive high byte first and are given as unsigned numbers: 00FF is 255 and FF01 is
    // 65281, not a negative value.
    QTest::newRow("holding registers")
        << 3 << 2 << QByteArray::fromHex("030400FFFF01") << 0 << QVariant(QVariantList{255, 65281});
    // Two registers need four data bytes, and the answer has two, although its byte count agrees
    // with its own length.
    QTest::newRow("input registers short")
        << 4 << 2 << QByteArray::fromHex("040200FF") << int(modbus::kBadLength) << QVariant();
    // The first coil is the lowest bit: 05 is binary 101, giving true, false, true. The remaining
    // five bits are padding and make no values.
    QTest::newRow("coils") << 1 << 3 << QByteArray::fromHex("010105") << 0
                           << QVariant(QVariantList{true, false, true});
    // Nine inputs take two bytes, and the answer brings one.
    QTest::newRow("inputs byte count wrong")
        << 2 << 9 << QByteArray::fromHex("020105") << int(modbus::kBadLength) << QVariant();
  }
  void reads() {
    QFETCH(int, function);
    QFETCH(int, count);
    QFETCH(QByteArray, answer);
    auto op = MakeRead(std::uint8_t(function), 0x0102, count);
    QByteArray expected(1, char(function));
    // Start and count are sent high byte first. The count's high byte is fixed at zero, so rows
    // here must keep the count below 256.
    expected += QByteArray::fromHex("0102") + char(0) + char(count);
    QCOMPARE(op->firstPdu(), expected);
    const Step s = op->onOutcome({modbus::kOk, answer});
    QVERIFY(s.done);
    QTEST(s.result, "result");
    if (s.result == 0) QTEST(s.value, "value");
  }

  void writes() {
    auto regs = MakeWriteRegisters(16, {1, 0xFFFF});
    // Function 10, start 0010 (16), count 0002, then 04 data bytes holding the two values.
    QCOMPARE(regs->firstPdu(), QByteArray::fromHex("1000100002040001FFFF"));
    QCOMPARE(regs->onOutcome(Ok("1000100002")).result, int(modbus::kOk));
    auto wrongRange = MakeWriteRegisters(16, {1});
    wrongRange->firstPdu();
    // The confirmation names start 0011 (17), while 16 was written.
    QCOMPARE(wrongRange->onOutcome(Ok("1000110001")).result, int(modbus::kUnknownError));
    auto coils = MakeWriteCoils(0, {true, false, true, true, false, false, false, false, true});
    // Nine coils fill two data bytes, lowest bit first: coils 0, 2 and 3 give 1 + 4 + 8 = 0D, and
    // the ninth starts the second byte as 01.
    QCOMPARE(coils->firstPdu(), QByteArray::fromHex("0F0000000902"
                                                    "0D01"));
  }

  // What a write makes of the device's confirmation.
  void writeAnswers_data() {
    QTest::addColumn<bool>("coils");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("result");
    QTest::newRow("registers confirmed") << false << QByteArray::fromHex("1000100002") << int(modbus::kOk);
    QTest::newRow("registers, other count")
        << false << QByteArray::fromHex("1000100001") << int(modbus::kUnknownError);
    // A confirmation has exactly five bytes: function, start and count. This one has four, the
    // next row six.
    QTest::newRow("registers, short") << false << QByteArray::fromHex("10001000") << int(modbus::kBadLength);
    QTest::newRow("registers, long") << false << QByteArray::fromHex("100010000200")
                                     << int(modbus::kBadLength);
    QTest::newRow("registers answered as coils")
        << false << QByteArray::fromHex("0F00100002") << int(modbus::kWrongFunction);
    QTest::newRow("coils confirmed") << true << QByteArray::fromHex("0F00100002") << int(modbus::kOk);
    QTest::newRow("coils, other start")
        << true << QByteArray::fromHex("0F00110002") << int(modbus::kUnknownError);
    // With no bytes there is no function code to match, so this is reported as a wrong function
    // and not as a bad length.
    QTest::newRow("coils, nothing") << true << QByteArray() << int(modbus::kWrongFunction);
  }
  void writeAnswers() {
    QFETCH(bool, coils);
    QFETCH(QByteArray, answer);
    auto op = coils ? MakeWriteCoils(16, {true, false}) : MakeWriteRegisters(16, {7, 0xFFFF});
    QCOMPARE(int(op->function()), coils ? 0x0F : 0x10);
    op->firstPdu();
    const Step s = op->onOutcome({modbus::kOk, answer});
    QVERIFY(s.done);
    QTEST(s.result, "result");
    QCOMPARE(int(s.function), coils ? 0x0F : 0x10);
    // The confirmation holds no data, so a successful write reports the values that were sent, and
    // a failed one an invalid QVariant.
    const QVariant written = coils ? QVariant(QVariantList{true, false}) : QVariant(QVariantList{7, 0xFFFF});
    QCOMPARE(s.value, s.result == modbus::kOk ? written : QVariant());
  }

  void echoAndStatus() {
    auto echo = MakeEcho();
    const QByteArray req = echo->firstPdu();
    QCOMPARE(req.left(3), QByteArray::fromHex("080000"));
    QCOMPARE(echo->onOutcome({modbus::kOk, req}).result, int(modbus::kOk));
    QByteArray altered = req;
    // Index 4 lies past the three leading bytes, in the echoed data, and flipping one bit
    // guarantees a difference.
    altered[4] = char(altered[4] ^ 1);
    QCOMPARE(echo->onOutcome({modbus::kOk, altered}).result, int(modbus::kUnknownError));
    auto status = MakeReadStatus();
    QCOMPARE(status->firstPdu(), QByteArray::fromHex("07"));
    const Step s = status->onOutcome(Ok("076D"));
    QCOMPARE(s.result, int(modbus::kOk));
    QCOMPARE(s.value, QVariant(0x6D));
  }

  void writeValues_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("registers");
    QTest::addColumn<bool>("valid");
    QTest::newRow("one int") << QVariant(7) << true << true;
    // Registers accept both signed and unsigned 16-bit numbers, so the range runs from -32768 to
    // 65535; the rows for 65536 and -32769 sit just outside it.
    QTest::newRow("negative as two's complement") << QVariant(-1) << true << true;
    QTest::newRow("list") << QVariant(QVariantList{1, 2, 65535}) << true << true;
    QTest::newRow("too large") << QVariant(65536) << true << false;
    QTest::newRow("too small") << QVariant(-32769) << true << false;
    // Text is refused even though QVariant itself could convert "5" to a number.
    QTest::newRow("text") << QVariant(QStringLiteral("5")) << true << false;
    QTest::newRow("empty list") << QVariant(QVariantList{}) << true << false;
    QTest::newRow("bool coil") << QVariant(true) << false << true;
    QTest::newRow("0/1 coils") << QVariant(QVariantList{0, 1, true}) << false << true;
    QTest::newRow("2 is no coil") << QVariant(QVariantList{2}) << false << false;
  }
  void writeValues() {
    QFETCH(QVariant, value);
    QFETCH(bool, registers);
    QFETCH(bool, valid);
    QString error;
    const bool ok =
        registers ? RegisterValues(value, &error).has_value() : CoilValues(value, &error).has_value();
    QCOMPARE(ok, valid);
    // The error text must be set exactly when the conversion fails.
    QCOMPARE(error.isEmpty(), valid);
    const auto regs = RegisterValues(QVariant(-1), nullptr);
    QCOMPARE(regs->front(), std::uint16_t(0xFFFF));
  }

  void commandLine_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("port");
    QTest::newRow("serve") << QStringList{} << true << int(Options::Action::Serve) << 0;
    QTest::newRow("embedded verbose")
        << QStringList{"--embedding", "--verbose"} << true << int(Options::Action::Serve) << 0;
    QTest::newRow("register with port")
        << QStringList{"--register", "--port", "4000"} << true << int(Options::Action::Register) << 4000;
    // In rows that are not valid the action and port columns are mere fillers, as the test returns
    // before comparing them.
    QTest::newRow("port 0") << QStringList{"--register", "--port", "0"} << false << 0 << 0;
    QTest::newRow("port text") << QStringList{"--register", "--port", "x"} << false << 0 << 0;
    // A port has a use only when registering, so on its own it is an error and is not silently
    // ignored.
    QTest::newRow("port without register") << QStringList{"--port", "4000"} << false << 0 << 0;
    QTest::newRow("two actions") << QStringList{"--register", "--unregister"} << false << 0 << 0;
    QTest::newRow("socket without path") << QStringList{"--socket"} << false << 0 << 0;
    // Here --listen stands without the address and key that go with it in the valid row of
    // tst_options.
    QTest::newRow("unknown") << QStringList{"--listen"} << false << 0 << 0;
    QTest::newRow("help") << QStringList{"--help"} << true << int(Options::Action::Help) << 0;
  }
  void commandLine() {
    QFETCH(QStringList, args);
    QFETCH(bool, valid);
    QString error;
    const auto o = ParseOptions(args, &error);
    QCOMPARE(o.has_value(), valid);
    QCOMPARE(error.isEmpty(), valid);
    if (!valid) return;
    QTEST(int(o->action), "action");
    QTEST(o->port, "port");
    QCOMPARE(o->embedding, args.contains("--embedding"));
    QCOMPARE(o->verbose, args.contains("--verbose"));
  }
};

QTEST_GUILESS_MAIN(TestModbusOps)
#include "tst_modbusops.moc"
