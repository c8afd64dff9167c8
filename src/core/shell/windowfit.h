#pragma once
// Keeping the main window on the usable screen: never larger than the available area less 8 px at the
// top and 8 px at the bottom, never hanging off it. Pure.
#include <QRect>

namespace tessel::WindowFit {

inline constexpr int kVerticalInset = 8;
// A frame that differs from its fitted form by at most this much in every value is left alone, so
// rounding never makes the window jitter.
inline constexpr int kSlack = 1;

// The frame fitted into `available` (the screen's available geometry): size clamped to the area, then
// moved inside it; `frame` itself when each of x, y, width and height is within kSlack of the fit.
QRect fit(const QRect &frame, const QRect &available);

} // namespace tessel::WindowFit
