// The window's port list against the real port map: user links, running and stale simulators.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QToolButton>
#include <QtTest>
#include <memory>

#include "MainFormUnit.h"
#include "MbsimProcess.h"
#include "Messages.h"
#include "PortList.h"
#include "Pty.h"
#include "SerialComm.h"
#include "TestEnv.h"

namespace sc = platform::serialcomm;

namespace {

// The simulator's arguments for one line with one device.
QStringList SimulatorArgs(int number) {
  return {QStringLiteral("--port"), sc::ComName(number), QStringLiteral("--speed"), QStringLiteral("9600"),
          QStringLiteral("1:2b:name=Acme Pump 1.0")};
}

QStringList Texts(const QListWidget *list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
  return out;
}

QListWidgetItem *ItemOf(const QListWidget *list, const QString &text) {
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->text() == text) return list->item(i);
  return nullptr;
}

}  // namespace

class TestPortList : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    env_ = std::make_unique<TestEnv>();
    QVERIFY(QFileInfo(TestEnv::program(QStringLiteral("mbsim/mbsim"))).isExecutable());
  }

  void init() {
    messages_.clear();
    QDir(sc::UserLinkDir()).removeRecursively();
    QFile::remove(sc::UserLinkDir());
    QVERIFY(QDir().mkpath(sc::UserLinkDir()));
  }

  void cleanup() { form_.reset(); }

  // Each item: the port's name, marked when virtual, its number and a tooltip naming the device.
  void itemsFromPortMap() {
    QVERIFY(QFile::link(QStringLiteral("/dev/null"), sc::UserLinkDir() + QStringLiteral("/COM201")));
    const QString uart = env_->root() + QStringLiteral("/ttyS9");
    const bool haveUart = mknod(QFile::encodeName(uart).constData(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    if (haveUart) QVERIFY(QFile::link(uart, sc::UserLinkDir() + QStringLiteral("/COM202")));
    MbsimProcess sim;
    QVERIFY2(sim.start(SimulatorArgs(210)), qPrintable(sim.error()));

    form_ = std::make_unique<TMainForm>(messages_);
    QVERIFY(messages_.errors.isEmpty());
    const QListWidget *list = form_->lbPorts;

    QListWidgetItem *user = ItemOf(list, QStringLiteral("COM201 - VCP"));
    QVERIFY2(user, qPrintable(Texts(list).join(u',')));
    QCOMPARE(user->data(kPortNumberRole).toInt(), 201);
    QVERIFY(user->toolTip().startsWith(QStringLiteral("/dev/null")));
    QVERIFY2(user->toolTip().contains(QStringLiteral("Ссылка: %1/COM201 → /dev/null").arg(sc::UserLinkDir())),
             qPrintable(user->toolTip()));

    QListWidgetItem *simulated = ItemOf(list, QStringLiteral("COM210 - VCP"));
    QVERIFY2(simulated, qPrintable(Texts(list).join(u',')));
    QCOMPARE(simulated->data(kPortNumberRole).toInt(), 210);
    QVERIFY(simulated->toolTip().startsWith(QStringLiteral("/dev/pts/")));

    if (haveUart) {
      QListWidgetItem *local = ItemOf(list, QStringLiteral("COM202"));
      QVERIFY2(local, qPrintable(Texts(list).join(u',')));
      QCOMPARE(local->data(kPortNumberRole).toInt(), 202);
      QVERIFY(local->toolTip().startsWith(uart));
    } else {
      qWarning("no device node could be made: the local port case is covered by the item tests only");
    }

    // The whole list, in the order of the display rules, whatever else the machine has.
    QStringList expected;
    for (const PortItem &i : PortItemsOf(sc::EnumeratePorts(), SystemPortDetails)) expected << i.text;
    QCOMPARE(Texts(list), expected);
    QVERIFY(Texts(list).indexOf(QStringLiteral("COM201 - VCP")) <
            Texts(list).indexOf(QStringLiteral("COM210 - VCP")));
  }

  // The refresh button: the list is disabled during the pause, then shows what the map has now.
  void refreshButton() {
    form_ = std::make_unique<TMainForm>(messages_);
    QVERIFY(!ItemOf(form_->lbPorts, QStringLiteral("COM212 - VCP")));
    MbsimProcess sim;
    QVERIFY2(sim.start(SimulatorArgs(212)), qPrintable(sim.error()));
    form_->SpeedButton1->click();
    QVERIFY(!form_->lbPorts->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(form_->lbPorts->isEnabled(), 5000);
    QVERIFY2(ItemOf(form_->lbPorts, QStringLiteral("COM212 - VCP")),
             qPrintable(Texts(form_->lbPorts).join(u',')));
    QVERIFY(messages_.errors.isEmpty());
  }

  // A port this user may not open keeps its text and stays selectable, is drawn grey and says why; the
  // next refresh sees the fix. Root opens everything, so this runs as another user only.
  void unopenablePortExplained() {
    if (geteuid() == 0) QSKIP("root may open every device; the check itself is tested in tst_portfacts");
    Pty pty;
    QVERIFY(!pty.path().isEmpty());
    const QByteArray pts = QFile::encodeName(pty.path());
    QVERIFY(QFile::link(QString::fromLocal8Bit(pts), sc::UserLinkDir() + QStringLiteral("/COM230")));
    QCOMPARE(chmod(pts.constData(), 0), 0);

    form_ = std::make_unique<TMainForm>(messages_);
    QListWidgetItem *item = ItemOf(form_->lbPorts, QStringLiteral("COM230 - VCP"));
    QVERIFY2(item, qPrintable(Texts(form_->lbPorts).join(u',')));
    QVERIFY2(item->toolTip().contains(QStringLiteral("Нет доступа к ") + QString::fromLocal8Bit(pts)),
             qPrintable(item->toolTip()));
    QVERIFY(item->flags() & Qt::ItemIsEnabled);
    QVERIFY(item->flags() & Qt::ItemIsSelectable);
    QCOMPARE(item->foreground().color(), form_->lbPorts->palette().color(QPalette::Disabled, QPalette::Text));

    QCOMPARE(chmod(pts.constData(), 0600), 0);
    form_->SpeedButton1->click();
    QTRY_VERIFY_WITH_TIMEOUT(form_->lbPorts->isEnabled(), 5000);
    item = ItemOf(form_->lbPorts, QStringLiteral("COM230 - VCP"));
    QVERIFY(item);
    QVERIFY2(!item->toolTip().contains(QStringLiteral("Нет доступа")), qPrintable(item->toolTip()));
    QCOMPARE(item->foreground().style(), Qt::NoBrush);
  }

  // A simulator that died without cleaning up is never offered.
  void staleSimulatorNotListed() {
    MbsimProcess sim;
    QVERIFY2(sim.start(SimulatorArgs(213)), qPrintable(sim.error()));
    // The hard way, so it cannot remove its own link.
    QVERIFY(sim.stop(SIGKILL));
    QVERIFY(QFileInfo(sc::SimulatorLinkDir() + QStringLiteral("/COM213")).isSymLink());
    form_ = std::make_unique<TMainForm>(messages_);
    QVERIFY(!ItemOf(form_->lbPorts, QStringLiteral("COM213 - VCP")));
    QVERIFY(!ItemOf(form_->lbPorts, QStringLiteral("COM213")));
    QVERIFY(messages_.errors.isEmpty());
  }

  // After a refresh the focused item stays (limited to the list), is the only selected one, and the
  // first item is taken when none was focused.
  void focusAndSelection_data() {
    QTest::addColumn<int>("focusBefore");  // -1: none
    QTest::addColumn<int>("linksRemoved");
    QTest::addColumn<int>("focusAfter");  // counted from the end when negative
    QTest::newRow("second of three kept") << 1 << 0 << 1;
    QTest::newRow("none focused") << -1 << 0 << 0;
    QTest::newRow("last, list shrinks") << 2 << 1 << -1;
  }
  void focusAndSelection() {
    QFETCH(int, focusBefore);
    QFETCH(int, linksRemoved);
    QFETCH(int, focusAfter);
    for (int n : {221, 222, 223})
      QVERIFY(QFile::link(QStringLiteral("/dev/null"), sc::UserLinkDir() + u'/' + sc::ComName(n)));
    form_ = std::make_unique<TMainForm>(messages_);
    QListWidget *list = form_->lbPorts;
    // A row of the list, which counts in int.
    const int base = static_cast<int>(Texts(list).indexOf(QStringLiteral("COM221 - VCP")));
    QVERIFY(base >= 0);
    QCOMPARE(list->count() - base, 3);  // nothing else sorts after these
    // Focus and a multiple selection before the refresh.
    for (int i = 0; i < list->count(); ++i) list->item(i)->setSelected(true);
    list->setCurrentRow(focusBefore < 0 ? -1 : base + focusBefore, QItemSelectionModel::NoUpdate);
    QCOMPARE(list->currentRow(), focusBefore < 0 ? -1 : base + focusBefore);
    for (int i = 0; i < linksRemoved; ++i)
      QVERIFY(QFile::remove(sc::UserLinkDir() + u'/' + sc::ComName(223 - i)));

    form_->SpeedButton1->click();
    QTRY_VERIFY_WITH_TIMEOUT(list->isEnabled(), 5000);
    QVERIFY(list->count() > 0);
    const int row = focusAfter >= 0 ? (focusBefore < 0 ? 0 : base + focusAfter) : list->count() + focusAfter;
    QCOMPARE(list->currentRow(), row);
    QCOMPARE(list->selectedItems().size(), 1);
    QCOMPARE(list->selectedItems().first(), list->item(row));
  }

  // A port map that cannot be read: an empty list, the general error report, and start-up goes on.
  void unreadableMap() {
    QDir(sc::UserLinkDir()).removeRecursively();
    {
      QFile blocker(sc::UserLinkDir());
      QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    form_ = std::make_unique<TMainForm>(messages_);
    QCOMPARE(form_->lbPorts->count(), 0);
    QCOMPARE(messages_.errors.size(), 1);
    QVERIFY2(messages_.errors.first().contains(QDir::toNativeSeparators(sc::UserLinkDir())),
             qPrintable(messages_.errors.first()));
    // The settings were still loaded after the failed list.
    QCOMPARE(form_->AddrE->text(), QStringLiteral("1"));

    messages_.clear();
    form_->SpeedButton1->click();
    QTRY_VERIFY_WITH_TIMEOUT(form_->lbPorts->isEnabled(), 5000);
    QCOMPARE(form_->lbPorts->count(), 0);
    QCOMPARE(messages_.errors.size(), 1);
    QVERIFY(QFile::remove(sc::UserLinkDir()));
  }

 private:
  std::unique_ptr<TestEnv> env_;
  platform::RecordingMessageSink messages_;
  std::unique_ptr<TMainForm> form_;
};

QTEST_MAIN(TestPortList)
#include "tst_portlist.moc"
