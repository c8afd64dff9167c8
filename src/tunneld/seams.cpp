#include "tunneld/seams.h"

#include <charconv>

namespace tessel::tunneld {

namespace {

// One decimal octet: 0-255, no sign, no leading zero (so "010" cannot be read as octal elsewhere).
bool takeOctet(std::string_view &s, std::uint32_t &out) {
  std::size_t n = 0;
  while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0 || n > 3 || (n > 1 && s[0] == '0')) return false;
  unsigned v = 0;
  std::from_chars(s.data(), s.data() + n, v);
  if (v > 255) return false;
  out = v;
  s.remove_prefix(n);
  return true;
}

} // namespace

std::optional<std::uint32_t> parseAddress4(std::string_view text) {
  std::uint32_t a = 0;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t o = 0;
    if (!takeOctet(text, o)) return std::nullopt;
    a = (a << 8) | o;
    if (i < 3) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return a;
}

std::optional<Prefix4> parsePrefix4(std::string_view text) {
  const auto slash = text.find('/');
  const auto address = parseAddress4(text.substr(0, slash));
  if (!address) return std::nullopt;
  unsigned length = 32;
  if (slash != std::string_view::npos) {
    const std::string_view l = text.substr(slash + 1);
    if (l.empty() || l.size() > 2 || (l.size() > 1 && l[0] == '0')) return std::nullopt;
    auto [end, ec] = std::from_chars(l.data(), l.data() + l.size(), length);
    if (ec != std::errc() || end != l.data() + l.size() || length > 32) return std::nullopt;
  }
  const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  return Prefix4{*address & mask, static_cast<std::uint8_t>(length)};
}

std::string toString(const Prefix4 &p) {
  std::string s;
  for (int i = 3; i >= 0; --i) {
    s += std::to_string((p.address >> (8 * i)) & 0xff);
    if (i) s += '.';
  }
  return s + '/' + std::to_string(p.length);
}

} // namespace tessel::tunneld
