// What the user takes away from a search, and the panel that tells how far it has come. Each result
// row keeps what the search knew of it as item data, so copying and saving never read cell texts back.

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QStandardPaths>
#include <QStyle>
#include <QTreeWidget>

#include "MainFormUnit.h"

namespace {

// Item data of a result row's first cell. An empty row between ports has none of them.
constexpr int kRowPortRole = Qt::UserRole;
constexpr int kRowAddressRole = Qt::UserRole + 1;
constexpr int kRowCodeRole = Qt::UserRole + 2;
constexpr int kRowTimeRole = Qt::UserRole + 3;

const QString kSaveFailed = QStringLiteral("Не удалось сохранить файл «%1»: %2");
const QString kFoundDescription = QStringLiteral("Прибор найден");

bool IsResult(const QTreeWidgetItem *item) {
  return item->data(0, kRowCodeRole).isValid();
}

// The column whose cells of found rows carry the mark: the device's name.
constexpr int kFoundMarkColumn = 2;

// A found device's row stands out among the failures: bold, with a check mark before the name (the
// window's Tahoma is hardly bolder at its size), and described as found to assistive technology. Its
// texts stay as they are, so copies and files do not change.
void MarkFound(QTreeWidgetItem *item, const QIcon &mark) {
  for (int column = 0; column < item->columnCount(); ++column) {
    QFont font = item->font(column);
    font.setBold(true);
    item->setFont(column, font);
    item->setData(column, Qt::AccessibleDescriptionRole, kFoundDescription);
  }
  item->setIcon(kFoundMarkColumn, mark);
}

ResultRow RowOf(const QTreeWidgetItem *item) {
  return {item->data(0, kRowPortRole).toString(),
          item->data(0, kRowAddressRole).toInt(),
          item->text(1),
          item->text(2),
          item->data(0, kRowCodeRole).toInt(),
          item->data(0, kRowTimeRole).toDateTime()};
}

}  // namespace

void TMainForm::CreateResultActions() {
  FCopyAction = new QAction(QStringLiteral("Копировать"), DevLV);
  FCopyAction->setObjectName(QStringLiteral("CopyResultsA"));
  FCopyAction->setShortcut(QKeySequence::Copy);
  FCopyAction->setShortcutContext(Qt::WidgetShortcut);
  FSaveAction = new QAction(QStringLiteral("Сохранить в файл..."), DevLV);
  FSaveAction->setObjectName(QStringLiteral("SaveResultsA"));
  DevLV->addAction(FCopyAction);
  DevLV->addAction(FSaveAction);
  DevLV->setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(FCopyAction, &QAction::triggered, this,
          [this] { platform::Guarded(FMessages, [this] { CopyResults(); }); });
  connect(FSaveAction, &QAction::triggered, this,
          [this] { platform::Guarded(FMessages, [this] { SaveResults(); }); });
}

QList<ResultRow> TMainForm::ResultRows(bool selectedOnly) const {
  QList<ResultRow> all, selected;
  for (int i = 0; i < DevLV->topLevelItemCount(); ++i) {
    const QTreeWidgetItem *item = DevLV->topLevelItem(i);
    if (!IsResult(item)) continue;
    all << RowOf(item);
    if (item->isSelected()) selected << all.last();
  }
  // A selection of nothing but empty rows copies nothing rather than everything.
  const bool anySelected = !DevLV->selectedItems().isEmpty();
  return selectedOnly && anySelected ? selected : all;
}

void TMainForm::CopyResults() {
  QGuiApplication::clipboard()->setText(ResultsTsv(ResultRows(true)));
}

void TMainForm::SaveResults() {
  // The rows as they are when the user asks, even if a running search adds more meanwhile.
  const QList<ResultRow> rows = ResultRows(false);
  const QString path = FChooseSaveFile ? FChooseSaveFile() : ChooseSaveFile();
  if (path.isEmpty()) return;
  const QString reason = WriteResultsFile(path, rows);
  if (!reason.isEmpty()) FMessages.showMessage(kSaveFailed.arg(QDir::toNativeSeparators(path), reason));
}

QString TMainForm::ChooseSaveFile() {
  QFileDialog dialog(this, QStringLiteral("Сохранить в файл"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters({QStringLiteral("CSV (*.csv)"), QStringLiteral("Все файлы (*)")});
  dialog.setDefaultSuffix(QStringLiteral("csv"));
  dialog.setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
  dialog.selectFile(QStringLiteral("Результаты поиска.csv"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().constFirst();
}

ResultRow TMainForm::CurrentResultRow() const {
  // In UTC: the local time asks for the time zone (a file check) each time; it is shown in local time.
  return {SelectedCOMPorts[CurrentPortIndex],
          int(CurrentAddress()),
          MinComSpeedCB->itemText(FCurrSpeedIndex),
          Res == 0 ? DevName : MBRes,
          Res,
          QDateTime::currentDateTimeUtc()};
}

void TMainForm::ResultCounted() {
  FProgress.RowDone(FProgressClock.elapsed(), FCurrSpeedIndex, Res == 0,
                    RequestsLeft(ProgressPlace(CurrentAddrIndex + 1)));
}

QPersistentModelIndex TMainForm::AppendResultRow(const ResultRow &row) {
  QString first = QString::number(row.address);
  if (COMPortsCount >= 2) first += QStringLiteral("   ") + row.port;
  auto *item = new QTreeWidgetItem(DevLV, QStringList{first, row.speed, row.text});
  item->setData(0, kRowPortRole, row.port);
  item->setData(0, kRowAddressRole, row.address);
  item->setData(0, kRowCodeRole, row.code);
  item->setData(0, kRowTimeRole, row.time);
  if (row.code == 0) {
    if (FFoundMark.isNull()) FFoundMark = DevLV->style()->standardIcon(QStyle::SP_DialogApplyButton);
    MarkFound(item, FFoundMark);
  }
  return QPersistentModelIndex(DevLV->model()->index(DevLV->topLevelItemCount() - 1, 0));
}

SweepPlace TMainForm::ProgressPlace(int addressesDone) const {
  // The speed boxes as they are now: the sweep reads them again at its next step.
  return {int(SelectedCOMPorts.size()),
          CurrentPortIndex,
          int(Addrs.size()),
          addressesDone,
          FCurrSpeedIndex,
          MinComSpeedCB->currentIndex(),
          MaxComSpeedCB->currentIndex()};
}

void TMainForm::ProgressStarted() {
  FProgressClock.start();
  FProgress.Start(0, RequestsLeft(ProgressPlace(0)));
  ShowProgress();
}

void TMainForm::ProgressRequestSent() {
  FProgress.RequestSent(FProgressClock.elapsed());
}

void TMainForm::ProgressEnded() {
  FProgress.Finish(FProgressClock.elapsed());
  ShowProgress();
}

void TMainForm::ShowProgress() {
  FProgressPanel->setText(FProgress.Text());
  FProgressPanel->setToolTip(FProgress.LongText());
}
