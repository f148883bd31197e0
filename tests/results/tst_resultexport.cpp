// The result rows as clipboard text and as a CSV file.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "Frames.h"
#include "ResultExport.h"
#include "TestFiles.h"

namespace {

// U+FEFF in UTF-8, three bytes; csvFile() skips them with mid(3).
const QByteArray kBom("\xEF\xBB\xBF");
const QByteArray kHeader =
    QStringLiteral("Порт;Адрес;Скорость;Имя прибора или результат;Код;Найден;Время;Исключение Modbus\r\n")
        .toUtf8();

// A QDateTime built without a zone is in local time, so the expected texts hold in whatever zone
// the test runs. At(45) is written as 07:08:09.045.
QDateTime At(int ms) {
  return QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9).addMSecs(ms));
}

// Fixes every field but the text and the code, so the expected records differ just where a test
// means them to. Code 0 stands for a found device.
ResultRow Row(const QString &text, int code = 0) {
  return {QStringLiteral("COM3"), 17, QStringLiteral("9600"), text, code, At(45)};
}

}  // namespace

// Needed to keep a ResultRow in a test data column and fetch it back with QFETCH.
Q_DECLARE_METATYPE(ResultRow)

class TestResultExport : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The records are given without their line end, which csvFields() adds. The semicolon at the end
  // of most of them is the separator before an empty exception column.
  void csvFields_data() {
    QTest::addColumn<ResultRow>("row");
    QTest::addColumn<QString>("record");
    QTest::newRow("found") << Row(QStringLiteral("Acme Pump X 2.01"))
                           << "COM3;17;9600;Acme Pump X 2.01;0;да;2024-03-05T07:08:09.045;";
    QTest::newRow("not found") << Row(QStringLiteral("Прибор не отвечает"), 1)
                               << "COM3;17;9600;Прибор не отвечает;1;нет;2024-03-05T07:08:09.045;";
    // A field holding the separator, a quote, a line feed or a carriage return is put in quotes,
    // and quotes inside it are doubled.
    QTest::newRow("separator") << Row(QStringLiteral("Pump;X"))
                               << "COM3;17;9600;\"Pump;X\";0;да;2024-03-05T07:08:09.045;";
    QTest::newRow("quotes") << Row(QStringLiteral("Pump \"X\""))
                            << "COM3;17;9600;\"Pump \"\"X\"\"\";0;да;2024-03-05T07:08:09.045;";
    QTest::newRow("line feed") << Row(QStringLiteral("Pump\nX"))
                               << "COM3;17;9600;\"Pump\nX\";0;да;2024-03-05T07:08:09.045;";
    QTest::newRow("carriage return") << Row(QStringLiteral("Pump\rX"))
                                     << "COM3;17;9600;\"Pump\rX\";0;да;2024-03-05T07:08:09.045;";
    // One quote becomes four: the opening one, the doubled one and the closing one.
    QTest::newRow("lone quote") << Row(QStringLiteral("\""))
                                << "COM3;17;9600;\"\"\"\";0;да;2024-03-05T07:08:09.045;";
    QTest::newRow("tab stays bare") << Row(QStringLiteral("a\tb"))
                                    << "COM3;17;9600;a\tb;0;да;2024-03-05T07:08:09.045;";
    QTest::newRow("empty name") << Row(QString()) << "COM3;17;9600;;0;да;2024-03-05T07:08:09.045;";
    // The exception is the 4 in the last column, while the code is 6. At(0) shows that
    // milliseconds are written with three digits even when they are zero.
    QTest::newRow("exception") << ResultRow{QStringLiteral("COM12"),
                                            247,
                                            QStringLiteral("115200"),
                                            QStringLiteral("Ошибка доступа (4)"),
                                            6,
                                            At(0)}
                               << "COM12;247;115200;Ошибка доступа (4);6;нет;2024-03-05T07:08:09.000;4";
  }

  // Each code's exception column: the exception number where the code is one, empty otherwise; "Код"
  // keeps the code itself.
  void exceptionColumn_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("fields");
    QTest::newRow("found") << 0 << "0;да;2024-03-05T07:08:09.045;";
    QTest::newRow("no answer") << 1 << "1;нет;2024-03-05T07:08:09.045;";
    QTest::newRow("cannot send") << 3 << "3;нет;2024-03-05T07:08:09.045;";
    // Indexed by code minus 4, since the codes do not follow the exception numbers: code 4 gives
    // 1, code 5 gives 3, and code 11 gives 2.
    const int exceptions[] = {1, 3, 4, 5, 6, 7, 8, 2};
    for (int i = 0; i < 8; ++i)
      QTest::addRow("code %d", 4 + i)
          << 4 + i << QStringLiteral("%1;нет;2024-03-05T07:08:09.045;%2").arg(4 + i).arg(exceptions[i]);
    // Just past the last exception code, as 3 above is just before the first; both must leave the
    // column empty.
    QTest::newRow("wrong address") << 12 << "12;нет;2024-03-05T07:08:09.045;";
    QTest::newRow("unknown exception") << 14 << "14;нет;2024-03-05T07:08:09.045;";
    QTest::newRow("bad float") << 17 << "17;нет;2024-03-05T07:08:09.045;";
    QTest::newRow("negative") << -1 << "-1;нет;2024-03-05T07:08:09.045;";
  }

  void exceptionColumn() {
    QFETCH(int, code);
    QFETCH(QString, fields);
    QCOMPARE(ResultsCsv({Row(QStringLiteral("x"), code)}),
             kBom + kHeader + "COM3;17;9600;x;" + fields.toUtf8() + "\r\n");
  }

  // The engine's own mapping of exceptions to codes, read back: every exception it knows comes out again.
  void exceptionsMatchTheEngine() {
    for (int exception = 1; exception <= 8; ++exception)
      QCOMPARE(ModbusException(modbus::ExceptionResult(std::uint8_t(exception))),
               std::optional<int>(exception));
    // 9 is past the range of the loop, and its code must give no exception number instead of a
    // wrong one.
    QCOMPARE(ModbusException(modbus::ExceptionResult(9)), std::nullopt);
  }

  void csvFields() {
    QFETCH(ResultRow, row);
    QFETCH(QString, record);
    QCOMPARE(ResultsCsv({row}), kBom + kHeader + record.toUtf8() + "\r\n");
    // A streamed file is the same bytes.
    QCOMPARE(ResultsCsvHeader(), kBom + kHeader);
    QCOMPARE(ResultCsvRecord(row), record.toUtf8() + "\r\n");
  }

  // The whole file: a byte-order mark, the header, one record per row in order, nothing else.
  void csvFile() {
    const QByteArray csv = ResultsCsv({Row(QStringLiteral("a")), Row(QStringLiteral("b;c"), 1)});
    QVERIFY(csv.startsWith(kBom + "\xD0\x9F"));  // UTF-8 of the header's first letter
    QCOMPARE(csv.mid(3), kHeader + "COM3;17;9600;a;0;да;2024-03-05T07:08:09.045;\r\n" +
                             QByteArray("COM3;17;9600;\"b;c\";1;нет;2024-03-05T07:08:09.045;\r\n"));
    // Without rows the file still has its mark and header.
    QCOMPARE(ResultsCsv({}), kBom + kHeader);
    // The mark comes once for the file, not once per record.
    QCOMPARE(csv.count(kBom), 1);
  }

  // The time is written in local time whatever zone the row's time was taken in.
  void timeIsLocal() {
    // The same clock time as At(45), but in UTC: in a zone three hours ahead it has to be written
    // as 10:08:09.045.
    const QDateTime utc = QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9, 45), Qt::UTC);
    ResultRow row = Row(QStringLiteral("x"));
    row.time = utc;
    const QString local = utc.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    QVERIFY(ResultsCsv({row}).endsWith(";" + local.toUtf8() + ";\r\n"));
  }

  // Quoting follows the separator in use: here a tab needs quotes and a semicolon does not, the
  // reverse of the CSV rows.
  void clipboardText_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("field");
    QTest::newRow("plain") << "Meter 7"
                           << "Meter 7";
    QTest::newRow("semicolon stays bare") << "a;b"
                                          << "a;b";
    QTest::newRow("tab") << "a\tb"
                         << "\"a\tb\"";
    QTest::newRow("quotes") << "a\"b"
                            << "\"a\"\"b\"";
    QTest::newRow("line feed") << "a\nb"
                               << "\"a\nb\"";
  }

  void clipboardText() {
    QFETCH(QString, name);
    QFETCH(QString, field);
    // Unlike the file, the clipboard text ends its lines with a bare line feed and has no
    // byte-order mark.
    const QString text = ResultsTsv({Row(name)});
    QCOMPARE(text, QStringLiteral("Порт\tАдрес\tСкорость\tИмя прибора или результат\tКод\tНайден\tВремя\t"
                                  "Исключение Modbus\n") +
                       "COM3\t17\t9600\t" + field + "\t0\tда\t2024-03-05T07:08:09.045\t\n");
    QVERIFY(!text.startsWith(QChar(0xFEFF)));
  }

  void writesTheFile() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Результаты.csv"));
    const QList<ResultRow> rows{Row(QStringLiteral("a")), Row(QStringLiteral("b"), 1)};
    // An empty string means success; a failure returns the reason as text.
    QCOMPARE(WriteResultsFile(path, rows), QString());
    QCOMPARE(ReadAll(path), ResultsCsv(rows));
    // Saving again replaces the file, and no temporary file stays behind.
    QCOMPARE(WriteResultsFile(path, {rows.first()}), QString());
    QCOMPARE(ReadAll(path), ResultsCsv({rows.first()}));
    // Hidden files are listed too, so a leftover temporary file with a leading dot would be
    // noticed.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("Результаты.csv")});
  }

  void failureKeepsTheOldFile_data() {
    QTest::addColumn<QString>("target");
    QTest::newRow("folder is missing") << "missing/out.csv";
    QTest::newRow("folder is read-only") << "locked/out.csv";
    QTest::newRow("target is a folder") << "folder";
  }

  void failureKeepsTheOldFile() {
    QFETCH(QString, target);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("locked")));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    const QString old = dir.filePath(QStringLiteral("locked/out.csv"));
    // Written before the folder is locked, because afterwards nothing can be created in it.
    WriteAll(old, "old content");
    // Without the write bit the folder can still be listed and read, but no file can be created,
    // renamed or removed in it.
    QVERIFY(QFile::setPermissions(dir.filePath(QStringLiteral("locked")),
                                  QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    // The superuser can write there in spite of the mode, so that row could not fail as expected.
    // The other two rows do not depend on permissions and still run.
    if (QFileInfo(dir.filePath(QStringLiteral("locked"))).isWritable() && target.startsWith("locked"))
      QSKIP("running with rights that ignore folder permissions");

    const QString reason = WriteResultsFile(dir.filePath(target), {Row(QStringLiteral("a"))});
    QVERIFY(!reason.isEmpty());
    // Checked for every target, so a failed save elsewhere must leave this file alone as well.
    QCOMPARE(ReadAll(old), QByteArray("old content"));
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("folder"))).isDir());
    QCOMPARE(QDir(dir.filePath(QStringLiteral("locked"))).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("out.csv")});
    // Gives the write right back so that QTemporaryDir can delete the folder's contents.
    QVERIFY(QFile::setPermissions(dir.filePath(QStringLiteral("locked")),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
  }
};

QTEST_GUILESS_MAIN(TestResultExport)
#include "tst_resultexport.moc"
