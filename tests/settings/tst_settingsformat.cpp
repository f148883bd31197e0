// The settings file below the window: integer text, the stored port list, the INI rules and the path.

#include <sys/resource.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>
#include <csignal>
#include <optional>

#include "Error.h"
#include "IniFile.h"
#include "IntegerText.h"
#include "SettingsFile.h"
#include "TestEnv.h"
#include "TestFiles.h"
#include "Thrown.h"

// Lets a table column hold the optional, where an empty one stands for text that is not a number.
Q_DECLARE_METATYPE(std::optional<int>)

class TestSettingsFormat : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // One environment serves the whole run; separation between the cases comes from the path set in
  // init.
  void initTestCase() { env_ = std::make_unique<TestEnv>(); }
  // The file is named after the running test function. Rows of one table share that name, so the
  // leftover of the previous row is removed first. QFile::remove does not delete a folder, which a
  // case has to do itself if it makes one there.
  void init() {
    path_ = env_->root() + QStringLiteral("/") + QTest::currentTestFunction() + QStringLiteral(".ini");
    QFile::remove(path_);
  }

  void integerText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<int>>("value");
    QTest::newRow("decimal") << "42" << std::optional<int>(42);
    QTest::newRow("leading zeros") << "007" << std::optional<int>(7);
    QTest::newRow("plus") << "+5" << std::optional<int>(5);
    QTest::newRow("minus") << "-5" << std::optional<int>(-5);
    QTest::newRow("leading blanks") << "   12" << std::optional<int>(12);
    // The dollar sign marks hexadecimal: $1F is 1 * 16 + 15 = 31.
    QTest::newRow("dollar hex") << "$1F" << std::optional<int>(31);
    QTest::newRow("0x hex") << "0x1" << std::optional<int>(1);
    QTest::newRow("0X hex upper") << "0XfF" << std::optional<int>(255);
    // The sign stands before the prefix, and $10 is 16, which gives -16.
    QTest::newRow("negative hex") << "-$10" << std::optional<int>(-16);
    // Hexadecimal text may use all 32 bits and is taken as a bit pattern, so $FFFFFFFF is -1.
    // Decimal text has to stay in the signed range.
    QTest::newRow("hex all bits") << "$FFFFFFFF" << std::optional<int>(-1);
    QTest::newRow("max") << "2147483647" << std::optional<int>(2147483647);
    QTest::newRow("min") << "-2147483648" << std::optional<int>(std::numeric_limits<int>::min());
    // One past the largest int gives no value; it neither wraps round nor stops at the limit.
    QTest::newRow("too large") << "2147483648" << std::optional<int>();
    QTest::newRow("too small") << "-2147483649" << std::optional<int>();
    // This needs 33 bits, one more than the pattern may have.
    QTest::newRow("hex too large") << "$100000000" << std::optional<int>();
    // Far more digits than any integer type holds: the range has to be watched while digits are
    // added, not afterwards.
    QTest::newRow("very long") << QString(5000, u'9') << std::optional<int>();
    // Length by itself is no reason to refuse, since leading zeros add nothing to the value.
    QTest::newRow("long zeros") << QString(5000, u'0') + u'3' << std::optional<int>(3);
    QTest::newRow("empty") << "" << std::optional<int>();
    QTest::newRow("blanks only") << "   " << std::optional<int>();
    QTest::newRow("sign only") << "-" << std::optional<int>();
    QTest::newRow("prefix only") << "$" << std::optional<int>();
    QTest::newRow("0x only") << "0x" << std::optional<int>();
    // Blanks are skipped in front of the number only, so one behind it makes the text invalid.
    QTest::newRow("trailing blank") << "5 " << std::optional<int>();
    QTest::newRow("blank after sign") << "- 5" << std::optional<int>();
    QTest::newRow("two signs") << "+-5" << std::optional<int>();
    QTest::newRow("letters") << "abc" << std::optional<int>();
    // Without a prefix the text is decimal and the F ends its validity, although the digits would
    // make sense as hexadecimal.
    QTest::newRow("hex digits without prefix") << "1F" << std::optional<int>();
    // Only the space character is skipped in front; a tab is refused.
    QTest::newRow("tab is not a blank") << "\t5" << std::optional<int>();
    // Unicode knows this as a digit five, but just the ASCII digits count here and in the next
    // row.
    QTest::newRow("arabic-indic digits") << QString::fromUtf8("\u0665") << std::optional<int>();
    QTest::newRow("fullwidth digits") << QString::fromUtf8("\uFF15") << std::optional<int>();
  }
  void integerText() {
    QFETCH(QString, text);
    QFETCH(std::optional<int>, value);
    QCOMPARE(TextToInt(text), value);
  }

  void delimitedWrite_data() {
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << QStringList{} << "";
    // An item is quoted when it holds something that would end it on reading, here the blanks.
    QTest::newRow("plain and marked") << QStringList{"COM1", "COM13 - VCP"} << "COM1;\"COM13 - VCP\"";
    // A quote inside an item is doubled, and the whole item is put in quotes.
    QTest::newRow("quote inside") << QStringList{"a\"b"} << "\"a\"\"b\"";
    QTest::newRow("delimiter inside") << QStringList{"a;b"} << "\"a;b\"";
    QTest::newRow("tab") << QStringList{"a\tb"} << "\"a\tb\"";
    // Control characters count as blanks when read, so they need quotes as much as a space does.
    QTest::newRow("code 1") << QStringList{QStringLiteral("a\x01")} << QStringLiteral("\"a\x01\"");
    // Letters beyond ASCII do not end an item and stay bare.
    QTest::newRow("non-ASCII bare") << QStringList{"Порт"} << "Порт";
  }
  void delimitedWrite() {
    QFETCH(QStringList, items);
    QFETCH(QString, text);
    QCOMPARE(DelimitedText(items), text);
    // What is written reads back as it was.
    if (!items.isEmpty()) QCOMPARE(SplitDelimitedText(text), items);
  }

  void delimitedRead_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("items");
    // This is how the port list lies in the settings file. The leading delimiter makes the first
    // item an empty one.
    QTest::newRow("stored form") << ";COM1;\"COM13 - VCP\"" << QStringList{"", "COM1", "COM13 - VCP"};
    // One delimiter separates two items, both empty here.
    QTest::newRow("single ;") << ";" << QStringList{"", ""};
    // A delimiter at the very end is followed by one more empty item; compare the row with a blank
    // after it.
    QTest::newRow("trailing ;") << ";COM3;COM5;" << QStringList{"", "COM3", "COM5", ""};
    QTest::newRow("empty") << "" << QStringList{};
    QTest::newRow("blanks only") << "  \t " << QStringList{};
    QTest::newRow("doubled quotes") << "\"a\"\"b\"" << QStringList{"a\"b"};
    // The rest of the text belongs to the open item, delimiters included.
    QTest::newRow("unclosed quote runs to the end") << ";\"COM1;COM2 x" << QStringList{"", "COM1;COM2 x"};
    // The closing quote ends the item even without a delimiter, so the b right after it starts the
    // next one.
    QTest::newRow("text after closing quote") << "\"a\"b;c" << QStringList{"a", "b", "c"};
    // This is why the writer quotes names with blanks: bare, COM13 - VCP would fall into three
    // items.
    QTest::newRow("blank ends a bare item") << "COM1 COM2" << QStringList{"COM1", "COM2"};
    // Codes 1 to 31 are skipped around items just as spaces are.
    QTest::newRow("control characters around")
        << QStringLiteral("\x01 COM1 \x1f; COM2\t") << QStringList{"COM1", "COM2"};
    QTest::newRow("empty middle") << "a;;b" << QStringList{"a", "", "b"};
    // Unlike a bare delimiter at the end, one followed by a blank adds no empty item.
    QTest::newRow("blank after ; then end") << "a; " << QStringList{"a"};
    QTest::newRow("quoted empty") << "\"\"" << QStringList{""};
    // An opening quote at the end of the text still starts an item, which stays empty.
    QTest::newRow("lone quote") << "\"" << QStringList{""};
    // Reading stops at the NUL, so the c behind it is lost.
    QTest::newRow("NUL ends the list")
        << (QStringLiteral("a;b") + QChar(0) + QStringLiteral(";c")) << QStringList{"a", "b"};
  }
  void delimitedRead() {
    QFETCH(QString, text);
    QFETCH(QStringList, items);
    QCOMPARE(SplitDelimitedText(text), items);
  }

  void firstStartDefaults() {
    // Nothing exists at the path yet, so each value read below is the built-in default.
    const TIniFile ini(path_);
    const StoredSettings s = ReadSettings(ini);
    QCOMPARE(s.linkType, 0);
    QCOMPARE(s.linkParityControl, 0);
    QCOMPARE(s.stopOnFound, false);
    QCOMPARE(s.retries, 1);
    QCOMPARE(s.delay, 500);
    QCOMPARE(s.minComSpeed, 5);
    QCOMPARE(s.maxComSpeed, 6);
    QCOMPARE(s.addr, QStringLiteral("1"));
    QCOMPARE(s.comPorts, QStringList{});
    // Reading must not create the file; that is left to the first write.
    QVERIFY(!QFile::exists(path_));
  }

  void newFileInTableOrder() {
    TIniFile ini(path_);
    StoredSettings s;
    s.linkType = 1;
    s.stopOnFound = true;
    s.addr = QStringLiteral("1, 2, 10-20");
    s.comPorts = QStringList{"COM1", "COM13 - VCP"};
    WriteSettings(ini, s);
    // The exact text fixes the order of the keys, 0 and 1 for a flag, and the delimiter in front
    // of the first port.
    QCOMPARE(ReadAll(path_), QByteArray("[Main]\n"
                                        "LinkType=1\n"
                                        "LinkParityControl=0\n"
                                        "StopOnFound=1\n"
                                        "Retries=1\n"
                                        "Delay=500\n"
                                        "MinComSpeed=5\n"
                                        "MaxComSpeed=6\n"
                                        "Addr=1, 2, 10-20\n"
                                        "COMPorts=;COM1;\"COM13 - VCP\"\n"));
    // A second object reads from the disk, so the values cannot come from what the first one keeps
    // in memory.
    const StoredSettings back = ReadSettings(TIniFile(path_));
    // The stored list does not come back as it was: the leading delimiter adds an empty item in
    // front of the two ports.
    QCOMPARE(back.comPorts, (QStringList{"", "COM1", "COM13 - VCP"}));
    QCOMPARE(back.addr, s.addr);
    QCOMPARE(back.stopOnFound, true);
    QCOMPARE(back.linkType, 1);
  }

  void noPortsWritesSemicolon() {
    TIniFile ini(path_);
    // An empty list still writes its delimiter, so the key is present with a value.
    WriteSettings(ini, StoredSettings{});
    QVERIFY(ReadAll(path_).contains("\nCOMPorts=;\n"));
  }

  // Values replaced in place: every other line keeps its bytes, new keys join the end of the section.
  void replaceInPlace() {
    // The text mixes what a hand-edited file may hold: section and key in other letter case,
    // blanks round the equals sign, a line that is no key, bytes that are not UTF-8, and a last
    // line without a line end.
    WriteAll(path_,
             "; my notes\r\n"
             "[Other]\r\n"
             "Delay=7\r\n"
             "\r\n"
             "[main]\r\n"
             "  delay = 300 \r\n"
             "junk line without equals\r\n"
             "Extra=\xff\xfe keep\r\n"
             "\r\n"
             "[Tail]\r\n"
             "x=1");
    TIniFile ini(path_);
    QCOMPARE(ini.ReadInteger("Main", "Delay", 0), 300);
    // The line keeps the file's own spelling of the key but loses the blanks, so it becomes
    // delay=250.
    ini.WriteInteger("Main", "Delay", 250);
    // A new key goes after the last filled line of its section. Addr lands behind Extra and before
    // the blank line that sets off [Tail].
    ini.WriteString("Main", "Addr", "5");
    // The last line has no line end, so it gets one first, in the CRLF style of the file;
    // otherwise the new key would run on from x=1.
    ini.WriteString("Tail", "y", "2");
    QCOMPARE(ReadAll(path_), QByteArray("; my notes\r\n"
                                        "[Other]\r\n"
                                        "Delay=7\r\n"
                                        "\r\n"
                                        "[main]\r\n"
                                        "delay=250\r\n"
                                        "junk line without equals\r\n"
                                        "Extra=\xff\xfe keep\r\n"
                                        "Addr=5\r\n"
                                        "\r\n"
                                        "[Tail]\r\n"
                                        "x=1\r\n"
                                        "y=2\r\n"));
    // The key of the same name in another section keeps its value.
    QCOMPARE(TIniFile(path_).ReadInteger("Other", "Delay", 0), 7);
  }

  void readRules_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");  // "<default>" when the key reads as absent
    QTest::newRow("trimmed") << QByteArray("[Main]\nAddr=  1-5 \t\n") << "Addr"
                             << "1-5";
    QTest::newRow("double quotes") << QByteArray("[Main]\nAddr=\"1, 2\"\n") << "Addr"
                                   << "1, 2";
    QTest::newRow("single quotes") << QByteArray("[Main]\nAddr='1'\n") << "Addr"
                                   << "1";
    // One pair of quotes is taken off and the inner pair belongs to the value.
    QTest::newRow("one pair only") << QByteArray("[Main]\nAddr=\"\"x\"\"\n") << "Addr"
                                   << "\"x\"";
    // Quotes are removed only as a matching pair, so this value keeps both characters.
    QTest::newRow("mismatched quotes") << QByteArray("[Main]\nAddr=\"x'\n") << "Addr"
                                       << "\"x'";
    // A single character cannot be both the opening and the closing quote, so it stays.
    QTest::newRow("lone quote") << QByteArray("[Main]\nAddr=\"\n") << "Addr"
                                << "\"";
    QTest::newRow("key case") << QByteArray("[MAIN]\naDDr=7\n") << "Addr"
                              << "7";
    QTest::newRow("first duplicate wins") << QByteArray("[Main]\nAddr=1\nAddr=2\n") << "Addr"
                                          << "1";
    // The search goes on in a later section of the same name when the first one lacks the key.
    QTest::newRow("duplicate section") << QByteArray("[Main]\nA=1\n[Main]\nAddr=2\nA=3\n") << "Addr"
                                       << "2";
    QTest::newRow("other section") << QByteArray("[Other]\nAddr=1\n") << "Addr"
                                   << "<default>";
    QTest::newRow("before any section") << QByteArray("Addr=1\n[Main]\n") << "Addr"
                                        << "<default>";
    QTest::newRow("no equals") << QByteArray("[Main]\nAddr\n") << "Addr"
                               << "<default>";
    // A key without a value is present and reads as empty; the default is for a missing key.
    QTest::newRow("empty value") << QByteArray("[Main]\nAddr=\n") << "Addr"
                                 << "";
    QTest::newRow("equals in value") << QByteArray("[Main]\nAddr=a=b\n") << "Addr"
                                     << "a=b";
    // The section counts even though its closing bracket is missing.
    QTest::newRow("unclosed section") << QByteArray("[Main\nAddr=9\n") << "Addr"
                                      << "9";
    QTest::newRow("no line end") << QByteArray("[Main]\nAddr=3") << "Addr"
                                 << "3";
    // A carriage return alone does not end a line. The whole file is then a single line, and no
    // key is found in it.
    QTest::newRow("CR only") << QByteArray("[Main]\rAddr=3\r") << "Addr"
                             << "<default>";
    QTest::newRow("UTF-8 value") << QByteArray("[Main]\nAddr=Порт\n") << "Addr"
                                 << "Порт";
    // Of the 5000 characters the first 2047 are returned.
    QTest::newRow("long value capped")
        << QByteArray("[Main]\nAddr=" + QByteArray(5000, 'x') + "\n") << "Addr" << QString(2047, u'x');
  }
  void readRules() {
    QFETCH(QByteArray, file);
    QFETCH(QString, key);
    QFETCH(QString, value);
    WriteAll(path_, file);
    // The default is a text that no row stores, so it tells an absent key from an empty value.
    QCOMPARE(TIniFile(path_).ReadString("Main", key, "<default>"), value);
    // The same rules over bytes in memory.
    QCOMPARE(TIniFile::FromBytes(file).ReadString("Main", key, "<default>"), value);
  }

  void readIntegers_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("value");
    QTest::newRow("decimal") << QByteArray("Retries=12") << 12;
    QTest::newRow("hex 0x") << QByteArray("Retries=0x1") << 1;
    QTest::newRow("hex $") << QByteArray("Retries=$A") << 10;
    QTest::newRow("negative") << QByteArray("Retries=-4") << -4;
    // Quotes are stripped by the string rules before the number is converted.
    QTest::newRow("quoted") << QByteArray("Retries=\"8\"") << 8;
    // The blank behind the 9 would make the number invalid, but the line's value is trimmed before
    // it is converted.
    QTest::newRow("blanks") << QByteArray("Retries =  9 ") << 9;
    QTest::newRow("not a number") << QByteArray("Retries=many") << 77;
    QTest::newRow("empty") << QByteArray("Retries=") << 77;
    QTest::newRow("absent") << QByteArray("Other=1") << 77;
    // A number outside the range of int gives the default, like text that is no number.
    QTest::newRow("overflow") << QByteArray("Retries=99999999999") << 77;
  }
  void readIntegers() {
    QFETCH(QByteArray, line);
    QFETCH(int, value);
    WriteAll(path_, "[Main]\n" + line + "\n");
    // The default 77 occurs in no row as a stored number, so it shows that the value was not used.
    QCOMPARE(TIniFile(path_).ReadInteger("Main", "Retries", 77), value);
  }

  void readBooleans_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("defaultValue");
    QTest::addColumn<bool>("result");
    QTest::newRow("1") << QByteArray("1") << false << true;
    QTest::newRow("0") << QByteArray("0") << true << false;
    // The value is read as an integer, and whatever is not zero means true.
    QTest::newRow("any non-zero") << QByteArray("-7") << false << true;
    QTest::newRow("hex non-zero") << QByteArray("0x10") << false << true;
    QTest::newRow("text keeps default true") << QByteArray("yes") << true << true;
    // Words are not understood: even the text true leaves the default, here false, in place.
    QTest::newRow("text keeps default false") << QByteArray("true") << false << false;
  }
  void readBooleans() {
    QFETCH(QByteArray, value);
    QFETCH(bool, defaultValue);
    QFETCH(bool, result);
    WriteAll(path_, "[Main]\nStopOnFound=" + value + "\n");
    QCOMPARE(TIniFile(path_).ReadBool("Main", "StopOnFound", defaultValue), result);
  }

  // A value can never break the line structure of the file.
  void lineBreaksInValue() {
    TIniFile ini(path_);
    // Each line break character turns into one blank, so the \n gives one and the \r\n two. The
    // text stays on the line of its key and opens no new section.
    ini.WriteString("Main", "Addr", "1\n[Evil]\r\nAddr=2");
    // Delay has to end up in the real [Main], which the last check reads back.
    ini.WriteString("Main", "Delay", "3");
    const TIniFile back(path_);
    QCOMPARE(back.ReadString("Main", "Addr", QString()), QStringLiteral("1 [Evil]  Addr=2"));
    QCOMPARE(back.ReadInteger("Main", "Delay", 0), 3);
  }

  // A path that cannot be written gives an error naming the file, even when running as root.
  void failedWriteNamesFile() {
    // A folder at the file's path cannot be opened for writing by root either, whereas removed
    // permissions would not stop root.
    QVERIFY(QDir().mkpath(path_));
    TIniFile ini(path_);
    // Reading such a path raises no error and gives the default; only the write reports it.
    QCOMPARE(ini.ReadString("Main", "Addr", "none"), QStringLiteral("none"));
    const auto e = ThrownBy<platform::Error>([&] { ini.WriteInteger("Main", "Delay", 1); });
    QVERIFY2(e, "the write did not fail");
    QCOMPARE(e->text(), QStringLiteral("Не удается записать в ") + QFileInfo(path_).absoluteFilePath());
    QVERIFY(QFileInfo(path_).isDir());
    // The cleanup in init removes files, not folders, so this one has to go here.
    QVERIFY(QDir(path_).removeRecursively());
  }

  // A write that fails half-way (here: the file size limit, which holds for root too) leaves the user's
  // file exactly as it was and no temporary file behind.
  void failedWriteKeepsFile() {
    // The file has 123 bytes (7 + 10 + 106), well over the limit of 64 set below, so a full
    // rewrite cannot fit.
    const QByteArray before = "[Main]\nDelay=300\nAddr=" + QByteArray(100, '7') + "\n";
    WriteAll(path_, before);
    TIniFile ini(path_);
    {
      struct rlimit old {};
      QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
      // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
      // ignored, the write call itself fails and the code under test can report it.
      const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
      struct rlimit small = old;
      // The soft limit alone is lowered, because an unprivileged process could not raise the hard
      // one again.
      small.rlim_cur = 64;
      QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
      // The limit holds for the whole process, so it is lifted at the end of this block, even
      // after a failed check, before the files are looked at.
      auto restore = qScopeGuard([&] {
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
      });
      QVERIFY_THROWS_EXCEPTION(platform::Error, ini.WriteString("Main", "Addr", QString(200, u'8')));
    }
    QCOMPARE(ReadAll(path_), before);
    // The object in memory must also still hold the old value, as if the write had not been asked
    // for.
    QCOMPARE(ini.ReadString("Main", "Addr", QString()), QString(100, u'7'));
    // The pattern finds names that begin with that of the settings file, so a temporary file named
    // after it would show up here.
    const QStringList left = QDir(QFileInfo(path_).absolutePath())
                                 .entryList({QFileInfo(path_).fileName() + QStringLiteral("*")}, QDir::Files);
    QCOMPARE(left, QStringList{QFileInfo(path_).fileName()});
  }

  // A file over 1 MiB keeps every line the tool did not write, byte for byte and in place, wherever its
  // own section is; only the tool's keys change.
  void largeFileKeepsForeignLines_data() {
    QTest::addColumn<QByteArray>("head");  // before [Main]
    QTest::addColumn<QByteArray>("tail");  // after the keys of [Main]
    QTest::addColumn<QByteArray>("eol");
    // Eleven small sections follow the large comment, so damage beyond the size limit would be
    // seen in real keys and not just in filler.
    QByteArray foreign;
    for (int i = 1; i <= 11; ++i)
      foreign += "[Line" + QByteArray::number(i) + "]\nPort=/dev/ttyS" + QByteArray::number(i) + "\n";
    // This single comment line is already longer than kMaxFileBytes.
    const QByteArray big = "; " + QByteArray(int(TIniFile::kMaxFileBytes) + 4096, 'n') + "\n";
    QTest::newRow("foreign sections after ours")
        << QByteArray("; mine\n") << "[Notes]\n" + big + foreign << QByteArray("\n");
    // [Main] starts beyond kMaxFileBytes here, so stopping there would miss the keys.
    QTest::newRow("ours beyond the first MiB") << big + foreign << QByteArray() << QByteArray("\n");
    QByteArray crlf = "[Notes]\n" + big + foreign;
    crlf.replace("\n", "\r\n");
    // The length 12 is given because the text holds a NUL, at which a plain literal would end. The
    // last line of the tail is half a UTF-8 character without a line end, and both have to
    // survive.
    QTest::newRow("CRLF, odd bytes") << QByteArray("\xff\xfe\x00 binary\r\n", 12) << crlf + "x=\xc3"
                                     << QByteArray("\r\n");
  }
  void largeFileKeepsForeignLines() {
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, tail);
    QFETCH(QByteArray, eol);
    // Delay is there to be replaced, and Custom is a foreign key inside the tool's own section.
    const QByteArray before = head + "[Main]" + eol + "Delay=300" + eol + "Custom=kept" + eol + tail;
    // Guards the case itself: below the limit it would not test large files.
    QVERIFY(before.size() > TIniFile::kMaxFileBytes);
    WriteAll(path_, before);
    TIniFile ini(path_);
    QCOMPARE(ini.ReadInteger("Main", "Delay", 0), 300);
    StoredSettings s;
    s.delay = 250;
    s.addr = QStringLiteral("1-5");
    s.comPorts = QStringList{"COM3"};
    WriteSettings(ini, s);
    const QByteArray after = ReadAll(path_);
    // Delay already has a line and is replaced where it stands. The other keys are new and follow
    // Custom in table order, which is why the list jumps from Retries to MinComSpeed.
    QByteArray keys;
    for (const char *k : {"LinkType=0", "LinkParityControl=0", "StopOnFound=0", "Retries=1"})
      keys += QByteArray(k) + eol;
    QByteArray rest =
        "MinComSpeed=5" + eol + "MaxComSpeed=6" + eol + "Addr=1-5" + eol + "COMPorts=;COM3" + eol;
    // The comparison covers the whole file, so the foreign head and tail must match byte for byte,
    // including their line ends.
    QCOMPARE(after, head + "[Main]" + eol + "Delay=250" + eol + "Custom=kept" + eol + keys + rest + tail);
    const StoredSettings back = ReadSettings(TIniFile(path_));
    QCOMPARE(back.delay, 250);
    QCOMPARE(back.addr, QStringLiteral("1-5"));
    QCOMPARE(back.comPorts, (QStringList{"", "COM3"}));
  }

  // A save that cannot complete leaves a large file as it was.
  void largeFileFailedWriteKeepsFile() {
    // [Main] follows a comment of twice kMaxFileBytes, so a rewrite has to copy all of that before
    // it reaches the changed key.
    QByteArray before =
        "[Keep]\nA=1\n; " + QByteArray(int(2 * TIniFile::kMaxFileBytes), 'k') + "\n[Main]\nDelay=3\n";
    WriteAll(path_, before);
    TIniFile ini(path_);
    {
      struct rlimit old {};
      QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
      const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
      struct rlimit small = old;
      // The file is more than twice this limit, so the write is stopped midway and not at its
      // first byte.
      small.rlim_cur = TIniFile::kMaxFileBytes;
      QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
      // Lifts the limit before the checks below and for the cases that follow.
      auto restore = qScopeGuard([&] {
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
      });
      QVERIFY_THROWS_EXCEPTION(platform::Error, ini.WriteInteger("Main", "Delay", 4));
    }
    QCOMPARE(ReadAll(path_), before);
    // The refused value 4 must not stay in memory either.
    QCOMPARE(ini.ReadInteger("Main", "Delay", 0), 3);
  }

  // Binary, huge and odd files never crash; the next save gives a sound file.
  void badFiles_data() {
    QTest::addColumn<QByteArray>("file");
    QByteArray binary;
    // The factor 37 is odd, so each run of 256 steps yields every byte value once, line ends and
    // brackets included, and the content is the same on each run.
    for (int i = 0; i < 4096; ++i) binary += char((i * 37 + 11) & 0xFF);
    QTest::newRow("binary") << binary;
    // The explicit length counts the three NUL bytes: 7 + 6 + 3 + 1 = 17.
    QTest::newRow("NUL bytes") << QByteArray("[Main]\nDelay=\0\0\0\n", 17);
    QTest::newRow("huge") << QByteArray("[Main]\nDelay=42\n") + QByteArray(3 * TIniFile::kMaxFileBytes, 'z');
    // Stays under the size limit but consists of nothing but empty lines, which loads the line
    // handling and not the size.
    QTest::newRow("many lines") << QByteArray(TIniFile::kMaxFileBytes / 2, '\n');
    QTest::newRow("odd values") << QByteArray(
        "[Main]\nLinkType=-99\nRetries=0\nDelay=99999999\nMinComSpeed=x\n");
  }
  void badFiles() {
    QFETCH(QByteArray, file);
    WriteAll(path_, file);
    TIniFile ini(path_);
    // The values are not looked at; reading merely has to return.
    ReadSettings(ini);
    StoredSettings s;
    s.delay = 321;
    s.comPorts = QStringList{"COM3"};
    WriteSettings(ini, s);
    // Saving may add one set of keys and no more. A full [Main] section with these values takes
    // 122 bytes with plain line feeds, so 200 leaves some room for other line ends.
    QVERIFY(QFileInfo(path_).size() <= file.size() + 200);
    const StoredSettings back = ReadSettings(TIniFile(path_));
    // The saved values must win over whatever the odd file held for the same keys.
    QCOMPARE(back.delay, 321);
    QCOMPARE(back.comPorts, (QStringList{"", "COM3"}));
    QCOMPARE(back.addr, QStringLiteral("1"));
  }

  void settingsFileName() {
    // Just the base name of the program counts: the folder and the extension are dropped, and Scan
    // names both the settings folder and the file.
    const QString path = SettingsFileName(QStringLiteral("/opt/tools/Scan.exe"));
    const QString folder = env_->configHome() + QStringLiteral("/Quorna/Scan");
    QCOMPARE(path, folder + QStringLiteral("/Scan.ini"));
    // The folder is already there when the call returns, so the caller can write the file at once.
    QVERIFY(QFileInfo(folder).isDir());
    // The folder is made again on every call.
    QVERIFY(QDir(env_->configHome() + QStringLiteral("/Quorna")).removeRecursively());
    // A bare file name leads to the same path as the full one above.
    QCOMPARE(SettingsFileName(QStringLiteral("Scan.exe")), path);
    QVERIFY(QFileInfo(folder).isDir());
    // A program name without an extension is used whole.
    QCOMPARE(SettingsFileName(QStringLiteral("/usr/bin/lintaro")),
             env_->configHome() + QStringLiteral("/Quorna/lintaro/lintaro.ini"));
    QCOMPARE(GetSpecialFolder(SpecialFolder::LocalAppData), env_->configHome());
  }

 private:
  // Made once in initTestCase and shared by all cases.
  std::unique_ptr<TestEnv> env_;
  // The settings file of the running case, set anew by init before each row.
  QString path_;
};

QTEST_GUILESS_MAIN(TestSettingsFormat)
#include "tst_settingsformat.moc"
