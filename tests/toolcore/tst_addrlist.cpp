/*
 * Runs tables of typed address texts through ParseAddrText and compares the bytes it stores, in
 * order and with repeats. A good text must be valid and give the whole expected list; a bad one
 * must be invalid and still hold what was stored before the error. StoreAddrNumber, which adds one
 * number or one range to a list, is also called directly to check its result, the list and the
 * range flag it changes. The `_data` slots fill the rows that QTest feeds to the slots of the same
 * name.
 */
#include <QTest>

#include "AddrList.h"

using Addrs = std::vector<std::uint8_t>;
// Test columns carry their values in QVariant, which has to know the vector type. The macro
// specializes a global template, so it stands outside the unnamed namespace.
Q_DECLARE_METATYPE(Addrs)

namespace {

// Both ends are included. The counter is an int because a byte would wrap from 255 to 0 and a
// range up to 255 would never end.
Addrs Range(int from, int to) {
  Addrs r;
  for (int a = from; a <= to; ++a) r.push_back(static_cast<std::uint8_t>(a));
  return r;
}

Addrs Join(std::initializer_list<Addrs> parts) {
  Addrs r;
  for (const Addrs &p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

}  // namespace

class TestAddrList : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void goodTexts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<Addrs>("addrs");
    QTest::newRow("list and range") << "1, 2, 10-20" << Join({{1, 2}, Range(10, 20)});
    QTest::newRow("whole range") << "1-255" << Range(1, 255);
    QTest::newRow("zero") << "0" << Addrs{0};
    QTest::newRow("top") << "255" << Addrs{255};
    QTest::newRow("leading zeros") << "00005" << Addrs{5};
    QTest::newRow("leading zeros to top") << "0255" << Addrs{255};
    // Leading zeros do not count towards a limit on length: 42 characters still give 17.
    QTest::newRow("many leading zeros") << QString(40, QLatin1Char('0')) + "17" << Addrs{17};
    QTest::newRow("zero range") << "0-2" << Addrs{0, 1, 2};
    // A range goes on from the last stored address: 1, then 2 and 3, then 4 and 5.
    QTest::newRow("chained ranges") << "1-3-5" << Range(1, 5);
    QTest::newRow("duplicates remain") << "3-5, 4-6" << Addrs{3, 4, 5, 4, 5, 6};
    QTest::newRow("falling order") << "10, 5-7" << Addrs{10, 5, 6, 7};
    QTest::newRow("range after list") << "10, 5, 7-9" << Addrs{10, 5, 7, 8, 9};
    // The range starts from 3, the last stored, not from 200, the largest. So 200 comes twice: by
    // itself and again within 4 to 201.
    QTest::newRow("range from last stored") << "1, 200, 3-201" << Join({{1, 200, 3}, Range(4, 201)});
    QTest::newRow("spaced range") << "1 - 5" << Range(1, 5);
    // A comma before the dash does not cancel the range: 1 is stored, and the dash still joins it
    // to 5.
    QTest::newRow("comma dash") << "1,-5" << Range(1, 5);
    QTest::newRow("double dash") << "1--5" << Range(1, 5);
    QTest::newRow("open range") << "1-" << Addrs{1};
    QTest::newRow("trailing comma") << "1," << Addrs{1};
    QTest::newRow("space list") << "1 2" << Addrs{1, 2};
    QTest::newRow("double comma") << "1,,2" << Addrs{1, 2};
    QTest::newRow("leading spaces") << "   7" << Addrs{7};
    QTest::newRow("trailing spaces") << "7   " << Addrs{7};
    QTest::newRow("same address twice") << "7,7" << Addrs{7, 7};
    QTest::newRow("range to top") << "254-255" << Addrs{254, 255};
    QTest::newRow("range end with zeros") << "1-0005" << Range(1, 5);
    {
      // A long text: 1,2,...,255 then again, many times.
      QStringList parts;
      Addrs expected;
      for (int round = 0; round < 40; ++round)
        for (int a = 0; a <= 255; ++a) {
          // Rounds start at 0, so 40 rounds of 256 numbers make 10240 expected bytes.
          parts << QString::number(a);
          expected.push_back(static_cast<std::uint8_t>(a));
        }
      QTest::newRow("long list") << parts.join(QStringLiteral(", ")) << expected;
    }
    {
      QString text(100000, QLatin1Char(' '));
      text[99999] = QLatin1Char('9');
      QTest::newRow("100000 characters") << text << Addrs{9};
    }
  }

  void goodTexts() {
    QFETCH(QString, text);
    QFETCH(Addrs, addrs);
    const AddrParseResult r = ParseAddrText(text);
    QVERIFY(r.valid);
    QCOMPARE(r.addrs, addrs);
  }

