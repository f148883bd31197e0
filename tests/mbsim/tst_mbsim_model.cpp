/*
 * Checks the simulator's model in memory, with no port or process: device texts, a bus's answers
 * to raw frames, register and coil memory, the cutting of a byte stream into frames, and wire time
 * arithmetic. A device text goes through ParseDevice into a Bus, and a request given to handle
 * comes back as chunks, a delay in milliseconds with bytes. The delays are compared as numbers and
 * not waited for. Rows in a _data method feed the test of the same name, which builds its bus or
 * assembler anew for each row, so no state passes between rows. The memory test instead builds
 * state up on one bus, so its steps depend on their order.
 */
#include <Crc.h>
#include <Device.h>
#include <FrameAssembler.h>
#include <Frames.h>
#include <Simulator.h>

#include <QtTest>

using namespace mbsim;

namespace {

QByteArray Hex(const char *hex) {
  return QByteArray::fromHex(hex);
}
// A frame from its hex without CRC.
QByteArray Frame(const char *hex) {
  return modbus::WithCrc(Hex(hex));
}

// Builds a bus from device texts in the form a user would give. A text that does not parse means
// the test itself is wrong, so qFatal aborts the whole run instead of failing one row.
Bus MakeBus(const QStringList &texts) {
  std::vector<DeviceConfig> configs;
  for (const QString &t : texts) {
    QString error;
    auto c = ParseDevice(t, &error);
    if (!c) qFatal("bad device in test: %s", qPrintable(error));
    configs.push_back(*c);
  }
  return Bus(std::move(configs));
}

// Takes the function code and data out of a single answer by dropping one address byte in front
// and two CRC bytes behind: the five bytes of an answer 01 07 00 plus CRC give 07 00. No answer,
// several chunks and a wrong CRC all give an empty result, so callers see a failure but not which
// of the three it was.
QByteArray Pdu(const std::vector<Chunk> &chunks) {
  if (chunks.size() != 1) return {};
  const QByteArray &f = chunks[0].bytes;
  if (!modbus::CrcOk(f)) return {};
  return f.mid(1, f.size() - 3);
}

}  // namespace

// Makes the chunk list known to Qt's meta-type system, which the "expected" data column and its
// QFETCH rely on.
Q_DECLARE_METATYPE(std::vector<Chunk>)

