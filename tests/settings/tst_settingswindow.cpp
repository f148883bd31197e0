// The settings file through the window: loading at creation, saving at closing.

#include <sys/resource.h>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>
#include <csignal>
#include <memory>

#include "IniFile.h"
#include "MainFormUnit.h"
#include "Messages.h"
#include "SerialComm.h"
#include "SettingsFile.h"
#include "TestEnv.h"
#include "TestFiles.h"

namespace {

// Row order, not the order of selecting, so the result can be compared with a fixed list.
QStringList Selected(const QListWidget *list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->isSelected()) out << list->item(i)->text();
  return out;
}

// The match is exact and case-sensitive. It gives null when no row has the text, so a caller that
// dereferences the result relies on the row being there.
QListWidgetItem *ItemOf(const QListWidget *list, const QString &text) {
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->text() == text) return list->item(i);
  return nullptr;
}

// A copy of the values, so it can still be compared after the form is destroyed. The two speeds
// are combo box indexes, where -1 means no choice.
struct Controls {
  int linkType, parity;
  bool stopOnFound;
  int retries, delay, minSpeed, maxSpeed;
  QString addr;
  QStringList ports;
};

// The values fill Controls by position, so their order must follow the declaration: two swapped
// ints would still compile.
Controls Read(const TMainForm &f) {
  return {f.LinkTypeRG->ItemIndex(),
          f.LinkParityControlRG->ItemIndex(),
          f.StopOnFoundCB->isChecked(),
          f.RetriesUD->Position(),
          f.DelayUD->Position(),
          f.MinComSpeedCB->currentIndex(),
          f.MaxComSpeedCB->currentIndex(),
          f.AddrE->text(),
          Selected(f.lbPorts)};
}

}  // namespace

