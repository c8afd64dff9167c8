#include "squarefield.h"

#include "palette/palette.h"
#include "squares.h"
#include "support/fieldtime.h"

#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGOpacityNode>
#include <QSGTexture>
#include <memory>
#include <vector>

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

namespace {

// One square's picture: the rounded square in `color`, fully opaque (its opacity node fades it).
QImage squareImage(int side, const QColor &color) {
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  painter.drawRoundedRect(QRectF(0, 0, side, side), 2.0, 2.0);
  return image;
}

// The field's node: the two square textures and a pool of square nodes, the k-th drawn square of a
// frame in the k-th node; unused nodes are faded to 0 (the renderer skips them). Nodes are added only
// when a frame has more squares than any before.
class FieldNode final : public QSGNode {
public:
  ~FieldNode() override = default;
  std::unique_ptr<QSGTexture> small, large;
  struct Slot {
    QSGOpacityNode *opacity;
    QSGImageNode *image;
  };
  std::vector<Slot> slots;
};

} // namespace

SquareField::SquareField(QQuickItem *parent) : QQuickItem(parent) {
  setFlag(ItemHasContents, true);
  setAcceptedMouseButtons(Qt::NoButton);
  setAcceptTouchEvents(false);
  setAcceptHoverEvents(false);
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(kFrameMs);
  connect(&timer_, &QTimer::timeout, this, &SquareField::nextFrame);
  frameTime_ = fieldtime::now();
}

QSGNode *SquareField::updatePaintNode(QSGNode *old, UpdatePaintNodeData *) {
  auto *node = static_cast<FieldNode *>(old);
  QQuickWindow *w = window();
  if (!w) return node;
  if (!node) {
    node = new FieldNode;
    node->small.reset(w->createTextureFromImage(squareImage(8, Palette::ink())));
    node->large.reset(w->createTextureFromImage(squareImage(12, Palette::ink())));
  }
  size_t used = 0;
  squarefield::forEach(width(), height(), frameTime_, [&](const Square &sq) {
    QSGTexture *texture = sq.side > 8.0 ? node->large.get() : node->small.get();
    const QRectF rect(sq.x, sq.y, sq.side, sq.side);
    if (used == node->slots.size()) {
      // Set up whole before it joins the tree: the renderer takes a new node as it is.
      QSGImageNode *image = w->createImageNode();
      image->setOwnsTexture(false);
      image->setTexture(texture);
      image->setSourceRect(QRectF(QPointF(0, 0), texture->textureSize()));
      image->setRect(rect);
      auto *opacity = new QSGOpacityNode;
      opacity->setOpacity(sq.opacity);
      opacity->appendChildNode(image);
      node->appendChildNode(opacity);
      node->slots.push_back({opacity, image});
      ++used;
      return;
    }
    const FieldNode::Slot &slot = node->slots[used++];
    if (slot.image->texture() != texture) {
      slot.image->setTexture(texture);
      slot.image->setSourceRect(QRectF(QPointF(0, 0), texture->textureSize()));
    }
    if (slot.image->rect() != rect) slot.image->setRect(rect);
    if (slot.opacity->opacity() != sq.opacity) slot.opacity->setOpacity(sq.opacity);
  });
  for (size_t k = used; k < node->slots.size(); ++k)
    if (node->slots[k].opacity->opacity() != 0.0) node->slots[k].opacity->setOpacity(0.0);
  frames_.fetch_add(1, std::memory_order_relaxed);
  // This may run on the render thread; the signal goes out on the item's own thread.
  QMetaObject::invokeMethod(this, &SquareField::framesChanged, Qt::QueuedConnection);
  return node;
}

void SquareField::nextFrame() {
  frameTime_ = fieldtime::now();
  update();
}

void SquareField::componentComplete() {
  QQuickItem::componentComplete();
  watchWindow(window());
}

void SquareField::itemChange(ItemChange change, const ItemChangeData &value) {
  QQuickItem::itemChange(change, value);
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
  return QQuickItem::eventFilter(watched, event);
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
