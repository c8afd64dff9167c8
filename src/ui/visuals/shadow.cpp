#include "shadow.h"

#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace tessel::ui {

namespace {

// Three box blurs in a row approximate a Gaussian; the widths follow the usual "boxes for a Gaussian"
// rule for standard deviation sigma.
std::array<int, 3> boxRadii(double sigma) {
  std::array<int, 3> out{};
  if (sigma <= 0) return out;
  const double ideal = std::sqrt(12.0 * sigma * sigma / 3.0 + 1.0);
  int lower = int(std::floor(ideal));
  if (lower % 2 == 0) --lower;
  const int upper = lower + 2;
  const double m = std::round((12.0 * sigma * sigma - 3.0 * lower * lower - 12.0 * lower - 9.0) / (-4.0 * lower - 4.0));
  for (int k = 0; k < 3; ++k) out[size_t(k)] = ((k < m ? lower : upper) - 1) / 2;
  return out;
}

// One box blur of radius r along each row, from src into dst. Outside the picture everything is
// transparent.
void rowPass(const std::vector<float> &src, std::vector<float> &dst, int w, int h, int r) {
  const size_t width = size_t(w);
  const size_t reach = size_t(r);
  const float scale = 1.0f / float(2 * r + 1);
  for (size_t line = 0; line < size_t(h); ++line) {
    const float *in = src.data() + line * width;
    float *out = dst.data() + line * width;
    float sum = 0;
    for (size_t k = 0; k <= std::min(reach, width - 1); ++k) sum += in[k];
    for (size_t k = 0; k < width; ++k) {
      out[k] = sum * scale;
      if (k + reach + 1 < width) sum += in[k + reach + 1];
      if (k >= reach) sum -= in[k - reach];
    }
  }
}

// The same along each column, a whole row at a time: every step reads and writes whole rows, which
// the compiler vectorises, instead of striding down one column after another.
void columnPass(const std::vector<float> &src, std::vector<float> &dst, int w, int h, int r) {
  const size_t width = size_t(w);
  const size_t height = size_t(h);
  const size_t reach = size_t(r);
  const float scale = 1.0f / float(2 * r + 1);
  std::vector<float> sums(width, 0.0f);
  const auto row = [&src, width](size_t y) { return src.data() + y * width; };
  for (size_t k = 0; k <= std::min(reach, height - 1); ++k)
    for (size_t x = 0; x < width; ++x) sums[x] += row(k)[x];
  for (size_t y = 0; y < height; ++y) {
    float *out = dst.data() + y * width;
    for (size_t x = 0; x < width; ++x) out[x] = sums[x] * scale;
    if (y + reach + 1 < height) {
      const float *in = row(y + reach + 1);
      for (size_t x = 0; x < width; ++x) sums[x] += in[x];
    }
    if (y >= reach) {
      const float *gone = row(y - reach);
      for (size_t x = 0; x < width; ++x) sums[x] -= gone[x];
    }
  }
}

} // namespace

qreal shadowMargin(qreal blur) { return std::ceil(std::max<qreal>(0, blur) * 1.5); }

qreal shadowPictureScale(qreal blur, qreal deviceScale) {
  // Below about 8 device pixels of blur the shape's own edge still shows and keeps full resolution.
  return blur * deviceScale >= 8 ? deviceScale / 2 : deviceScale;
}

QImage shadowMask(QSizeF size, qreal cornerRadius, qreal blur, qreal scale) {
  const qreal margin = shadowMargin(blur) * scale;
  const int w = std::max(1, int(std::ceil(size.width() * scale + 2 * margin)));
  const int h = std::max(1, int(std::ceil(size.height() * scale + 2 * margin)));

  QImage mask(w, h, QImage::Format_Alpha8);
  mask.fill(0);
  {
    QPainter p(&mask);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0));
    const qreal r = std::clamp<qreal>(cornerRadius, 0, std::min(size.width(), size.height()) / 2) * scale;
    p.drawRoundedRect(QRectF(margin, margin, size.width() * scale, size.height() * scale), r, r);
  }

  std::vector<float> a(size_t(w) * size_t(h)), b(a.size());
  for (int y = 0; y < h; ++y) {
    const uchar *line = mask.constScanLine(y);
    for (int x = 0; x < w; ++x) a[size_t(y) * size_t(w) + size_t(x)] = float(line[x]);
  }
  for (int r : boxRadii(std::max<qreal>(0, blur) * scale / 2.0)) {
    if (r <= 0) continue;
    rowPass(a, b, w, h, r);
    columnPass(b, a, w, h, r);
  }
  for (int y = 0; y < h; ++y) {
    uchar *line = mask.scanLine(y);
    // Rounded half up, which for coverage in 0..255 is what lround gives without its call per pixel.
    for (int x = 0; x < w; ++x)
      // NOLINTNEXTLINE(bugprone-incorrect-roundings): the values are never negative
      line[x] = uchar(std::clamp(int(a[size_t(y) * size_t(w) + size_t(x)] + 0.5f), 0, 255));
  }
  return mask;
}

