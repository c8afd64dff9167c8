#pragma once
// The animated field of faint squares (squares.h) as a Qt Quick item: redrawn at most 24 times a second,
// and only while someone can see it (the item visible, its window shown, exposed and not minimised), so
// a hidden window costs nothing. It takes no mouse or touch input: clicks reach what lies under it.
#include <QColor>
#include <QPointer>
#include <QQuickItem>
#include <QTimer>
#include <QtQml/qqml.h>
#include <atomic>

class QPainter;
class QWindow;

namespace tessel::ui {

// Paints the squares of time t on a w × h canvas with `painter`, in `color`. Allocates nothing per cell.
void paintSquares(QPainter &painter, double w, double h, double t, const QColor &color);

// Each square is a small scene-graph node (a rounded-square texture under an opacity node), so a frame
// marks only the squares that changed as dirty: the software renderer repaints those few rects instead
// of the whole window.
class SquareField : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  // Frames painted so far (for tests and measurements).
  Q_PROPERTY(int frames READ frames NOTIFY framesChanged)
  // Whether the frame timer runs (visible item in a shown, exposed, not minimised window).
  Q_PROPERTY(bool ticking READ ticking NOTIFY tickingChanged)

public:
  // The shortest time between two frames: 24 frames a second at most.
  static constexpr int kFrameMs = 42;

  explicit SquareField(QQuickItem *parent = nullptr);

  int frames() const { return frames_.load(std::memory_order_relaxed); }
  bool ticking() const { return timer_.isActive(); }

Q_SIGNALS:
  void framesChanged();
  void tickingChanged();

protected:
  QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *data) override;
  void itemChange(ItemChange change, const ItemChangeData &value) override;
  void componentComplete() override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void watchWindow(QQuickWindow *window);
  void reconsider();
  void nextFrame();

  QTimer timer_;
  QPointer<QQuickWindow> window_;
  // Set on the GUI thread before each update(); updatePaintNode() reads it while the GUI thread waits.
  double frameTime_ = 0;
  std::atomic<int> frames_{0};
};

} // namespace tessel::ui
