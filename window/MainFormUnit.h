#pragma once

#include <QElapsedTimer>
#include <QIcon>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <vector>

#include "Messages.h"
#include "RadioGroup.h"
#include "ResultExport.h"
#include "ResultListView.h"
#include "SearchProgress.h"
#include "UpDown.h"

class QAction;
class QCheckBox;
class QComboBox;
class QEventLoop;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStatusBar;
class QTimer;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class QWindow;
class TMainDM;

// The window caption for an executable: "Поиск устройства a.b.c.d" from its file version, or "Lintaro"
// when it has none.
QString CaptionFor(const QString &executable);

// Client width that, with a window manager frame of frameWidth pixels (left plus right), gives the
// window's outer width of 455. Without a frame the client keeps the 439 pixels the panel is laid out
// for, and it never gets narrower than that.
int ClientWidthForFrame(int frameWidth);

// The main window. Controls are public members named as in the window's design, each with that
// objectName; geometry is in 96-dpi pixels. The spinners are TUpDown spin boxes (RetriesUD, DelayUD)
// whose line edits are Edit1 and Edit2.
class TMainForm : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr int kClientWidth = 439;
  static constexpr int kOuterWidth = 455;
  static constexpr int kClientHeight = 480;
  // The pause of the port list's refresh button before it reads the ports again.
  static constexpr int kPortRefreshPauseMs = 100;

  explicit TMainForm(platform::MessageSink &messages, QWidget *parent = nullptr);
  ~TMainForm() override;

  platform::MessageSink &Messages() { return FMessages; }
  // The server module, created after the window by the main block.
  void SetMainDM(TMainDM &dm) { FMainDM = &dm; }
  TMainDM *MainDM() const { return FMainDM; }

  // Status bar panel 0 (current speed), 1 (state texts) or 2 (progress); nullptr for any other index.
  QLabel *MainSBPanel(int index) const;

  // The result rows as the search recorded them, without the empty rows between ports: the selected
  // ones (all when none is selected), or all.
  QList<ResultRow> ResultRows(bool selectedOnly) const;
  // Ctrl+C and "Копировать": the selected rows (all when none is) to the clipboard, tab-separated.
  void CopyResults();
  // "Сохранить в файл...": all rows as CSV to a file the user chooses.
  void SaveResults();
  // Asks for the file to save to; an empty name cancels. The window asks with a file dialog.
  using SaveFileChooser = std::function<QString()>;
  void SetSaveFileChooser(SaveFileChooser chooser) { FChooseSaveFile = std::move(chooser); }
  QAction *CopyResultsAction() const { return FCopyAction; }
  QAction *SaveResultsAction() const { return FSaveAction; }

  int CurrSpeedIndex() const { return FCurrSpeedIndex; }
  // Stores the index and shows its speed text in panel 0.
  void SetCurrSpeedIndex(int index);

  const std::vector<std::uint8_t> &AddrList() const { return Addrs; }

  QWidget *Panel1;
  QLabel *Label12;
  QLineEdit *MachineNameE;
  QLabel *Label6;
  QListWidget *lbPorts;
  QToolButton *SpeedButton1;
  TRadioGroup *LinkTypeRG;
  TRadioGroup *LinkParityControlRG;
  QCheckBox *StopOnFoundCB;
  QLabel *Label3;
  QLineEdit *Edit1;
  TUpDown *RetriesUD;
  QLabel *Label4;
  QLineEdit *Edit2;
  TUpDown *DelayUD;
  QLabel *Label2;
  QComboBox *MinComSpeedCB;
  QComboBox *MaxComSpeedCB;
  // Not on screen: the label that assistive technology finds for MaxComSpeedCB.
  QLabel *MaxComSpeedLabel;
  QPushButton *BtnSearch;
  QLabel *Label1;
  QLineEdit *AddrE;
  QPushButton *BtnStop;
  ResultListView *DevLV;
  QStatusBar *MainSB;

  // Search state.
  QStringList SelectedCOMPorts;
  int COMPortsCount = 0;
  int CurrentPortIndex = 0;
  QString DevName;
  QString MBRes;
  int Res = 0;

  // The search sweep (SearchSweep.cpp).
  void BtnSearchClick();
  void BtnStopClick();
  void WMExchangeResult();
  void QueryCurrentAddress();
  bool NextAddress();
  bool NextSpeed();
  bool NextPort();
  bool OpenChannel();
  // Returns whether it wrote Connected false, that is whether a channel-state notification follows.
  bool CloseChannel();
  // How a wait for the channel-state notification ended.
  enum class WaitResult { Changed, Deadline, Abandoned };
  WaitResult WaitConnectionChange();

  // From the first request until the search ends (stop on found, sweep complete, Stop), also while halted.
  bool Searching() const { return FSearching; }
  // How long WaitConnectionChange waits for the server's channel-state notification.
  int ConnectionWaitTimeout() const { return FConnectionWaitMs; }
  void SetConnectionWaitTimeout(int ms) { FConnectionWaitMs = ms; }
  static constexpr int kConnectionWaitMs = 10000;
  // While a search runs the window paints at most once a frame while the user is at it (input within
  // kUserActingMs), and at a steady pace otherwise: each paint of the rows costs about as much as a row.
  static constexpr int kPaintIntervalMs = 16;
  static constexpr int kQuietPaintIntervalMs = 250;
  static constexpr int kUserActingMs = 1000;
  // A paint held now comes at the new pace.
  void SetQuietPaintInterval(int ms);

 protected:
  bool event(QEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void moveEvent(QMoveEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  void CreateControls();
  void CreateResultList(QWidget *client);
  void CreatePanel();
  void SetAccessibleNames();
  void CreateStatusBar();
  void SetTabOrder();
  void FormCreate();
  void FormClose();
  void FormDestroy();
  void AddrEChange();
  void ParseAddrList();
  void RefreshPortList();
  void SpeedButton1Click();
  void LoadSettings();
  void SaveSettings();
  // Enter presses the focused push button or refresh button, else the default button BtnSearch.
  void DefaultButtonKey();
  void FitWidthToFrame();
  // The search sweep's own helpers.
  void ConnectSearch();
  void WatchChannelNotifications();
  void ChannelNotified();
  void EndSearch(const QString &text);
  void AbandonSearch();
  void Halt(const QString &text);
  // True when a paint asked for now is held for the search's paint pace.
  bool PaintLater();
  int PaintInterval() const;
  // A held paint comes within a frame: the user acts, or the rows stop.
  void PaintHeldSoon();
  void WatchInput();
  bool Stale(std::uint64_t generation) const { return generation != FSearchGeneration; }
  // Closes the channel and waits for the notification that follows, when one does.
  WaitResult CloseAndWait();
  // Opens the channel at the current port and speed and waits until the server tells its state;
  // true when it is open and the search may ask.
  bool ReopenAndWait(std::uint64_t generation);
  // The result rows' data and the progress panel (MainFormResults.cpp).
  void CreateResultActions();
  // The row of the result that came, read before the next request moves the sweep on.
  ResultRow CurrentResultRow() const;
  // Counts the result that came; ShowProgress shows the count. Before the next request: that starts the
  // next row's time.
  void ResultCounted();
  // Appends the row at the end of the list with its data, a found device marked; its index.
  QPersistentModelIndex AppendResultRow(const ResultRow &row);
  SweepPlace ProgressPlace(int addressesDone) const;
  void ProgressStarted();
  void ProgressRequestSent();
  void ProgressEnded();
  void ShowProgress();
  QString ChooseSaveFile();

  platform::MessageSink &FMessages;
  TMainDM *FMainDM = nullptr;
  QLabel *FSpeedPanel;
  QLabel *FStatePanel;
  QLabel *FProgressPanel;
  QAction *FCopyAction = nullptr;
  QAction *FSaveAction = nullptr;
  SaveFileChooser FChooseSaveFile;
  SearchProgress FProgress;
  QElapsedTimer FProgressClock;
  // The found rows' check mark: one icon, so its picture is made once, not for every row.
  QIcon FFoundMark;

  int FCurrSpeedIndex = 0;
  // Walked by the search sweep.
  int CurrentAddrIndex = 0;
  std::vector<std::uint8_t> Addrs;
  std::uint8_t CurrentAddress() const { return Addrs[static_cast<std::size_t>(CurrentAddrIndex)]; }

  // Bumped by every end of a search (and by closing the window): a waiting step or a late result of an
  // older search sees a different number and does nothing.
  std::uint64_t FSearchGeneration = 0;
  bool FSearching = false;
  // BtnSearchClick is opening the channel; a second press meanwhile is ignored.
  bool FStarting = false;
  // A GetDeviceName request whose result has not come yet.
  bool FRequestPending = false;
  // Channel-state notifications still owed for the Connected writes made so far.
  int FOwedChanges = 0;
  int FConnectionWaitMs = kConnectionWaitMs;
  QEventLoop *FWaitLoop = nullptr;
  QElapsedTimer FLastPaint;
  QTimer *FPaintTimer = nullptr;
  int FQuietPaintMs = kQuietPaintIntervalMs;
  // The last input to the window (mouse, keys, wheel, touch), from its native window.
  QElapsedTimer FLastInput;
  QPointer<QWindow> FInputWindow;
  TMainDM *FWatchedDM = nullptr;
  QMetaObject::Connection FChannelWatch;
};
