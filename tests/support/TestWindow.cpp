/*
 * Drives the tool's form and server module for tests, by setting widgets and reading them back.
 * Open() builds the form first because the module takes a reference to it, then gives the module
 * to the form; Close() destroys them in the reverse order. The helpers that touch widgets need a
 * form, so they must not be called between Close() and Reopen().
 */
#include "TestWindow.h"

#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <QTreeWidget>

#include "DataModuleUnit.h"
#include "MainFormUnit.h"
#include "PortList.h"

TestWindow::TestWindow(platform::ole::ClassTable *classes) : classes_(classes) {
  Open();
}

TestWindow::~TestWindow() {
  Close();
}

void TestWindow::Open() {
  form_ = std::make_unique<TMainForm>(messages);
  dm_ = std::make_unique<TMainDM>(*form_, classes_);
  form_->SetMainDM(*dm_);
}

bool TestWindow::ShowActive() {
  form_->show();
  return QTest::qWaitForWindowActive(form_.get());
}

void TestWindow::Reopen() {
  Close();
  Open();
}

// dm() must not be used after this until Reopen() builds a new module.
void TestWindow::EndModule() {
  dm_.reset();
}

void TestWindow::Close() {
  dm_.reset();
  form_.reset();
}

void TestWindow::SetPorts(const QList<int> &numbers, const QList<int> &selected) {
  form_->lbPorts->clear();
  for (int n : numbers) {
    auto *item = new QListWidgetItem(QStringLiteral("COM%1").arg(n), form_->lbPorts);
    item->setData(kPortNumberRole, n);
    // Selection is kept by the list, so this works only because the constructor above already
    // added the item to it.
    item->setSelected(selected.contains(n));
  }
}

// Numbers the list lacks are passed over: asking for 3 and 9 in a list of 1 and 3 returns 1.
int TestWindow::SelectPorts(const QList<int> &numbers) {
  int selected = 0;
  for (int i = 0; i < form_->lbPorts->count(); ++i) {
    QListWidgetItem *item = form_->lbPorts->item(i);
    item->setSelected(numbers.contains(item->data(kPortNumberRole).toInt()));
    if (item->isSelected()) ++selected;
  }
  return selected;
}

void TestWindow::Setup(const QString &addrs, int minBaud, int maxBaud) {
  form_->AddrE->setText(addrs);
  form_->MinComSpeedCB->setCurrentIndex(SpeedIndex(minBaud));
  form_->MaxComSpeedCB->setCurrentIndex(SpeedIndex(maxBaud));
}

void TestWindow::SetOneAttempt(int delayMs, const QString &machine) {
  form_->RetriesUD->SetPosition(1);
  form_->DelayUD->SetPosition(delayMs);
  form_->MachineNameE->setText(machine);
}

// The index comes from the minimum list but Setup() uses it for the maximum too, so both must hold
// the same speeds in the same order.
int TestWindow::SpeedIndex(int baud) const {
  const int index = form_->MinComSpeedCB->findText(QString::number(baud));
  // A speed the list lacks is the test's own mistake; it fails rather than search at another speed.
  if (index < 0)
    QTest::qFail(qPrintable(QStringLiteral("%1 baud is not in the window's speed list").arg(baud)), __FILE__,
                 __LINE__);
  return index;
}

QStringList TestWindow::Rows() const {
  QStringList rows;
  for (int i = 0; i < form_->DevLV->topLevelItemCount(); ++i) {
    const QTreeWidgetItem *r = form_->DevLV->topLevelItem(i);
    rows << r->text(0) + '|' + r->text(1) + '|' + r->text(2);
  }
  return rows;
}
