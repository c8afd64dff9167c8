#include "squarefield.h"

#include "palette/palette.h"
#include "squares.h"
#include "support/fieldtime.h"

#include <QEvent>
#include <QPainter>
#include <QQuickWindow>

namespace tessel::ui {

void paintSquares(QPainter &painter, double w, double h, double t, const QColor &color) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  const qreal base = painter.opacity();
  squarefield::forEach(w, h, t, [&painter, base](const Square &s) {
    painter.setOpacity(base * s.opacity);
    painter.drawRoundedRect(QRectF(s.x, s.y, s.side, s.side), 2.0, 2.0);
  });
  painter.restore();
}

SquareField::SquareField(QQuickItem *parent) : QQuickPaintedItem(parent) {
  setOpaquePainting(false);
  setAntialiasing(true);
  setAcceptedMouseButtons(Qt::NoButton);
  setAcceptTouchEvents(false);
  setAcceptHoverEvents(false);
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(kFrameMs);
  connect(&timer_, &QTimer::timeout, this, &SquareField::nextFrame);
  frameTime_ = fieldtime::now();
}

void SquareField::paint(QPainter *painter) {
  paintSquares(*painter, width(), height(), frameTime_, Palette::ink());
  frames_.fetch_add(1, std::memory_order_relaxed);
  // paint() may run on the render thread; the signal goes out on the item's own thread.
  QMetaObject::invokeMethod(this, &SquareField::framesChanged, Qt::QueuedConnection);
}

void SquareField::nextFrame() {
  frameTime_ = fieldtime::now();
  update();
}

void SquareField::componentComplete() {
  QQuickPaintedItem::componentComplete();
  watchWindow(window());
}

void SquareField::itemChange(ItemChange change, const ItemChangeData &value) {
  QQuickPaintedItem::itemChange(change, value);
  if (change == ItemSceneChange) watchWindow(value.window);
  else if (change == ItemVisibleHasChanged) reconsider();
}

void SquareField::watchWindow(QQuickWindow *window) {
  if (window_ != window) {
    if (window_) {
      window_->removeEventFilter(this);
      disconnect(window_, nullptr, this, nullptr);
    }
    window_ = window;
    if (window_) {
      // Expose changes have no signal of their own; they arrive as events on the window.
      window_->installEventFilter(this);
      connect(window_, &QWindow::visibleChanged, this, &SquareField::reconsider);
      connect(window_, &QWindow::visibilityChanged, this, &SquareField::reconsider);
      connect(window_, &QWindow::windowStateChanged, this, &SquareField::reconsider);
    }
  }
  reconsider();
}

bool SquareField::eventFilter(QObject *watched, QEvent *event) {
  if (watched == window_ && event->type() == QEvent::Expose)
    QMetaObject::invokeMethod(this, &SquareField::reconsider, Qt::QueuedConnection);
  return QQuickPaintedItem::eventFilter(watched, event);
}

void SquareField::reconsider() {
  const bool seen = isComponentComplete() && isVisible() && window_ && window_->isVisible() && window_->isExposed() &&
                    window_->visibility() != QWindow::Minimized && window_->visibility() != QWindow::Hidden &&
                    !(window_->windowStates() & Qt::WindowMinimized);
  if (seen == timer_.isActive()) return;
  if (seen) {
    timer_.start();
    nextFrame();
  } else {
    timer_.stop();
  }
  Q_EMIT tickingChanged();
}

} // namespace tessel::ui
