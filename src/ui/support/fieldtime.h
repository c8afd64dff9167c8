#pragma once
// The time the square field draws: seconds since 2001-01-01 00:00:00 UTC, from the wall clock unless a
// host freezes it (a screenshot tool, so that the same frame gives the same picture).
#include <optional>

namespace tessel::ui::fieldtime {

// The reference date as Unix time.
inline constexpr double kReferenceUnix = 978307200.0;

double now();
// Freezes the field's time at `seconds` (since the reference date); none resumes the wall clock.
void freeze(std::optional<double> seconds);
bool frozen();

} // namespace tessel::ui::fieldtime
