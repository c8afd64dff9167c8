#pragma once
// The faint squares behind the home and update screens: which 32×32 cells hold a square at time t, where
// in its cell it sits, its side and its opacity. Pure arithmetic, so the same (w, h, t) always gives the
// same frame; SquareField paints it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace tessel::ui {

struct Square {
  double x = 0;
  double y = 0;
  double side = 0;
  double opacity = 0;
  friend bool operator==(const Square &, const Square &) = default;
};

namespace squarefield {

inline constexpr int kCell = 32;
// Two spare columns and rows beyond the canvas, so squares reach under every edge.
inline constexpr int kSpare = 2;

// The cell's hash: a fixed scramble of its index (low 31 bits).
constexpr std::uint32_t cellHash(std::uint32_t n) {
  const std::uint32_t a = n * 747796405u;
  const std::uint32_t b = (a ^ (a >> 16)) * 73244475u;
  return (b ^ (b >> 15)) & 0x7FFFFFFFu;
}

inline int columnsFor(double w) { return int(std::floor(std::max(0.0, w) / kCell)) + kSpare; }
inline int rowsFor(double h) { return int(std::floor(std::max(0.0, h) / kCell)) + kSpare; }

// Calls visit(const Square &) for every square drawn at time t (seconds since 2001-01-01 00:00 UTC) on
// a canvas of w × h, row by row. Nothing is allocated.
template <class Visit> void forEach(double w, double h, double t, Visit &&visit) {
  const int columns = columnsFor(w);
  const int rows = rowsFor(h);
  // phase / period with phase = 2πt, for the 20 periods (m mod 20) / 10 + 2.4, taken as
  // 2π · (t mod period) / period: the same angle, but exact for today's t (about 8e8 s, where 2πt
  // itself is already off by a quarter of a microradian), and sin() is spared the slow reduction of
  // arguments in the billions.
  std::array<double, 20> turn{};
  for (size_t k = 0; k < turn.size(); ++k) {
    const double period = double(k) / 10.0 + 2.4;
    turn[k] = std::fmod(t, period) / period * (2.0 * std::numbers::pi);
  }
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < columns; ++j) {
      const std::uint32_t m = cellHash(std::uint32_t(i) * std::uint32_t(columns) + std::uint32_t(j));
      if (m % 5 != 0) continue;
      const double wave = std::sin(double(m % 628) / 100.0 + turn[m % 20]);
      const double v = ((wave + 1.0) * 0.5 - 0.42) / 0.58;
      if (!(v > 0.04)) continue;
      Square s;
      s.opacity = (double(m & 7u) / 80.0 + 0.05) * v;
      s.side = (m & 3u) == 0 ? 12.0 : 8.0;
      s.x = double(m % 14) + double(j * kCell);
      s.y = double((m / 3) % 14) + double(i * kCell);
      visit(s);
    }
  }
}

} // namespace squarefield

// The squares of one frame, in drawing order.
std::vector<Square> squares(double w, double h, double t);

} // namespace tessel::ui
