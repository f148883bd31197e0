#pragma once

#include <QGroupBox>
#include <QList>
#include <QStringList>

class QRadioButton;

// A captioned group of radio buttons laid out in columns, read and written by item index (-1 = none).
// Tab reaches the group once, on its chosen item (the first when none is chosen); the arrow keys move
// between the items.
class TRadioGroup : public QGroupBox {
  Q_OBJECT

 public:
  TRadioGroup(const QString &caption, const QStringList &items, int columns, QWidget *parent = nullptr);

  int ItemIndex() const;
  // Values below -1 give -1 and values past the last item give the last item.
  void SetItemIndex(int index);
  int Count() const { return static_cast<int>(Buttons.size()); }
  int Columns() const { return FColumns; }
  QStringList Items() const;
  QRadioButton *Button(int index) const;

 Q_SIGNALS:
  // The user or the program chose another item.
  void ItemIndexChanged(int index);

 protected:
  void resizeEvent(QResizeEvent *event) override;
  void changeEvent(QEvent *event) override;

 private:
  void ArrangeButtons();
  void UpdateFocusPolicies();
  void ButtonToggled();

  QList<QRadioButton *> Buttons;
  int FColumns;
  int FLastIndex = -1;
};
