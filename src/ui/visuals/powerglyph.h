#pragma once
// The power glyph painted into an image (the tray icon at 16, 22, 24, 32 and 48 px), transparent around it.
#include <QColor>
#include <QImage>

namespace tessel::ui {

QImage powerGlyphImage(int pixels, const QColor &color);

} // namespace tessel::ui