// init() leaves nothing at the settings path before each test. A test that needs a file writes it
// before building the form, because loading happens in the constructor.
class TestSettingsWindow : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    // Must come before the paths are asked for: fileLocation() expects file_ to lie under this
    // environment's configHome().
    env_ = std::make_unique<TestEnv>();
    // Ports the tests select: a plain link and a virtual one.
    QVERIFY(QDir().mkpath(platform::serialcomm::UserLinkDir()));
    // The link's name is what makes the port: COM13 shows up in the window's list as "COM13 -
    // VCP".
    for (const char *name : {"COM3", "COM13"})
      QVERIFY(QFile::link(QStringLiteral("/dev/null"),
                          platform::serialcomm::UserLinkDir() + u'/' + QLatin1String(name)));
    file_ = SettingsFileName();
  }

  void init() {
    messages_.clear();
    QFileInfo info(file_);
    // unwritableFile() leaves a folder at this path, which QFile::remove() cannot delete.
    if (info.isDir()) QVERIFY(QDir(file_).removeRecursively());
    QFile::remove(file_);
  }

  // Runs after a failed test too, so no form lives on into the next init().
  void cleanup() { form_.reset(); }

  void fileLocation() {
    QCOMPARE(file_, env_->configHome() + QStringLiteral("/Quorna/tst_settingswindow/tst_settingswindow.ini"));
  }

  // First start: the file's defaults, not the window's own initial choices.
  void firstStart() {
    form_ = std::make_unique<TMainForm>(messages_);
    const Controls c = Read(*form_);
    QCOMPARE(c.linkType, 0);
    QCOMPARE(c.parity, 0);
    QCOMPARE(c.stopOnFound, false);
    QCOMPARE(c.retries, 1);
    QCOMPARE(c.delay, 500);
    QCOMPARE(c.minSpeed, 5);
    QCOMPARE(c.maxSpeed, 6);
    QCOMPARE(c.addr, QStringLiteral("1"));
    QCOMPARE(c.ports, QStringList{});
    QVERIFY(form_->BtnSearch->isEnabled());
    QVERIFY(messages_.errors.isEmpty());
    // Closing writes the file even though nothing changed.
    form_->close();
    QVERIFY(messages_.errors.isEmpty());
    // The whole file is compared, so key order counts as well. An empty port selection is written
    // as a lone semicolon.
    QCOMPARE(ReadAll(file_), QByteArray("[Main]\nLinkType=0\nLinkParityControl=0\nStopOnFound=0\nRetries=1\n"
                                        "Delay=500\nMinComSpeed=5\nMaxComSpeed=6\nAddr=1\nCOMPorts=;\n"));
  }

  // Each control gets a value that differs from its first-start default, so one that is not saved
  // or not loaded shows up in the comparison.
  void roundTrip() {
    form_ = std::make_unique<TMainForm>(messages_);
    // Also guards the ItemOf() calls below, which dereference the result.
    QVERIFY(ItemOf(form_->lbPorts, QStringLiteral("COM13 - VCP")));
    form_->LinkTypeRG->SetItemIndex(1);
    form_->LinkParityControlRG->SetItemIndex(2);
    form_->StopOnFoundCB->setChecked(true);
    form_->RetriesUD->SetPosition(7);
    form_->DelayUD->SetPosition(1234);
    form_->MinComSpeedCB->setCurrentIndex(2);
    form_->MaxComSpeedCB->setCurrentIndex(8);
    form_->AddrE->setText(QStringLiteral("1, 2, 10-20"));
    form_->lbPorts->clearSelection();
    ItemOf(form_->lbPorts, QStringLiteral("COM13 - VCP"))->setSelected(true);
    ItemOf(form_->lbPorts, QStringLiteral("COM3 - VCP"))->setSelected(true);
    const Controls saved = Read(*form_);
    form_->close();
    // Destroyed first, because the assignment below would otherwise build the second form while
    // the first still exists.
    form_.reset();
    QVERIFY(messages_.errors.isEmpty());
    // The list starts with a semicolon, the names are quoted, and they stand in list order, where
    // COM13 sorts before COM3 as text.
    QVERIFY2(ReadAll(file_).endsWith("\nCOMPorts=;\"COM13 - VCP\";\"COM3 - VCP\"\n"),
             ReadAll(file_).constData());

    form_ = std::make_unique<TMainForm>(messages_);
    const Controls loaded = Read(*form_);
    QCOMPARE(loaded.linkType, saved.linkType);
    QCOMPARE(loaded.parity, saved.parity);
    QCOMPARE(loaded.stopOnFound, saved.stopOnFound);
    QCOMPARE(loaded.retries, saved.retries);
    QCOMPARE(loaded.delay, saved.delay);
    QCOMPARE(loaded.minSpeed, saved.minSpeed);
    QCOMPARE(loaded.maxSpeed, saved.maxSpeed);
    QCOMPARE(loaded.addr, saved.addr);
    QCOMPARE(loaded.ports, saved.ports);
    // Comparing the two lists alone would also pass if both were empty.
    QVERIFY(loaded.ports.contains(QStringLiteral("COM13 - VCP")));
    // 1 and 2 are two addresses and 10-20 is eleven, both ends included, which makes 13.
    QCOMPARE(form_->AddrList().size(), size_t(13));
  }

  void handWritten() {
    // No window may have saved yet, so the folder can be missing.
    QVERIFY(QDir().mkpath(QFileInfo(file_).path()));
    // Every line tests a reading rule. $10 counts as a nonzero number and so as true. The ports
    // match whatever their case, COM99 is dropped because it is not in the list, and COM13 named
    // twice is selected once. Retries in [Other] must not reach the window.
    WriteAll(file_,
             "[main]\r\n"
             "LinkType=7\r\n"
             "LinkParityControl=-5\r\n"
             "StopOnFound=$10\r\n"
             "Retries=0x1\r\n"
             "Delay=99999\r\n"
             "MinComSpeed=12\r\n"
             "MaxComSpeed=-1\r\n"
             "Addr=\r\n"
             "COMPorts=;\"com3 - vcp\";COM99;com13 - VCP;\"COM13 - VCP\"\r\n"
             "Mine=keep me\r\n"
             "[Other]\r\n"
             "Retries=50\r\n");
    form_ = std::make_unique<TMainForm>(messages_);
    const Controls c = Read(*form_);
    QCOMPARE(c.linkType, 1);  // past the last item: the last, RS485
    QCOMPARE(c.parity, -1);   // below zero: none chosen
    QCOMPARE(c.stopOnFound, true);
    QCOMPARE(c.retries, 1);
    QCOMPARE(c.delay, 32767);  // brought into the spinner's range
    QCOMPARE(c.minSpeed, -1);  // outside the speed list: no speed chosen
    QCOMPARE(c.maxSpeed, -1);
    QCOMPARE(c.addr, QString());  // present and empty: not the default
    // With no address there is nothing to search for; in firstStart() the default address leaves
    // the button enabled.
    QVERIFY(!form_->BtnSearch->isEnabled());
    QCOMPARE(c.ports, (QStringList{"COM13 - VCP", "COM3 - VCP"}));

    form_->AddrE->setText(QStringLiteral("5"));
    form_->close();
    QVERIFY(messages_.errors.isEmpty());
    // Saving replaces values in place: the CRLF ends, the lower-case section name, the unknown key
    // and the other section stay. What is written is what the controls held, so LinkType 7 comes
    // back as 1 and Delay 99999 as 32767.
    QCOMPARE(ReadAll(file_), QByteArray("[main]\r\n"
                                        "LinkType=1\r\n"
                                        "LinkParityControl=-1\r\n"
                                        "StopOnFound=1\r\n"
                                        "Retries=1\r\n"
                                        "Delay=32767\r\n"
                                        "MinComSpeed=-1\r\n"
                                        "MaxComSpeed=-1\r\n"
                                        "Addr=5\r\n"
                                        "COMPorts=;\"COM13 - VCP\";\"COM3 - VCP\"\r\n"
                                        "Mine=keep me\r\n"
                                        "[Other]\r\n"
                                        "Retries=50\r\n"));
  }

  // Selecting every port first shows that the save takes the selection as it is at closing.
  void noPortSelected() {
    form_ = std::make_unique<TMainForm>(messages_);
    for (int i = 0; i < form_->lbPorts->count(); ++i) form_->lbPorts->item(i)->setSelected(true);
    form_->lbPorts->clearSelection();
    form_->close();
    QVERIFY(ReadAll(file_).endsWith("\nCOMPorts=;\n"));
  }

  // A file that cannot be written: the message names it, and the window still closes.
  void unwritableFile() {
    QVERIFY(QDir().mkpath(file_));  // a folder where the file should be stops root as well
    form_ = std::make_unique<TMainForm>(messages_);
    form_->show();
    // The window must really be on screen first, or the isVisible() check after closing would
    // prove nothing.
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    QVERIFY(form_->close());
    QVERIFY(!form_->isVisible());
    // Exactly one message for the whole save, not one for each key.
    QCOMPARE(messages_.errors, QStringList{QStringLiteral("Не удается записать в ") + file_});
    QVERIFY(messages_.messages.isEmpty());
  }

  // The first key that cannot be written ends the saving: the keys after it stay as they were.
  void saveStopsAtFailedKey() {
    QVERIFY(QDir().mkpath(QFileInfo(file_).path()));
    form_ = std::make_unique<TMainForm>(messages_);
    form_->LinkTypeRG->SetItemIndex(1);
    form_->LinkParityControlRG->SetItemIndex(2);
    form_->StopOnFoundCB->setChecked(true);
    {
      // 7 + 11 + 20 bytes hold [Main], LinkType and LinkParityControl; StopOnFound makes the file larger.
      struct rlimit old {};
      QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
      // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
      // the write fail with an error instead. This comes before the limit is lowered, so the
      // default action never meets the small limit.
      const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
      struct rlimit small = old;
      // The first three lines take 38 bytes and fit; StopOnFound=1 with its line end adds 14,
      // making 52. Only the soft limit changes, so it can be raised again without privileges.
      small.rlim_cur = 45;
      QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
      // The limit holds for the whole process, so it is lifted at the end of the block, before the
      // checks, and also on an early return.
      auto restore = qScopeGuard([&] {
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
      });
      form_->close();
    }
    QCOMPARE(messages_.errors, QStringList{QStringLiteral("Не удается записать в ") + file_});
    // The failed write leaves the 38 bytes of the last good one, with no part of the StopOnFound
    // line.
    QCOMPARE(ReadAll(file_), QByteArray("[Main]\nLinkType=1\nLinkParityControl=2\n"));
  }

  // Odd files still give a sound window, and the next save a sound file.
  void badFiles_data() {
    QTest::addColumn<QByteArray>("file");
    QByteArray binary;
    // 131 is odd, so the sequence runs through all 256 byte values, NUL and line ends included,
    // before it repeats: 7, 138, 13 and so on.
    for (int i = 0; i < 70000; ++i) binary += char((i * 131 + 7) & 0xFF);
    QTest::newRow("binary") << binary;
    QTest::newRow("huge") << QByteArray("[Main]\nRetries=3\n") + QByteArray(2 * TIniFile::kMaxFileBytes, 'x');
    QTest::newRow("duplicates") << QByteArray("[Main]\nRetries=3\nRetries=9\n[Main]\nRetries=8\n");
    QTest::newRow("no equals") << QByteArray("[Main]\nRetries\nDelay\n=5\n");
    // The length is given because a plain C string would end at the first NUL: 8 bytes for the
    // first line and 10 for the second.
    QTest::newRow("NUL bytes") << QByteArray("[Main]\0\nRetries=\0\n", 18);
  }
  void badFiles() {
    QFETCH(QByteArray, file);
    QVERIFY(QDir().mkpath(QFileInfo(file_).path()));
    WriteAll(file_, file);
    form_ = std::make_unique<TMainForm>(messages_);
    const Controls c = Read(*form_);
    // Only ranges are checked, since the rows may load different values.
    QVERIFY(c.retries >= 1 && c.retries <= 100);
    QVERIFY(c.delay >= 0 && c.delay <= 32767);
    QVERIFY(c.linkType >= -1 && c.linkType <= 1);
    QVERIFY(c.minSpeed >= -1 && c.minSpeed <= 9);
    // 4 is neither the default nor a number in the hand-made rows, so reading it back points to
    // the save.
    form_->RetriesUD->SetPosition(4);
    form_->close();
    QVERIFY(messages_.errors.isEmpty());
    // Reads the file without a window, so a fault in saving is not hidden by the form's own
    // loading.
    const StoredSettings back = ReadSettings(TIniFile(file_));
    QCOMPARE(back.retries, 4);
    QCOMPARE(back.delay, c.delay);
    QCOMPARE(back.addr, c.addr);
    form_.reset();
    form_ = std::make_unique<TMainForm>(messages_);
    QCOMPARE(form_->RetriesUD->Position(), 4);
  }

 private:
  // Members are destroyed in reverse order: form_ goes before the messages_ it was built with, and
  // env_ goes last.
  std::unique_ptr<TestEnv> env_;
  QString file_;
  platform::RecordingMessageSink messages_;
  std::unique_ptr<TMainForm> form_;
};

// Supplies the application object that must exist before any widget is created.
QTEST_MAIN(TestSettingsWindow)
#include "tst_settingswindow.moc"
