#pragma once
// Build numbers as this product writes them (CFBundleVersion): an optional "+" or "-", then ASCII
// digits only, within signed 64 bits. No white space and nothing else: " 100", "100 ", "1.2", "12a"
// and "" are no build. The app, its installer service and the update check all read builds this way.
#include <QStringView>
#include <QtGlobal>
#include <limits>
#include <optional>

namespace tessel {

inline std::optional<qint64> parseBuild(QStringView text) {
  qsizetype i = 0;
  bool negative = false;
  if (!text.isEmpty() && (text[0] == u'+' || text[0] == u'-')) {
    negative = text[0] == u'-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulated as a negative number, so the most negative value fits too.
  qint64 value = 0;
  constexpr qint64 kMin = std::numeric_limits<qint64>::min();
  for (; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c < u'0' || c > u'9') return std::nullopt;
    const int digit = c - u'0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    return -value;
  }
  return value;
}

} // namespace tessel
