/*
 * Builds a radio group whose chosen index is never stored as the truth but read from the buttons'
 * checked states. A click and SetItemIndex both end in the buttons' toggled signals, which move
 * the Tab stop and report the new index. Geometry is computed by hand, so it is redone on every
 * resize and font change.
 */
#include "RadioGroup.h"

#include <QEvent>
#include <QFontMetrics>
#include <QRadioButton>
#include <algorithm>

TRadioGroup::TRadioGroup(const QString &caption, const QStringList &items, int columns, QWidget *parent)
    : QGroupBox(caption, parent), FColumns(std::max(1, columns)) {
  setFocusPolicy(Qt::NoFocus);
  for (const QString &text : items) {
    auto *b = new QRadioButton(text, this);
    b->setAccessibleDescription(caption);
    connect(b, &QRadioButton::toggled, this, [this] { ButtonToggled(); });
    Buttons.append(b);
  }
  ArrangeButtons();
  UpdateFocusPolicies();
}

int TRadioGroup::ItemIndex() const {
  for (int i = 0; i < Count(); ++i)
    if (Buttons[i]->isChecked()) return i;
  return -1;
}

void TRadioGroup::SetItemIndex(int index) {
  // In an empty group this gives -1, equal to ItemIndex(), so the code below always has a button
  // to work on.
  index = std::clamp(index, -1, Count() - 1);
  if (index == ItemIndex()) return;
  if (index >= 0) {
    Buttons[index]->setChecked(true);
    return;
  }
  // An auto-exclusive button refuses to be unchecked by itself.
  QRadioButton *checked = Buttons[ItemIndex()];
  checked->setAutoExclusive(false);
  checked->setChecked(false);
  checked->setAutoExclusive(true);
}

QStringList TRadioGroup::Items() const {
  QStringList items;
  for (const QRadioButton *b : Buttons) items << b->text();
  return items;
}

QRadioButton *TRadioGroup::Button(int index) const {
  return index >= 0 && index < Count() ? Buttons[index] : nullptr;
}

void TRadioGroup::resizeEvent(QResizeEvent *event) {
  QGroupBox::resizeEvent(event);
  ArrangeButtons();
}

void TRadioGroup::changeEvent(QEvent *event) {
  QGroupBox::changeEvent(event);
  if (event->type() == QEvent::FontChange) ArrangeButtons();
}

// Columns of equal width below the caption; the rows share the height that the caption leaves.
void TRadioGroup::ArrangeButtons() {
  if (Buttons.isEmpty()) return;
  // Rounded up, and columns fill downwards: 5 items in 2 columns give 3 rows, items 0 to 2 on the
  // left, 3 and 4 on the right.
  const int rows = (Count() + FColumns - 1) / FColumns;
  const int captionHeight = QFontMetrics(font()).height();
  const int columnWidth = std::max(1, (width() - 10) / FColumns);
  // At least one pixel per row, so rowHeight never reaches zero in a group that is too low.
  const int free = std::max(rows, height() - captionHeight - 5);
  const int rowHeight = free / rows;
  const int top = captionHeight + 1 + (free % rows) / 2;
  for (int i = 0; i < Count(); ++i) {
    const int column = i / rows;
    const int row = i % rows;
    Buttons[i]->setGeometry(8 + column * columnWidth, top + row * rowHeight, columnWidth, rowHeight);
  }
}

void TRadioGroup::UpdateFocusPolicies() {
  const int chosen = std::max(0, ItemIndex());
  for (int i = 0; i < Count(); ++i)
    Buttons[i]->setFocusPolicy(i == chosen ? Qt::StrongFocus : Qt::ClickFocus);
}

void TRadioGroup::ButtonToggled() {
  UpdateFocusPolicies();
  const int index = ItemIndex();
  // Switching items toggles two buttons, the one losing the check and the one gaining it; the
  // comparison lets one signal out per change.
  if (index == FLastIndex) return;
  FLastIndex = index;
  Q_EMIT ItemIndexChanged(index);
}
