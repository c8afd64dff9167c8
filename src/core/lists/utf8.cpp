/*
 * Walks the bytes once: ASCII is skipped, and each longer sequence is decoded to a code point and
 * checked against the smallest value its length may carry.
 */
#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace tessel::Utf8 {

bool isValid(QByteArrayView bytes) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  const auto *const e = p + bytes.size();
  while (p < e) {
    while (e - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      // A set top bit marks a non-ASCII byte among these eight; the byte loop below finds where.
      if (v & 0x8080808080808080ull) break;
      p += 8;
    }
    while (p < e && *p < 0x80) ++p;
    if (p == e) break;
    const unsigned c = *p;
    int len;
    std::uint32_t cp, least;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    // A sequence cut short by the end fails before p[k] could read past it.
    if (e - p < len) return false;
    for (int k = 1; k < len; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    // C0 80 decodes to 0, below 0x80, and is refused.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += len;
  }
  return true;
}

} // namespace tessel::Utf8
