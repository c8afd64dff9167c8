#pragma once
// The hash of a domain name's bytes that the open-addressed name tables use (the client's block list
// and the tunnel service's listed names): eight bytes a step, then a final mix. Header only, plain
// C++, so that the service links no client code for it.
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tessel::names {

inline std::uint64_t hashMix(std::uint64_t h) {
  h *= 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

inline std::uint32_t hashName(std::string_view s) {
  std::uint64_t h = 0xC2B2AE3D27D4EB4Full ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    h = hashMix(h ^ v);
  }
  if (i < s.size()) {
    std::uint64_t v = 0;
    std::memcpy(&v, s.data() + i, s.size() - i);
    h = hashMix(h ^ v);
  }
  h = hashMix(h);
  return std::uint32_t(h ^ (h >> 32));
}

} // namespace tessel::names
