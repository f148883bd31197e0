#pragma once

#include <QSpinBox>

class QLineEdit;

// An edit with an up-down spinner: the spin box is the spinner, its line edit the edit, so each can be
// reached under its own name. Position() is the last valid value: text typed into the edit that is not a
// whole number within the range leaves it as it was.
class TUpDown : public QSpinBox {
  Q_OBJECT

 public:
  TUpDown(const QString &editName, QWidget *parent = nullptr);

  QLineEdit *Edit() const { return lineEdit(); }
  int Position() const { return value(); }
  // Values outside the range are limited to it.
  void SetPosition(int position) { setValue(position); }
};
