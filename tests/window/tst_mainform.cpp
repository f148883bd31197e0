/*
 * Drives the main window as a user would, with keys, clicks and resizes, and compares geometry,
 * texts, colours, focus and painted pixels with fixed expectations. Qt Test calls init and cleanup
 * around every test function, and around every row of a data-driven one, so a test starts on a new
 * TestWindow and may leave controls changed. One TestEnv, made before the first window, serves the
 * whole run. Functions ending in _data supply rows to the function of the same name, which reads
 * them with QFETCH. The tests reach controls through window->form(), by member or by object name,
 * so the names checked in membersCarryTheirNames matter to the lookups elsewhere.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFontInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <cmath>
#include <memory>

#include "AddrList.h"
#include "MainFormUnit.h"
#include "TestEnv.h"
#include "TestWindow.h"

// The private slots are the tests; Qt Test finds them through the meta-object, so a new slot runs
// without being registered. The helpers above them are ordinary members and are not run by
// themselves.
class TestMainForm : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnv> env;
  // Declared after env and therefore destroyed before it, should a failed cleanup leave a window
  // behind at the end of the run.
  std::unique_ptr<TestWindow> window;

  // Opens a fresh window as the main block does, active and ready for keys.
  void Open() {
    // Whatever was set up before this call, such as an application palette, is in force when the
    // window opens again. Controls are read through window->form() afterwards, not kept in
    // pointers from before.
    window->Reopen();
    QVERIFY(window->ShowActive());
  }

  // Replaces the whole address text by key events, one per character, so the field's reactions run
  // at each intermediate text as well as at the last. A failed check in this helper returns from
  // the helper only: the test is marked failed, but the caller goes on.
  void TypeAddr(const QString &text) {
    window->form().AddrE->setFocus();
    window->form().AddrE->selectAll();
    QTest::keyClick(window->form().AddrE, Qt::Key_Delete);
    QTest::keyClicks(window->form().AddrE, text);
    // Proves that the field took every key. A refused character would otherwise leave another
    // text, and the caller would judge the wrong input.
    QCOMPARE(window->form().AddrE->text(), text);
  }

  // Contrast ratio of two colours as WCAG defines it, 1 to 21.
  static double Contrast(const QColor &a, const QColor &b) {
    // Relative luminance: each sRGB channel is made linear, then weighted by the eye's
    // sensitivity. White gives 1, black 0 and pure red 0.2126.
    const auto luminance = [](const QColor &c) {
      const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
      };
      return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    // Taking the larger luminance on top makes the order of the arguments irrelevant, and the 0.05
    // keeps the divisor above zero. Black on white gives 1.05 / 0.05 = 21; red on white gives 1.05
    // / 0.2626, just under 4.
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
  }

  // Names the Active group outright, so the answer doesn't depend on whether the window is active
  // at that moment.
  QColor AddrColor() const { return window->form().AddrE->palette().color(QPalette::Active, QPalette::Text); }

 private Q_SLOTS:
  void initTestCase() { env = std::make_unique<TestEnv>(); }

  void init() {
    // The new window is built before the assignment destroys an old one, which exists here only if
    // the previous cleanup stopped at its check.
    window = std::make_unique<TestWindow>();
    QVERIFY(window->ShowActive());
  }

  void cleanup() {
    // Closing comes before the check so that errors reported during the close count too. Every
    // test thus also asserts that no error message was collected, without saying so itself.
    window->Close();
    QVERIFY2(window->messages.errors.isEmpty(), qPrintable(window->messages.errors.join('\n')));
    window.reset();
  }

  // Rectangles are in Panel1's coordinates, since the test looks the names up among that panel's
  // direct children. Edit1 and Edit2 have no rows because they are children of their spinners.
  void controlsWhereTheDesignPutsThem_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("rect");
    QTest::newRow("MachineNameE") << "MachineNameE" << QRect(222, 10, 211, 21);
    QTest::newRow("lbPorts") << "lbPorts" << QRect(64, 40, 113, 89);
    QTest::newRow("SpeedButton1") << "SpeedButton1" << QRect(184, 40, 23, 22);
    QTest::newRow("LinkTypeRG") << "LinkTypeRG" << QRect(221, 32, 212, 40);
    QTest::newRow("LinkParityControlRG") << "LinkParityControlRG" << QRect(221, 72, 212, 33);
    QTest::newRow("RetriesUD") << "RetriesUD" << QRect(100, 134, 56, 21);
    QTest::newRow("DelayUD") << "DelayUD" << QRect(280, 134, 56, 21);
    QTest::newRow("MinComSpeedCB") << "MinComSpeedCB" << QRect(100, 162, 81, 21);
    QTest::newRow("MaxComSpeedCB") << "MaxComSpeedCB" << QRect(225, 162, 81, 21);
    QTest::newRow("BtnSearch") << "BtnSearch" << QRect(316, 162, 117, 21);
    QTest::newRow("AddrE") << "AddrE" << QRect(120, 189, 185, 21);
    QTest::newRow("BtnStop") << "BtnStop" << QRect(316, 189, 117, 21);
    // Labels and the check box may grow to their text, never move.
    QTest::newRow("StopOnFoundCB") << "StopOnFoundCB" << QRect(221, 111, 214, 17);
    QTest::newRow("Label12") << "Label12" << QRect(9, 13, 195, 13);
    QTest::newRow("Label6") << "Label6" << QRect(8, 40, 51, 13);
    QTest::newRow("Label3") << "Label3" << QRect(8, 137, 86, 13);
    QTest::newRow("Label4") << "Label4" << QRect(168, 137, 108, 13);
    // This label is meant to run beneath the first speed box: it covers x from 8 to 211, while
    // MinComSpeedCB starts at 100. Its text leaves a gap there, which textsFitBesideTheControls
    // measures.
    QTest::newRow("Label2") << "Label2" << QRect(8, 165, 204, 13);
    QTest::newRow("Label1") << "Label1" << QRect(8, 192, 106, 13);
  }

  void controlsWhereTheDesignPutsThem() {
    QFETCH(QString, name);
    QFETCH(QRect, rect);
    // The search is limited to direct children because the rectangle compared below is relative to
    // the parent; a match deeper down would be measured from another origin.
    auto *w = window->form().Panel1->findChild<QWidget *>(name, Qt::FindDirectChildrenOnly);
    QVERIFY2(w, qPrintable(name));
    // Text widgets are pinned by their top left corner only, with the design's size as the least
    // size. They must also be as wide as their hint and end inside the window. The other controls
    // must match the rectangle exactly.
    if (qobject_cast<QLabel *>(w) || qobject_cast<QCheckBox *>(w)) {
      QCOMPARE(w->pos(), rect.topLeft());
      QVERIFY(w->width() >= rect.width() && w->height() >= rect.height());
      QVERIFY2(w->width() >= w->sizeHint().width(), "the text is cut");
      QVERIFY2(w->geometry().right() < window->form().width(), "the text runs off the window");
    } else {
      QCOMPARE(w->geometry(), rect);
    }
    QVERIFY(w->isVisible());
  }

  // Ties each member to its object name, which controlsWhereTheDesignPutsThem,
  // spinnersKeepTheLastValidValue and accessibleNames use to find controls. A control added to the
  // form belongs in this list too.
  void membersCarryTheirNames() {
    const QList<std::pair<QObject *, const char *>> members{
        {window->form().Panel1, "Panel1"},
        {window->form().Label12, "Label12"},
        {window->form().MachineNameE, "MachineNameE"},
        {window->form().Label6, "Label6"},
        {window->form().lbPorts, "lbPorts"},
        {window->form().SpeedButton1, "SpeedButton1"},
        {window->form().LinkTypeRG, "LinkTypeRG"},
        {window->form().LinkParityControlRG, "LinkParityControlRG"},
        {window->form().StopOnFoundCB, "StopOnFoundCB"},
        {window->form().Label3, "Label3"},
        {window->form().Edit1, "Edit1"},
        {window->form().RetriesUD, "RetriesUD"},
        {window->form().Label4, "Label4"},
        {window->form().Edit2, "Edit2"},
        {window->form().DelayUD, "DelayUD"},
        {window->form().Label2, "Label2"},
        {window->form().MinComSpeedCB, "MinComSpeedCB"},
        {window->form().MaxComSpeedCB, "MaxComSpeedCB"},
        {window->form().BtnSearch, "BtnSearch"},
        {window->form().Label1, "Label1"},
        {window->form().AddrE, "AddrE"},
        {window->form().BtnStop, "BtnStop"},
        {window->form().DevLV, "DevLV"},
        {window->form().MainSB, "MainSB"},
    };
    for (const auto &[object, name] : members) {
      // The null check must come first, as the next line dereferences the pointer.
      QVERIFY2(object, name);
      QCOMPARE(object->objectName(), QString::fromLatin1(name));
      // Looking the name up from the window must lead back to the same object, so a second object
      // with that name found earlier in the tree fails here.
      QCOMPARE(window->form().findChild<QObject *>(QString::fromLatin1(name)), object);
    }
    // The edits sit inside the spinners, so Edit1 shows the text of RetriesUD and Edit2 that of
    // DelayUD. Later tests read a spinner's text through them.
    QCOMPARE(window->form().Edit1->parentWidget(), window->form().RetriesUD);
    QCOMPARE(window->form().Edit2->parentWidget(), window->form().DelayUD);
  }

  void layoutTopToBottom() {
    QCOMPARE(window->form().Panel1->geometry(), QRect(0, 0, window->form().width(), 217));
    QCOMPARE(window->form().statusBar(), window->form().MainSB);
    QCOMPARE(window->form().MainSB->height(), 19);
    // QRect::bottom() is top + height - 1, so a bar that touches the lower edge ends at the
    // window's height minus one.
    QCOMPARE(window->form().MainSB->geometry().bottom(), window->form().height() - 1);
    const QRect lv = window->form().DevLV->geometry();
    // The list starts on the pixel row right after the panel, whose rows are 0 to 216, and the
    // check of lv.bottom() below makes it reach the end of the central widget with no gap.
    QCOMPARE(lv.top(), 217);
    QCOMPARE(lv.width(), window->form().width());
    QCOMPARE(lv.bottom() + 1, window->form().centralWidget()->height());
    QCOMPARE(window->form().MainSBPanel(0)->width(), 70);
    QCOMPARE(window->form().MainSBPanel(1)->width(), 250);
    QVERIFY(window->form().MainSBPanel(0)->x() < window->form().MainSBPanel(1)->x());
    // The third panel, the search's progress, takes the rest of the bar.
    QVERIFY(window->form().MainSBPanel(2));
    QVERIFY(window->form().MainSBPanel(1)->geometry().right() < window->form().MainSBPanel(2)->x());
    QCOMPARE(window->form().MainSBPanel(2)->text(), QString());
    // An index outside 0 to 2 gives a null pointer, on either side of the range.
    QCOMPARE(window->form().MainSBPanel(3), nullptr);
    QCOMPARE(window->form().MainSBPanel(-1), nullptr);
  }

  // The panels never move or resize with their texts, and their size hints are those of a label like
  // them with the same text: the window keeps its hints while texts change.
  void statusPanelsKeepTheirPlace_data() {
    // The rows run from no text to one far wider than the bar's panels, because a layout that
    // followed its texts would give way at the extremes first.
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("searching") << QStringLiteral("Идет поиск прибора по адресу 247...");
    QTest::newRow("progress") << QStringLiteral("2470/4940 1 ч 59 м");
    QTest::newRow("longer than any panel")
        << QStringLiteral("Сервер ModBus не сообщил о состоянии канала ").repeated(3);
  }
  void statusPanelsKeepTheirPlace() {
    QFETCH(QString, text);
    // Delivers layout requests still queued from opening the window. They would otherwise arrive
    // after the filter is installed and be counted against the text changes.
    QCoreApplication::sendPostedEvents();
    // A search gives two texts per row: they may lay out the bar, never the whole window.
    struct LayoutCount : QObject {
      int n = 0;
      // Installed on the form, it sees only events sent to the form itself, so layout requests
      // handled within the status bar don't count. Returning false lets each event go on to its
      // receiver.
      bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() == QEvent::LayoutRequest) ++n;
        return false;
      }
    } windowLayouts;
    window->form().installEventFilter(&windowLayouts);
    // Geometry of all three panels before any text changes. Each panel is changed in turn and all
    // three are compared, since a growing panel could push its neighbours while keeping its own
    // size.
    QList<QRect> before;
    for (int i = 0; i < 3; ++i) before << window->form().MainSBPanel(i)->geometry();
    for (int i = 0; i < 3; ++i) {
      QLabel *panel = window->form().MainSBPanel(i);
      const QString previous = panel->text();
      panel->setText(text);
      // Layout requests are posted, not sent, so they must be delivered before the geometry and
      // the counter can show anything.
      QCoreApplication::sendPostedEvents();
      for (int j = 0; j < 3; ++j) QCOMPARE(window->form().MainSBPanel(j)->geometry(), before[j]);
      // The counter is never reset, so it stays at zero across all three panels together.
      QCOMPARE(windowLayouts.n, 0);

      // A label that never had a text measures otherwise than one whose text was cleared.
      QLabel alike;
      // Repeats the panel's own sequence of texts, since the reference must have the same past as
      // the panel to give a comparable hint.
      alike.setText(previous);
      alike.setText(text);
      alike.setFont(panel->font());
      alike.setFrameStyle(panel->frameStyle());
      alike.setTextInteractionFlags(panel->textInteractionFlags());
      // Only heights are compared; the widths of the panel's hints are left out of this check.
      QCOMPARE(panel->sizeHint().height(), alike.sizeHint().height());
      QCOMPARE(panel->minimumSizeHint().height(), alike.minimumSizeHint().height());
    }
    // A new font is a new hint.
    QLabel *panel = window->form().MainSBPanel(1);
    // The panel keeps its text here and only the font changes. A hint remembered from before would
    // still have the old height and differ from that of the fresh label.
    QFont big = panel->font();
    big.setPixelSize(30);
    panel->setFont(big);
    QLabel alike;
    alike.setText(panel->text());
    alike.setFont(big);
    alike.setFrameStyle(panel->frameStyle());
    alike.setTextInteractionFlags(panel->textInteractionFlags());
    QCOMPARE(panel->sizeHint().height(), alike.sizeHint().height());
  }

  void statusPanelsPaintAsTheLabelWould_data() {
    QTest::addColumn<int>("panel");
    QTest::addColumn<QString>("text");
    // Each row names the panel it writes to, so the texts are painted at the widths of different
    // panels; the long text goes into panel 1, which is 250 pixels wide.
    QTest::newRow("speed") << 0 << QStringLiteral("115200");
    QTest::newRow("state") << 1 << QStringLiteral("Идет поиск прибора по адресу 247...");
    QTest::newRow("progress") << 2 << QStringLiteral("2470/4940 1 ч 59 м");
    QTest::newRow("cut at the edge") << 1 << QStringLiteral("Сервер ModBus не сообщил о состоянии канала");
    QTest::newRow("markup stays text") << 2 << QStringLiteral("<b>COM5</b> &amp; <i>x</i>");
  }
  // A panel draws its line itself while nothing is selected: the same pixels as the label it is.
  void statusPanelsPaintAsTheLabelWould() {
    QFETCH(int, panel);
    QFETCH(QString, text);
    QLabel *shown = window->form().MainSBPanel(panel);
    shown->setText(text);
    // The reference is a plain QLabel that takes over whatever affects painting: font, palette,
    // frame, interaction flags and text format. An attribute newly set on the panels must be
    // copied here too, or the images differ for a reason other than the drawing.
    QLabel alike;
    alike.setFont(shown->font());
    alike.setPalette(shown->palette());
    alike.setFrameStyle(shown->frameStyle());
    alike.setTextInteractionFlags(shown->textInteractionFlags());
    alike.setTextFormat(shown->textFormat());
    // The reference stands alone with no status bar behind it, so it fills its own background from
    // the palette.
    alike.setAutoFillBackground(true);
    alike.setText(text);
    // The same size puts the cut of an overlong text at the same pixel in both images.
    alike.setFixedSize(shown->size());
    const QImage mine = shown->grab().toImage(), label = alike.grab().toImage();
    // Two null images would compare equal, so an empty grab has to be ruled out first.
    QVERIFY(!mine.isNull());
    QCOMPARE(mine, label);
    // Selected, it is the label's own painting.
    shown->setSelection(0, 3);
    // Makes sure that the selection took effect. Without it both widgets would be painted
    // unselected and the comparison below would repeat the one above.
    QVERIFY(shown->hasSelectedText());
    alike.setSelection(0, 3);
    QCOMPARE(shown->grab().toImage(), alike.grab().toImage());
  }

  // Rows appended and scrolled into view one by one, as a search does: the screen shows what a full
  // repaint of the list would.
  void appendedRowsOnScreenAsAFullPaint() {
    TMainForm &form = window->form();
    QTreeWidget *lv = form.DevLV;
    // The screen is read later in this test, so the window must really be shown before rows are
    // added.
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    for (int i = 1; i <= 40; ++i) {
      // Constructing the item with the list as parent appends it and hands it over to the list, so
      // nothing here deletes it. Every seventh row gets a device name, such as "Dev 7"; the others
      // say that there was no answer.
      auto *row = new QTreeWidgetItem(
          lv, {QString::number(i), QStringLiteral("9600"),
               i % 7 ? QStringLiteral("Прибор не отвечает") : QStringLiteral("Dev %1").arg(i)});
      // As the search scrolls: the view's scrollTo, which follows a layout put off.
      lv->scrollTo(lv->model()->index(i - 1, 0));
      QCOMPARE(lv->topLevelItem(i - 1), row);
      // Now and then a row changes after it was shown, and a frame passes.
      if (i % 5 == 0) lv->topLevelItem(i - 3)->setText(2, QStringLiteral("changed %1").arg(i));
      // Waiting runs the event loop, so a frame can be painted after every third row while the
      // rows between pile up unpainted. The mix exercises both scrolling of painted content and
      // several changes in one frame.
      if (i % 3 == 0) QTest::qWait(20);
    }
    QTreeWidgetItem *last = lv->topLevelItem(39);
    // Waits until the last row lies wholly inside the viewport, as scrolling may still be pending
    // after the loop.
    QTRY_VERIFY(lv->viewport()->rect().contains(lv->visualItemRect(last)));
    // The whole list: its header and scroll bar as well as its rows.
    const QRect onWindow(lv->mapTo(&form, QPoint(0, 0)), lv->size());
    // Takes what the screen holds now, without asking the list to paint. The conversion here and
    // in fresh gives both images one pixel format, so that only their content is compared.
    const auto screen = [&] {
      return form.screen()
          ->grabWindow(form.winId())
          .toImage()
          .copy(onWindow)
          .convertToFormat(QImage::Format_RGB32);
    };
    const auto fresh = [&] { return lv->grab().toImage().convertToFormat(QImage::Format_RGB32); };
    // Both pictures are taken anew at each try, which allows the screen a few frames to catch up.
    // Stale pixels that no repaint is due to replace stay different until the time runs out.
    QTRY_COMPARE(screen(), fresh());
  }

  void widthIsFixedHeightIsFree() {
    const int frame = window->form().frameGeometry().width() - window->form().width();
    // The frame's width is known only once the window is shown, so the expected client width is
    // worked out from the real one.
    const int width = ClientWidthForFrame(frame);
    QVERIFY(width >= TMainForm::kClientWidth);
    // With a frame the outer width is the design's 455.
    if (frame > 0 && frame <= TMainForm::kOuterWidth - TMainForm::kClientWidth)
      QCOMPARE(window->form().frameGeometry().width(), TMainForm::kOuterWidth);
    QCOMPARE(window->form().size(), QSize(width, TMainForm::kClientHeight));
    QCOMPARE(window->form().minimumWidth(), width);
    QCOMPARE(window->form().maximumWidth(), width);
    // Asks for a width well above the limit, and below for one well under it; both times only the
    // height may follow. The height is awaited, as the window system may apply a resize later.
    window->form().resize(700, 650);
    QTRY_COMPARE(window->form().height(), 650);
    QCOMPARE(window->form().width(), width);
    window->form().resize(200, 400);
    QTRY_COMPARE(window->form().height(), 400);
    QCOMPARE(window->form().width(), width);
    // The result list takes the height; the status bar keeps the width.
    QCOMPARE(window->form().DevLV->height(), 400 - 217 - 19);
    QCOMPARE(window->form().MainSB->geometry(), QRect(0, 400 - 19, width, 19));
  }

  // The client width is 455 less the frame, but at least 439: a frame of 2 gives 453, and one of
  // 30 would give 425 and is held at 439. Zero and negative frames count as unknown and give 439,
  // not 455 or more.
  void clientWidthForFrame_data() {
    QTest::addColumn<int>("frame");
    QTest::addColumn<int>("client");
    QTest::newRow("no frame") << 0 << 439;
    QTest::newRow("the original frame") << 16 << 439;
    QTest::newRow("thin frame") << 2 << 453;
    QTest::newRow("one-pixel frame") << 1 << 454;
    QTest::newRow("wide frame keeps the panel whole") << 30 << 439;
    QTest::newRow("nonsense frame") << -5 << 439;
  }

  void clientWidthForFrame() {
    QFETCH(int, frame);
    QFETCH(int, client);
    QCOMPARE(ClientWidthForFrame(frame), client);
  }

  void centredOnTheScreen() {
    const QRect area = window->form().screen()->availableGeometry();
    // The frame is included, and the screen's area is the available one, without panels or docks.
    // Ten pixels of slack on each axis cover rounding and the window system's placement.
    const QPoint c = window->form().frameGeometry().center();
    QVERIFY2(qAbs(c.x() - area.center().x()) <= 10 && qAbs(c.y() - area.center().y()) <= 10,
             qPrintable(QStringLiteral("centre %1,%2").arg(c.x()).arg(c.y())));
  }

  void initialContents() {
    QCOMPARE(window->form().MachineNameE->text(), QString());
    QCOMPARE(window->form().MachineNameE->toolTip(), QStringLiteral("Имя удаленного компьютера"));
    QCOMPARE(window->form().AddrE->toolTip(), QStringLiteral("Список адресов: 1, 2, 10-20"));
    QCOMPARE(window->form().Label12->text(), QStringLiteral("Имя компьютера (с сервером ModBus):"));
    // The 34 blanks are part of the design: they carry the second word past the first speed box.
    // textsFitBesideTheControls measures the same text, so the two counts must change together.
    QCOMPARE(window->form().Label2->text(),
             QStringLiteral("Скорость, бод от") + QString(34, ' ') + QStringLiteral("до"));
    QCOMPARE(window->form().LinkTypeRG->title(), QStringLiteral("Тип канала"));
    QCOMPARE(window->form().LinkTypeRG->Items(), QStringList({"RS232/RS422", "RS485"}));
    QCOMPARE(window->form().LinkTypeRG->Columns(), 2);
    QCOMPARE(window->form().LinkTypeRG->ItemIndex(), 0);
    QCOMPARE(window->form().LinkParityControlRG->title(), QStringLiteral("Контроль четности"));
    QCOMPARE(window->form().LinkParityControlRG->Items(),
             QStringList({QStringLiteral("Нет"), "Odd", "Even"}));
    QCOMPARE(window->form().LinkParityControlRG->Columns(), 3);
    QCOMPARE(window->form().LinkParityControlRG->ItemIndex(), 0);
    QCOMPARE(window->form().StopOnFoundCB->text(), QStringLiteral("Остановиться после удачной попытки"));
    QVERIFY(!window->form().StopOnFoundCB->isChecked());
    // The bounds 1 to 100 and 0 to 32767 are what the expected positions in
    // spinnersKeepTheLastValidValue are worked out from.
    QCOMPARE(window->form().RetriesUD->Position(), 1);
    QCOMPARE(window->form().RetriesUD->minimum(), 1);
    QCOMPARE(window->form().RetriesUD->maximum(), 100);
    QCOMPARE(window->form().DelayUD->Position(), 500);
    QCOMPARE(window->form().DelayUD->minimum(), 0);
    QCOMPARE(window->form().DelayUD->maximum(), 32767);
    // The order matters as well as the contents: speedIndexShowsInPanel0 expects index 5 to be
    // 9600 and index 9 to be 115200, as in this list.
    const QStringList speeds{"300",  "600",   "1200",  "2400",  "4800",
                             "9600", "19200", "38400", "57600", "115200"};
    for (QComboBox *cb : {window->form().MinComSpeedCB, window->form().MaxComSpeedCB}) {
      QVERIFY(!cb->isEditable());
      QStringList items;
      for (int i = 0; i < cb->count(); ++i) items << cb->itemText(i);
      QCOMPARE(items, speeds);
    }
    // The ampersand makes the next letter the button's shortcut, which altPPressesSearch uses. It
    // is absent from the accessible name.
    QCOMPARE(window->form().BtnSearch->text(), QStringLiteral("&Поиск"));
    QCOMPARE(window->form().BtnStop->text(), QStringLiteral("Останов"));
    QCOMPARE(window->form().lbPorts->selectionMode(), QAbstractItemView::ExtendedSelection);
    QVERIFY(window->form().SpeedButton1->autoRaise());
    QVERIFY(!window->form().SpeedButton1->icon().isNull());
  }

  void resultList() {
    QTreeWidget *lv = window->form().DevLV;
    QCOMPARE(lv->columnCount(), 3);
    QCOMPARE(lv->headerItem()->text(0), QStringLiteral("Адрес"));
    QCOMPARE(lv->headerItem()->text(1), QStringLiteral("Скорость"));
    QCOMPARE(lv->headerItem()->text(2), QStringLiteral("Имя прибора"));
    QCOMPARE(lv->columnWidth(0), 80);
    QCOMPARE(lv->columnWidth(1), 70);
    QCOMPARE(lv->columnWidth(2), 260);
    QVERIFY(!lv->rootIsDecorated());
    QCOMPARE(lv->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(lv->editTriggers(), QAbstractItemView::NoEditTriggers);
    auto *row = new QTreeWidgetItem(lv, {"1", "9600", "x"});
    // Makes the row current, so that F2 and the double click have a cell they could open for
    // editing.
    lv->setCurrentItem(row, 2);
    QTest::keyClick(lv, Qt::Key_F2);
    QTest::mouseDClick(lv->viewport(), Qt::LeftButton, {}, lv->visualItemRect(row).center());
    // An open cell editor would be a line edit somewhere below the list, and findChildren searches
    // all levels. None may appear after either attempt.
    QCOMPARE(lv->findChildren<QLineEdit *>().size(), 0);
    QVERIFY(row->isSelected());
  }

  void initialEnabledStates() {
    const QList<QWidget *> enabled{window->form().MachineNameE,
                                   window->form().lbPorts,
                                   window->form().SpeedButton1,
                                   window->form().LinkTypeRG,
                                   window->form().LinkParityControlRG,
                                   window->form().StopOnFoundCB,
                                   window->form().RetriesUD,
                                   window->form().DelayUD,
                                   window->form().MinComSpeedCB,
                                   window->form().MaxComSpeedCB,
                                   window->form().BtnSearch,
                                   window->form().AddrE,
                                   window->form().DevLV};
    for (QWidget *w : enabled) QVERIFY2(w->isEnabled(), qPrintable(w->objectName()));
    // Stop is the one button disabled in a fresh window, so tests that need it in the focus chain
    // or pressed enable it themselves.
    QVERIFY(!window->form().BtnStop->isEnabled());
  }

  // The address text set at creation (replaced by the stored one) has been checked already.
  void addressTextAtCreation() {
    // The parser serves as the yardstick, so the test holds whatever valid text the field starts
    // with. It checks that list, button and colour already agree with that text before anyone
    // types.
    const AddrParseResult parsed = ParseAddrText(window->form().AddrE->text());
    QVERIFY(parsed.valid);
    QCOMPARE(window->form().AddrList(), parsed.addrs);
    QVERIFY(window->form().BtnSearch->isEnabled());
    QCOMPARE(AddrColor(), QColor(0, 0, 0));
  }

  void validityFollowsTheText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("semicolon") << "1;2" << false;
    // An empty entry between commas is passed over, and validityFlipsBothWays shows this text
    // giving addresses 1 and 2. An address over 255, a range that falls, a semicolon and blanks
    // alone make the whole text invalid.
    QTest::newRow("double comma") << "1,,2" << true;
    QTest::newRow("over top") << "256" << false;
    QTest::newRow("range") << "10-20" << true;
    QTest::newRow("falling range") << "5-3" << false;
    QTest::newRow("spaces") << "   " << false;
  }

  void validityFollowsTheText() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    TypeAddr(text);
    QCOMPARE(window->form().BtnSearch->isEnabled(), valid);
    QCOMPARE(AddrColor(), valid ? QColor(0, 0, 0) : QColor(255, 0, 0));
    // The inactive group must carry the same colour, or the mark for a wrong text would vanish
    // when the window loses activation.
    QCOMPARE(window->form().AddrE->palette().color(QPalette::Inactive, QPalette::Text), AddrColor());
  }

  void validityFlipsBothWays() {
    TypeAddr(QStringLiteral("1;2"));
    QVERIFY(!window->form().BtnSearch->isEnabled());
    // An invalid text leaves an empty list, not the addresses of the last valid one.
    QCOMPARE(window->form().AddrList(), std::vector<std::uint8_t>{});
    TypeAddr(QStringLiteral("1,,2"));
    QVERIFY(window->form().BtnSearch->isEnabled());
    QCOMPARE(AddrColor(), QColor(0, 0, 0));
    QCOMPARE(window->form().AddrList(), (std::vector<std::uint8_t>{1, 2}));
    // Set by the program, as the settings do.
    window->form().AddrE->setText(QStringLiteral("a"));
    QVERIFY(!window->form().BtnSearch->isEnabled());
    QCOMPARE(AddrColor(), QColor(255, 0, 0));
    window->form().AddrE->setText(QStringLiteral("7"));
    QVERIFY(window->form().BtnSearch->isEnabled());
    QCOMPARE(window->form().AddrList(), std::vector<std::uint8_t>{7});
  }

  void resultListHasTheFocusAtOpen() {
    // The application's focus widget exists only while a window is active, which is why init waits
    // for activation. The next line asks the window's own record, which doesn't depend on that.
    QCOMPARE(QApplication::focusWidget(), window->form().DevLV);
    QCOMPARE(window->form().focusWidget(), window->form().DevLV);
  }

  void tabOrder() {
    // The list starts and ends with MachineNameE to prove that the chain closes. A radio group
    // counts as a single stop, at its chosen button, and index 0 is chosen in both groups at the
    // start.
    const QList<QWidget *> expected{
        window->form().MachineNameE, window->form().LinkTypeRG->Button(0),
        window->form().LinkParityControlRG->Button(0), window->form().AddrE, window->form().BtnSearch,
        // BtnStop is disabled, so Tab passes it.
        window->form().MinComSpeedCB, window->form().MaxComSpeedCB, window->form().StopOnFoundCB,
        // The spinners take the focus into their edits Edit1 and Edit2.
        window->form().RetriesUD, window->form().DelayUD, window->form().lbPorts,
        // The refresh button beside the port list, then round again.
        window->form().SpeedButton1, window->form().DevLV, window->form().MachineNameE};
    window->form().MachineNameE->setFocus();
    QCOMPARE(QApplication::focusWidget(), window->form().MachineNameE);
    for (qsizetype i = 1; i < expected.size(); ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget *now = QApplication::focusWidget();
      // Stops at the first wrong step, naming both widgets. It also rules out a null focus widget,
      // to which the next step would send its key.
      QVERIFY2(now == expected[i],
               qPrintable(QStringLiteral("step %1: %2 instead of %3")
                              .arg(i)
                              .arg(now ? now->objectName() : QString("nothing"), expected[i]->objectName())));
    }
    // Backwards the same way.
    for (qsizetype i = expected.size() - 2; i >= 0; --i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
      QCOMPARE(QApplication::focusWidget(), expected[i]);
    }
  }

  // The refresh button, reached by the keyboard, refreshes by Space and Enter; a click leaves the focus
  // where it was.
  void refreshButtonByKeyboard_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("Space") << int(Qt::Key_Space);
    QTest::newRow("Enter") << int(Qt::Key_Return);
  }
  void refreshButtonByKeyboard() {
    QFETCH(int, key);
    window->form().lbPorts->setFocus();
    QTest::keyClick(window->form().lbPorts, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), window->form().SpeedButton1);
    QSignalSpy clicked(window->form().SpeedButton1, &QToolButton::clicked);
    // Enter elsewhere in the window presses Search, so the button must use up the key itself.
    // Watching Search shows that one key doesn't do both.
    QSignalSpy search(window->form().BtnSearch, &QPushButton::clicked);
    QTest::keyClick(window->form().SpeedButton1, Qt::Key(key));
    QCOMPARE(clicked.size(), 1);
    QCOMPARE(search.size(), 0);
    // The keyboard left the focus on the refresh button, so it is moved away first; otherwise the
    // check after the click would say nothing.
    window->form().AddrE->setFocus();
    QTest::mouseClick(window->form().SpeedButton1, Qt::LeftButton);
    QCOMPARE(QApplication::focusWidget(), window->form().AddrE);
  }

  // On a dark theme the address field keeps its pure black and red text on a light base of its own, and
  // only that: every other control, and the field's other colours, follow the theme.
  void addressReadableOnADarkTheme_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QColor>("color");
    QTest::addColumn<double>("leastContrast");
    // The limit lies just under the 4.0 that pure red reaches on white and above the 3.5 of the
    // dark base, so it passes only if the field has a light base of its own.
    QTest::newRow("valid") << "1-5" << QColor(0, 0, 0) << 7.0;
    // Pure red on white is 4:1, on the dark base 3.5:1.
    QTest::newRow("invalid") << "1, a" << QColor(255, 0, 0) << 3.9;
  }
  void addressReadableOnADarkTheme() {
    QFETCH(QString, text);
    QFETCH(QColor, color);
    QFETCH(double, leastContrast);
    const QPalette before = QApplication::palette();
    QPalette dark = before;
    // Active and Inactive get the same colours, Disabled its own below, so that the field's
    // disabled state is judged against a dark theme too.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
      dark.setColor(group, QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
      dark.setColor(group, QPalette::WindowText, QColor(0xee, 0xee, 0xee));
      dark.setColor(group, QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
      dark.setColor(group, QPalette::Text, QColor(0xee, 0xee, 0xee));
    }
    dark.setColor(QPalette::Disabled, QPalette::Base, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
    QApplication::setPalette(dark);
    // A failing check returns from the test at once, and the palette belongs to the whole
    // application. The guard puts it back on every way out, so later tests don't inherit the dark
    // theme.
    const auto restore = qScopeGuard([&] { QApplication::setPalette(before); });
    // The window from init was built under the old palette; opening it again builds the
    // expectations on a window that starts with the dark one.
    Open();
    TypeAddr(text);
    const QPalette p = window->form().AddrE->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
      QCOMPARE(p.color(group, QPalette::Text), color);
      const double contrast = Contrast(p.color(group, QPalette::Text), p.color(group, QPalette::Base));
      QVERIFY2(contrast >= leastContrast, qPrintable(QString::number(contrast)));
    }
    // Disabled during a search, the text stays readable on the same base.
    QVERIFY(Contrast(p.color(QPalette::Disabled, QPalette::Text),
                     p.color(QPalette::Disabled, QPalette::Base)) >= 4.5);
    // Roles the field must leave alone. Highlight, HighlightedText and Button aren't set above, so
    // they keep the values of the palette in use before the test.
    for (auto role : {QPalette::Window, QPalette::WindowText, QPalette::Highlight, QPalette::HighlightedText,
                      QPalette::Button})
      QCOMPARE(p.color(QPalette::Active, role), dark.color(QPalette::Active, role));
    for (QWidget *w : QList<QWidget *>{window->form().MachineNameE, window->form().Edit1,
                                       window->form().DevLV, window->form().Panel1}) {
      // color() without a group reads the palette's current group. Active and Inactive hold the
      // same Base and Text here, so the result doesn't hang on which of them is current.
      QCOMPARE(w->palette().color(QPalette::Base), dark.color(QPalette::Base));
      QCOMPARE(w->palette().color(QPalette::Text), dark.color(QPalette::Text));
    }
  }

  void tabReachesStopWhenEnabledAndTheChosenRadioItem() {
    // Enabled by hand, without a search, just to put the button into the tab chain between Search
    // and the first speed box.
    window->form().BtnStop->setEnabled(true);
    window->form().LinkTypeRG->SetItemIndex(1);
    // With -1 no item is chosen, and Tab must still be able to enter the group, at its first
    // button. The other group is entered at its chosen second button.
    window->form().LinkParityControlRG->SetItemIndex(-1);
    window->form().MachineNameE->setFocus();
    const QList<QWidget *> expected{window->form().LinkTypeRG->Button(1),
                                    window->form().LinkParityControlRG->Button(0),
                                    window->form().AddrE,
                                    window->form().BtnSearch,
                                    window->form().BtnStop,
                                    window->form().MinComSpeedCB};
    for (QWidget *w : expected) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), w);
    }
  }

  void enterPressesSearch() {
    QSignalSpy search(window->form().BtnSearch, &QPushButton::clicked);
    window->form().AddrE->setFocus();
    QTest::keyClick(window->form().AddrE, Qt::Key_Return);
    // The counts add up over the test: each key from another control must give exactly one more
    // click. Both the main Return key and Enter on the keypad are covered.
    QCOMPARE(search.count(), 1);
    window->form().DevLV->setFocus();
    QTest::keyClick(window->form().DevLV, Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(search.count(), 2);
    window->form().StopOnFoundCB->setFocus();
    QTest::keyClick(window->form().StopOnFoundCB, Qt::Key_Return);
    QCOMPARE(search.count(), 3);
  }

  void enterDoesNothingWhileSearchIsDisabled() {
    QSignalSpy search(window->form().BtnSearch, &QPushButton::clicked);
    // The invalid text disables Search, and a disabled button emits no click.
    TypeAddr(QStringLiteral("1;2"));
    QTest::keyClick(window->form().AddrE, Qt::Key_Return);
    QCOMPARE(search.count(), 0);
  }

  void enterOnAFocusedButtonPressesThatButton() {
    QSignalSpy search(window->form().BtnSearch, &QPushButton::clicked);
    QSignalSpy stop(window->form().BtnStop, &QPushButton::clicked);
    // A disabled button can't take the focus, so Stop is enabled before it gets it. Return must
    // then press Stop alone and not reach Search as well.
    window->form().BtnStop->setEnabled(true);
    window->form().BtnStop->setFocus();
    QTest::keyClick(window->form().BtnStop, Qt::Key_Return);
    QCOMPARE(stop.count(), 1);
    QCOMPARE(search.count(), 0);
  }

  void altPPressesSearch() {
    QSignalSpy search(window->form().BtnSearch, &QPushButton::clicked);
    window->form().DevLV->setFocus();
    // The shortcut is a Cyrillic letter without a Qt::Key constant of its own, so the key code is
    // taken from its Unicode value and the text is passed along with the event.
    const auto key = Qt::Key(QChar(u'П').unicode());
    QTest::sendKeyEvent(QTest::Press, window->form().DevLV, key, QStringLiteral("П"), Qt::AltModifier);
    QTest::sendKeyEvent(QTest::Release, window->form().DevLV, key, QStringLiteral("П"), Qt::AltModifier);
    // A button triggered by its shortcut is shown pressed for a moment and emits clicked on
    // release, so the count has to be awaited.
    QTRY_COMPARE(search.count(), 1);
  }

  void spinnersKeepTheLastValidValue_data() {
    QTest::addColumn<QString>("spinner");
    QTest::addColumn<int>("valid");
    QTest::addColumn<QString>("text");
    // Keys the edit refuses leave the text at its last acceptable state...
    QTest::addColumn<int>("typedPosition");
    // ...while text put in whole (as a paste does) is taken only when it is a number in range.
    QTest::addColumn<int>("setPosition");
    QTest::newRow("retries garbage") << "RetriesUD" << 7 << "abc" << 7 << 7;
    // Typed into an empty edit, "1" and "10" are taken and the last "1" is refused because 101 is
    // over the maximum, which leaves 10. Put in whole, 101 is rejected and 7 stays.
    QTest::newRow("retries too big") << "RetriesUD" << 7 << "101" << 10 << 7;
    QTest::newRow("retries zero") << "RetriesUD" << 7 << "0" << 7 << 7;
    // Only the refused character is lost and typing goes on after it: the dot drops out of "2.5"
    // and leaves 25, as the blank does in "1 2" and the minus sign in "-3".
    QTest::newRow("retries fraction") << "RetriesUD" << 7 << "2.5" << 25 << 7;
    QTest::newRow("retries empty") << "RetriesUD" << 7 << "" << 7 << 7;
    QTest::newRow("retries negative") << "RetriesUD" << 7 << "-3" << 3 << 7;
    QTest::newRow("retries blank inside") << "RetriesUD" << 7 << "1 2" << 12 << 7;
    QTest::newRow("retries new value") << "RetriesUD" << 7 << "42" << 42 << 42;
    QTest::newRow("delay too big") << "DelayUD" << 800 << "40000" << 4000 << 800;
    QTest::newRow("delay garbage") << "DelayUD" << 800 << "5x" << 5 << 800;
    // The digits are taken up to 9999; a fifth nine would make 99999, over 32767, and so would any
    // after it.
    QTest::newRow("delay huge") << "DelayUD" << 800 << "99999999999999999999" << 9999 << 800;
    // The x is refused, so the edit ends up holding 010, which is read as decimal 10.
    QTest::newRow("delay hexadecimal") << "DelayUD" << 800 << "0x10" << 10 << 800;
    QTest::newRow("delay new value") << "DelayUD" << 800 << "1200" << 1200 << 1200;
    QTest::newRow("delay zero") << "DelayUD" << 800 << "0" << 0 << 0;
  }

  void spinnersKeepTheLastValidValue() {
    QFETCH(QString, spinner);
    QFETCH(int, valid);
    QFETCH(QString, text);
    QFETCH(int, typedPosition);
    QFETCH(int, setPosition);
    auto *ud = window->form().findChild<TUpDown *>(spinner);
    QVERIFY(ud);
    ud->SetPosition(valid);
    QCOMPARE(ud->Position(), valid);
    ud->Edit()->setFocus();
    ud->Edit()->selectAll();
    QTest::keyClick(ud->Edit(), Qt::Key_Delete);
    QTest::keyClicks(ud->Edit(), text);
    // Deleting the text doesn't change the position. With garbage, or with nothing typed, the
    // value set before is still the one that counts.
    QCOMPARE(ud->Position(), typedPosition);

    // Starts again from the known value, since typing may have moved it, and the second half must
    // show what setText does by itself.
    ud->SetPosition(valid);
    // QLineEdit::setText doesn't ask the validator, so any text gets into the edit; it is the
    // spinner that must decide whether to adopt it.
    ud->Edit()->setText(text);
    QCOMPARE(ud->Position(), setPosition);
    // Leaving the edit shows the value that counts.
    window->form().MachineNameE->setFocus();
    // A rejected text is replaced when the focus leaves. The expected text comes from the
    // spinner's locale because larger values carry a group separator, as 1200 does.
    QCOMPARE(ud->Edit()->text(), ud->locale().toString(setPosition));
    QCOMPARE(ud->Position(), setPosition);
  }

  void spinnerButtonsStep() {
    window->form().RetriesUD->SetPosition(5);
    window->form().RetriesUD->stepUp();
    QCOMPARE(window->form().RetriesUD->Position(), 6);
    QCOMPARE(window->form().Edit1->text(), QStringLiteral("6"));
    window->form().RetriesUD->SetPosition(100);
    window->form().RetriesUD->stepUp();
    // At the maximum a further step changes nothing: the value neither passes 100 nor wraps round
    // to 1.
    QCOMPARE(window->form().RetriesUD->Position(), 100);
  }

  void delayShowsGroupSeparators() {
    // The separator depends on the locale, so the test asks the spinner for it instead of assuming
    // a blank or a comma. The expected texts below rely on the locale having one.
    const QChar separator = window->form().DelayUD->locale().groupSeparator().at(0);
    // 999 and 1000 lie on either side of the first separator; 32767, the maximum, gives the
    // longest text the edit must hold.
    window->form().DelayUD->SetPosition(999);
    QCOMPARE(window->form().Edit2->text(), QStringLiteral("999"));
    window->form().DelayUD->SetPosition(1000);
    QCOMPARE(window->form().Edit2->text(), QStringLiteral("1") + separator + QStringLiteral("000"));
    window->form().DelayUD->SetPosition(32767);
    QCOMPARE(window->form().Edit2->text(), QStringLiteral("32") + separator + QStringLiteral("767"));
    // The largest delay fits its edit without scrolling.
    const int textWidth = window->form().Edit2->fontMetrics().horizontalAdvance(window->form().Edit2->text());
    QVERIFY2(textWidth <= window->form().Edit2->contentsRect().width(),
             qPrintable(QString::number(textWidth)));
    // Such text reads back.
    window->form().Edit2->setText(QStringLiteral("2") + separator + QStringLiteral("500"));
    // The separator must be ignored on reading. If the text were refused, the position would still
    // be 32767.
    QCOMPARE(window->form().DelayUD->Position(), 2500);
    window->form().RetriesUD->SetPosition(100);
    QCOMPARE(window->form().Edit1->text(), QStringLiteral("100"));
  }

  void speedIndexShowsInPanel0() {
    window->form().SetCurrSpeedIndex(5);
    // The index counts from 0 in the order of the speed lists checked in initialContents, and the
    // panel shows the speed at that index, not the index.
    QCOMPARE(window->form().CurrSpeedIndex(), 5);
    QCOMPARE(window->form().MainSBPanel(0)->text(), QStringLiteral("9600"));
    window->form().SetCurrSpeedIndex(9);
    QCOMPARE(window->form().MainSBPanel(0)->text(), QStringLiteral("115200"));
  }

  void captionWithoutAVersion() {
    // This test program carries no version.
    QCOMPARE(window->form().windowTitle(), QStringLiteral("Lintaro"));
  }

  void fonts() {
    // Without the font the system substitutes another, and the family and size checks would fail
    // for the machine's sake; the test is skipped instead.
    if (!QFile::exists(QStringLiteral("/usr/share/wine/fonts/tahoma.ttf")))
      QSKIP("no Tahoma-metric font on this machine (Debian: fonts-wine)");
    // QFontInfo tells which font is really used, while the widget's font() gives only what was
    // requested.
    QCOMPARE(QFontInfo(window->form().Label12->font()).family(), QStringLiteral("Tahoma"));
    QCOMPARE(QFontInfo(window->form().Label12->font()).pixelSize(), 11);
    QCOMPARE(QFontInfo(window->form().lbPorts->font()).pixelSize(), 12);
  }

  // The blanks of Label2 put "до" between the two speed boxes, and no text runs under a control.
  void textsFitBesideTheControls() {
    const QFontMetrics fm = window->form().Label2->fontMetrics();
    const QString from = QStringLiteral("Скорость, бод от");
    // All positions are computed in the panel's coordinates, from the label's left edge and the
    // advance of its text in the font in use. A font with other widths can break this even though
    // the rectangles are unchanged.
    const int left = window->form().Label2->x();
    QVERIFY(left + fm.horizontalAdvance(from) <= window->form().MinComSpeedCB->x());
    const int to = left + fm.horizontalAdvance(from + QString(34, ' '));
    // The first box covers x from 100 to 180, so the second word must start at 181 or later and,
    // by the next check, end at or before 225, where the second box begins.
    QVERIFY2(to >= window->form().MinComSpeedCB->geometry().right() + 1, qPrintable(QString::number(to)));
    QVERIFY2(to + fm.horizontalAdvance(QStringLiteral("до")) <= window->form().MaxComSpeedCB->x(),
             qPrintable(QString::number(to)));
    QVERIFY(window->form().Label12->geometry().right() < window->form().MachineNameE->x());
    QVERIFY(window->form().Label6->geometry().right() < window->form().lbPorts->x());
    QVERIFY(window->form().Label3->geometry().right() < window->form().RetriesUD->x());
    QVERIFY(window->form().Label4->geometry().right() < window->form().DelayUD->x());
    QVERIFY(window->form().Label1->geometry().right() < window->form().AddrE->x());
    // The hint may exceed the fixed height of 21 by two pixels at most, so the caption still fits
    // the button.
    QVERIFY(window->form().BtnSearch->sizeHint().height() <= window->form().BtnSearch->height() + 2);
  }

  void portItemsAre14PixelsHigh() {
    window->form().lbPorts->addItems({"COM1", "COM2", "COM3"});
    QCOMPARE(window->form().lbPorts->visualItemRect(window->form().lbPorts->item(1)).height(), 14);
    // The distance between two neighbouring rows must be 14 too, which rules out spacing between
    // rows that each have the right height.
    QCOMPARE(window->form().lbPorts->visualItemRect(window->form().lbPorts->item(2)).top(),
             window->form().lbPorts->visualItemRect(window->form().lbPorts->item(1)).top() + 14);
  }

  // As a user does it: a click, then a Ctrl-click on another item keeps both selected.
  void portsAllowSeveralSelected() {
    window->form().lbPorts->addItems({"COM1", "COM2", "COM3"});
    // Item rectangles are in the viewport's coordinates, so the clicks must go to the viewport and
    // not to the list around it.
    QWidget *view = window->form().lbPorts->viewport();
    const auto centre = [&](int row) {
      return window->form().lbPorts->visualItemRect(window->form().lbPorts->item(row)).center();
    };
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, centre(0));
    QTest::mouseClick(view, Qt::LeftButton, Qt::ControlModifier, centre(2));
    // A count of two with items 0 and 2 selected also shows that the item between them isn't: Ctrl
    // adds one item, not a range.
    QCOMPARE(window->form().lbPorts->selectedItems().size(), 2);
    QVERIFY(window->form().lbPorts->item(0)->isSelected());
    QVERIFY(window->form().lbPorts->item(2)->isSelected());
  }

  void accessibleNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("accessible");
    QTest::newRow("MachineNameE") << "MachineNameE" << QStringLiteral("Имя компьютера (с сервером ModBus):");
    QTest::newRow("lbPorts") << "lbPorts" << QStringLiteral("COM-порт");
    QTest::newRow("RetriesUD") << "RetriesUD" << QStringLiteral("Кол-во попыток:");
    // A spinner and its inner edit must carry the same name, so that whichever of the two is
    // announced is described.
    QTest::newRow("Edit1") << "Edit1" << QStringLiteral("Кол-во попыток:");
    QTest::newRow("DelayUD") << "DelayUD" << QStringLiteral("Задержка ответа, мс");
    QTest::newRow("Edit2") << "Edit2" << QStringLiteral("Задержка ответа, мс");
    // Label2 names both boxes with one text, so each box gets its own half of it: the words before
    // the blanks and the word after them.
    QTest::newRow("MinComSpeedCB") << "MinComSpeedCB" << QStringLiteral("Скорость, бод от");
    QTest::newRow("MaxComSpeedCB") << "MaxComSpeedCB" << QStringLiteral("до");
    QTest::newRow("AddrE") << "AddrE" << QStringLiteral("Адреса (1, 2, 10-20):");
    QTest::newRow("LinkTypeRG") << "LinkTypeRG" << QStringLiteral("Тип канала");
    QTest::newRow("LinkParityControlRG") << "LinkParityControlRG" << QStringLiteral("Контроль четности");
    QTest::newRow("StopOnFoundCB") << "StopOnFoundCB" << QStringLiteral("Остановиться после удачной попытки");
    // The name is the caption without its shortcut mark.
    QTest::newRow("BtnSearch") << "BtnSearch" << QStringLiteral("Поиск");
    QTest::newRow("BtnStop") << "BtnStop" << QStringLiteral("Останов");
  }

  void accessibleNames() {
    QFETCH(QString, name);
    QFETCH(QString, accessible);
    // Searches all levels, unlike the geometry test, because Edit1 and Edit2 lie inside their
    // spinners.
    auto *w = window->form().findChild<QWidget *>(name);
    QVERIFY(w);
    QCOMPARE(w->accessibleName(), accessible);
  }

  void otherControlsAreNamedForAssistiveTechnology() {
    // These two have no label or caption whose text could be expected, so the test asks only that
    // some name is set.
    for (QWidget *w : QList<QWidget *>{window->form().DevLV, window->form().SpeedButton1})
      QVERIFY2(!w->accessibleName().isEmpty(), qPrintable(w->objectName()));
  }
};

// Supplies main, which creates the application object and runs the slots. As the class with
// Q_OBJECT is defined in a source file, the moc output has to be included after it, or its
// meta-object is missing at link time.
QTEST_MAIN(TestMainForm)
#include "tst_mainform.moc"
