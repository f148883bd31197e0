#include "ResultListView.h"

#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <vector>

namespace {

// Rows as high as their text: a found row's check mark fits in that height rather than raising the row
// (and, with uniform heights, every row) by the icon's margins.
// The tree view asks for the first row's size at every layout, and measuring a text lays it out: the
// last few answers are kept, by all that goes into them.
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
    Measured key{opt.text,
                 opt.font,
                 opt.fontMetrics.height(),
                 int(opt.features),
                 int(opt.displayAlignment),
                 int(opt.textElideMode),
                 opt.decorationSize,
                 style,
                 widget};
    for (const Measured &m : measured_)
      if (m.Same(key)) return m.size;
    key.size = style->sizeFromContents(QStyle::CT_ItemViewItem, &opt, QSize(), widget);
    if (measured_.size() >= kKept) measured_.erase(measured_.begin());
    measured_.push_back(key);
    return key.size;
  }

 private:
  struct Measured {
    QString text;
    QFont font;
    int lineHeight;
    int features;
    int alignment;
    int elide;
    QSize decorationSize;
    const QStyle *style;
    const QWidget *widget;
    QSize size{};
    bool Same(const Measured &o) const {
      return text == o.text && font == o.font && lineHeight == o.lineHeight && features == o.features &&
             alignment == o.alignment && elide == o.elide && decorationSize == o.decorationSize &&
             style == o.style && widget == o.widget;
    }
  };
  static constexpr std::size_t kKept = 8;
  mutable std::vector<Measured> measured_;
};

// Rows that stream in change the scroll bar's range at each row; its thumb follows at most every
// kIntervalMs, unless the user is at the bar (hovering, dragging, a button held).
class ResultScrollBar : public QScrollBar {
 public:
  static constexpr int kIntervalMs = 250;

  explicit ResultScrollBar(QWidget *parent) : QScrollBar(Qt::Vertical, parent), later_(this) {
    later_.setSingleShot(true);
    connect(&later_, &QTimer::timeout, this, [this] { update(); });
  }

  // A held update goes with the paint that comes now, rather than in a wake-up of its own after it.
  void UpdateDue() {
    if (!later_.isActive()) return;
    later_.stop();
    update();
  }

 protected:
  void sliderChange(SliderChange change) override {
    const bool byTheList = change == SliderRangeChange || change == SliderValueChange;
    if (byTheList && isVisible() && !isSliderDown() && repeatAction() == SliderNoAction && !underMouse() &&
        painted_.isValid() && painted_.elapsed() < kIntervalMs) {
      if (!later_.isActive()) later_.start(int(kIntervalMs - painted_.elapsed()));
      return;
    }
    QScrollBar::sliderChange(change);
  }
  // The update put off stays due even when a paint came meanwhile: that one may have been a grab.
  void paintEvent(QPaintEvent *e) override {
    painted_.start();
    QScrollBar::paintEvent(e);
  }

 private:
  QElapsedTimer painted_;
  QTimer later_;
};

// The header's size from its sections' texts: the tree view asks for it at every layout, and the header
// measures its texts anew each time. Kept until what it is measured from changes.
class ResultHeader : public QHeaderView {
 public:
  explicit ResultHeader(QWidget *parent) : QHeaderView(Qt::Horizontal, parent) {
    // On a member's life, so that nothing reaches hint_ once this part of the object is gone.
    const auto stale = [this] { hint_ = QSize(); };
    connect(this, &QHeaderView::sectionCountChanged, &watch_, stale);
    connect(this, &QHeaderView::sectionResized, &watch_, stale);
    connect(this, &QHeaderView::sortIndicatorChanged, &watch_, stale);
  }

  QSize sizeHint() const override {
    if (!hint_.isValid()) hint_ = QHeaderView::sizeHint();
    return hint_;
  }
  void setModel(QAbstractItemModel *m) override {
    hint_ = QSize();
    if (model()) disconnect(model(), &QAbstractItemModel::headerDataChanged, &watch_, nullptr);
    QHeaderView::setModel(m);
    if (m) connect(m, &QAbstractItemModel::headerDataChanged, &watch_, [this] { hint_ = QSize(); });
  }

 protected:
  bool event(QEvent *e) override {
    switch (e->type()) {
      case QEvent::FontChange:
      case QEvent::StyleChange:
      case QEvent::LocaleChange:
      case QEvent::LayoutDirectionChange:
      case QEvent::PaletteChange:
        hint_ = QSize();
        break;
      default:
        break;
    }
    return QHeaderView::event(e);
  }

 private:
  mutable QSize hint_;
  QObject watch_;
};

}  // namespace

