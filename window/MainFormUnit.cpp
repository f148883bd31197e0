#include "MainFormUnit.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QFontDatabase>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShortcut>
#include <QStatusBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "AddrList.h"
#include "MyFileUtils.h"
#include "StatusPanel.h"
#include "SweepOrder.h"

namespace {

// Fonts with Tahoma's metrics, for machines that lack Tahoma itself (Debian: fonts-wine).
const char *const kTahomaFiles[] = {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"};

void EnsureTahoma() {
  if (QFontDatabase::families().contains(QStringLiteral("Tahoma"), Qt::CaseInsensitive)) return;
  for (const char *file : kTahomaFiles)
    if (QFile::exists(QString::fromLatin1(file)))
      QFontDatabase::addApplicationFont(QString::fromLatin1(file));
}

// Tahoma at a pixel height: the panel's geometry is in pixels, so the text keeps its proportion to it
// whatever dots per inch the screen reports. 8 points at 96 dpi is 11 pixels, 9 points 12.
QFont DesignFont(int pixelSize) {
  QFont f(QStringLiteral("Tahoma"));
  f.setStyleHint(QFont::SansSerif);
  f.setPixelSize(pixelSize);
  return f;
}

// Items of the port list are 14 pixels high.
class FixedHeightDelegate : public QStyledItemDelegate {
 public:
  FixedHeightDelegate(int height, QObject *parent) : QStyledItemDelegate(parent), height_(height) {}
  QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override {
    return {QStyledItemDelegate::sizeHint(option, index).width(), height_};
  }

 private:
  int height_;
};

template <class W>
W *Place(W *widget, const char *name, int left, int top, int width, int height) {
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(left, top, width, height);
  return widget;
}

// Labels size themselves to their text, as on the original screen; the design's size is the least.
QLabel *PlaceLabel(QWidget *parent, const char *name, const QString &text, int left, int top, int width,
                   int height) {
  auto *label = Place(new QLabel(text, parent), name, left, top, width, height);
  const QSize hint = label->sizeHint();
  label->resize(std::max(width, hint.width()), std::max(height, hint.height()));
  return label;
}

// The address text is pure black or pure red whatever the theme, so the field brings its own light base
// for both to stay readable on a dark one; the rest of the palette follows the theme.
const QColor kAddrBase(255, 255, 255);
// Windows' grey text: the disabled field (during a search) on that base.
const QColor kAddrDisabledText(109, 109, 109);

void SetTextColor(QLineEdit *edit, const QColor &color) {
  QPalette p = edit->palette();
  p.setColor(QPalette::Active, QPalette::Text, color);
  p.setColor(QPalette::Inactive, QPalette::Text, color);
  p.setColor(QPalette::Disabled, QPalette::Text, kAddrDisabledText);
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
    p.setColor(group, QPalette::Base, kAddrBase);
  edit->setPalette(p);
}

}  // namespace

QString CaptionFor(const QString &executable) {
  std::uint16_t major = 0, minor = 0, release = 0, build = 0;
  if (!ReadFileVersion(executable, major, minor, release, build)) return QStringLiteral("Lintaro");
  return QStringLiteral("Поиск устройства %1.%2.%3.%4").arg(major).arg(minor).arg(release).arg(build);
}

int ClientWidthForFrame(int frameWidth) {
  if (frameWidth <= 0) return TMainForm::kClientWidth;
  return std::max(TMainForm::kClientWidth, TMainForm::kOuterWidth - frameWidth);
}

TMainForm::TMainForm(platform::MessageSink &messages, QWidget *parent)
    : QMainWindow(parent), FMessages(messages) {
  setObjectName(QStringLiteral("MainForm"));
  setWindowTitle(QStringLiteral("Lintaro"));
  EnsureTahoma();
  setFont(DesignFont(11));
  CreateControls();
  ConnectSearch();
  SetTabOrder();
  setFixedWidth(kClientWidth);
  resize(kClientWidth, kClientHeight);
  if (const QScreen *s = screen() ? screen() : QGuiApplication::primaryScreen()) {
    const QRect area = s->availableGeometry();
    move(area.center() - QPoint(kOuterWidth / 2, kClientHeight / 2));
  }
  DevLV->setFocus();
  platform::Guarded(FMessages, [this] { FormCreate(); });
}

TMainForm::~TMainForm() {
  platform::Guarded(FMessages, [this] { FormDestroy(); });
}

void TMainForm::CreateControls() {
  auto *client = new QWidget(this);
  auto *column = new QVBoxLayout(client);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  setCentralWidget(client);

  Panel1 = new QWidget(client);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setFixedHeight(217);

  CreateResultList(client);
  // The result list comes before the panel when tabbing through the window.
  column->addWidget(Panel1);
  column->addWidget(DevLV, 1);

  CreatePanel();
  SetAccessibleNames();
  CreateStatusBar();

  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto *enter = new QShortcut(QKeySequence(key), this);
    enter->setContext(Qt::WindowShortcut);
    connect(enter, &QShortcut::activated, this, [this] { DefaultButtonKey(); });
  }
  // Esc is Останов: during a search each row takes the focus, so the button is hard to reach by Tab.
  auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  escape->setContext(Qt::WindowShortcut);
  connect(escape, &QShortcut::activated, BtnStop, &QPushButton::click);
  CreateResultActions();
  connect(SpeedButton1, &QToolButton::clicked, this,
          [this] { platform::Guarded(FMessages, [this] { SpeedButton1Click(); }); });
  connect(AddrE, &QLineEdit::textChanged, this,
          [this] { platform::Guarded(FMessages, [this] { AddrEChange(); }); });
}

