// lintaro-scan as a script meets it: the real program, the real server and simulated lines. Rows as
// JSON and CSV, exit statuses, the summary's verdict, a remote server, a port that does not open, Ctrl-C,
// and ports searched side by side.

#include <fcntl.h>
#include <unistd.h>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>
#include <memory>

#include "MbcResults.h"
#include "MbsimProcess.h"
#include "Pty.h"
#include "ServerFixture.h"
#include "TestEnv.h"

namespace {

constexpr int kRunDeadlineMs = 120000;

struct Run {
  int status = -1;
  QByteArray out;
  QByteArray err;
  qint64 ms = 0;
};

Run Scan(const QStringList &args) {
  QProcess p;
  QElapsedTimer clock;
  clock.start();
  p.start(QStringLiteral(LINTARO_PROGRAM_SCAN), args);
  Run r;
  if (!p.waitForFinished(kRunDeadlineMs)) {
    p.kill();
    p.waitForFinished();
  } else if (p.exitStatus() == QProcess::NormalExit) {
    r.status = p.exitCode();
  }
  r.ms = clock.elapsed();
  r.out = p.readAllStandardOutput();
  r.err = p.readAllStandardError();
  return r;
}

QString RowText(const QString &port, int address, int speed, const QString &parity, int stop, int code,
                const QString &text, const QString &name) {
  return QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8|%9")
      .arg(port)
      .arg(address)
      .arg(speed)
      .arg(parity)
      .arg(stop)
      .arg(code)
      .arg(code == 0 ? QStringLiteral("found") : QStringLiteral("-"), text, name);
}

// A row as the window would show it: the name for a device, else the result code's text.
QString Row(const QString &port, int address, int speed, int code, const QString &name = {},
            const QString &parity = QStringLiteral("none"), int stop = 1) {
  return RowText(port, address, speed, parity, stop, code, code == 0 ? name : MbcResToStr(code), name);
}

// The JSON rows as Row() writes them, each port's rows together in their order; the parts that vary from
// run to run (time, answer time) checked for their form.
QString JsonRows(const QByteArray &out) {
  static const QRegularExpression time(
      QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$"));
  QMap<QString, QStringList> byPort;
  for (const QByteArray &line : out.split('\n')) {
    if (line.isEmpty()) continue;
    QJsonParseError error;
    const QJsonObject o = QJsonDocument::fromJson(line, &error).object();
    const QString raw = QString::fromUtf8(line);
    if (error.error != QJsonParseError::NoError) return QStringLiteral("not JSON: ") + raw;
    if (o.size() != 11) return QStringLiteral("not 11 fields: ") + raw;
    if (!time.match(o.value(QStringLiteral("time")).toString()).hasMatch() ||
        o.value(QStringLiteral("answer_ms")).toInteger(-1) < 0)
      return QStringLiteral("bad time: ") + raw;
    const int code = o.value(QStringLiteral("code")).toInt(-1);
    const bool found = o.value(QStringLiteral("found")).toBool();
    if (found != (code == 0) || found == o.value(QStringLiteral("name")).isNull())
      return QStringLiteral("found, code and name disagree: ") + raw;
    const QString port = o.value(QStringLiteral("port")).toString();
    byPort[port] << RowText(
        port, o.value(QStringLiteral("address")).toInt(), o.value(QStringLiteral("speed")).toInt(),
        o.value(QStringLiteral("parity")).toString(), o.value(QStringLiteral("stop_bits")).toInt(), code,
        o.value(QStringLiteral("text")).toString(), o.value(QStringLiteral("name")).toString());
  }
  QStringList all;
  for (const QStringList &rows : byPort) all << rows;
  return all.join(u'\n');
}

const QString kPump = QStringLiteral("Acme Pump PX-200 2.01");
const QString kMeter = QStringLiteral("Heat Meter TM-17");
constexpr int kBusy = 8;  // exception 6
constexpr int kSilent = 1;
constexpr int kBadCrc = 2;
constexpr int kOtherAddress = 12;

}  // namespace

class TestScan : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnv> env_;
  // COM61 at 9600: a device of each kind; COM62 at 19200: a meter; COM63 at 19200: a device whose answers
  // at other speeds come garbled, as on a real line.
  MbsimProcess line61_, line62_, line63_;
  // Three lines whose devices never answer, for the parallel case and Ctrl-C.
  MbsimProcess quiet_[3];

