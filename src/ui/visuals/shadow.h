#pragma once
// A soft shadow behind a rounded shape of the item's own size: a pre-blurred image of the shape, drawn
// offset by offsetY and spreading `blur` pixels beyond the item's edges. It uses no shader effect, so
// every scene graph backend draws it, the software one included. Place it under the shape with the same
// geometry; its colour's alpha and the item's opacity set its strength.
#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QtQml/qqml.h>

namespace tessel::ui {

// The shadow's picture: a w × h rounded rect (corner radius r) in `color`, blurred with a Gaussian of
// standard deviation blur / 2, on a transparent image with `margin(blur)` pixels around it; all sizes
// multiplied by `scale` (device pixels per item pixel).
QImage shadowImage(QSizeF size, qreal cornerRadius, qreal blur, const QColor &color, qreal scale = 1.0);
// The same in two steps: the blurred coverage (Alpha8), then that coverage in a colour.
QImage shadowMask(QSizeF size, qreal cornerRadius, qreal blur, qreal scale = 1.0);
QImage tintedShadow(const QImage &mask, const QColor &color);
// How far the blurred picture reaches beyond the shape (item pixels).
qreal shadowMargin(qreal blur);
// The scale a shadow's picture is made at for a device scale: a wide blur leaves no detail that half
// the device pixels would lose (the texture's linear filtering fills them in), at a quarter of the work.
qreal shadowPictureScale(qreal blur, qreal deviceScale);

class Shadow : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal cornerRadius READ cornerRadius WRITE setCornerRadius NOTIFY cornerRadiusChanged)
  Q_PROPERTY(qreal blur READ blur WRITE setBlur NOTIFY blurChanged)
  Q_PROPERTY(qreal offsetY READ offsetY WRITE setOffsetY NOTIFY offsetYChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
  explicit Shadow(QQuickItem *parent = nullptr);

  qreal cornerRadius() const { return cornerRadius_; }
  qreal blur() const { return blur_; }
  qreal offsetY() const { return offsetY_; }
  QColor color() const { return color_; }
  void setCornerRadius(qreal r);
  void setBlur(qreal b);
  void setOffsetY(qreal y);
  void setColor(const QColor &c);

Q_SIGNALS:
  void cornerRadiusChanged();
  void blurChanged();
  void offsetYChanged();
  void colorChanged();

protected:
  QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override;
  void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;

private:
  void changed();

  qreal cornerRadius_ = 0;
  qreal blur_ = 10;
  qreal offsetY_ = 0;
  QColor color_ = QColor(0, 0, 0);
  // The blurred shape (made again when the size, radius, blur or scale change; null until then) and
  // whether the picture needs tinting again.
  QImage mask_;
  bool dirty_ = true;
  // The current picture's size in item pixels and the scale it was made at (shadowPictureScale).
  QSizeF pictureSize_;
  qreal pictureScale_ = 0;
};

} // namespace tessel::ui
