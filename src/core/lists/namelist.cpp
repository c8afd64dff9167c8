#include "namelist.h"

#include "shared/namehash.h"

#include <QString>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

// TESSEL_LISTS_SCALAR leaves only the byte-wise scanner, so it can be tested and measured on its own.
#if defined(__SSE2__) && !defined(TESSEL_LISTS_SCALAR)
#include <emmintrin.h>
#define TESSEL_LISTS_SSE2 1
#else
#define TESSEL_LISTS_SSE2 0
#endif

namespace tessel::BlockList {

namespace {

// The lower-case form of a byte that may stand in a label once lower-cased, else 0.
constexpr std::array<char, 256> makeLabelTable() {
  std::array<char, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = char(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = char(c - 'A' + 'a');
  for (int c = '0'; c <= '9'; ++c) t[c] = char(c);
  t['-'] = '-';
  return t;
}
constexpr auto kLabel = makeLabelTable();

// ASCII white space and line breaks other than "\n" (which ends a line); trimmed at both ends.
constexpr std::array<bool, 256> makeSpaceTable() {
  std::array<bool, 256> t{};
  t[' '] = t['\t'] = t['\v'] = t['\f'] = t['\r'] = true;
  return t;
}
constexpr auto kSpace = makeSpaceTable();

bool hasHighByte(const unsigned char *p, const unsigned char *e) {
  for (; p < e; ++p)
    if (*p & 0x80) return true;
  return false;
}

// The exact rule for a line holding non-ASCII bytes: Unicode trimming and lower-casing can still leave
// a plain name (a no-break space at the end, a Kelvin sign standing for "k").
std::string slowName(const unsigned char *line, const unsigned char *nl) {
  const QString s = QString::fromUtf8(reinterpret_cast<const char *>(line), nl - line).trimmed().toLower();
  std::string out;
  out.reserve(std::size_t(s.size()));
  for (QChar ch : s) {
    if (ch.unicode() >= 0x80) return {};
    out.push_back(char(ch.unicode()));
  }
  return isDomainName(out) ? out : std::string();
}

} // namespace

// Fills a NameList in one pass over the text. Every line it scans ends in "\n", which no table admits,
// so the inner loops need no bounds checks.
class NameListBuilder {
public:
  template <bool Collect>
  static bool scan(const unsigned char *p, const unsigned char *e, char *&cursor, char *base, NameList *out) {
    // A local cursor: stores through char* may alias anything, so a cursor held by reference would be
    // reloaded and stored back for every byte.
    char *w = cursor;
    while (p < e) {
      const unsigned char *line = p;
      char *const w0 = w;
      while (kSpace[*p]) ++p;
      bool ok = true;
      int dots = 0;
      for (;;) {
        char c = kLabel[*p];
        if (!c) {
          ok = false; // empty label
          break;
        }
        do {
          if constexpr (Collect) *w++ = c;
          c = kLabel[*++p];
        } while (c);
        if (*p != '.') break;
        if constexpr (Collect) *w++ = '.';
        ++p;
        ++dots;
      }
      if (ok) {
        while (kSpace[*p]) ++p;
        if (*p == '\n' && dots > 0) {
          ++p;
          if constexpr (!Collect) return true;
          else out->ends_.push_back(std::size_t(w - base));
          continue;
        }
      }
      if constexpr (Collect) w = w0;
      const auto *nl = static_cast<const unsigned char *>(std::memchr(p, '\n', std::size_t(e - p)));
      if (hasHighByte(line, nl)) {
        const std::string name = slowName(line, nl);
        // A trimmed, lower-cased ASCII name is never longer than its line, so it fits in the output.
        if (!name.empty() && name.size() <= std::size_t(nl - line)) {
          if constexpr (!Collect) return true;
          else {
            std::memcpy(w, name.data(), name.size());
            w += name.size();
            out->ends_.push_back(std::size_t(w - base));
          }
        }
      }
      p = nl + 1;
    }
    cursor = w; // (the early returns above are for the first-name search, which writes nothing)
    return false;
  }

#if TESSEL_LISTS_SSE2
  // Byte classes of 64 bytes as bit masks (bit i = byte i): line feeds, dots, carriage returns, and
  // bytes that cannot stand in a plain name line (anything but letters, digits, "-", ".", CR, LF).
  struct Classes {
    std::uint64_t nl = 0, dot = 0, cr = 0, bad = 0;
  };
  static Classes classify64(const unsigned char *p) {
    const __m128i k20 = _mm_set1_epi8(0x20);
    Classes m;
    for (int k = 0; k < 4; ++k) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + std::ptrdiff_t(16) * k));
      const __m128i folded = _mm_or_si128(x, k20); // upper-case letters onto lower-case ones
      const __m128i letter =
          _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
      const __m128i digit =
          _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
      const __m128i dash = _mm_cmpeq_epi8(x, _mm_set1_epi8('-'));
      const __m128i dot = _mm_cmpeq_epi8(x, _mm_set1_epi8('.'));
      const __m128i nl = _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'));
      const __m128i cr = _mm_cmpeq_epi8(x, _mm_set1_epi8('\r'));
      const __m128i ok =
          _mm_or_si128(_mm_or_si128(_mm_or_si128(letter, digit), _mm_or_si128(dash, dot)), _mm_or_si128(nl, cr));
      const int shift = 16 * k;
      m.nl |= std::uint64_t(unsigned(_mm_movemask_epi8(nl))) << shift;
      m.dot |= std::uint64_t(unsigned(_mm_movemask_epi8(dot))) << shift;
      m.cr |= std::uint64_t(unsigned(_mm_movemask_epi8(cr))) << shift;
      m.bad |= std::uint64_t(~unsigned(_mm_movemask_epi8(ok)) & 0xFFFFu) << shift;
    }
    return m;
  }

  // Copies a line of letters, digits, "-" and "." lower-cased: OR 0x20 lower-cases letters and leaves
  // those other characters as they are. May write up to 15 bytes past the name (the buffer has room).
  static char *copyLower(char *w, const unsigned char *s, std::size_t len, const unsigned char *textEnd) {
    const __m128i k20 = _mm_set1_epi8(0x20);
    std::size_t i = 0;
    for (; i + 16 <= len; i += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i *>(w + i),
                       _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i)), k20));
    if (i < len) {
      if (std::size_t(textEnd - (s + i)) >= 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(w + i),
                         _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i)), k20));
      else
        for (; i < len; ++i) w[i] = char(s[i] | 0x20);
    }
    return w + len;
  }

  // The common case 64 bytes at a time: a line made only of labels, dots and a final CR is checked with
  // bit masks and copied whole. Any other line (spaces, other characters, non-ASCII, a dot out of place)
  // goes through scan() for the exact rule. [data, mainEnd) must end with "\n".
  static void blocks(const unsigned char *data, const unsigned char *mainEnd, const unsigned char *textEnd,
                     char *&cursor, char *base, NameList *out) {
    char *w = cursor;
    const unsigned char *lineStart = data;
    bool lineBad = false, lineDot = false;
    std::uint64_t prevDot = 0, prevNl = 1, prevCr = 0; // the text starts as if after a line feed
    for (const unsigned char *c = data; c < mainEnd; c += 64) {
      Classes m;
      if (mainEnd - c >= 64) {
        m = classify64(c);
      } else {
        unsigned char pad[64] = {}; // NUL counts as bad; it lies after the last line feed anyway
        std::memcpy(pad, c, std::size_t(mainEnd - c));
        m = classify64(pad);
      }
      // Misplaced dots and carriage returns, marked on a byte of the line they spoil: a dot after a dot
      // or at a line start, a dot right before LF or CR, a CR not followed by LF.
      const std::uint64_t dotBefore = (m.dot << 1) | prevDot;
      const std::uint64_t nlBefore = (m.nl << 1) | prevNl;
      const std::uint64_t crBefore = (m.cr << 1) | prevCr;
      const std::uint64_t bad =
          m.bad | (m.dot & (dotBefore | nlBefore)) | ((m.nl | m.cr) & dotBefore) | (crBefore & ~m.nl);
      prevDot = m.dot >> 63, prevNl = m.nl >> 63, prevCr = m.cr >> 63;

      std::uint64_t from = ~0ull; // bits of the current line in this block
      for (std::uint64_t nls = m.nl; nls; nls &= nls - 1) {
        const int bit = std::countr_zero(nls);
        const std::uint64_t seg = from & (bit == 63 ? ~0ull : (2ull << bit) - 1);
        const unsigned char *nl = c + bit;
        if (!lineBad && !(bad & seg)) {
          if (lineDot || (m.dot & seg)) { // a well-formed name; at least "x.y" long
            const unsigned char *end = nl[-1] == '\r' ? nl - 1 : nl;
            w = copyLower(w, lineStart, std::size_t(end - lineStart), textEnd);
            out->ends_.push_back(std::size_t(w - base));
          }
        } else {
          scan<true>(lineStart, nl + 1, w, base, out);
        }
        lineStart = nl + 1;
        lineBad = lineDot = false;
        from = bit == 63 ? 0 : ~0ull << (bit + 1);
      }
      lineBad |= (bad & from) != 0;
      lineDot |= (m.dot & from) != 0;
    }
    cursor = w;
  }