 private Q_SLOTS:
  void initTestCase() {
    env_ = std::make_unique<TestEnv>();
    const QString registered = TestEnv::registerServer();
    QVERIFY2(registered.isEmpty(), qPrintable(registered));
    QVERIFY2(line61_.start({"--port", "COM61", "--speed", "9600", "1:2b:name=" + kPump, "2:2b:exception=6",
                            "3:2b:silent", "4:2b:badcrc", "5:2b:otheraddr"}),
             qPrintable(line61_.error()));
    QVERIFY2(line62_.start({"--port", "COM62", "--speed", "19200", "17:11:name=" + kMeter}),
             qPrintable(line62_.error()));
    QVERIFY2(line63_.start({"--port", "COM63", "--speed", "19200", "--misheard", "9:2b:name=Far Meter"}),
             qPrintable(line63_.error()));
    for (int i = 0; i < 3; ++i)
      QVERIFY2(quiet_[i].start(
                   {"--port", QStringLiteral("COM%1").arg(71 + i), "--speed", "9600", "250:none:silent"}),
               qPrintable(quiet_[i].error()));
  }

  void cleanupTestCase() {
    for (MbsimProcess *p : {&line61_, &line62_, &line63_, &quiet_[0], &quiet_[1], &quiet_[2]}) p->stop();
  }

