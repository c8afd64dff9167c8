/*
 * Turns "a.b.c.d/prefix" text into a masked network with its mask, and filters a stored text down
 * to the lines that convert. Both number readers share one digit loop that keeps the sign apart
 * from the magnitude, so each sets its own limits. read() uses parse() only as a test and returns
 * the accepted text, in which host bits still stand.
 */
#include "routeranges.h"

#include "core/lists/utf8.h"
#include "core/state/appfiles.h"

#include <limits>

namespace tessel::RouteRanges {

namespace {

// A decimal number with an optional sign, ASCII digits only, no spaces; none on overflow. The
// magnitude comes back with the sign apart, so callers decide which values their type holds.
struct Number {
  bool negative = false;
  quint64 magnitude = 0;
};
std::optional<Number> readNumber(QStringView s) {
  Number n;
  qsizetype i = 0;
  if (!s.isEmpty() && (s[0] == u'+' || s[0] == u'-')) {
    n.negative = s[0] == u'-';
    i = 1;
  }
  // Empty text and a lone sign end here, so the loop below sees at least one digit.
  if (i == s.size()) return std::nullopt;
  for (; i < s.size(); ++i) {
    const char16_t c = s[i].unicode();
    if (c < u'0' || c > u'9') return std::nullopt;
    const quint64 d = c - u'0';
    // Tested before multiplying, since unsigned arithmetic would wrap silently: after
    // 1844674407370955161 a 5 still fits, a 6 does not.
    if (n.magnitude > (std::numeric_limits<quint64>::max() - d) / 10) return std::nullopt;
    n.magnitude = n.magnitude * 10 + d;
  }
  return n;
}

// An unsigned 64-bit value: a minus sign is only good for zero.
std::optional<quint64> readUnsigned(QStringView s) {
  auto n = readNumber(s);
  if (!n || (n->negative && n->magnitude != 0)) return std::nullopt;
  return n->magnitude;
}

// A signed 64-bit value.
std::optional<qint64> readSigned(QStringView s) {
  auto n = readNumber(s);
  if (!n) return std::nullopt;
  constexpr quint64 maxPos = quint64(std::numeric_limits<qint64>::max());
  if (!n->negative) {
    if (n->magnitude > maxPos) return std::nullopt;
    return qint64(n->magnitude);
  }
  if (n->magnitude > maxPos + 1) return std::nullopt;
  // The minimum's magnitude is one above maxPos and has no positive qint64 to negate, so it is
  // returned directly.
  return n->magnitude == maxPos + 1 ? std::numeric_limits<qint64>::min() : -qint64(n->magnitude);
}

bool isBlank(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

QStringView trimmedBlanks(QStringView s) {
  qsizetype b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return s.sliced(b, e - b);
}

} // namespace

std::optional<Range> parse(QStringView text) {
  const auto halves = text.split(u'/', Qt::SkipEmptyParts);
  if (halves.size() != 2) return std::nullopt;
  quint32 address = 0;
  int count = 0;
  for (QStringView piece : halves[0].split(u'.', Qt::SkipEmptyParts)) {
    const auto v = readUnsigned(piece);
    if (!v) continue; // not a number: skipped, not refused
    // A fifth number refuses the text, and the 255 limit keeps each piece within the eight bits
    // shifted in below.
    if (++count > 4 || *v > 255) return std::nullopt;
    address = (address << 8) | quint32(*v);
  }
  if (count != 4) return std::nullopt;
  const auto prefix = readSigned(halves[1]);
  if (!prefix || *prefix < 1 || *prefix > 32) return std::nullopt;
  const quint32 mask = *prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> *prefix);
  return Range{address & mask, mask};
}

QStringList read() {
  const QStringList folders = AppFiles::folders();
  if (folders.isEmpty()) return {};
  const auto bytes = AppFiles::readBytesIn(folders.first(), QStringLiteral("ranges.txt"));
  // Checked first because fromUtf8() replaces malformed bytes instead of failing; one bad sequence
  // rejects the whole file.
  if (!bytes || !Utf8::isValid(*bytes)) return {};
  const QString text = QString::fromUtf8(*bytes);
  QStringList out;
  for (QStringView line : QStringView(text).split(u'\n', Qt::SkipEmptyParts)) {
    const QStringView t = trimmedBlanks(line);
    if (parse(t)) out.append(t.toString());
  }
  return out;
}

} // namespace tessel::RouteRanges
