#pragma once

// The result list. A tree view lays out all its rows anew after every insertion, so a search that appends
// a row per request and scrolls to it costs time in proportion to the rows already there. This one lays
// out at most once per frame while rows stream in, and a scroll asked for meanwhile follows that layout.
// A layout of many rows takes long itself, so layouts are kept apart by a multiple of the last one's
// duration as well: laying out stays a small share of the time however long the list grows.
// The tree view repaints all it shows after each layout; when rows were only appended since the last one,
// the rows already shown are unchanged, so only the new ones are painted (a scroll moves the rest).

#include <QElapsedTimer>
#include <QPersistentModelIndex>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>

class ResultListView : public QTreeWidget {
  Q_OBJECT
 public:
  explicit ResultListView(QWidget *parent = nullptr);

  void doItemsLayout() override;
  void scrollTo(const QModelIndex &index, ScrollHint hint = EnsureVisible) override;
  // QTreeWidget's own goes past scrollTo, straight to the tree view's.
  void scrollToItem(const QTreeWidgetItem *item, ScrollHint hint = EnsureVisible);

  // The least time between layouts while rows stream in, up to twice the longest interval: the pace the
  // window paints at (a layout nobody sees yet is wasted). Lowered, a layout put off comes at the new pace.
  void SetLayoutPace(int ms);
  // A layout put off, and the scroll bar's update put off, happen now: the window is about to paint.
  void LayOutDue();

  // About one frame.
  static constexpr int kLayoutIntervalMs = 16;
  // Layouts take at most about 1/kLayoutShare of the time, and the list is never older than the longest
  // interval, or the pace set when that is longer.
  static constexpr int kLayoutShare = 20;
  static constexpr int kLongestLayoutIntervalMs = 250;

 protected:
  bool event(QEvent *e) override;
  void rowsInserted(const QModelIndex &parent, int start, int end) override;

 private:
  bool tooSoon() const;
  bool sectionsFollowContents() const;
  qint64 interval() const;

  // Inside the tree view's own layout.
  bool laying_ = false;
  // Since the last layout: the first row appended at the end or changed (-1: none appended), and whether
  // anything else changed.
  int repaintFrom_ = -1;
  bool otherChange_ = true;
  QElapsedTimer lastLayout_;
  qint64 lastLayoutNs_ = 0;
  int paceMs_ = kLayoutIntervalMs;
  // A child of the view, as its other timers are.
  QTimer deferred_;
  QPersistentModelIndex pendingScroll_;
  // The context of the connections to the model, gone before the tree widget's own destructor runs.
  QObject modelWatch_;
  ScrollHint pendingHint_ = EnsureVisible;
};
