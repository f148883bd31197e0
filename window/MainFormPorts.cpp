// The port list of the main window.

#include <QCoreApplication>
#include <QListWidget>
#include <QTimer>
#include <QToolButton>

#include "MainFormUnit.h"
#include "PortList.h"
#include "SerialComm.h"

void TMainForm::RefreshPortList() {
  const int focused = lbPorts->currentRow();
  lbPorts->clear();
  // A port map that cannot be read leaves the list empty and goes to the general error report here, so
  // that start-up still loads the settings.
  platform::Guarded(FMessages, [this, focused] {
    // Permissions and adapters are read anew at every refresh: a user who fixed them sees it here.
    const std::vector<PortItem> items =
        PortItemsOf(platform::serialcomm::EnumeratePorts(), SystemPortDetails);
    for (const PortItem &p : items) {
      auto *item = new QListWidgetItem(p.text);
      item->setData(kPortNumberRole, int(p.number));
      item->setToolTip(p.toolTip);
      // Grey by colour only: the item stays selectable, the tooltip tells why it will not open.
      if (p.unavailable) item->setForeground(lbPorts->palette().brush(QPalette::Disabled, QPalette::Text));
      lbPorts->addItem(item);
    }
    const int row = FocusAfterRefresh(focused, lbPorts->count());
    if (row >= 0) lbPorts->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
  });
}

void TMainForm::SpeedButton1Click() {
  lbPorts->setEnabled(false);
  QCoreApplication::processEvents();
  // A short pause lets a device that is just being plugged in or out settle; a timer keeps the window
  // responsive meanwhile. The list is enabled again whatever the refresh gave.
  QTimer::singleShot(kPortRefreshPauseMs, this, [this] {
    RefreshPortList();
    lbPorts->setEnabled(true);
  });
}
