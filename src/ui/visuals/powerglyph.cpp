#include "powerglyph.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace tessel::ui {

void paintPowerGlyph(QPainter &painter, qreal unit, const QColor &color) {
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

GlyphPlacement powerGlyphPlacement(int pixels) {
  // The drawing with its line spans x 3.4…20.6 and y 1.9…21.6 of the 24 units (centre 12, 11.75);
  // it is made 94 % of the image high and centred.
  const qreal scale = pixels * 0.94 / 19.7;
  return GlyphPlacement{scale, QPointF(pixels / 2.0 - 12 * scale, pixels / 2.0 - 11.75 * scale)};
}

QImage powerGlyphImage(int pixels, const QColor &color) {
  QImage image(std::max(0, pixels), std::max(0, pixels), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  if (pixels <= 0) return image;
  const GlyphPlacement place = powerGlyphPlacement(pixels);
  QPainter painter(&image);
  painter.translate(place.offset);
  paintPowerGlyph(painter, place.scale, color);
  return image;
}

} // namespace tessel::ui