ResultListView::ResultListView(QWidget *parent) : QTreeWidget(parent), deferred_(this) {
  setItemDelegate(new TextHeightDelegate(this));
  setVerticalScrollBar(new ResultScrollBar(this));
  setHeader(new ResultHeader(this));
  deferred_.setSingleShot(true);
  connect(&deferred_, &QTimer::timeout, this, [this] { doItemsLayout(); });
  const auto changed = [this] { otherChange_ = true; };
  QAbstractItemModel *m = model();
  // On a member's life: the tree widget's own destructor deletes the model, which then still signals.
  QObject *watch = &modelWatch_;
  connect(m, &QAbstractItemModel::rowsRemoved, watch, changed);
  connect(m, &QAbstractItemModel::rowsMoved, watch, changed);
  connect(m, &QAbstractItemModel::layoutChanged, watch, changed);
  connect(m, &QAbstractItemModel::modelReset, watch, changed);
  connect(m, &QAbstractItemModel::columnsInserted, watch, changed);
  connect(m, &QAbstractItemModel::columnsRemoved, watch, changed);
  connect(m, &QAbstractItemModel::columnsMoved, watch, changed);
  connect(m, &QAbstractItemModel::headerDataChanged, watch, changed);
  // While a layout is put off, the view leaves a changed row to the whole repaint that the layout brings.
  connect(m, &QAbstractItemModel::dataChanged, watch, [this](const QModelIndex &topLeft) {
    if (repaintFrom_ >= 0) repaintFrom_ = std::min(repaintFrom_, topLeft.row());
  });
}

bool ResultListView::event(QEvent *e) {
  switch (e->type()) {
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::LayoutDirectionChange:
    case QEvent::Show:
      otherChange_ = true;
      break;
    default:
      break;
  }
  return QTreeWidget::event(e);
}

void ResultListView::rowsInserted(const QModelIndex &parent, int start, int end) {
  if (!parent.isValid() && end == model()->rowCount() - 1)
    repaintFrom_ = repaintFrom_ < 0 ? start : std::min(repaintFrom_, start);
  else
    otherChange_ = true;
  QTreeWidget::rowsInserted(parent, start, end);
}

bool ResultListView::sectionsFollowContents() const {
  const QHeaderView *h = header();
  for (int i = 0; i < h->count(); ++i)
    if (h->sectionResizeMode(i) == QHeaderView::ResizeToContents) return true;
  return false;
}

qint64 ResultListView::interval() const {
  return std::clamp<qint64>(kLayoutShare * lastLayoutNs_ / 1000000, paceMs_,
                            std::max(paceMs_, kLongestLayoutIntervalMs));
}

void ResultListView::LayOutDue() {
  if (deferred_.isActive()) {
    deferred_.stop();
    // Whatever the time since the last one.
    lastLayout_.invalidate();
    doItemsLayout();
  }
  if (auto *bar = dynamic_cast<ResultScrollBar *>(verticalScrollBar())) bar->UpdateDue();
}

void ResultListView::SetLayoutPace(int ms) {
  const int pace = std::clamp(ms, kLayoutIntervalMs, 2 * kLongestLayoutIntervalMs);
  if (pace == paceMs_) return;
  const bool sooner = pace < paceMs_;
  paceMs_ = pace;
  if (sooner && deferred_.isActive()) {
    const qint64 due = std::max<qint64>(0, interval() - (lastLayout_.isValid() ? lastLayout_.elapsed() : 0));
    if (deferred_.remainingTime() > due) deferred_.start(int(due));
  }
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
  QWidget *port = viewport();
  // The tree view's own layout ends in an update of the whole viewport; held back here when only appended
  // rows are new (the attribute, not setUpdatesEnabled(), which repaints all when it is set again).
  const bool onlyAppended =
      !otherChange_ && repaintFrom_ > 0 && !port->testAttribute(Qt::WA_UpdatesDisabled) && isVisible();
  const int from = repaintFrom_;
  repaintFrom_ = -1;
  otherChange_ = false;
  // The header lays out its sections anew too and repaints them, though appended rows change none of
  // them (the columns have fixed widths or stretch, never widths from the rows' contents).
  QWidget *headerPort = header()->viewport();
  const bool headerStays =
      onlyAppended && !headerPort->testAttribute(Qt::WA_UpdatesDisabled) && !sectionsFollowContents();
  if (onlyAppended) port->setAttribute(Qt::WA_UpdatesDisabled, true);
  if (headerStays) headerPort->setAttribute(Qt::WA_UpdatesDisabled, true);
  laying_ = true;
  QTreeWidget::doItemsLayout();
  laying_ = false;
  if (headerStays) headerPort->setAttribute(Qt::WA_UpdatesDisabled, false);
  if (onlyAppended) {
    port->setAttribute(Qt::WA_UpdatesDisabled, false);
    const QRect first = visualRect(model()->index(from, 0));
    if (first.isValid())
      port->update(0, first.top(), port->width(), port->height() - first.top());
    else
      port->update();
  }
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