  void badTexts_data() {
    QTest::addColumn<QString>("text");
    // What had been stored before the error.
    QTest::addColumn<Addrs>("stored");
    QTest::newRow("empty") << "" << Addrs{};
    QTest::newRow("spaces alone") << "    " << Addrs{};
    QTest::newRow("over top") << "256" << Addrs{};
    QTest::newRow("over top in list") << "1, 300" << Addrs{1};
    // Reading ends at the first error, so the 2 after 300 is not stored.
    QTest::newRow("over top mid list") << "1, 300, 2" << Addrs{1};
    QTest::newRow("equal range") << "5-5" << Addrs{5};
    QTest::newRow("falling range") << "5-3" << Addrs{5};
    // The end is checked before the range is filled: 251 to 255 would fit, yet only 250 remains.
    QTest::newRow("range over top") << "250-256" << Addrs{250};
    QTest::newRow("leading dash") << "-5" << Addrs{};
    QTest::newRow("leading comma") << ",5" << Addrs{};
    QTest::newRow("letter") << "a" << Addrs{};
    // A number is stored once a separator ends it. Here the letter comes first, so 1 is lost,
    // while in "1, 2, x" both numbers are kept.
    QTest::newRow("letter after number") << "1a" << Addrs{};
    QTest::newRow("letter after list") << "1, 2, x" << Addrs{1, 2};
    QTest::newRow("semicolon") << "1;2" << Addrs{};
    QTest::newRow("tab first") << "\t1" << Addrs{};
    QTest::newRow("tab between") << "1\t2" << Addrs{};
    QTest::newRow("tab after separator") << "1,\t2" << Addrs{1};
    QTest::newRow("tab last") << "1\t" << Addrs{};
    QTest::newRow("no-break space") << QStringLiteral("1\u00a02") << Addrs{};
    QTest::newRow("newline") << "1\n" << Addrs{};
    QTest::newRow("arabic-indic digit") << QStringLiteral("\u0663") << Addrs{};
    QTest::newRow("fullwidth digit") << QStringLiteral("1,\uff12") << Addrs{1};
    QTest::newRow("cyrillic") << QStringLiteral("\u0430\u0434\u0440\u0435\u0441") << Addrs{};
    QTest::newRow("emoji") << QStringLiteral("1 \U0001F600") << Addrs{1};
    QTest::newRow("nul") << QString(QChar(0)) << Addrs{};
    QTest::newRow("plus sign") << "+5" << Addrs{};
    QTest::newRow("eleven digits") << "12345678901" << Addrs{};
    // 4294967297 is 2^32 + 1 and would wrap to a valid 1 in 32 bits. The row with twenty digits
    // does the same for 64 bits with 2^64 + 1.
    QTest::newRow("eleven digits, fits 32 bits after wrap") << "04294967297" << Addrs{};
    QTest::newRow("twenty digits") << "1, 18446744073709551617" << Addrs{1};
    QTest::newRow("huge range end") << "1-99999999999999999999999" << Addrs{1};
    QTest::newRow("thousand") << "1000" << Addrs{};
    QTest::newRow("digits of 100000 characters") << QString(100000, QLatin1Char('9')) << Addrs{};
    {
      QString text = QStringLiteral("1,");
      text += QString(100000 - 4, QLatin1Char(' '));
      // The text is 100000 characters long: 2, then 99996 spaces, then these 2. The 1 was stored
      // at its comma, far ahead of the error.
      text += QStringLiteral(";2");
      QTest::newRow("error at the end of a long text") << text << Addrs{1};
    }
  }

  void badTexts() {
    QFETCH(QString, text);
    QFETCH(Addrs, stored);
    const AddrParseResult r = ParseAddrText(text);
    QVERIFY(!r.valid);
    QCOMPARE(r.addrs, stored);
  }

  void storeLeavesAddrsOnFailure_data() {
    QTest::addColumn<QString>("digits");
    QTest::addColumn<bool>("range");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<Addrs>("after");
    // The list holds 4 before each call, so a failed row expects {4} and the range to 6 adds 5 and
    // 6.
    QTest::newRow("plain") << "9" << false << true << Addrs{4, 9};
    QTest::newRow("plain zeros") << "009" << false << true << Addrs{4, 9};
    QTest::newRow("plain over") << "256" << false << false << Addrs{4};
    QTest::newRow("range") << "6" << true << true << Addrs{4, 5, 6};
    QTest::newRow("range not rising") << "4" << true << false << Addrs{4};
    QTest::newRow("range below") << "1" << true << false << Addrs{4};
    QTest::newRow("range over") << "0256" << true << false << Addrs{4};
    QTest::newRow("empty digits") << "" << false << false << Addrs{4};
  }

  void storeLeavesAddrsOnFailure() {
    QFETCH(QString, digits);
    QFETCH(bool, range);
    QFETCH(bool, ok);
    QFETCH(Addrs, after);
    Addrs addrs{4};
    // A copy, as the call changes the flag it is given. The flag must come back cleared after a
    // failure too, or the next number would be taken as the end of a range.
    bool rangeFlag = range;
    QCOMPARE(StoreAddrNumber(addrs, digits, rangeFlag), ok);
    QCOMPARE(addrs, after);
    QVERIFY(!rangeFlag);
  }

  void rangeWithNothingStoredFails() {
    // A range needs a stored address to start from; with an empty list it must fail and add
    // nothing.
    Addrs addrs;
    bool rangeFlag = true;
    QVERIFY(!StoreAddrNumber(addrs, u"5", rangeFlag));
    QVERIFY(addrs.empty());
  }
};

QTEST_APPLESS_MAIN(TestAddrList)
#include "tst_addrlist.moc"
