#pragma once
// The plausibility test for a downloaded domain list: a captive portal's or an error page's body must
// never replace the stored list.
#include <QByteArrayView>

namespace tessel::ListURL {

constexpr qsizetype kMaxBytes = 1'500'000;

// 1 to kMaxBytes bytes, valid UTF-8, no "<html" or "<!doctype" in any letter case, and at least one
// domain name by the block list's line rule.
bool accepts(QByteArrayView data);

} // namespace tessel::ListURL
