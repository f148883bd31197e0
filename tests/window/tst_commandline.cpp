// The window's command line, run as the built program: --help and --version answer without a display,
// other arguments are ignored, and without a display the program says so instead of Qt's abort.

#include <QProcess>
#include <QProcessEnvironment>
#include <QtTest>

#include "CommandLine.h"
#include "QtTranslations.h"
#include "TestEnv.h"

namespace {

// The defaults stand for a run without a result: when the program does not end in time only err is
// replaced, so exitCode stays -1, which no test expects.
struct Run {
  int exitCode = -1;
  bool crashed = false;
  QString out;
  QString err;
};

// The program with no display of any kind in its environment, plus the given variables.
Run RunLintaro(const QStringList &arguments, const QStringList &variables = {}) {
  // The rest of the environment is inherited. The display variables are removed before the
  // caller's are added, so a row can put one of them back.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    env.remove(QString::fromLatin1(name));
  // Split at the first '=' only, so a value may hold further ones: "QT_QPA_PLATFORM=wayland;xcb"
  // gives the name QT_QPA_PLATFORM and the value "wayland;xcb".
  for (const QString &v : variables)
    env.insert(v.section(QLatin1Char('='), 0, 0), v.section(QLatin1Char('='), 1));
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(TestEnv::program(QStringLiteral("window/lintaro")), arguments);
  Run r;
  // Also false when the program could not be started at all. A hanging one is killed and waited
  // for, so that no QProcess is destroyed while its child still runs.
  if (!p.waitForFinished(20000)) {
    p.kill();
    p.waitForFinished();
    r.err = QStringLiteral("<did not end>");
    return r;
  }
  // Kept apart from the exit code, which means nothing after a crash; Qt's abort ends the process
  // by a signal and shows up here.
  r.crashed = p.exitStatus() != QProcess::NormalExit;
  r.exitCode = p.exitCode();
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  r.err = QString::fromUtf8(p.readAllStandardError());
  return r;
}

}  // namespace

