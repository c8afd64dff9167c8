/*
 * Turns a fixed table of colour fractions into QColor values, found by name through a scan or by
 * position through a cached array. The Palette getters use positions, so the table's order and
 * their indices must change together. White and black bypass the table.
 */
#include "palette.h"

#include <cmath>

namespace tessel::ui {

const std::array<PaletteEntry, 11> &paletteEntries() {
  static const std::array<PaletteEntry, 11> entries{{
      {"ink", 0.114, 0.114, 0.122},
      {"muted", 0.431, 0.431, 0.451},
      {"faint", 0.682, 0.682, 0.698},
      {"line", 0.902, 0.902, 0.91},
      {"fill", 0.949, 0.949, 0.969},
      {"blue", 0, 0.478, 1},
      {"green", 0.204, 0.78, 0.349},
      {"yellow", 1, 0.8, 0},
      {"gray", 0.898, 0.898, 0.918},
      {"red", 1, 0.231, 0.188},
      {"bg", 0.973, 0.975, 0.98},
  }};
  return entries;
}

QColor colorOf(const PaletteEntry &e) {
  // For example, 0.114 × 255 = 29.07 gives 29, and 0.478 × 255 = 121.89 gives 122.
  const auto byte = [](double f) { return int(std::lround(f * 255.0)); };
  return QColor(byte(e.red), byte(e.green), byte(e.blue));
}

QColor paletteColor(const QString &name) {
  for (const PaletteEntry &e : paletteEntries())
    if (name == QLatin1String(e.name)) return colorOf(e);
  return {};
}

namespace {
// The table is converted on the first call and later calls only copy from it. The index is not
// checked, so it must stay below 11.
QColor at(size_t i) {
  static const std::array<QColor, 11> colors = [] {
    std::array<QColor, 11> out;
    for (size_t k = 0; k < out.size(); ++k) out[k] = colorOf(paletteEntries()[k]);
    return out;
  }();
  return colors[i];
}
} // namespace

QColor Palette::ink() { return at(0); }
QColor Palette::muted() { return at(1); }
QColor Palette::faint() { return at(2); }
QColor Palette::line() { return at(3); }
QColor Palette::fill() { return at(4); }
QColor Palette::blue() { return at(5); }
QColor Palette::green() { return at(6); }
QColor Palette::yellow() { return at(7); }
QColor Palette::gray() { return at(8); }
QColor Palette::red() { return at(9); }
QColor Palette::bg() { return at(10); }
QColor Palette::white() { return QColor(255, 255, 255); }
QColor Palette::black() { return QColor(0, 0, 0); }

} // namespace tessel::ui