void TMainForm::CreateResultList(QWidget *client) {
  DevLV = new ResultListView(client);
  DevLV->setObjectName(QStringLiteral("DevLV"));
  DevLV->setAccessibleName(QStringLiteral("Результаты поиска"));
  DevLV->setRootIsDecorated(false);
  DevLV->setItemsExpandable(false);
  DevLV->setUniformRowHeights(true);
  DevLV->setAllColumnsShowFocus(true);
  DevLV->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Several rows can be selected for copying.
  DevLV->setSelectionMode(QAbstractItemView::ExtendedSelection);
  DevLV->setEditTriggers(QAbstractItemView::NoEditTriggers);
  DevLV->setHeaderLabels(
      {QStringLiteral("Адрес"), QStringLiteral("Скорость"), QStringLiteral("Имя прибора")});
  DevLV->header()->setStretchLastSection(false);
  DevLV->header()->setSectionsMovable(false);
  DevLV->setColumnWidth(0, 80);
  DevLV->setColumnWidth(1, 70);
  DevLV->setColumnWidth(2, 260);
  // The check mark of found rows no taller than the text, so that no row grows for it.
  DevLV->setIconSize(QSize(11, 11));
}

void TMainForm::CreatePanel() {
  QWidget *p = Panel1;
  Label12 = PlaceLabel(p, "Label12", QStringLiteral("Имя компьютера (с сервером ModBus):"), 9, 13, 195, 13);
  MachineNameE = Place(new QLineEdit(p), "MachineNameE", 222, 10, 211, 21);
  MachineNameE->setToolTip(QStringLiteral("Имя удаленного компьютера"));

  Label6 = PlaceLabel(p, "Label6", QStringLiteral("COM-порт"), 8, 40, 51, 13);
  lbPorts = Place(new QListWidget(p), "lbPorts", 64, 40, 113, 89);
  lbPorts->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lbPorts->setFont(DesignFont(12));
  lbPorts->setUniformItemSizes(true);
  lbPorts->setItemDelegate(new FixedHeightDelegate(14, lbPorts));

  SpeedButton1 = Place(new QToolButton(p), "SpeedButton1", 184, 40, 23, 22);
  SpeedButton1->setAutoRaise(true);
  SpeedButton1->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
  // Reached by Tab (Space presses it), not taken by a click, as a flat button does.
  SpeedButton1->setFocusPolicy(Qt::TabFocus);
  SpeedButton1->setAccessibleName(QStringLiteral("Обновить список COM-портов"));

  LinkTypeRG = Place(new TRadioGroup(QStringLiteral("Тип канала"),
                                     {QStringLiteral("RS232/RS422"), QStringLiteral("RS485")}, 2, p),
                     "LinkTypeRG", 221, 32, 212, 40);
  LinkTypeRG->SetItemIndex(0);
  LinkParityControlRG =
      Place(new TRadioGroup(QStringLiteral("Контроль четности"),
                            {QStringLiteral("Нет"), QStringLiteral("Odd"), QStringLiteral("Even")}, 3, p),
            "LinkParityControlRG", 221, 72, 212, 33);
  LinkParityControlRG->SetItemIndex(0);

  StopOnFoundCB = Place(new QCheckBox(QStringLiteral("Остановиться после удачной попытки"), p),
                        "StopOnFoundCB", 221, 111, 214, 17);
  // Like the labels, the box's text is never cut.
  StopOnFoundCB->resize(std::max(214, StopOnFoundCB->sizeHint().width()), 17);

  Label3 = PlaceLabel(p, "Label3", QStringLiteral("Кол-во попыток:"), 8, 137, 86, 13);
  RetriesUD = Place(new TUpDown(QStringLiteral("Edit1"), p), "RetriesUD", 100, 134, 41 + 15, 21);
  RetriesUD->setRange(1, 100);
  RetriesUD->SetPosition(1);
  Edit1 = RetriesUD->Edit();

  Label4 = PlaceLabel(p, "Label4", QStringLiteral("Задержка ответа, мс"), 168, 137, 108, 13);
  DelayUD = Place(new TUpDown(QStringLiteral("Edit2"), p), "DelayUD", 280, 134, 41 + 15, 21);
  DelayUD->setRange(0, 32767);
  DelayUD->setGroupSeparatorShown(true);
  // The C locale omits group separators unless asked; the delay shows them in every locale.
  QLocale delayLocale;
  delayLocale.setNumberOptions(delayLocale.numberOptions() & ~QLocale::OmitGroupSeparator);
  DelayUD->setLocale(delayLocale);
  DelayUD->SetPosition(500);
  Edit2 = DelayUD->Edit();

  Label2 = PlaceLabel(p, "Label2", QStringLiteral("Скорость, бод от") + QString(34, QLatin1Char(' ')) + "до",
                      8, 165, 204, 13);
  MinComSpeedCB = Place(new QComboBox(p), "MinComSpeedCB", 100, 162, 81, 21);
  MinComSpeedCB->addItems(ComSpeeds());
  MinComSpeedCB->setCurrentIndex(0);
  MaxComSpeedCB = Place(new QComboBox(p), "MaxComSpeedCB", 225, 162, 81, 21);
  MaxComSpeedCB->addItems(ComSpeeds());
  MaxComSpeedCB->setCurrentIndex(9);

  BtnSearch = Place(new QPushButton(QStringLiteral("&Поиск"), p), "BtnSearch", 316, 162, 117, 21);
  BtnSearch->setDefault(true);

  Label1 = PlaceLabel(p, "Label1", QStringLiteral("Адреса (1, 2, 10-20):"), 8, 192, 106, 13);
  AddrE = Place(new QLineEdit(p), "AddrE", 120, 189, 185, 21);
  AddrE->setToolTip(QStringLiteral("Список адресов: 1, 2, 10-20"));

  BtnStop = Place(new QPushButton(QStringLiteral("Останов"), p), "BtnStop", 316, 189, 117, 21);
  BtnStop->setEnabled(false);

  // The speed boxes cover the blanks of Label2, so the label stays beneath them.
  Label2->lower();
}