class TestCommandLine : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void helpAndVersion_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("output");
    QTest::newRow("help") << QStringList{"--help"} << HelpText();
    QTest::newRow("short help") << QStringList{"-h"} << HelpText();
    QTest::newRow("version") << QStringList{"--version"} << "lintaro " LINTARO_PROJECT_VERSION "\n";
    // The unknown option and the stray word are skipped, not taken as the end of the options, so
    // the later --version still answers.
    QTest::newRow("unknown argument first")
        << QStringList{"--bogus", "x", "--version"} << "lintaro " LINTARO_PROJECT_VERSION "\n";
    // Both options are known here; the output is the version alone, without the help text after
    // it.
    QTest::newRow("the first decides")
        << QStringList{"--version", "--help"} << "lintaro " LINTARO_PROJECT_VERSION "\n";
  }

  void helpAndVersion() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, output);
    const Run r = RunLintaro(arguments);
    // Compared first, so that a failure shows what the program wrote, or "<did not end>" after a
    // timeout, and not just a wrong exit code.
    QCOMPARE(r.err, QString());
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, output);
  }

  // Each option on a line of its own, "  --option   text", as manual pages are checked against.
  void helpListsItsOptions() {
    const QStringList lines = HelpText().split(QLatin1Char('\n'));
    for (const char *option : {"--help", "--version"}) {
      // Two spaces, the option, at least two spaces, then text: "  --help  Text" matches, "
      // --help Text" does not. The text was split into lines before, so ^ stands for the start of
      // each line.
      const QRegularExpression line(QStringLiteral("^  %1 {2,}\\S").arg(QString::fromLatin1(option)));
      QVERIFY2(!lines.filter(line).isEmpty(), option);
    }
  }

  void noDisplay_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("variables");
    QTest::newRow("no arguments") << QStringList() << QStringList();
    QTest::newRow("unknown argument") << QStringList{"--bogus"} << QStringList();
    QTest::newRow("X11 asked") << QStringList() << QStringList{"QT_QPA_PLATFORM=xcb"};
    QTest::newRow("X11 asked by argument") << QStringList{"-platform", "xcb"} << QStringList();
    // Qt tries the platforms of such a list in turn; neither has a display here, so the list must
    // not hide the message.
    QTest::newRow("Wayland, then X11") << QStringList() << QStringList{"QT_QPA_PLATFORM=wayland;xcb"};
  }

  void noDisplay() {
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, variables);
    const Run r = RunLintaro(arguments, variables);
    QVERIFY2(!r.crashed, qPrintable(r.err));
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.out, QString());
    // Exactly one line: the only line break is the one at the end.
    QVERIFY2(r.err.endsWith(QLatin1Char('\n')) && r.err.count(QLatin1Char('\n')) == 1, qPrintable(r.err));
    QVERIFY2(r.err.contains(QStringLiteral("нет дисплея")) && r.err.contains(QStringLiteral("no display")),
             qPrintable(r.err));
  }

  // Which environments have a display for Qt; the test platform and the others without a display server
  // always pass.
  void missingDisplay_data() {
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("x11");
    QTest::addColumn<QString>("wayland");
    QTest::addColumn<bool>("missing");
    QTest::newRow("nothing") << ""
                             << ""
                             << "" << true;
    QTest::newRow("X11 session") << ""
                                 << ":0"
                                 << "" << false;
    QTest::newRow("Wayland session") << ""
                                     << ""
                                     << "wayland-0" << false;
    QTest::newRow("offscreen") << "offscreen"
                               << ""
                               << "" << false;
    // What follows the colon is options for the platform; the name before it decides.
    QTest::newRow("offscreen with options") << "offscreen:size=800x600"
                                            << ""
                                            << "" << false;
    QTest::newRow("vnc") << "vnc"
                         << ""
                         << "" << false;
    // The Wayland display is no help, since the platform is named and xcb needs X11.
    QTest::newRow("xcb without X11") << "xcb"
                                     << ""
                                     << "wayland-0" << true;
    QTest::newRow("xcb") << "xcb"
                         << ":1"
                         << "" << false;
    QTest::newRow("wayland without Wayland") << "wayland"
                                             << ":0"
                                             << "" << true;
    // One usable entry is enough: wayland has no display, but xcb after it finds :0.
    QTest::newRow("fallback finds X11") << "wayland;xcb"
                                        << ":0"
                                        << "" << false;
    QTest::newRow("fallback to offscreen") << "xcb;offscreen"
                                           << ""
                                           << "" << false;
  }

  void missingDisplay() {
    QFETCH(QString, platform);
    QFETCH(QString, x11);
    QFETCH(QString, wayland);
    QFETCH(bool, missing);
    // The result is a text that is empty when a display is there; only that is compared, not its
    // wording.
    QCOMPARE(!MissingDisplay({platform, x11, wayland}).isEmpty(), missing);
  }

  // Qt's own texts (here an edit's context menu) come in the user's language where Qt has them.
  void qtTranslations() {
    const QString undo = QStringLiteral("&Undo");
    // With no translator installed, translate() returns its source text. Checked before the
    // installation, this shows that the change below comes from it.
    QCOMPARE(QCoreApplication::translate("QLineEdit", "&Undo"), undo);
    if (!InstallQtTranslations(*QCoreApplication::instance(), QLocale(QLocale::Russian, QLocale::Russia)))
      QFAIL("no Russian translations of Qt: install qt6-translations-l10n (scripts/deps)");
    const QString translated = QCoreApplication::translate("QLineEdit", "&Undo");
    QVERIFY2(translated != undo && translated.contains(QRegularExpression(QStringLiteral("[А-Яа-я]"))),
             qPrintable(translated));
    // A language Qt has no translations for must be reported as false, not as an installation that
    // changes nothing.
    QVERIFY(!InstallQtTranslations(*QCoreApplication::instance(), QLocale(QLocale::Tongan)));
  }
};

// Makes a QCoreApplication only: the tests themselves run without a display, and qtTranslations()
// still has an instance to install into.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
