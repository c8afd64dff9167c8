#pragma once
// The power glyph painted into an image (the tray icon at 16, 22, 24, 32 and 48 px), transparent around it.
// Same drawing as Glyph { name: "power" }: on a 24-unit square, a ring of radius 7.5 about (12, 13) open
// 60° at the top, and a stroke from (12, 3) down to (12, 11.5), 2.2 units wide with round ends.
#include <QColor>
#include <QImage>

class QPainter;

namespace tessel::ui {

QImage powerGlyphImage(int pixels, const QColor &color);
// Paints the glyph into the square of `pixels` at the painter's origin.
void paintPowerGlyph(QPainter &painter, qreal pixels, const QColor &color);

} // namespace tessel::ui