  void jsonRows_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<int>("status");
    QTest::newRow("found, exception, silent, garbled, other address")
        << QStringList{"-b", "9600", "-a", "1-5", "COM61"}
        << QStringList{Row("COM61", 1, 9600, 0, kPump), Row("COM61", 2, 9600, kBusy),
                       Row("COM61", 3, 9600, kSilent), Row("COM61", 4, 9600, kBadCrc),
                       Row("COM61", 5, 9600, kOtherAddress)}
        << 0;
    QTest::newRow("two ports, two speeds, speeds then addresses")
        << QStringList{"-b", "9600,19200", "-a", "1, 17", "COM62", "COM61"}
        << QStringList{Row("COM61", 1, 9600, 0, kPump), Row("COM61", 17, 9600, kSilent),
                       Row("COM61", 1, 19200, kSilent), Row("COM61", 17, 19200, kSilent),
                       Row("COM62", 1, 9600, kSilent),  Row("COM62", 17, 9600, kSilent),
                       Row("COM62", 1, 19200, kSilent), Row("COM62", 17, 19200, 0, kMeter)}
        << 0;
    // A pseudo-terminal carries no parity: the device answers at each, and each row names its own.
    QTest::newRow("two parities, parity outermost")
        << QStringList{"-b", "9600,19200", "-P", "even,none", "-a", "1", "COM61"}
        << QStringList{Row("COM61", 1, 9600, 0, kPump, "even"), Row("COM61", 1, 19200, kSilent, {}, "even"),
                       Row("COM61", 1, 9600, 0, kPump, "none"), Row("COM61", 1, 19200, kSilent, {}, "none")}
        << 0;
    QTest::newRow("speed range over the list")
        << QStringList{"-b", "4800-19200", "-a", "17", "COM62"}
        << QStringList{Row("COM62", 17, 4800, kSilent), Row("COM62", 17, 9600, kSilent),
                       Row("COM62", 17, 19200, 0, kMeter)}
        << 0;
    QTest::newRow("stop on found") << QStringList{"-b", "9600,19200", "-a", "3, 1, 2", "-1", "COM61"}
                                   << QStringList{Row("COM61", 3, 9600, kSilent),
                                                  Row("COM61", 1, 9600, 0, kPump)}
                                   << 0;
    QTest::newRow("max devices") << QStringList{"-b", "9600", "-a", "1-2,17", "-m", "1", "COM61"}
                                 << QStringList{Row("COM61", 1, 9600, 0, kPump)} << 0;
    QTest::newRow("found only") << QStringList{"-b", "9600,19200", "-a", "1-3", "--found-only", "COM61"}
                                << QStringList{Row("COM61", 1, 9600, 0, kPump)} << 0;
    QTest::newRow("none found") << QStringList{"-b", "19200", "-a", "1,2", "COM61"}
                                << QStringList{Row("COM61", 1, 19200, kSilent),
                                               Row("COM61", 2, 19200, kSilent)}
                                << 1;
  }
  void jsonRows() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, rows);
    const Run r = Scan(QStringList{"--json", "-t", "100"} + args);
    QVERIFY2(r.status >= 0, r.err.constData());
    QCOMPARE(JsonRows(r.out), rows.join(u'\n'));
    QTEST(r.status, "status");
    // Standard error is no terminal here: no progress, only the summary.
    QVERIFY2(!r.err.contains('\r'), r.err.constData());
  }

  // The window's file, record for record, streamed: the same header, fields and quoting.
  void csvRows() {
    const Run r = Scan({"--csv", "-t", "100", "-b", "9600", "-a", "1,2,3", "COM61"});
    QCOMPARE(r.status, 0);
    static const QRegularExpression time(
        QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}"));
    QVERIFY(r.out.startsWith("\xEF\xBB\xBF"));
    QString text = QString::fromUtf8(r.out.mid(3));
    text.replace(time, QStringLiteral("TIME"));
    QCOMPARE(text, QStringLiteral("Порт;Адрес;Скорость;Имя прибора или результат;Код;Найден;Время;"
                                  "Исключение Modbus\r\n"
                                  "COM61;1;9600;%1;0;да;TIME;\r\n"
                                  "COM61;2;9600;%2;8;нет;TIME;6\r\n"
                                  "COM61;3;9600;%3;1;нет;TIME;\r\n")
                       .arg(kPump, MbcResToStr(kBusy), MbcResToStr(kSilent)));
  }

  // Bytes came at a setting but never a frame: the summary says what to try. A setting with a device's
  // frame has no such verdict, however many broken answers it also had.
  void summaryVerdict_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("verdict");
    QTest::newRow("device at another speed") << QStringList{"-b", "9600", "-a", "8-9", "COM63"}
                                             << "COM63 9600 none 1: опрошено 2, найдено 0" << true;
    QTest::newRow("the same device at its speed")
        << QStringList{"-b", "19200", "-a", "8-9", "COM63"}
        << "COM63 19200 none 1: опрошено 2, найдено 1 (адреса 9)" << false;
    QTest::newRow("a device besides broken answers")
        << QStringList{"-b", "9600", "-a", "1,4,5", "COM61"}
        << "COM61 9600 none 1: опрошено 3, найдено 1 (адреса 1)" << false;
    // A device that answers only with an exception is there, though nameless.
    QTest::newRow("an exception is a device")
        << QStringList{"-b", "9600", "-a", "1-3", "COM61"}
        << "COM61 9600 none 1: опрошено 3, найдено 1 (адреса 1), ответили исключением 1 (адреса 2)" << false;
    QTest::newRow("silence only") << QStringList{"-b", "9600", "-a", "1-2", "COM62"}
                                  << "COM62 9600 none 1: опрошено 2, найдено 0" << false;
  }
  void summaryVerdict() {
    QFETCH(QStringList, args);
    QFETCH(QString, line);
    QFETCH(bool, verdict);
    const Run r = Scan(QStringList{"--json", "-t", "100"} + args);
    const QString err = QString::fromUtf8(r.err);
    QVERIFY2(err.contains(line + u'\n') || err.contains(line + u';'), qPrintable(err));
    QCOMPARE(err.contains(line + QStringLiteral("; данные есть, кадров нет: другая скорость или четность?")),
             verdict);
  }

  // Two stop bits are Mode 1 of the server; one is Mode 0, what the window writes.
  void stopBitsThroughMode() {
    const Run r = Scan({"--json", "-t", "100", "-b", "9600", "-s", "2,1", "-a", "1", "COM61"});
    QCOMPARE(JsonRows(r.out),
             Row("COM61", 1, 9600, 0, kPump, "none", 2) + u'\n' + Row("COM61", 1, 9600, 0, kPump, "none", 1));
    QCOMPARE(r.status, 0);
  }

  // The count and estimate go to standard error only when it is a terminal, and never into the rows.
  void progressOnTerminal() {
    Pty terminal;
    QVERIFY(!terminal.path().isEmpty());
    QProcess p;
    p.setStandardErrorFile(terminal.path());
    p.start(QStringLiteral(LINTARO_PROGRAM_SCAN),
            {"--json", "-t", "150", "-b", "9600", "-a", "1-8", "COM71"});
    QVERIFY(p.waitForFinished(kRunDeadlineMs));
    QCOMPARE(p.exitCode(), 1);
    const QByteArray out = p.readAllStandardOutput();
    QCOMPARE(int(out.count('\n')), 8);
    QVERIFY2(!out.contains('\r') && !out.contains("/8"), out.constData());
    ::fcntl(terminal.masterFd(), F_SETFL, ::fcntl(terminal.masterFd(), F_GETFL) | O_NONBLOCK);
    QByteArray err;
    char buffer[4096];
    for (ssize_t n; (n = ::read(terminal.masterFd(), buffer, sizeof buffer)) > 0;) err.append(buffer, n);
    // The panel's "done/total" with the erase before it, then the summary over it.
    QVERIFY2(QRegularExpression(QStringLiteral("\r\x1b\\[K[0-8]/8")).match(QString::fromUtf8(err)).hasMatch(),
             err.constData());
    QVERIFY2(err.contains("COM71 9600 none 1: "), err.constData());
  }

  void defaultsAnnounced() {
    // Only the speeds and addresses given: the rest is said on standard error.
    const Run r = Scan({"--json", "-b", "9600", "-a", "1", "COM61"});
    QCOMPARE(r.status, 0);
    const QString err = QString::fromUtf8(r.err);
    QVERIFY2(err.contains(QStringLiteral("по умолчанию без четности, одна попытка, время ответа 100 мс\n")),
             qPrintable(err));
  }

  void unusable_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::newRow("no port") << QStringList{} << "не указан порт";
    QTest::newRow("not a port name") << QStringList{"ttyS0"} << "«ttyS0» не имя порта COMn";
    QTest::newRow("speed off the list")
        << QStringList{"-b", "9601", "COM61"} << "скорости «9601» не из списка";
    QTest::newRow("bad addresses") << QStringList{"-a", "1, 300", "COM61"}
                                   << "неверный список адресов «1, 300»";
    QTest::newRow("unknown option") << QStringList{"--bogus", "COM61"} << "bogus";
    QTest::newRow("port that does not exist")
        << QStringList{"-a", "1", "COM199"}
        << "Порт COM199 не открыт: COM199: нет такого порта (адаптер отключён или порт удалён)";
    QTest::newRow("remote server that does not answer")
        << QStringList{"-a", "1", "--host", "127.0.0.1:9", "COM61"}
        << "Не могу связаться с сервером ModBus на удаленном компьютере: 127.0.0.1:9";
  }
  void unusable() {
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    const Run r = Scan(QStringList{"--json"} + args);
    QCOMPARE(r.status, 2);
    QVERIFY2(QString::fromUtf8(r.err).contains(message), r.err.constData());
    QVERIFY2(r.out.isEmpty(), r.out.constData());
  }

  // Answers that end the program at once, on standard output, status 0.
  void informational_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("pattern");
    QTest::newRow("version") << QStringList{"--version"} << "^lintaro-scan \\d+(\\.\\d+)+\n$";
    QTest::newRow("help") << QStringList{"--help", "COM61"}
                          << "^Usage: lintaro-scan \\[OPTION\\]\\.\\.\\. PORT\\.\\.\\.\n";
    // The map as the port list's tooltip tells it: the simulator's link, its device, its access.
    QTest::newRow("port map")
        << QStringList{"--list-ports"}
        << "(^|\n)COM61 \\(виртуальный\\)\n  /dev/pts/\\d+\n  Modbus simulator \\(1: Acme Pump[^\n]*\n"
           "  Доступ: чтение и запись\n";
  }
  void informational() {
    QFETCH(QStringList, args);
    QFETCH(QString, pattern);
    const Run r = Scan(args);
    QCOMPARE(r.status, 0);
    QVERIFY2(QRegularExpression(pattern).match(QString::fromUtf8(r.out)).hasMatch(), r.out.constData());
  }

  void remoteServer() {
    QProcess key;
    key.start(TestEnv::program(QStringLiteral("quornasrv/quornasrv")), {QStringLiteral("--new-key")});
    QVERIFY(key.waitForFinished(15000));
    Program server;
    // On a socket of its own: the scanner reaches it only over the network.
    QVERIFY(
        server.start(QStringLiteral("quornasrv/quornasrv"),
                     {"--listen", "127.0.0.1:0", "--socket", env_->root() + QStringLiteral("/remote.sock")}));
    QVERIFY2(server.waitFor("for other machines"), server.out.constData());
    const auto m = QRegularExpression(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+) "))
                       .match(QString::fromUtf8(server.out));
    QVERIFY2(m.hasMatch(), server.out.constData());
    const Run r = Scan(
        {"--json", "-t", "100", "-b", "19200", "-a", "17", "--host", "127.0.0.1:" + m.captured(1), "COM62"});
    QCOMPARE(JsonRows(r.out), Row("COM62", 17, 19200, 0, kMeter));
    QCOMPARE(r.status, 0);
    server.stop();
  }

  // Ctrl-C stops at once, as the window's Stop: the rows so far, the summary of what was done, 130.
  void interrupted() {
    QProcess p;
    QByteArray out;
    connect(&p, &QProcess::readyReadStandardOutput, this, [&] { out += p.readAllStandardOutput(); });
    // 247 silent addresses of 300 ms: a minute and more left when the signal comes.
    p.start(QStringLiteral(LINTARO_PROGRAM_SCAN), {"--json", "-t", "300", "-b", "9600", "COM71"});
    QVERIFY(p.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(out.count('\n') >= 2, 20000);
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(p.processId()), SIGINT);
    QVERIFY(p.waitForFinished(20000));
    // At once: well within one answer time and the channel's close, where the sweep had a minute left.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 130);
    out += p.readAllStandardOutput();
    const int rows = int(out.count('\n'));
    QVERIFY2(rows >= 2 && rows < 247, out.constData());
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("COM71 9600 none 1: опрошено %1, найдено 0\n").arg(rows)),
             qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("прерван")), qPrintable(err));
    // The channel was closed and the port freed: the next scan opens it at once.
    const Run next = Scan({"--json", "-t", "100", "-b", "9600", "-a", "1", "COM71"});
    QCOMPARE(next.status, 1);
  }

  // Ports are independent lines: three of them take the time of one, not of three.
  void portsInParallel() {
    const QStringList common{"--json", "-t", "100", "-b", "9600", "-a", "1-25"};
    // Warm: the server is running when the timed runs start.
    QCOMPARE(Scan({"--json", "-t", "100", "-b", "9600", "-a", "1", "COM71"}).status, 1);
    const Run one = Scan(common + QStringList{"COM71"});
    QCOMPARE(one.status, 1);
    QCOMPARE(int(one.out.count('\n')), 25);
    // Far from noise only when one line takes seconds: 25 silent addresses of 100 ms at least.
    QVERIFY2(one.ms >= 2000, qPrintable(QString::number(one.ms)));
    const Run three = Scan(common + QStringList{"COM71", "COM72", "COM73"});
    QCOMPARE(three.status, 1);
    QCOMPARE(int(three.out.count('\n')), 75);
    qInfo("one line %lld ms, three lines %lld ms", one.ms, three.ms);
    QVERIFY2(three.ms <= one.ms * 12 / 10,
             qPrintable(QStringLiteral("%1 ms against %2 ms").arg(three.ms).arg(one.ms)));
  }
};

QTEST_GUILESS_MAIN(TestScan)
#include "tst_scan.moc"
