// Result texts, device names and the server version check.

#include <QDir>
#include <QFile>
#include <QVariantList>
#include <QtTest>

#include "ClassReg.h"
#include "DeviceName.h"
#include "MbcResults.h"
#include "OleTypes.h"
#include "QuornaSrv_TLB.h"
#include "ServerVersion.h"
#include "TestEnv.h"

// Lets the enum travel through the QVariant behind a test column; it has to stand at global scope.
Q_DECLARE_METATYPE(ServerVersionResult)

namespace {
// The message is compared with these texts character by character, so a change of wording has to
// be made here as well.
const QString kNotInstalled = QStringLiteral("Не установлен ModBus сервер");
const QString kUnreadable = QStringLiteral("Ошибка при получении версии ModBus сервера");
const QString kTooOld = QStringLiteral("Необходимо установить ModBus сервер версии 1.3 или выше");
}  // namespace

class TestServerTexts : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // QTest calls this slot before the first case, so the environment is in place when
  // registeredVersion writes its registration.
  void initTestCase() { env_ = std::make_unique<TestEnv>(); }

  void resultTexts_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    // The position in the array is the result code, not the number in brackets: code 4 ends in
    // (1), while (2) belongs to code 11. Inserting a line shifts the codes of those after it.
    const char *texts[] = {"Команда выполнена успешно",
                           "Прибор не отвечает",
                           "Ошибка контрольной суммы",
                           "Не удается отправить запрос",
                           "Функция не поддерживается прибором (1)",
                           "Недопустимые данные (3)",
                           "Ошибка доступа (4)",
                           "Начало долговременной операции (5)",
                           "Прибор занят (6)",
                           "Функция не может быть выполнена (7)",
                           "Ошибка четности (8)",
                           "Недопустимый адрес данных (2)",
                           "Не совпадает адрес ModBus",
                           "Не совпадает номер функции",
                           "Неизвестная ошибка",
                           "Ошибка типа",
                           "Длина ответа не соответствует запросу",
                           "Ошибка в представлении вещественного числа"};
    // The bound has to follow the length of the array; the rows after it check that codes on
    // either side of 0 to 17 give an empty text.
    for (int i = 0; i < 18; ++i) QTest::addRow("%d", i) << i << QString::fromUtf8(texts[i]);
    QTest::newRow("-1") << -1 << QString();
    QTest::newRow("18") << 18 << QString();
    QTest::newRow("42") << 42 << QString();
    QTest::newRow("min int") << std::numeric_limits<int>::min() << QString();
    QTest::newRow("max int") << std::numeric_limits<int>::max() << QString();
  }
  void resultTexts() {
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(MbcResToStr(code), text);
  }

  void cutDeviceName_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("cut");
    // Blanks at the ends go first, then the name is cut two characters after its third dot: of
    // "1234 rev" only "12" stays.
    QTest::newRow("blanks around, long tail") << "  Meter 2.10.7.1234 rev  "
                                              << "Meter 2.10.7.12";
    QTest::newRow("two dots stay whole") << "ABC 1.2.34567"
                                         << "ABC 1.2.34567";
    QTest::newRow("cut after two") << "Name v.1.2.345"
                                   << "Name v.1.2.34";
    QTest::newRow("dot last") << "A.B.C."
                              << "A.B.C.";
    QTest::newRow("one after third dot") << "A.B.C.D"
                                         << "A.B.C.D";
    QTest::newRow("exactly two after third dot") << "A.B.C.DE"
                                                 << "A.B.C.DE";
    QTest::newRow("three after third dot") << "A.B.C.DEF"
                                           << "A.B.C.DE";
    // Only the third dot sets the cut. The fourth is an ordinary character and takes one of the
    // two places, leaving room for the 4 but not the 5.
    QTest::newRow("fourth dot kept when within two") << "1.2.3..45"
                                                     << "1.2.3..4";
    QTest::newRow("dots only") << "......"
                               << ".....";
    QTest::newRow("no dots") << "\t Device \r\n"
                             << "Device";
    // Control characters at the ends go too, which QString::trimmed() alone would not do for codes
    // such as 1 or 127. Inside the name they stay, as the next row shows.
    QTest::newRow("control characters around")
        << (QStringLiteral("\x01\x1f Meter 1.2.3.45\x7f") + QChar(0)) << "Meter 1.2.3.45";
    QTest::newRow("control characters inside kept") << "A\tB"
                                                    << "A\tB";
    QTest::newRow("trailing blanks after cut point") << "A.B.C.D  "
                                                     << "A.B.C.D";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("only blanks") << " \t\n "
                                 << "";
    QTest::newRow("non-Latin") << "Счётчик 1.2.3.456"
                               << "Счётчик 1.2.3.45";
    // The emoji takes two UTF-16 units, so a cut after two units would keep x and half of the
    // pair. The whole pair is expected, one unit past the usual limit.
    QTest::newRow("surrogate pair not split")
        << QString::fromUtf8("a.b.c.x\xF0\x9F\x98\x80yz") << QString::fromUtf8("a.b.c.x\xF0\x9F\x98\x80");
  }
  void cutDeviceName() {
    QFETCH(QString, name);
    QFETCH(QString, cut);
    const QString result = CutDeviceName(name);
    QCOMPARE(result, cut);
    // Cutting may only shorten a name. A name of blanks alone is let through by the second
    // condition.
    QVERIFY(result.size() <= name.trimmed().size() || name.trimmed().isEmpty());
  }

  void valueText_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("text") << QVariant(QStringLiteral("Meter")) << "Meter";
    QTest::newRow("none") << QVariant() << "";
    QTest::newRow("null text") << QVariant(QString()) << "";
    QTest::newRow("integer") << QVariant(42) << "42";
    QTest::newRow("bytes") << QVariant(QByteArray("Dev")) << "Dev";
    QTest::newRow("list") << QVariant(QVariantList{1, QStringLiteral("x")}) << "";
    // QVariant::toString() turns a list of one string into that string, so this row would fail if
    // the value were simply converted.
    QTest::newRow("string list") << QVariant(QStringList{QStringLiteral("x")}) << "";
    QTest::newRow("map") << QVariant(QVariantMap{{QStringLiteral("a"), 1}}) << "";
    QTest::newRow("error variant") << platform::ole::ParamNotFound() << "";
  }
  void valueText() {
    QFETCH(QVariant, value);
    QFETCH(QString, text);
    QCOMPARE(ExchangeValueText(value), text);
  }

  void versionCheck_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<ServerVersionResult>("result");
    QTest::addColumn<QString>("message");
    using R = ServerVersionResult;
    QTest::newRow("1.3") << "1.3" << R::Usable << QString();
    QTest::newRow("2.0") << "2.0" << R::Usable << QString();
    // The minor part is compared as a number: 10 is above 3, though as a decimal fraction 1.10
    // would be below 1.3.
    QTest::newRow("1.10") << "1.10" << R::Usable << QString();
    // Parts after the second do not matter: this one passes on 1.3, and 1.2.5 is too old on 1.2.
    QTest::newRow("1.3.0.7") << "1.3.0.7" << R::Usable << QString();
    // A dollar sign marks a hexadecimal number, so the major part reads as 2.
    QTest::newRow("hex major") << "$2.0" << R::Usable << QString();
    QTest::newRow("1.2") << "1.2" << R::TooOld << kTooOld;
    QTest::newRow("0.9") << "0.9" << R::TooOld << kTooOld;
    QTest::newRow("1.2.5") << "1.2.5" << R::TooOld << kTooOld;
    // A minus sign is read as part of the number, so the result is too old and not unreadable.
    QTest::newRow("negative major") << "-3.9" << R::TooOld << kTooOld;
    QTest::newRow("1") << "1" << R::Unreadable << kUnreadable;
    QTest::newRow("x.y") << "x.y" << R::Unreadable << kUnreadable;
    QTest::newRow("1.") << "1." << R::Unreadable << kUnreadable;
    QTest::newRow(".3") << ".3" << R::Unreadable << kUnreadable;
    QTest::newRow("1.3 beta") << "1.3 beta" << R::Unreadable << kUnreadable;
    // The major part does not fit in 32 bits; it must count as unreadable and not wrap to some
    // other version.
    QTest::newRow("huge major") << "99999999999.0" << R::Unreadable << kUnreadable;
    QTest::newRow("empty") << "" << R::NotInstalled << kNotInstalled;
  }
  void versionCheck() {
    QFETCH(QString, version);
    QFETCH(ServerVersionResult, result);
    QFETCH(QString, message);
    const ServerVersionCheck check = CheckServerVersion(version);
    QCOMPARE(check.result, result);
    QCOMPARE(check.message, message);
  }

  // The version comes from the server's registration file.
  void registeredVersion() {
    const QUuid cls = QuornaSrv_TLB::CLASS_MBComMaster;
    QString error;
    // Starts from no registration, so the empty version below does not depend on what was
    // registered before.
    QVERIFY(platform::classreg::RemoveUser(cls, &error));
    QCOMPARE(RegisteredServerVersion(), QString());
    QCOMPARE(CheckServerVersion(RegisteredServerVersion()).message, kNotInstalled);

    platform::classreg::Registration reg;
    reg.version = QStringLiteral("1.2");
    // The version is read from the registration and the server is not started for it, so the path
    // need not lead to a program.
    reg.localServer = QStringLiteral("/nonexistent/quornasrv");
    QVERIFY2(platform::classreg::WriteUser(cls, reg, &error), qPrintable(error));
    QCOMPARE(RegisteredServerVersion(), QStringLiteral("1.2"));
    QCOMPARE(CheckServerVersion(RegisteredServerVersion()).result, ServerVersionResult::TooOld);

    // A longer text: the registration reader may keep a file of the same size and time cached.
    reg.version = QStringLiteral("1.30");
    QVERIFY2(platform::classreg::WriteUser(cls, reg, &error), qPrintable(error));
    // The minor part is 30, well above 3, so the same class goes from too old to usable once its
    // registration is rewritten.
    QCOMPARE(CheckServerVersion(RegisteredServerVersion()).result, ServerVersionResult::Usable);
    QVERIFY(platform::classreg::RemoveUser(cls, &error));
  }

 private:
  // Made in initTestCase and held as a member, so it lasts until the test object is destroyed,
  // after the last case.
  std::unique_ptr<TestEnv> env_;
};

// Makes a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestServerTexts)
#include "tst_servertexts.moc"
