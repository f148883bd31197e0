#include "StatusPanel.h"

#include <QEvent>

QSize StatusPanel::sizeHint() const {
  // QLabel's minimum hint asks for the hint itself.
  if (refreshing_) return QLabel::sizeHint();
  Refresh();
  return hint_;
}

QSize StatusPanel::minimumSizeHint() const {
  if (refreshing_) return QLabel::minimumSizeHint();
  Refresh();
  return minimumHint_;
}

bool StatusPanel::event(QEvent *e) {
  switch (e->type()) {
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::ContentsRectChange:
      hint_ = QSize();
      break;
    default:
      break;
  }
  return QLabel::event(e);
}

void StatusPanel::Refresh() const {
  if (hint_.isValid() && hintEmpty_ == text().isEmpty()) return;
  refreshing_ = true;
  hint_ = QLabel::sizeHint();
  minimumHint_ = QLabel::minimumSizeHint();
  refreshing_ = false;
  hintEmpty_ = text().isEmpty();
}
