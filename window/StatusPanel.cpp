#include "StatusPanel.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>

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
      lineHeight_ = -1;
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

qreal StatusPanel::LineHeight() const {
  if (lineHeight_ < 0) {
    QTextDocument doc;
    doc.setDocumentMargin(0);
    doc.setDefaultFont(font());
    doc.setPlainText(QStringLiteral("x"));
    lineHeight_ = doc.documentLayout()->documentSize().height();
  }
  return lineHeight_;
}

void StatusPanel::paintEvent(QPaintEvent *e) {
  // A selection, a focused panel (its text cursor) or a text that is not a plain line: the label's own.
  if (hasSelectedText() || hasFocus() || textFormat() != Qt::PlainText || wordWrap() || !pixmap().isNull() ||
      text().contains(QLatin1Char('\n'))) {
    QLabel::paintEvent(e);
    return;
  }
  QPainter p(this);
  drawFrame(&p);
  // Where the label places its document: inside the margin and the indent (half an "x" beside a frame),
  // a line high, centred as aligned.
  const int m = margin();
  QRectF r = contentsRect().adjusted(m, m, -m, -m);
  const Qt::Alignment a = QStyle::visualAlignment(layoutDirection(), alignment());
  int shift = indent();
  if (shift < 0 && frameWidth()) shift = fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 - m;
  if (shift > 0) {
    if (a & Qt::AlignLeft) r.setLeft(r.left() + shift);
    if (a & Qt::AlignRight) r.setRight(r.right() - shift);
    if (a & Qt::AlignTop) r.setTop(r.top() + shift);
    if (a & Qt::AlignBottom) r.setBottom(r.bottom() - shift);
  }
  const qreal line = LineHeight();
  qreal y = 0;
  if (a & Qt::AlignVCenter)
    y = std::max((r.height() - line) / 2, qreal(0));
  else if (a & Qt::AlignBottom)
    y = std::max(r.height() - line, qreal(0));
  // On whole pixels, as the label puts its document.
  const QRect at = QRectF(r.x(), r.y() + y, r.width(), r.height()).toAlignedRect();
  p.translate(at.topLeft());
  p.setClipRect(QRect(QPoint(0, 0), at.size()));
  p.setPen(palette().color(foregroundRole()));
  // One line at the top, as the document lays it out: no leading above it.
  QTextLayout layout(text(), font(), this);
  layout.setCacheEnabled(true);
  layout.beginLayout();
  QTextLine one = layout.createLine();
  one.setPosition(QPointF(0, 0));
  layout.endLayout();
  qreal x = 0;
  if (a & Qt::AlignRight)
    x = at.width() - one.naturalTextWidth();
  else if (a & Qt::AlignHCenter)
    x = (at.width() - one.naturalTextWidth()) / 2;
  layout.draw(&p, QPointF(x, 0));
}
