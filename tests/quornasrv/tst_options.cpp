// quornasrv's command line: --version, and --key for the listener and the key maker.

#include <QDir>
#include <QtTest>

#include "Options.h"

using namespace quornasrv;

class TestOptions : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Rows marked invalid carry a filler action and an empty path; the test returns before comparing
  // those.
  void keyAndVersion_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("keyPath");
    // Read at run time, so that the expected absolute paths hold whichever directory the test is
    // started from.
    const QString here = QDir::currentPath();
    QTest::newRow("version") << QStringList{"--version"} << true << int(Options::Action::Version)
                             << QString();
    // Asking for the version is an action of its own and cannot be combined with another, be it
    // help or registering.
    QTest::newRow("version and help") << QStringList{"--version", "--help"} << false << 0 << QString();
    QTest::newRow("version and register")
        << QStringList{"--register", "--version"} << false << 0 << QString();
    QTest::newRow("listen with key") << QStringList{"--listen", "0.0.0.0:50502", "--key",
                                                    "/etc/quornasrv/quornasrv.key"}
                                     << true << int(Options::Action::Serve)
                                     << QStringLiteral("/etc/quornasrv/quornasrv.key");
    // The path is resolved against the current directory during parsing, so k/q.key is already
    // absolute in the options.
    QTest::newRow("relative key made absolute")
        << QStringList{"--new-key", "--key", "k/q.key"} << true << int(Options::Action::NewKey)
        << here + QStringLiteral("/k/q.key");
    QTest::newRow("key after an equals sign")
        << QStringList{"--new-key", "--key=k/q.key"} << true << int(Options::Action::NewKey)
        << here + QStringLiteral("/k/q.key");
    // A key is accepted along with --listen or --new-key; alone or with --register it is an error.
    QTest::newRow("key without a use") << QStringList{"--key", "/tmp/q.key"} << false << 0 << QString();
    QTest::newRow("key with register")
        << QStringList{"--register", "--key", "/tmp/q.key"} << false << 0 << QString();
    QTest::newRow("key without value")
        << QStringList{"--listen", "0.0.0.0:1", "--key"} << false << 0 << QString();
    // An argument is present but empty, which must be refused as a path, or it could resolve to
    // the current directory itself.
    QTest::newRow("empty key") << QStringList{"--new-key", "--key", ""} << false << 0 << QString();
  }
  void keyAndVersion() {
    QFETCH(QStringList, args);
    QFETCH(bool, valid);
    QString error;
    const auto o = ParseOptions(args, &error);
    QCOMPARE(o.has_value(), valid);
    QCOMPARE(error.isEmpty(), valid);
    if (!valid) return;
    QTEST(int(o->action), "action");
    QTEST(o->keyPath, "keyPath");
  }

  // The contract's version, whatever the program's own is: clients check that one.
  void versionText() {
    const QString text = VersionText();
    // Only the start and the end are fixed, which leaves the program's own version between them
    // free to change without touching this test.
    QVERIFY2(text.startsWith(QStringLiteral("quornasrv ")), qPrintable(text));
    QVERIFY2(text.endsWith(QStringLiteral(" (Modbus server 1.3)")), qPrintable(text));
    QVERIFY(HelpText().contains(QStringLiteral("--key FILE")));
    QVERIFY(HelpText().contains(QStringLiteral("--version")));
  }
};

QTEST_GUILESS_MAIN(TestOptions)
#include "tst_options.moc"
