// The window's side of the settings file.

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>

#include "IniFile.h"
#include "MainFormUnit.h"
#include "SettingsFile.h"

namespace {
// A stored index outside the list chooses nothing.
void SetListIndex(QComboBox *box, int index) {
  box->setCurrentIndex(index >= 0 && index < box->count() ? index : -1);
}
}  // namespace

void TMainForm::LoadSettings() {
  const QString file = SettingsFileName();
  const StoredSettings s = file.isEmpty() ? StoredSettings{} : ReadSettings(TIniFile(file));
  // Below -1 chooses no item, past the last item the last one.
  LinkTypeRG->SetItemIndex(s.linkType);
  LinkParityControlRG->SetItemIndex(s.linkParityControl);
  StopOnFoundCB->setChecked(s.stopOnFound);
  // Values outside the spinners' ranges are brought into them.
  RetriesUD->SetPosition(s.retries);
  DelayUD->SetPosition(s.delay);
  SetListIndex(MinComSpeedCB, s.minComSpeed);
  SetListIndex(MaxComSpeedCB, s.maxComSpeed);
  AddrE->setText(s.addr);
  lbPorts->clearSelection();
  for (const QString &port : s.comPorts) {
    if (port.isEmpty()) continue;
    for (int i = 0; i < lbPorts->count(); ++i) {
      QListWidgetItem *item = lbPorts->item(i);
      if (item->text().compare(port, Qt::CaseInsensitive) == 0) {
        item->setSelected(true);
        break;
      }
    }
  }
}

void TMainForm::SaveSettings() {
  const QString file = SettingsFileName();
  if (file.isEmpty()) return;
  StoredSettings s;
  s.linkType = LinkTypeRG->ItemIndex();
  s.linkParityControl = LinkParityControlRG->ItemIndex();
  s.stopOnFound = StopOnFoundCB->isChecked();
  s.retries = RetriesUD->Position();
  s.delay = DelayUD->Position();
  s.minComSpeed = MinComSpeedCB->currentIndex();
  s.maxComSpeed = MaxComSpeedCB->currentIndex();
  s.addr = AddrE->text();
  for (int i = 0; i < lbPorts->count(); ++i)
    if (lbPorts->item(i)->isSelected()) s.comPorts << lbPorts->item(i)->text();
  TIniFile ini(file);
  // A key that cannot be written ends the saving there; the error names the file.
  WriteSettings(ini, s);
}