#endif

  template <bool Collect> static bool run(QByteArrayView text, NameList *out) {
    const auto *data = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = std::size_t(text.size());
    if (n == 0) return false;
    char *w = nullptr;
    char *base = nullptr;
    if constexpr (Collect) {
      out->chars_ = std::make_unique_for_overwrite<char[]>(n + 16); // room for copyLower's wide stores
      base = w = out->chars_.get();
      out->ends_.reserve(n / 14 + 1);
    }
    // Whole lines first; the last line without its "\n" is scanned from a terminated copy.
    const unsigned char *tail = data + n;
    while (tail > data && tail[-1] != '\n') --tail;
    const bool lastNl = tail > data;
    // Collecting runs the whole lines through the block scanner where it is built; the line scanner
    // covers everything else.
    bool blocked = false;
#if TESSEL_LISTS_SSE2
    if constexpr (Collect) {
      if (lastNl) blocks(data, tail, data + n, w, base, out);
      blocked = true;
    }
#endif
    if (!blocked && lastNl && scan<Collect>(data, tail, w, base, out)) return true;
    if (tail < data + n) {
      std::string rest(reinterpret_cast<const char *>(tail), std::size_t(data + n - tail));
      rest.push_back('\n');
      const auto *r = reinterpret_cast<const unsigned char *>(rest.data());
      if (scan<Collect>(r, r + rest.size(), w, base, out)) return true;
    }
    if constexpr (Collect) {
      const std::size_t used = std::size_t(w - base);
      if (out->ends_.empty()) {
        out->chars_.reset();
      } else if (used < n / 2) {
        // Mostly refused lines: do not keep the text's whole size around.
        auto fit = std::make_unique_for_overwrite<char[]>(used);
        std::memcpy(fit.get(), base, used);
        out->chars_ = std::move(fit);
      }
    }
    return false;
  }
};

