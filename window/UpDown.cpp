/*
 * Gives a spin box its own named line edit.
 */
#include "UpDown.h"

#include <QLineEdit>

TUpDown::TUpDown(const QString &editName, QWidget *parent) : QSpinBox(parent) {
  auto *edit = new QLineEdit(this);
  edit->setObjectName(editName);
  // This deletes the spin box's previous edit.
  setLineEdit(edit);
  setSingleStep(1);
}
