// The scanner and the window, the same search on the demo's two lines: the same rows, in the same order,
// with the same texts and codes.

#include <QApplication>
#include <QComboBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QtTest>
#include <memory>

#include "DataModuleUnit.h"
#include "MainFormUnit.h"
#include "MbsimProcess.h"
#include "PortList.h"
#include "ResultExport.h"
#include "TestEnv.h"
#include "UpDown.h"

namespace {

constexpr int k9600 = 5, k19200 = 6;  // speed list indexes

// One result row as one string, so two whole searches compare as plain string lists and a mismatch
// shows the row. The code comes last, which lets the filter at the end pick rows by their final
// field.
QString Key(const QString &port, int address, const QString &speed, const QString &text, int code) {
  return QStringLiteral("%1|%2|%3|%4|%5").arg(port).arg(address).arg(speed, text).arg(code);
}

}  // namespace

class TestScanWindow : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnv> env_;
  MbsimProcess line91_, line92_;

 private Q_SLOTS:
  void initTestCase() {
    env_ = std::make_unique<TestEnv>();
    QApplication::setQuitOnLastWindowClosed(false);
    const QString registered = TestEnv::registerServer();
    QVERIFY2(registered.isEmpty(), qPrintable(registered));
    // The demo's lines.
    QVERIFY2(line91_.start({"--port", "COM91", "--speed", "9600", "1:2b:name=Acme Pump PX-200 2.01",
                            "5:2b:name=Lintaro Demo Flowmeter 1.4.7.2031"}),
             qPrintable(line91_.error()));
    // Address 18 answers with an exception, so it has a row with a non-zero code and is absent
    // from the list of found devices below.
    QVERIFY2(line92_.start(
                 {"--port", "COM92", "--speed", "19200", "17:11:name=Heat Meter TM-17", "18:2b:exception=6"}),
             qPrintable(line92_.error()));
  }

  void cleanupTestCase() {
    line91_.stop();
    line92_.stop();
  }

  void sameRowsAsTheWindow() {
    platform::RecordingMessageSink messages;
    TMainForm form(messages);
    QStringList windowRows;
    {
      // The data module lives only in this block: it is gone before the scanner program asks for
      // the same ports, so the rows are copied out first.
      TMainDM dm(form);
      form.SetMainDM(dm);
      form.show();
      int selected = 0;
      for (int i = 0; i < form.lbPorts->count(); ++i) {
        QListWidgetItem *item = form.lbPorts->item(i);
        const int number = item->data(kPortNumberRole).toInt();
        item->setSelected(number == 91 || number == 92);
        // Counted from what the list reports, not from the number, so the check also fails when
        // one of the two ports is missing or refuses selection.
        if (item->isSelected()) ++selected;
      }
      QCOMPARE(selected, 2);
      form.AddrE->setText(QStringLiteral("1-20"));
      form.MinComSpeedCB->setCurrentIndex(k9600);
      form.MaxComSpeedCB->setCurrentIndex(k19200);
      form.RetriesUD->SetPosition(1);
      form.DelayUD->SetPosition(100);
      form.MachineNameE->clear();
      form.BtnSearch->click();
      QVERIFY(form.Searching());
      QTRY_VERIFY_WITH_TIMEOUT(!form.Searching(), 90000);
      QVERIFY2(messages.errors.isEmpty(), qPrintable(messages.errors.join('\n')));
      for (const ResultRow &r : form.ResultRows(false))
        windowRows << Key(r.port, r.address, r.speed, r.text, r.code);
    }
    // 2 ports, 2 speeds and 20 addresses give 80 rows; silent addresses have rows too.
    QCOMPARE(windowRows.size(), 80);

    QProcess scan;
    // The same settings as the window got above: both speeds, addresses 1 to 20, 1 retry and a
    // delay of 100. Change them in both places.
    scan.start(QStringLiteral(LINTARO_PROGRAM_SCAN),
               {"--json", "-b", "9600-19200", "-a", "1-20", "-r", "1", "-t", "100", "COM91", "COM92"});
    QVERIFY(scan.waitForFinished(90000));
    QCOMPARE(scan.exitCode(), 0);
    // The ports ran side by side; each port's rows keep their order.
    QStringList port91, port92;
    // One JSON object per line; the newline after the last one leaves an empty piece, which is
    // skipped.
    for (const QByteArray &line : scan.readAllStandardOutput().split('\n')) {
      if (line.isEmpty()) continue;
      const QJsonObject o = QJsonDocument::fromJson(line).object();
      const QString port = o.value(QStringLiteral("port")).toString();
      (port == QStringLiteral("COM91") ? port91 : port92)
          << Key(port, o.value(QStringLiteral("address")).toInt(),
                 QString::number(o.value(QStringLiteral("speed")).toInt()),
                 o.value(QStringLiteral("text")).toString(), o.value(QStringLiteral("code")).toInt());
    }
    // The window searches COM91 to its end before COM92, so the scanner's rows are joined in that
    // order. A row with an unexpected port name lands in the second list and breaks the
    // comparison.
    QCOMPARE(port91 + port92, windowRows);
    // The four devices, found by both.
    const QStringList found = windowRows.filter(QRegularExpression(QStringLiteral("\\|0$")));
    QCOMPARE(found, (QStringList{Key("COM91", 1, "9600", "Acme Pump PX-200 2.01", 0),
                                 Key("COM91", 5, "9600", "Lintaro Demo Flowmeter 1.4.7.20", 0),
                                 Key("COM92", 17, "19200", "Heat Meter TM-17", 0)}));
  }
};

QTEST_MAIN(TestScanWindow)
#include "tst_scan_window.moc"