class TestMbsimModel : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void parse_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("vendor");
    QTest::addColumn<QByteArray>("product");
    QTest::addColumn<QByteArray>("revision");
    QTest::addColumn<QByteArray>("name");
    // The first word becomes the vendor, the last the revision, and what lies between, spaces
    // included, the product.
    QTest::newRow("name in three") << "1:2b:name=Acme Pump X 2.01" << true << QByteArray("Acme")
                                   << QByteArray("Pump X") << QByteArray("2.01")
                                   << QByteArray("Acme Pump X 2.01");
    // With two words there is none left for the revision, which stays empty and is still valid.
    QTest::newRow("two words") << "1:2b:name=Acme Pump" << true << QByteArray("Acme") << QByteArray("Pump")
                               << QByteArray() << QByteArray("Acme Pump");
    // A backslash keeps a colon inside a value, where it would otherwise start the next option.
    // With no name given, the name is the three objects joined by spaces.
    QTest::newRow("explicit objects") << "5:2b:vendor=V:product=P\\:Q:revision=3.1" << true << QByteArray("V")
                                      << QByteArray("P:Q") << QByteArray("3.1") << QByteArray("V P:Q 3.1");
    // Defaults carry the device's address in the product, so devices on one bus can be told apart.
    QTest::newRow("default name") << "7:11" << true << QByteArray("Lintaro") << QByteArray("MBSIM-7")
                                  << QByteArray("1.0") << QByteArray("Lintaro MBSIM-7 1.0");
    // The fault options may be combined in one text, and none of them alters the identity.
    QTest::newRow("faults") << "9:none:silent:badcrc:delay=5:split=3:exception=4:junk:echo:late=900:slow=4"
                            << true << QByteArray("Lintaro") << QByteArray("MBSIM-9") << QByteArray("1.0")
                            << QByteArray("Lintaro MBSIM-9 1.0");
    // Each text is also its row's tag. They cover addresses outside the range on both sides, an
    // unknown style or option, a missing value, a value given to a plain flag, and numbers out of
    // range. A leading plus is refused although many number parsers accept it.
    for (const char *bad : {"", "1", "0:2b", "256:2b", "x:2b", "1:2c", "1:2b:bogus", "1:2b:delay=-1",
                            "1:2b:exception=0", "1:2b:exception", "1:2b:silent=1", "1:2b:size=0", "+1:2b",
                            "1:2b:delay=abc", "1:2b:slow", "1:2b:slow=-3"})
      QTest::newRow(bad) << QString::fromLatin1(bad) << false << QByteArray() << QByteArray() << QByteArray()
                         << QByteArray();
    // One object has to fit in one answer. Of the 253 bytes a PDU may have, 7 go to the header and
    // 2 to the object's id and length, which leaves 244, so 245 is one too many.
    QTest::newRow("object too long") << "1:2b:vendor=" + QString(245, 'v') << false << QByteArray()
                                     << QByteArray() << QByteArray() << QByteArray();
    // A 0x11 answer cannot be continued in a second one. Function, byte count, id and run
    // indicator take 4 bytes, and with 250 letters that makes 254, one over the 253 limit.
    QTest::newRow("name too long for 0x11") << "1:11:name=" + QString(250, 'n') << false << QByteArray()
                                            << QByteArray() << QByteArray() << QByteArray();
  }
  void parse() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QString error;
    const auto c = ParseDevice(text, &error);
    QCOMPARE(c.has_value(), valid);
    if (!valid) {
      // The message must quote the start of the refused text, so a user who gave several devices
      // can see which one is meant.
      QVERIFY(error.contains(text.left(20)));
      return;
    }
    QFETCH(QByteArray, vendor);
    QFETCH(QByteArray, product);
    QFETCH(QByteArray, revision);
    QFETCH(QByteArray, name);
    QCOMPARE(c->vendor, vendor);
    QCOMPARE(c->product, product);
    QCOMPARE(c->revision, revision);
    QCOMPARE(c->name, name);
  }

  // Each row gives the devices, one request and the exact chunks expected back. An empty list
  // means that the bus must stay silent, which differs from answering with an exception.
  void answers_data() {
    QTest::addColumn<QStringList>("devices");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<std::vector<Chunk>>("expected");
    const QStringList acme{"1:2b:name=Acme Pump 2.01"};
    const QByteArray ident = Frame("012b0e0100");
    // After the echoed read code come the conformity level 81, the "more follows" flag, the next
    // object id and the object count, then each object as id, length and text. The rows below that
    // show a fault reuse this answer.
    const QByteArray identAnswer = Frame(
        "012b0e0181000003"
        "000441636d65"
        "010450756d70"
        "0204322e3031");
    using C = std::vector<Chunk>;
    QTest::newRow("2b basic stream") << acme << ident << C{{0, identAnswer}};
    // The answer repeats read code 02 but holds the same three objects, as the device has no
    // others to add.
    QTest::newRow("2b regular stream gets basic") << acme << Frame("012b0e0200")
                                                  << C{{0, Frame("012b0e0281000003"
                                                                 "000441636d65"
                                                                 "010450756d70"
                                                                 "0204322e3031")}};
    QTest::newRow("2b stream from object 1") << acme << Frame("012b0e0101")
                                             << C{{0, Frame("012b0e0181000002"
                                                            "010450756d70"
                                                            "0204322e3031")}};
    // A stream asked to start at an object the device lacks begins again at object 0. Individual
    // access to a missing object is refused instead, with exception 02, two rows below.
    QTest::newRow("2b unknown start restarts") << acme << Frame("012b0e0109") << C{{0, identAnswer}};
    QTest::newRow("2b individual") << acme << Frame("012b0e0401")
                                   << C{{0, Frame("012b0e0481000001"
                                                  "010450756d70")}};
    QTest::newRow("2b individual beyond basic") << acme << Frame("012b0e0405") << C{{0, Frame("01ab02")}};
    QTest::newRow("2b bad read code") << acme << Frame("012b0e0500") << C{{0, Frame("01ab03")}};
    QTest::newRow("2b other MEI type") << acme << Frame("012b0d0100") << C{{0, Frame("01ab01")}};
    // With split-objects each answer carries one object: FF says that more follows, the next id is
    // 01 and the count is 1.
    QTest::newRow("2b split objects") << QStringList{"1:2b:name=Acme Pump 2.01:split-objects"} << ident
                                      << C{{0, Frame("012b0e0181ff0101"
                                                     "000441636d65")}};
    // The byte count 0x10 is 16: the id 01, the run indicator FF and the 14 characters of the
    // name.
    QTest::newRow("2b answers 0x11 too") << acme << Frame("0111")
                                         << C{{0, Frame("01111001ff"
                                                        "41636d652050756d7020322e3031")}};
    QTest::newRow("11 style 0x2B") << QStringList{"1:11:name=M"} << ident << C{{0, Frame("01ab01")}};
    QTest::newRow("11 style 0x11") << QStringList{"1:11:name=M"} << Frame("0111")
                                   << C{{0, Frame("01110301ff4d")}};
    // Without the run indicator the count drops by one: the id and five letters make 6.
    QTest::newRow("11 without run indicator")
        << QStringList{"1:11:name=Meter:norun"} << Frame("0111") << C{{0, Frame("011106014d65746572")}};
    // In Windows-1251 each of the six letters is one byte, so the count is 8 with the id and run
    // indicator. The count has to be taken after encoding, since in UTF-8 the same letters need 12
    // bytes.
    QTest::newRow("11 name in Windows-1251")
        << QStringList{"1:11:name=Прибор:cp1251"} << Frame("0111") << C{{0, Frame("01110801ffcff0e8e1eef0")}};
    QTest::newRow("2b objects in Windows-1251") << QStringList{"1:2b:name=Счётчик №5 1.0:cp1251"} << ident
                                                << C{{0, Frame("012b0e0181000003"
                                                               "0007d1f7b8f2f7e8ea"
                                                               "0102b935"
                                                               "0203312e30")}};
    QTest::newRow("none style 0x2B") << QStringList{"1:none"} << ident << C{{0, Frame("01ab01")}};
    QTest::newRow("none style 0x11") << QStringList{"1:none"} << Frame("0111") << C{{0, Frame("019101")}};

    QByteArray badCrc = identAnswer;
    // XOR with a value other than zero always changes the byte, so this CRC is sure to be wrong
    // whatever the right one was.
    badCrc[badCrc.size() - 1] = static_cast<char>(badCrc.back() ^ 0x5A);
    QTest::newRow("silent") << QStringList{"1:2b:name=Acme Pump 2.01:silent"} << ident << C{};
    QTest::newRow("badcrc") << QStringList{"1:2b:name=Acme Pump 2.01:badcrc"} << ident << C{{0, badCrc}};
    // Only the address is wrong here. Frame computes the CRC over the changed bytes, so a master
    // has to notice the address itself; the same goes for the function in the next row.
    QTest::newRow("otheraddr") << QStringList{"1:2b:name=Acme Pump 2.01:otheraddr"} << ident
                               << C{{0, Frame("022b0e0181000003"
                                              "000441636d65"
                                              "010450756d70"
                                              "0204322e3031")}};
    QTest::newRow("otherfunc") << QStringList{"1:2b:name=Acme Pump 2.01:otherfunc"} << ident
                               << C{{0, Frame("012a0e0181000003"
                                              "000441636d65"
                                              "010450756d70"
                                              "0204322e3031")}};
    QTest::newRow("exception") << QStringList{"1:2b:exception=6"} << ident << C{{0, Frame("01ab06")}};
    QTest::newRow("delay") << QStringList{"1:2b:name=Acme Pump 2.01:delay=30"} << ident
                           << C{{30, identAnswer}};
    QTest::newRow("late") << QStringList{"1:2b:name=Acme Pump 2.01:late=900"} << ident
                          << C{{900, identAnswer}};
    // The 28 bytes are cut into 14 and 14, the second half due 20 ms after the first.
    QTest::newRow("split") << QStringList{"1:2b:name=Acme Pump 2.01:split=20"} << ident
                           << C{{0, identAnswer.left(identAnswer.size() / 2)},
                                {20, identAnswer.mid(identAnswer.size() / 2)}};
    {
      // Byte by byte: the first after the delay, each next one the gap later.
      C slow{{25, identAnswer.left(1)}};
      // Each delay counts from the chunk before, not from the request, so it stays 40 and does not
      // add up. The 28 bytes take 25 + 27 * 40 = 1105 ms in all.
      for (qsizetype i = 1; i < identAnswer.size(); ++i) slow.push_back({40, identAnswer.mid(i, 1)});
      QTest::newRow("slow bytes") << QStringList{"1:2b:name=Acme Pump 2.01:delay=25:slow=40"} << ident
                                  << slow;
    }
    QTest::newRow("junk") << QStringList{"1:2b:name=Acme Pump 2.01:junk"} << ident
                          << C{{0, JunkBytes() + identAnswer}};
    QTest::newRow("echo") << QStringList{"1:2b:name=Acme Pump 2.01:echo"} << ident
                          << C{{0, ident + identAnswer}};

    const QStringList plain{"1:2b"};
    QTest::newRow("03 read") << plain << Frame("010300000002") << C{{0, Frame("01030400000000")}};
    // Input registers hold their own number, so reading from 5 gives 5 and 6. This makes an offset
    // mistake visible, while holding registers start at zero.
    QTest::newRow("04 read") << plain << Frame("010400050002") << C{{0, Frame("01040400050006")}};
    // Odd discrete inputs are on. Ten of them from 0 give AA for inputs 1, 3, 5 and 7, lowest bit
    // first, and 02 for input 9.
    QTest::newRow("02 read") << plain << Frame("01020000000a") << C{{0, Frame("010202aa02")}};
    QTest::newRow("01 read") << plain << Frame("010100000003") << C{{0, Frame("01010100")}};
    QTest::newRow("03 count 0") << plain << Frame("010300000000") << C{{0, Frame("018303")}};
    // A read may ask for at most 125 registers, so 126 gives exception 03, a bad value. A good
    // count that runs off the end gives 02, a bad address.
    QTest::newRow("03 count 126") << plain << Frame("01030000007e") << C{{0, Frame("018303")}};
    // Register 999 is the last of the default 1000, so two registers from there reach one too far.
    QTest::newRow("03 past the end") << plain << Frame("010303e70002") << C{{0, Frame("018302")}};
    QTest::newRow("01 count 2001") << plain << Frame("0101000007d1") << C{{0, Frame("018103")}};
    QTest::newRow("05 bad value") << plain << Frame("010500001234") << C{{0, Frame("018503")}};
    QTest::newRow("05 past the end") << plain << Frame("010503e8ff00") << C{{0, Frame("018502")}};
    QTest::newRow("06 echo") << plain << Frame("010600101234") << C{{0, Frame("010600101234")}};
    // Nine coils need two data bytes but the request declares one. The row after it has the same
    // fault for registers: two of them need 4 bytes and 2 are declared.
    QTest::newRow("0F byte count lies") << plain << Frame("010f000000090101") << C{{0, Frame("018f03")}};
    QTest::newRow("10 byte count lies")
        << plain << Frame("0110000000020211112222") << C{{0, Frame("019003")}};
    QTest::newRow("07") << plain << Frame("0107") << C{{0, Frame("010700")}};
    QTest::newRow("08 echo") << plain << Frame("01080000abcd") << C{{0, Frame("01080000abcd")}};
    // The count is already 1 because it includes the request being answered.
    QTest::newRow("08 server messages") << plain << Frame("0108000e0000") << C{{0, Frame("0108000e0001")}};
    QTest::newRow("08 unknown sub-function") << plain << Frame("010800990000") << C{{0, Frame("018801")}};
    QTest::newRow("unknown function") << plain << Frame("0141") << C{{0, Frame("01c101")}};
    QTest::newRow("other address") << plain << Frame("020300000001") << C{};
    QTest::newRow("broadcast") << plain << Frame("000600001234") << C{};
    QByteArray corrupt = Frame("010300000001");
    // The byte is changed after the CRC was computed, so the frame no longer matches it and must
    // be ignored without an exception.
    corrupt[2] = 0x04;
    QTest::newRow("bad CRC") << plain << corrupt << C{};
    QTest::newRow("too short") << plain << Hex("0103") << C{};
    QTest::newRow("second device") << QStringList{"1:2b", "2:none"} << Frame("0211")
                                   << C{{0, Frame("029101")}};
  }
  void answers() {
    QFETCH(QStringList, devices);
    QFETCH(QByteArray, request);
    QFETCH(std::vector<Chunk>, expected);
    Bus bus = MakeBus(devices);
    const std::vector<Chunk> got = bus.handle(request);
    QCOMPARE(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      QCOMPARE(got[i].delayMs, expected[i].delayMs);
      // Compared as hex text, so that a failure prints readable bytes.
      QCOMPARE(modbus::ToHex(got[i].bytes), modbus::ToHex(expected[i].bytes));
    }
  }

  // A name too long for one answer comes in parts: the master follows "more follows" to the end.
  void longNameMoreFollows_data() {
    QTest::addColumn<QString>("device");
    QTest::addColumn<int>("answers");
    // Each object takes 122 bytes with its id and length. The header and two of them make 251
    // bytes, and a third would pass the limit of 253, so two answers are needed.
    const QString big = QStringLiteral("1:2b:vendor=%1:product=%2:revision=%3")
                            .arg(QString(120, 'v'), QString(120, 'p'), QString(120, 'r'));
    QTest::newRow("long objects") << big << 2;
    QTest::newRow("split objects") << "1:2b:name=Acme Pump 2.01:split-objects" << 3;
    QTest::newRow("short") << "1:2b:name=Acme Pump 2.01" << 1;
  }
  // Plays the master: asks from object 0, stores the objects of each answer by id, and asks again
  // from the next id the answer names until the flag says that nothing follows. The collected
  // parts must equal the device's configuration.
  void longNameMoreFollows() {
    QFETCH(QString, device);
    QFETCH(int, answers);
    Bus bus = MakeBus({device});
    const DeviceConfig &config = bus.devices().front().config();
    std::vector<QByteArray> objects(3);
    int next = 0, count = 0;
    for (;;) {
      QByteArray request = Hex("012b0e01");
      request.append(static_cast<char>(next));
      const QByteArray pdu = Pdu(bus.handle(modbus::WithCrc(request)));
      // Must come before the indexing below, which needs the 7 header bytes. An empty result from
      // Pdu, meaning no usable answer, also fails here.
      QVERIFY(pdu.size() >= 7 && pdu.size() <= 253);
      ++count;
      // Three objects need at most three answers, so this also ends the loop if a device kept
      // saying that more follows.
      QVERIFY(count <= 3);
      int at = 7;
      for (int k = 0; k < static_cast<std::uint8_t>(pdu[6]); ++k) {
        const int id = static_cast<std::uint8_t>(pdu[at]), len = static_cast<std::uint8_t>(pdu[at + 1]);
        QVERIFY(id < 3 && at + 2 + len <= pdu.size());
        objects[static_cast<std::size_t>(id)] = pdu.mid(at + 2, len);
        at += 2 + len;
      }
      // The objects must fill the PDU exactly, with no bytes left over after the last one.
      QCOMPARE(at, pdu.size());
      if (static_cast<std::uint8_t>(pdu[4]) == 0) break;
      QCOMPARE(static_cast<std::uint8_t>(pdu[4]), std::uint8_t{0xFF});
      next = static_cast<std::uint8_t>(pdu[5]);
    }
    QCOMPARE(count, answers);
    QCOMPARE(objects[0], config.vendor);
    QCOMPARE(objects[1], config.product);
    QCOMPARE(objects[2], config.revision);
  }

  // The steps share one bus: each read checks what earlier writes left, and the last one depends
  // on the broadcast before it. Moving or adding a request can change later results.
  void memory() {
    Bus bus = MakeBus({"1:2b:size=20", "2:2b:size=20"});
    const auto ask = [&](const char *hex) { return Pdu(bus.handle(Frame(hex))).toHex(); };
    QCOMPARE(ask("010600031234"), QByteArray("0600031234"));
    QCOMPARE(ask("01100004000204abcd0001"), QByteArray("1000040002"));
    QCOMPARE(ask("010300030003"), QByteArray("0306"
                                             "1234"
                                             "abcd"
                                             "0001"));
    QCOMPARE(ask("01050002ff00"), QByteArray("050002ff00"));
    // Ten coils from 8 are 8 to 17. The byte 03 sets coils 8 and 9, and the lowest bit of 81 sets
    // coil 16. Its highest bit would be coil 23, outside the count, and is mere padding.
    QCOMPARE(ask("010f0008000a020381"), QByteArray("0f0008000a"));
    QCOMPARE(ask("01010000000f"), QByteArray("0102"
                                             "0403"));  // coils 2, 8, 9
    // The same read again gives the same answer, so reading changes nothing.
    QCOMPARE(ask("01010000000f"), QByteArray("0102"
                                             "0403"));
    // The status byte matches coils 0 to 7, of which only coil 2 is on.
    QCOMPARE(ask("0107"), QByteArray("0704"));
    QCOMPARE(ask("010300130002"), QByteArray("8302"));  // register 20 is past size 20
    // A broadcast write reaches every device and is answered by none.
    QVERIFY(bus.handle(Frame("00060000beef")).empty());
    QCOMPARE(ask("010300000001"), QByteArray("0302beef"));
    QCOMPARE(ask("020300000001"), QByteArray("0302beef"));
    QCOMPARE(ask("0108000f0000"), QByteArray("08000f0001"));  // no-response count
  }

  // The rows separate frames recognised while bytes arrive from those that only a quiet line can
  // end.
  void assembler_data() {
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QList<QByteArray>>("frames");  // found while feeding
    QTest::addColumn<QByteArray>("atGap");          // the frame the quiet line gives, if any
    const QByteArray read = Frame("010300000002");
    const QByteArray ident = Frame("012b0e0100");
    const QByteArray write = Frame("0110000000020411112222");
    using L = QList<QByteArray>;
    QTest::newRow("whole") << L{read} << L{read} << QByteArray();
    QTest::newRow("byte by byte") << [&] {
      L l;
      for (char c : write) l << QByteArray(1, c);
      return l;
    }() << L{write} << QByteArray();
    QTest::newRow("glued") << L{read + ident + write} << L{read, ident, write} << QByteArray();
    QTest::newRow("noise before") << L{Hex("00ffa5") + ident} << L{ident} << QByteArray();
    // The last CRC byte is replaced, so the first eight bytes are no frame; the good one right
    // behind them must still be found.
    QTest::newRow("bad CRC then good") << L{read.left(7) + Hex("00") + read} << L{read} << QByteArray();
    // The declared 255 data bytes do not fit 255 registers. An assembler that believed the count
    // would wait for 264 bytes and swallow the good request that follows.
    QTest::newRow("lying count") << L{Hex("0110000000ff") + Hex("ff"), read} << L{read} << QByteArray();
    // 300 bytes are more than the longest RTU frame of 256, so the buffer must give up old bytes
    // and still find the next request.
    QTest::newRow("flood") << L{QByteArray(300, '\x41'), read} << L{read} << QByteArray();
    QTest::newRow("flood of a known function") << L{QByteArray(300, '\x03'), read} << L{read} << QByteArray();
    QTest::newRow("truncated") << L{read.left(5)} << L{} << QByteArray();
    // The length of an unknown function cannot be worked out from its bytes, so the frame comes
    // out only at the gap, and only if its CRC fits.
    QTest::newRow("unknown function") << L{Frame("0141")} << L{} << Frame("0141");
    QTest::newRow("unknown function, bad CRC") << L{Hex("014112")} << L{} << QByteArray();
  }
  void assembler() {
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QList<QByteArray>, frames);
    QFETCH(QByteArray, atGap);
    FrameAssembler a;
    QList<QByteArray> got;
    for (const QByteArray &p : pieces)
      for (QByteArray &f : a.feed(p)) got << f;
    QCOMPARE(got, frames);
    // The quiet line ends whatever is left: a frame if the CRC fits, otherwise nothing. Either way
    // the buffer must be empty afterwards, so that a broken frame cannot spoil the next one.
    const auto last = a.gap();
    QCOMPARE(last.value_or(QByteArray()), atGap);
    QVERIFY(a.empty());
  }

  void wireTime_data() {
    QTest::addColumn<double>("characters");
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("baud");
    QTest::addColumn<qint64>("us");
    // 17 characters of 10 bits at 9600 baud take 17708.3 microseconds. The result is rounded up,
    // so a simulated wait is never shorter than the real line.
    QTest::newRow("8+9 at 9600, 8N1") << 17.0 << 10 << 9600 << qint64(17709);     // 17 708.3
    QTest::newRow("8+9 at 9600, 8E1") << 17.0 << 11 << 9600 << qint64(19480);     // 19 479.2
    QTest::newRow("with the quiet 3.5") << 20.5 << 10 << 19200 << qint64(10678);  // 10 677.1
    // A whole result must not be pushed up by one through floating-point error.
    QTest::newRow("exact") << 12.0 << 10 << 1200 << qint64(100000);
    QTest::newRow("none") << 0.0 << 10 << 19200 << qint64(0);
  }
  void wireTime() {
    QFETCH(double, characters);
    QFETCH(int, bits);
    QFETCH(int, baud);
    QFETCH(qint64, us);
    QCOMPARE(WireTimeUs(characters, bits, baud), us);
  }
};

// Runs without a GUI, so no display is needed. The moc include below is required because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestMbsimModel)
#include "tst_mbsim_model.moc"
