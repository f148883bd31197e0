/*
 * Tests writing, finding and removing a class registration kept in a per-user ini file. Before
 * each test init removes the file; the test then creates it through WriteUser, or byte by byte
 * with WriteRaw for contents WriteUser would not produce, and reads it back with Find.
 */
#include <QDir>
#include <QFile>
#include <QtTest>

#include "ClassReg.h"
#include "TestEnv.h"

using namespace platform::classreg;

namespace {
const QUuid kClass{0xC27BF2DD, 0xA2F2, 0x4BBC, 0xAA, 0x25, 0xAB, 0x47, 0x99, 0x44, 0xCF, 0x90};

// Creates the folder first, as the file may be the first in it. The file is closed on return, so
// Find sees the full text. A failed QVERIFY leaves this helper only, not the calling test.
void WriteRaw(const QByteArray &text) {
  const QString path = UserFile(kClass);
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text);
}
}  // namespace

class TestClassReg : public QObject {
  Q_OBJECT
  TestEnv env_;

 private Q_SLOTS:
  // Often runs with nothing registered, so removing an absent registration has to succeed.
  void init() { QVERIFY(RemoveUser(kClass, nullptr)); }

  void fileNameIsTheBracedUpperCaseClassId() {
    QCOMPARE(FileNameOf(kClass), QStringLiteral("{C27BF2DD-A2F2-4BBC-AA25-AB479944CF90}.ini"));
    QVERIFY(UserFile(kClass).startsWith(env_.dataHome() + QStringLiteral("/Quorna/classes/")));
  }

  void missingRegistration() { QVERIFY(!Find(kClass).has_value()); }

  void writeFindRemove() {
    QString error;
    // The last field is left empty; Find fills in the path of the file it read.
    QVERIFY2(WriteUser(kClass, {QStringLiteral("1.3"), QStringLiteral("/opt/q/quornasrv"), 4321, {}}, &error),
             qPrintable(error));
    auto reg = Find(kClass);
    QVERIFY(reg.has_value());
    QCOMPARE(reg->version, QStringLiteral("1.3"));
    QCOMPARE(reg->localServer, QStringLiteral("/opt/q/quornasrv"));
    QCOMPARE(reg->port, 4321);
    QCOMPARE(reg->file, UserFile(kClass));
    QVERIFY(RemoveUser(kClass, &error));
    QVERIFY(!Find(kClass).has_value());
  }

  // A rewrite of the same size within the same second must be seen at once.
  void rewriteIsSeenAtOnce() {
    WriteRaw("[Server]\nVersion=1.2\n");
    QCOMPARE(Find(kClass)->version, QStringLiteral("1.2"));
    WriteRaw("[Server]\nVersion=1.3\n");
    QCOMPARE(Find(kClass)->version, QStringLiteral("1.3"));
  }

  void oddFiles_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("port");
    QTest::newRow("comma kept") << QByteArray("[Server]\nVersion=1,3\nPort=7\n") << "1,3" << 7;
    // The first Version wins, and a missing Port reads as 0.
    QTest::newRow("first of duplicates") << QByteArray("[Server]\nVersion=2.0\nVersion=0.1\n") << "2.0" << 0;
    // 99999 is above 65535, the highest port number, and reads as 0.
    QTest::newRow("other section ignored")
        << QByteArray("[Other]\nVersion=9.9\n[Server]\nPort=99999\n") << "" << 0;
    // Section and key names match in any case; blanks around names and values and the CR are
    // dropped.
    QTest::newRow("blanks and CRLF") << QByteArray("[server]\r\n  Version = 1.4 \r\nport=12\r\n") << "1.4"
                                     << 12;
    // The explicit length is needed because the text begins with a zero byte, where a C string
    // would end.
    QTest::newRow("binary") << QByteArray("\x00\xff[Server\x01=\n=\n", 13) << "" << 0;
  }
  void oddFiles() {
    QFETCH(QByteArray, text);
    QFETCH(QString, version);
    QFETCH(int, port);
    WriteRaw(text);
    auto reg = Find(kClass);
    // Even an unreadable file counts as a registration, with empty values.
    QVERIFY(reg.has_value());
    QCOMPARE(reg->version, version);
    QCOMPARE(reg->port, port);
  }
};

QTEST_GUILESS_MAIN(TestClassReg)
#include "tst_classreg.moc"
