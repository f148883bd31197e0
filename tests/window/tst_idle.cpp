// A window left alone does no work: no paint and no timer of it while nothing on it changes, both when
// it has just opened and after a search has ended. The search runs with the real server on a simulated
// line.

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QProcess>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>
#include <memory>

#include "MainFormUnit.h"
#include "MbsimProcess.h"
#include "TestEnv.h"
#include "TestWindow.h"

namespace {

// Paint requests and paints of a window's widgets, and timer events of any object it owns, as they
// reach the application.
class WindowActivity : public QObject {
 public:
  explicit WindowActivity(QWidget *window) : window_(window) {
    QCoreApplication::instance()->installEventFilter(this);
    last_.start();
  }
  ~WindowActivity() override { QCoreApplication::instance()->removeEventFilter(this); }

  void clear() {
    seen_.clear();
    count_ = 0;
  }
  int count() const { return count_; }
  qint64 quietMs() const { return last_.elapsed(); }
  // "Paint QPushButton BtnSearch: 3", for the failure's message.
  QString report() const {
    QStringList lines;
    for (auto it = seen_.cbegin(); it != seen_.cend(); ++it) lines << it.key() + ": " + QString::number(*it);
    return lines.join(QStringLiteral("; "));
  }

  bool eventFilter(QObject *receiver, QEvent *e) override {
    const QEvent::Type type = e->type();
    if (type != QEvent::Paint && type != QEvent::UpdateRequest && type != QEvent::Timer) return false;
    if (!Owned(receiver)) return false;
    ++count_;
    last_.start();
    const char *what = type == QEvent::Paint ? "Paint" : type == QEvent::Timer ? "Timer" : "UpdateRequest";
    ++seen_[QStringLiteral("%1 %2 %3")
                .arg(QLatin1String(what), QLatin1String(receiver->metaObject()->className()),
                     receiver->objectName())];
    return false;
  }

 private:
  bool Owned(const QObject *o) const {
    for (; o; o = o->parent())
      if (o == window_) return true;
    return false;
  }

  QWidget *window_;
  QElapsedTimer last_;
  QMap<QString, int> seen_;
  int count_ = 0;
};

// What the window may still do right after it opened or a search ended, before it comes to rest.
constexpr int kSettleQuietMs = 300;
constexpr int kSettleDeadlineMs = 10000;
// How long it is watched at rest.
constexpr int kRestMs = 2000;

}  // namespace

class TestIdle : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnv> env;
  std::unique_ptr<MbsimProcess> line;

  // Waits until the window has been quiet for a moment, then watches it for kRestMs: nothing may come.
  void ExpectRest(WindowActivity &activity) {
    QTRY_VERIFY2_WITH_TIMEOUT(activity.quietMs() >= kSettleQuietMs, qPrintable(activity.report()),
                              kSettleDeadlineMs);
    activity.clear();
    QElapsedTimer watched;
    watched.start();
    // Events are taken as they come; the loop sleeps between them.
    while (watched.elapsed() < kRestMs)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, int(kRestMs - watched.elapsed()));
    QVERIFY2(activity.count() == 0, qPrintable(activity.report()));
  }

 private Q_SLOTS:
  void initTestCase() {
    env = std::make_unique<TestEnv>();
    // A focused line edit's cursor blinks, a change on screen asked for by the user's settings; turned
    // off, anything that still comes is work for nothing.
    QApplication::setCursorFlashTime(0);
    const QString registered = TestEnv::registerServer();
    QVERIFY2(registered.isEmpty(), qPrintable(registered));
    line = std::make_unique<MbsimProcess>();
    QVERIFY2(line->start({QStringLiteral("--port"), QStringLiteral("COM47"), QStringLiteral("--speed"),
                          QStringLiteral("19200"), QStringLiteral("1:2b:name=Idle Pump 1"),
                          QStringLiteral("3:none:silent")},
                         15000),
             qPrintable(line->error()));
  }

  void cleanupTestCase() {
    if (line) QVERIFY(line->stop());
  }

  void restsBeforeAndAfterASearch() {
    TestWindow window;
    TMainForm &form = window.form();
    const platform::RecordingMessageSink &messages = window.messages;
    WindowActivity activity(&form);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QTRY_VERIFY(activity.count() > 0);
    ExpectRest(activity);
    if (QTest::currentTestFailed()) return;

    QCOMPARE(window.SelectPorts({47}), 1);
    window.Setup(QStringLiteral("1-3"), 19200, 19200);
    window.SetOneAttempt(100);
    form.BtnSearch->click();
    QVERIFY2(messages.messages.isEmpty(), qPrintable(messages.messages.join('\n')));
    QVERIFY(form.Searching());
    QTRY_VERIFY_WITH_TIMEOUT(!form.Searching(), 30000);
    QVERIFY2(messages.errors.isEmpty(), qPrintable(messages.errors.join('\n')));
    QCOMPARE(form.DevLV->topLevelItemCount(), 3);
    QCOMPARE(form.DevLV->topLevelItem(0)->text(2), QStringLiteral("Idle Pump 1"));
    // The closed channel's notification is the search's last change on screen.
    QTRY_COMPARE_WITH_TIMEOUT(form.MainSBPanel(1)->text(), QStringLiteral("Канал связи закрыт..."), 10000);
    ExpectRest(activity);
  }
};

QTEST_MAIN(TestIdle)
#include "tst_idle.moc"
