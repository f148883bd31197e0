#pragma once

#include <QLabel>
#include <QSize>

// A status bar panel. Its size never follows its text: the bar has a fixed height and each panel a fixed
// width or the rest of the bar. A selectable label lays its text out once more for each size hint, and the
// search gives two new texts per row; so the hints are kept while the panel shows a line of text, and
// taken anew when it turns empty or not, or its font, style or frame changes.
// A selectable label also paints through a text document laid out anew for each text; while nothing is
// selected the panel draws its line itself, at the place the document would put it.
class StatusPanel : public QLabel {
 public:
  using QLabel::QLabel;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent *e) override;
  void paintEvent(QPaintEvent *e) override;

 private:
  void Refresh() const;
  // The height of one line in the label's document, for the font.
  qreal LineHeight() const;

  mutable QSize hint_;
  mutable QSize minimumHint_;
  mutable bool hintEmpty_ = true;
  mutable bool refreshing_ = false;
  mutable qreal lineHeight_ = -1;
};