void TMainForm::SetAccessibleNames() {
  QWidget *p = Panel1;
  // Assistive technology reaches each control under its label's text.
  Label12->setBuddy(MachineNameE);
  Label6->setBuddy(lbPorts);
  Label3->setBuddy(RetriesUD);
  Label4->setBuddy(DelayUD);
  Label2->setBuddy(MinComSpeedCB);
  Label1->setBuddy(AddrE);
  MachineNameE->setAccessibleName(Label12->text());
  lbPorts->setAccessibleName(Label6->text());
  RetriesUD->setAccessibleName(Label3->text());
  Edit1->setAccessibleName(Label3->text());
  DelayUD->setAccessibleName(Label4->text());
  Edit2->setAccessibleName(Label4->text());
  // Label2 is the buddy of the lower speed box; the upper one has its own label with Label2's "до",
  // never shown, so that assistive technology finds a label for it too.
  MaxComSpeedLabel = new QLabel(QStringLiteral("до"), p);
  MaxComSpeedLabel->setObjectName(QStringLiteral("MaxComSpeedLabel"));
  MaxComSpeedLabel->setBuddy(MaxComSpeedCB);
  MaxComSpeedLabel->hide();
  MinComSpeedCB->setAccessibleName(QStringLiteral("Скорость, бод от"));
  MaxComSpeedCB->setAccessibleName(QStringLiteral("до"));
  AddrE->setAccessibleName(Label1->text());
  LinkTypeRG->setAccessibleName(LinkTypeRG->title());
  LinkParityControlRG->setAccessibleName(LinkParityControlRG->title());
  StopOnFoundCB->setAccessibleName(StopOnFoundCB->text());
  BtnSearch->setAccessibleName(QStringLiteral("Поиск"));
  BtnStop->setAccessibleName(BtnStop->text());
}

