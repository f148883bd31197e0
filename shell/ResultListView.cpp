/*
 * Limits how often a tree relays out its rows, so that frequent changes don't spend the time on
 * layouts. A layout asked for too soon is put off to a single-shot timer, and a scroll asked for
 * meanwhile is remembered and done right after that layout.
 */
#include "ResultListView.h"

ResultListView::ResultListView(QWidget *parent) : QTreeWidget(parent) {
  deferred_.setSingleShot(true);
  connect(&deferred_, &QTimer::timeout, this, [this] { doItemsLayout(); });
}

// Nanoseconds become milliseconds after the multiplication: a 20 ms layout gives 20 times
// kLayoutShare, held between the two limits. Slower layouts thus come further apart.
qint64 ResultListView::interval() const {
  return std::clamp<qint64>(kLayoutShare * lastLayoutNs_ / 1000000, kLayoutIntervalMs,
                            kLongestLayoutIntervalMs);
}

// A hidden view and the very first layout are never put off.
bool ResultListView::tooSoon() const {
  return isVisible() && lastLayout_.isValid() && lastLayout_.elapsed() < interval();
}

void ResultListView::doItemsLayout() {
  if (tooSoon()) {
    if (!deferred_.isActive()) deferred_.start(int(interval() - lastLayout_.elapsed()));
    return;
  }
  deferred_.stop();
  lastLayout_.start();
  QTreeWidget::doItemsLayout();
  lastLayoutNs_ = lastLayout_.nsecsElapsed();
  if (pendingScroll_.isValid()) {
    // Copied and cleared before scrolling, because the base scrollTo can itself run a pending
    // layout and come back here.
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
    // The interval may run out after the check above, so the delay is kept from going negative.
    if (!deferred_.isActive()) deferred_.start(int(std::max<qint64>(0, interval() - lastLayout_.elapsed())));
    return;
  }
  QTreeWidget::scrollTo(index, hint);
}

void ResultListView::scrollToItem(const QTreeWidgetItem *item, ScrollHint hint) {
  scrollTo(indexFromItem(item), hint);
}