NameList names(QByteArrayView utf8) {
  NameList out;
  NameListBuilder::run<true>(utf8, &out);
  return out;
}

bool hasNames(QByteArrayView utf8) { return NameListBuilder::run<false>(utf8, nullptr); }

const char *scanner() { return TESSEL_LISTS_SSE2 ? "sse2" : "scalar"; }

bool isDomainName(std::string_view name) {
  bool labelEmpty = true;
  int dots = 0;
  for (char c : name) {
    if (c == '.') {
      if (labelEmpty) return false;
      labelEmpty = true;
      ++dots;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      labelEmpty = false;
    } else {
      return false;
    }
  }
  return !labelEmpty && dots > 0;
}

QStringList NameList::toStringList() const {
  QStringList out;
  out.reserve(qsizetype(size()));
  for (std::string_view n : *this) out.append(QString::fromLatin1(n.data(), qsizetype(n.size())));
  return out;
}

QByteArray NameList::joined() const {
  QByteArray out;
  out.reserve(qsizetype(ends_.empty() ? 0 : ends_.back()) + qsizetype(size()));
  for (std::string_view n : *this) {
    out.append(n.data(), qsizetype(n.size()));
    out.append('\n');
  }
  return out;
}

bool operator==(const NameList &a, const NameList &b) {
  if (a.ends_ != b.ends_) return false;
  return a.ends_.empty() || std::memcmp(a.chars_.get(), b.chars_.get(), a.ends_.back()) == 0;
}

NameSet::NameSet(NameList names) : names_(std::move(names)) {
  const std::size_t n = names_.size();
  if (n == 0) return;
  if (n >= std::size_t(UINT32_MAX)) throw std::length_error("too many names");
  // Load at most 3/4: short probe runs without doubling the table's memory.
  std::size_t cap = 16;
  while (cap * 3 < n * 4) cap <<= 1;
  slots_.assign(cap, Slot{});
  mask_ = cap - 1;
  // Hashes first, so the slot of a name a few places ahead can be fetched while this one is placed: the
  // table is larger than the first cache levels and each insert would otherwise wait for memory.
  std::vector<std::uint32_t> hashes(n);
  for (std::size_t i = 0; i < n; ++i) hashes[i] = names::hashName(names_[i]);
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&slots_[hashes[i + kAhead] & mask_], 1);
    const std::string_view name = names_[i];
    const std::uint32_t h = hashes[i];
    for (std::size_t at = h & mask_;; at = (at + 1) & mask_) {
      Slot &s = slots_[at];
      if (s.index == 0) {
        s = Slot{h, std::uint32_t(i + 1)};
        break;
      }
      if (s.hash == h && names_[s.index - 1] == name) break; // duplicate
    }
  }
}

bool NameSet::contains(std::string_view name) const {
  if (slots_.empty()) return false;
  const std::uint32_t h = names::hashName(name);
  for (std::size_t at = h & mask_;; at = (at + 1) & mask_) {
    const Slot &s = slots_[at];
    if (s.index == 0) return false;
    if (s.hash == h && names_[s.index - 1] == name) return true;
  }
}

} // namespace tessel::BlockList
