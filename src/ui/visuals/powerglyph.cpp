#include "powerglyph.h"

namespace tessel::ui {

QImage powerGlyphImage(int pixels, const QColor &) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

} // namespace tessel::ui
