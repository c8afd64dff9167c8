/*
 * Collects the squares of one frame into a vector, in the row-by-row order in which forEach()
 * visits them.
 */
#include "squares.h"

namespace tessel::ui {

std::vector<Square> squares(double w, double h, double t) {
  std::vector<Square> out;
  out.reserve(size_t(squarefield::columnsFor(w)) * size_t(squarefield::rowsFor(h)) / 4);
  squarefield::forEach(w, h, t, [&out](const Square &s) { out.push_back(s); });
  return out;
}

} // namespace tessel::ui
