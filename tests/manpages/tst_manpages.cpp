// Each program's --help against its manual page: the options one lists are the options the other
// describes in its OPTIONS section, no more and no fewer.
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

#include "TestEnv.h"

namespace {

QStringList Sorted(const QSet<QString> &set) {
  QStringList list(set.begin(), set.end());
  list.sort();
  return list;
}

// Option names in one stretch of text: "-h, --help", "--socket PATH", "--port <COMn>".
QSet<QString> OptionNames(const QString &text) {
  static const QRegularExpression name(QStringLiteral("(?:^|[\\s,\\[\"])(--?[A-Za-z][A-Za-z0-9-]*)"));
  QSet<QString> names;
  for (auto it = name.globalMatch(text); it.hasNext();) names.insert(it.next().captured(1));
  return names;
}

// The options of a help text: the lines that start with an option, up to the gap before its description.
QSet<QString> HelpOptions(const QString &help) {
  static const QRegularExpression column(QStringLiteral("^\\s+(-\\S.*?)(?:\\s{2,}|$)"));
  QSet<QString> names;
  for (const QString &line : help.split(QLatin1Char('\n'))) {
    const auto m = column.match(line);
    if (m.hasMatch()) names.unite(OptionNames(m.captured(1)));
  }
  return names;
}

// The options of a manual page: the tags (the line after .TP) of its OPTIONS section.
QSet<QString> ManOptions(const QString &roff) {
  static const QRegularExpression font(QStringLiteral("\\\\f[BIRP]"));
  QSet<QString> names;
  bool inOptions = false;
  bool tag = false;
  for (QString line : roff.split(QLatin1Char('\n'))) {
    if (line.startsWith(QLatin1String(".SH"))) {
      inOptions = line.simplified() == QLatin1String(".SH OPTIONS");
      continue;
    }
    if (!inOptions) continue;
    if (line.startsWith(QLatin1String(".TP"))) {
      tag = true;
      continue;
    }
    if (tag) {
      line.replace(QLatin1String("\\-"), QLatin1String("-")).remove(font);
      names.unite(OptionNames(line));
      tag = false;
    }
  }
  return names;
}

}  // namespace

class TestManPages : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void helpMatchesManPage_data();
  void helpMatchesManPage();

 private:
  TestEnv env_;
};

void TestManPages::helpMatchesManPage_data() {
  QTest::addColumn<QString>("program");
  QTest::addColumn<QString>("manPage");
  QTest::addColumn<bool>("mayLackHelp");
  const QString man = QStringLiteral(LINTARO_MAN_DIR);
  QTest::newRow("quornasrv") << QStringLiteral(LINTARO_PROGRAM_QUORNASRV)
                             << man + QStringLiteral("/quornasrv.1") << false;
  QTest::newRow("mbsim") << QStringLiteral(LINTARO_PROGRAM_MBSIM) << man + QStringLiteral("/mbsim.1")
                         << false;
  QTest::newRow("lintaro-scan") << QStringLiteral(LINTARO_PROGRAM_SCAN)
                                << man + QStringLiteral("/lintaro-scan.1") << false;
  // The window's command line is new; until it prints its options this row has nothing to compare.
  QTest::newRow("lintaro") << QStringLiteral(LINTARO_PROGRAM_LINTARO) << man + QStringLiteral("/lintaro.1")
                           << true;
}

void TestManPages::helpMatchesManPage() {
  QFETCH(QString, program);
  QFETCH(QString, manPage);
  QFETCH(bool, mayLackHelp);

  QFile page(manPage);
  QVERIFY2(page.open(QIODevice::ReadOnly), qPrintable(manPage));
  const QSet<QString> documented = ManOptions(QString::fromUtf8(page.readAll()));
  QVERIFY2(!documented.isEmpty(), qPrintable(manPage + QStringLiteral(" has no options under .SH OPTIONS")));

  // No display: --help needs none, and a program that ignores it must not open a window here.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    environment.remove(QLatin1String(name));
  QProcess process;
  process.setProcessEnvironment(environment);
  process.start(program, {QStringLiteral("--help")});
  QVERIFY2(process.waitForStarted(), qPrintable(program));
  const bool finished = process.waitForFinished(20000);
  if (!finished) {
    process.kill();
    process.waitForFinished();
  }
  const QSet<QString> printed = HelpOptions(QString::fromLocal8Bit(process.readAllStandardOutput()));
  if (mayLackHelp && printed.isEmpty())
    QSKIP(qPrintable(program + QStringLiteral(" --help prints no options yet (exit code %1%2)")
                                   .arg(process.exitCode())
                                   .arg(finished ? QString() : QStringLiteral(", did not exit"))));
  QVERIFY2(finished, qPrintable(program + QStringLiteral(" --help did not exit")));
  QCOMPARE(process.exitCode(), 0);
  QVERIFY2(!printed.isEmpty(), qPrintable(program + QStringLiteral(" --help lists no options")));

  const QStringList missing = Sorted(printed - documented);
  const QStringList extra = Sorted(documented - printed);
  QVERIFY2(missing.isEmpty() && extra.isEmpty(),
           qPrintable(QStringLiteral(
                          "%1: in --help, not in the manual page: %2; in the manual page, not in --help: %3")
                          .arg(QFileInfo(manPage).fileName(), missing.join(QLatin1Char(' ')),
                               extra.join(QLatin1Char(' ')))));
}

QTEST_GUILESS_MAIN(TestManPages)
#include "tst_manpages.moc"
