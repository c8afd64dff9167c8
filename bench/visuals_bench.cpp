// The square field's cost per frame: the frame function over a whole 1440 × 900 screen (target 50 µs),
// and painting one frame of the 480 × 600 home window into an image, as the item does 24 times a second;
// and making the power button's shadow picture (once per change of its size or blur, so every frame of
// the blur's spring), at the scale the item makes it on a plain screen and at full resolution, and
// tinting it again (per change of its colour).
#include "ui/palette/palette.h"
#include "ui/visuals/shadow.h"
#include "ui/visuals/squarefield.h"
#include "ui/visuals/squares.h"

#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>

using namespace tessel::ui;

namespace {
// Today's times are about 8e8 s after the reference date; step a frame (1/24 s) per iteration.
constexpr double kStart = 8.2e8;
constexpr double kFrame = 1.0 / 24;
} // namespace

static void BM_SquaresVisit1440x900(benchmark::State &state) {
  double t = kStart;
  for (auto _ : state) {
    double sum = 0;
    squarefield::forEach(1440, 900, t, [&sum](const Square &s) { sum += s.opacity; });
    benchmark::DoNotOptimize(sum);
    t += kFrame;
  }
}
BENCHMARK(BM_SquaresVisit1440x900)->Unit(benchmark::kMicrosecond);

static void BM_SquaresList1440x900(benchmark::State &state) {
  double t = kStart;
  for (auto _ : state) {
    auto frame = squares(1440, 900, t);
    benchmark::DoNotOptimize(frame.data());
    t += kFrame;
  }
}
BENCHMARK(BM_SquaresList1440x900)->Unit(benchmark::kMicrosecond);

static void BM_PaintField480x600(benchmark::State &state) {
  QImage image(480, 600, QImage::Format_ARGB32_Premultiplied);
  double t = kStart;
  for (auto _ : state) {
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintSquares(painter, 480, 600, t, Palette::ink());
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
    t += kFrame;
  }
}
BENCHMARK(BM_PaintField480x600)->Unit(benchmark::kMicrosecond);

static void BM_ShadowPowerButton(benchmark::State &state) {
  const qreal scale = shadowPictureScale(26, 1.0);
  for (auto _ : state) {
    QImage picture = shadowImage(QSizeF(168, 168), 84, 26, QColor(255, 204, 0, 82), scale);
    benchmark::DoNotOptimize(picture.constBits());
  }
}
BENCHMARK(BM_ShadowPowerButton)->Unit(benchmark::kMicrosecond);

static void BM_ShadowPowerButtonFullResolution(benchmark::State &state) {
  for (auto _ : state) {
    QImage picture = shadowImage(QSizeF(168, 168), 84, 26, QColor(255, 204, 0, 82));
    benchmark::DoNotOptimize(picture.constBits());
  }
}
BENCHMARK(BM_ShadowPowerButtonFullResolution)->Unit(benchmark::kMicrosecond);

static void BM_ShadowRetint(benchmark::State &state) {
  const QImage mask = shadowMask(QSizeF(168, 168), 84, 26, shadowPictureScale(26, 1.0));
  for (auto _ : state) {
    QImage picture = tintedShadow(mask, QColor(52, 199, 89, 71));
    benchmark::DoNotOptimize(picture.constBits());
  }
}
BENCHMARK(BM_ShadowRetint)->Unit(benchmark::kMicrosecond);