QImage tintedShadow(const QImage &mask, const QColor &color) {
  QImage out(mask.size(), QImage::Format_ARGB32_Premultiplied);
  // Premultiplied components for each of the 256 coverage levels.
  std::array<QRgb, 256> levels{};
  const double alpha = color.alphaF();
  for (int k = 0; k < 256; ++k) {
    const double v = k / 255.0 * alpha;
    levels[size_t(k)] = qRgba(int(std::lround(color.redF() * v * 255)), int(std::lround(color.greenF() * v * 255)),
                              int(std::lround(color.blueF() * v * 255)), int(std::lround(v * 255)));
  }
  for (int y = 0; y < mask.height(); ++y) {
    const uchar *in = mask.constScanLine(y);
    auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
    for (int x = 0; x < mask.width(); ++x) line[x] = levels[in[x]];
  }
  return out;
}

QImage shadowImage(QSizeF size, qreal cornerRadius, qreal blur, const QColor &color, qreal scale) {
  return tintedShadow(shadowMask(size, cornerRadius, blur, scale), color);
}

Shadow::Shadow(QQuickItem *parent) : QQuickItem(parent) {
  setFlag(ItemHasContents, true);
  setAcceptedMouseButtons(Qt::NoButton);
}

void Shadow::setCornerRadius(qreal r) {
  if (qFuzzyCompare(r, cornerRadius_)) return;
  cornerRadius_ = r;
  Q_EMIT cornerRadiusChanged();
  changed();
}

void Shadow::setBlur(qreal b) {
  if (qFuzzyCompare(b, blur_)) return;
  blur_ = b;
  Q_EMIT blurChanged();
  changed();
}

void Shadow::setOffsetY(qreal y) {
  if (qFuzzyCompare(y, offsetY_)) return;
  offsetY_ = y;
  Q_EMIT offsetYChanged();
  // The picture stays; only where it is drawn moves.
  update();
}

void Shadow::setColor(const QColor &c) {
  if (c == color_) return;
  color_ = c;
  Q_EMIT colorChanged();
  // The blurred shape stays; only its tint is made again.
  dirty_ = true;
  update();
}

void Shadow::changed() {
  mask_ = QImage();
  dirty_ = true;
  update();
}

void Shadow::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  if (newGeometry.size() != oldGeometry.size()) changed();
}

QSGNode *Shadow::updatePaintNode(QSGNode *old, UpdatePaintNodeData *) {
  auto *node = static_cast<QSGImageNode *>(old);
  const qreal scale = shadowPictureScale(blur_, window() ? window()->effectiveDevicePixelRatio() : 1.0);
  if (width() <= 0 || height() <= 0 || !window()) {
    delete node;
    return nullptr;
  }
  if (!qFuzzyCompare(scale, pictureScale_)) mask_ = QImage();
  if (mask_.isNull()) {
    mask_ = shadowMask(size(), cornerRadius_, blur_, scale);
    dirty_ = true;
  }
  if (dirty_ || !node) {
    // A fresh node for a fresh picture: the node owns its one texture and frees it with itself.
    delete node;
    const QImage picture = tintedShadow(mask_, color_);
    node = window()->createImageNode();
    node->setOwnsTexture(true);
    node->setFiltering(QSGTexture::Linear);
    node->setTexture(window()->createTextureFromImage(picture));
    pictureSize_ = QSizeF(picture.size()) / scale;
    pictureScale_ = scale;
    dirty_ = false;
  }
  const qreal margin = shadowMargin(blur_);
  node->setRect(QRectF(QPointF(-margin, offsetY_ - margin), pictureSize_));
  return node;
}

} // namespace tessel::ui
