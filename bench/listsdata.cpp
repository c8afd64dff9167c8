/*
 * Builds list text and lookup names from pseudo-random draws. domainList adds domains line by line
 * until the byte budget is nearly used, then pads to the exact size; lookupDomains splits such
 * text back into names and derives its queries from them. Both start a generator of their own from
 * the seed, so adding or moving one draw changes the data that follows.
 */
#include "listsdata.h"

#include <array>
#include <string>
#include <string_view>

namespace tessel::bench {

namespace {

// SplitMix64: the state steps by a fixed odd constant and the result is mixed from it, so a zero
// seed works too.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return std::size_t(next() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
};

constexpr std::array<std::string_view, 24> kSyllables = {"ka", "lo",  "me",  "tri", "san", "vo",  "net", "ex",
                                                         "ra", "bi",  "zo",  "pu",  "an",  "cor", "di",  "li",
                                                         "mo", "ver", "sta", "qu",  "on",  "te",  "gra", "ix"};
constexpr std::array<std::string_view, 12> kPrefixes = {"www",  "api",  "cdn",   "static", "img", "m",
                                                        "edge", "auth", "media", "app",    "s3",  "gw"};
// Weighted like a real list: .com dominates.
constexpr std::array<std::string_view, 20> kTlds = {"com",   "com", "com", "com", "com", "com", "com",
                                                    "net",   "net", "org", "io",  "ru",  "ai",  "de",
                                                    "co.uk", "app", "dev", "tv",  "me",  "xyz"};

std::string word(Rng &r, std::size_t minSyll, std::size_t maxSyll) {
  std::string out;
  // Both bounds are included: 2 and 5 give 2 + below(4), so 2 to 5 syllables.
  const std::size_t n = minSyll + r.below(maxSyll - minSyll + 1);
  for (std::size_t i = 0; i < n; ++i) out += kSyllables[r.below(kSyllables.size())];
  if (r.chance(15)) out += char('0' + r.below(10));
  if (r.chance(5)) out += "-" + std::string(kSyllables[r.below(kSyllables.size())]);
  return out;
}

std::string domain(Rng &r) {
  std::string out = word(r, 2, 5) + "." + std::string(kTlds[r.below(kTlds.size())]);
  // One draw sets the depth: 0 to 39 adds no label, 40 to 87 adds one, 88 to 99 adds two.
  const std::size_t depth = r.below(100);
  if (depth >= 40) out = (r.chance(60) ? std::string(kPrefixes[r.below(kPrefixes.size())]) : word(r, 1, 2)) + "." + out;
  if (depth >= 88) out = word(r, 1, 2) + "." + out;
  return out;
}

} // namespace

QByteArray domainList(std::size_t bytes, std::uint64_t seed) {
  Rng r{seed};
  std::string out;
  out.reserve(bytes);
  const std::string header = "# service list, generated\n";
  if (header.size() <= bytes) out += header;
  std::size_t lines = 0;
  for (;;) {
    std::string line = (++lines % 2000 == 0) ? "# section " + std::to_string(lines / 2000) : domain(r);
    line += '\n';
    // The 2 spare bytes leave room for the shortest padding comment, "#" and a line break.
    if (out.size() + line.size() + 2 > bytes) break;
    out += line;
  }
  // Pad to the exact size with one comment line (or a bare line break).
  const std::size_t rest = bytes - out.size();
  // Needs a tiny size, such as 27 bytes after the 26-byte header.
  if (rest == 1) out += '\n';
  else if (rest >= 2) out += "#" + std::string(rest - 2, '-') + "\n";
  return QByteArray::fromStdString(out);
}

QStringList lookupDomains(const QByteArray &list, int count, std::uint64_t seed) {
  Rng r{seed};
  QList<QByteArray> names;
  // Drops comments and the empty piece after the last line break. At least one name must remain,
  // since below takes a remainder by the count.
  for (const QByteArray &l : list.split('\n'))
    if (!l.isEmpty() && l[0] != '#') names.append(l);
  QStringList out;
  for (int i = 0; i < count; ++i) {
    const QString listed = QString::fromLatin1(names[qsizetype(r.below(std::size_t(names.size())))]);
    switch (i % 3) {
    case 0: out.append(listed); break;
    case 1: out.append(QStringLiteral("img%1.").arg(i) + listed); break;
    // kTlds has no "example", so domainList cannot have produced these names.
    default: out.append(QString::fromStdString("x" + word(r, 1, 2) + "." + word(r, 2, 3) + ".example")); break;
    }
  }
  return out;
}

} // namespace tessel::bench
