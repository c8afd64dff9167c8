#pragma once
// Helpers of the engine's tests: bytes from and to hex, and fixed keys.
#include "engine/crypto.h"

#include <QByteArray>
#include <QString>

#include <cstring>
#include <vector>

namespace tessel::test {

inline std::vector<std::uint8_t> fromHex(const char *hex) {
  const QByteArray b = QByteArray::fromHex(QByteArray(hex));
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

inline QString toHex(std::span<const std::uint8_t> bytes) {
  return QString::fromLatin1(
      QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size())).toHex());
}

template <std::size_t N> std::array<std::uint8_t, N> arrayFromHex(const char *hex) {
  const auto v = fromHex(hex);
  std::array<std::uint8_t, N> a{};
  if (v.size() == N) std::memcpy(a.data(), v.data(), N);
  return a;
}

inline engine::Secret secretFromHex(const char *hex) { return engine::Secret(arrayFromHex<32>(hex)); }

// A secret whose bytes are first, first + 1, ...
inline engine::Secret countingSecret(std::uint8_t first) {
  std::array<std::uint8_t, 32> a;
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(first + i);
  return engine::Secret(a);
}

} // namespace tessel::test
