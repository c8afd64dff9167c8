#pragma once
// The power glyph painted into an image (the tray icon at 16, 22, 24, 32 and 48 px), transparent around it.
// Same drawing as Glyph { name: "power" }: on a 24-unit square, a ring of radius 7.5 about (12, 13) open
// 60° at the top, and a stroke from (12, 3) down to (12, 11.5), 2.2 units wide with round ends.
#include <QColor>
#include <QImage>
#include <QPointF>

class QPainter;

namespace tessel::ui {

// The glyph fills the image (a small margin left): tray icons are drawn small, so the 24-unit square's
// own margins are trimmed away.
QImage powerGlyphImage(int pixels, const QColor &color);
// Where powerGlyphImage() puts the 24-unit square: image pixel = unit × scale + offset (both axes).
struct GlyphPlacement {
  qreal scale = 1;
  QPointF offset;
  QPointF map(QPointF unit) const { return unit * scale + offset; }
};
GlyphPlacement powerGlyphPlacement(int pixels);
// Paints the glyph with its 24-unit square scaled to `unitScale` pixels per unit at the painter's origin.
void paintPowerGlyph(QPainter &painter, qreal unitScale, const QColor &color);

} // namespace tessel::ui
