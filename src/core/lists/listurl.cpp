/*
 * Judges a downloaded body by size, then UTF-8 validity, then a scan for markup openers, and only
 * last by looking for a domain name.
 */
#include "listurl.h"

#include "core/lists/namelist.h"
#include "core/lists/utf8.h"

#include <cstring>
#include <string_view>

namespace tessel::ListURL {

namespace {

// ASCII case-insensitive match of `word` (lower-case letters and punctuation) at p.
bool matchesAt(const unsigned char *p, const unsigned char *e, std::string_view word) {
  if (std::size_t(e - p) < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const unsigned char w = static_cast<unsigned char>(word[i]);
    // Only letters are folded: 0x01 | 0x20 is 0x21, so folding everywhere would let a control byte
    // match "!".
    const unsigned char c = (w >= 'a' && w <= 'z') ? (p[i] | 0x20) : p[i];
    if (c != w) return false;
  }
  return true;
}

bool containsMarkup(QByteArrayView data) {
  const auto *p = reinterpret_cast<const unsigned char *>(data.data());
  const auto *const e = p + data.size();
  while (p < e) {
    p = static_cast<const unsigned char *>(std::memchr(p, '<', std::size_t(e - p)));
    if (!p) return false;
    if (matchesAt(p + 1, e, "html") || matchesAt(p + 1, e, "!doctype")) return true;
    // Stepping past just this "<" keeps the next one in view, so "<<html" is still caught.
    ++p;
  }
  return false;
}

} // namespace

bool accepts(QByteArrayView data) {
  if (data.isEmpty() || data.size() > kMaxBytes) return false;
  if (!Utf8::isValid(data)) return false;
  if (containsMarkup(data)) return false;
  return BlockList::hasNames(data);
}

} // namespace tessel::ListURL
