#include "powerglyph.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace tessel::ui {

void paintPowerGlyph(QPainter &painter, qreal pixels, const QColor &color) {
  const qreal unit = pixels / 24.0;
  QPainterPath path;
  // Qt's arc angles run counter-clockwise from three o'clock: from 60° (upper right) clockwise by 300°
  // to 120° (upper left), leaving the gap at the top.
  const QRectF ring(12 - 7.5, 13 - 7.5, 15, 15);
  path.arcMoveTo(ring, 60);
  path.arcTo(ring, 60, -300);
  path.moveTo(12, 3);
  path.lineTo(12, 11.5);

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.scale(unit, unit);
  // Small icons keep a stroke of at least 1.5 device pixels so the ring does not break up.
  QPen pen(color, std::max(2.2, 1.5 / unit), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(path);
  painter.restore();
}

QImage powerGlyphImage(int pixels, const QColor &color) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  if (pixels <= 0) return image;
  QPainter painter(&image);
  paintPowerGlyph(painter, pixels, color);
  return image;
}

} // namespace tessel::ui
