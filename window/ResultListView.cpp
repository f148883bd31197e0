#include "ResultListView.h"

#include <QApplication>
#include <QStyle>
#include <QStyledItemDelegate>

namespace {

// Rows as high as their text: a found row's check mark fits in that height rather than raising the row
// (and, with uniform heights, every row) by the icon's margins.
class TextHeightDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    opt.features &= ~QStyleOptionViewItem::HasDecoration;
    opt.icon = QIcon();
    const QWidget *widget = opt.widget;
    const QStyle *style = widget ? widget->style() : QApplication::style();
    return style->sizeFromContents(QStyle::CT_ItemViewItem, &opt, QSize(), widget);
  }
};

}  // namespace

ResultListView::ResultListView(QWidget *parent) : QTreeWidget(parent), deferred_(this) {
  setItemDelegate(new TextHeightDelegate(this));
  deferred_.setSingleShot(true);
  connect(&deferred_, &QTimer::timeout, this, [this] { doItemsLayout(); });
}

qint64 ResultListView::interval() const {
  return std::clamp<qint64>(kLayoutShare * lastLayoutNs_ / 1000000, kLayoutIntervalMs,
                            kLongestLayoutIntervalMs);
}

bool ResultListView::tooSoon() const {
  return isVisible() && lastLayout_.isValid() && lastLayout_.elapsed() < interval();
}

void ResultListView::doItemsLayout() {
  // The tree view asks for a layout again from within its own (an empty list does so every time); that
  // one finishes the layout under way, as it does in the tree view. Put off, it would come back with a
  // layout that asks again: a layout and a paint per frame while nothing changes.
  if (laying_) {
    QTreeWidget::doItemsLayout();
    return;
  }
  if (tooSoon()) {
    if (!deferred_.isActive()) deferred_.start(int(interval() - lastLayout_.elapsed()));
    return;
  }
  deferred_.stop();
  lastLayout_.start();
  laying_ = true;
  QTreeWidget::doItemsLayout();
  laying_ = false;
  lastLayoutNs_ = lastLayout_.nsecsElapsed();
  if (pendingScroll_.isValid()) {
    const QModelIndex index = pendingScroll_;
    pendingScroll_ = QPersistentModelIndex();
    QTreeWidget::scrollTo(index, pendingHint_);
  }
}

void ResultListView::scrollTo(const QModelIndex &index, ScrollHint hint) {
  // While a layout waits, the rows it will place are not known to the view yet: the scroll comes after it.
  if (deferred_.isActive() || tooSoon()) {
    pendingScroll_ = index;
    pendingHint_ = hint;
    if (!deferred_.isActive()) deferred_.start(int(std::max<qint64>(0, interval() - lastLayout_.elapsed())));
    return;
  }
  QTreeWidget::scrollTo(index, hint);
}

void ResultListView::scrollToItem(const QTreeWidgetItem *item, ScrollHint hint) {
  scrollTo(indexFromItem(item), hint);
}