void TMainForm::CreateStatusBar() {
  MainSB = new QStatusBar(this);
  MainSB->setObjectName(QStringLiteral("MainSB"));
  MainSB->setFixedHeight(19);
  // The last panel reaches to the window's edge; the window's frame still sizes its height.
  MainSB->setSizeGripEnabled(false);
  // Opaque bar and panels: a panel's new text repaints that panel alone, not the bar and the window
  // beneath it (a search changes two panels per row).
  MainSB->setAutoFillBackground(true);
  FSpeedPanel = new StatusPanel(MainSB);
  FSpeedPanel->setObjectName(QStringLiteral("MainSBPanel0"));
  FSpeedPanel->setFixedWidth(70);
  // The panels have no accessible names of their own: assistive technology reads what they show.
  FSpeedPanel->setAccessibleDescription(QStringLiteral("Скорость"));
  FStatePanel = new StatusPanel(MainSB);
  FStatePanel->setObjectName(QStringLiteral("MainSBPanel1"));
  FStatePanel->setFixedWidth(250);
  // The rest of the bar; a long text is cut rather than widening the fixed-width window.
  FProgressPanel = new StatusPanel(MainSB);
  FProgressPanel->setObjectName(QStringLiteral("MainSBPanel2"));
  FProgressPanel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  for (QLabel *panel : {FSpeedPanel, FStatePanel, FProgressPanel}) {
    panel->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    panel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Texts come from the server and the line too: shown as they are, never as markup.
    panel->setTextFormat(Qt::PlainText);
    panel->setAutoFillBackground(true);
    MainSB->addWidget(panel, panel == FProgressPanel ? 1 : 0);
  }
  setStatusBar(MainSB);
}

void TMainForm::SetTabOrder() {
  QList<QWidget *> chain{DevLV, MachineNameE};
  for (TRadioGroup *g : {LinkTypeRG, LinkParityControlRG})
    for (int i = 0; i < g->Count(); ++i) chain << g->Button(i);
  chain << AddrE << BtnSearch << BtnStop << MinComSpeedCB << MaxComSpeedCB << StopOnFoundCB << RetriesUD
        << DelayUD << lbPorts << SpeedButton1;
  for (qsizetype i = 1; i < chain.size(); ++i) setTabOrder(chain[i - 1], chain[i]);
}

QLabel *TMainForm::MainSBPanel(int index) const {
  switch (index) {
    case 0:
      return FSpeedPanel;
    case 1:
      return FStatePanel;
    case 2:
      return FProgressPanel;
    default:
      return nullptr;
  }
}

void TMainForm::SetCurrSpeedIndex(int index) {
  FCurrSpeedIndex = index;
  FSpeedPanel->setText(MinComSpeedCB->itemText(index));
}

void TMainForm::FormCreate() {
  AddrE->setText(QStringLiteral("1-255"));
  SelectedCOMPorts.clear();
  RefreshPortList();
  LoadSettings();
  setWindowTitle(CaptionFor(QCoreApplication::applicationFilePath()));
}

void TMainForm::FormClose() {
  SaveSettings();
}

void TMainForm::FormDestroy() {
  SelectedCOMPorts.clear();
}

void TMainForm::closeEvent(QCloseEvent *event) {
  platform::Guarded(FMessages, [this] { FormClose(); });
  event->accept();
}

void TMainForm::AddrEChange() {
  ParseAddrList();
}

void TMainForm::ParseAddrList() {
  AddrParseResult r = ParseAddrText(AddrE->text());
  Addrs = std::move(r.addrs);
  if (r.valid) {
    BtnSearch->setEnabled(true);
    SetTextColor(AddrE, QColor(0, 0, 0));
  } else {
    BtnSearch->setEnabled(false);
    SetTextColor(AddrE, QColor(255, 0, 0));
  }
}

void TMainForm::DefaultButtonKey() {
  QWidget *focus = QApplication::focusWidget();
  QAbstractButton *focused = qobject_cast<QPushButton *>(focus);
  if (focus == SpeedButton1) focused = SpeedButton1;
  QAbstractButton *target = focused && focused->window() == this ? focused : BtnSearch;
  // click() does nothing for a disabled button.
  target->click();
}

void TMainForm::showEvent(QShowEvent *event) {
  QMainWindow::showEvent(event);
  FitWidthToFrame();
  WatchInput();
}

void TMainForm::moveEvent(QMoveEvent *event) {
  QMainWindow::moveEvent(event);
  FitWidthToFrame();
}

void TMainForm::resizeEvent(QResizeEvent *event) {
  QMainWindow::resizeEvent(event);
  // The bar is as wide as the window anyway. Fixed, it keeps a new text in a panel (two per row of a
  // search) from laying out the whole window again, which also starts an animation of its parts.
  if (MainSB->minimumWidth() != width() || MainSB->maximumWidth() != width()) MainSB->setFixedWidth(width());
}

// The window manager's frame is known only once the window is on screen.
void TMainForm::FitWidthToFrame() {
  const int clientWidth = ClientWidthForFrame(frameGeometry().width() - geometry().width());
  if (clientWidth != minimumWidth() || clientWidth != maximumWidth()) setFixedWidth(clientWidth);
}
