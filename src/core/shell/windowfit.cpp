#include "windowfit.h"

#include <algorithm>
#include <cstdlib>

namespace tessel::WindowFit {

QRect fit(const QRect &frame, const QRect &available) {
  const QRect area = available.adjusted(0, kVerticalInset, 0, -kVerticalInset);
  // Edges as begin + length, so the area's far edge is exclusive (QRect::right() is the last pixel).
  const int areaRight = area.x() + area.width();
  const int areaBottom = area.y() + area.height();
  const int width = std::min(frame.width(), area.width());
  const int height = std::min(frame.height(), area.height());
  int x = std::max(frame.x(), area.x());
  if (x + width > areaRight) x = areaRight - width;
  int y = std::max(frame.y(), area.y());
  if (y + height > areaBottom) y = areaBottom - height;
  const auto near = [](int a, int b) { return std::abs(a - b) <= kSlack; };
  if (near(x, frame.x()) && near(y, frame.y()) && near(width, frame.width()) && near(height, frame.height()))
    return frame;
  return QRect(x, y, width, height);
}

} // namespace tessel::WindowFit
