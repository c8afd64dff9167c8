#pragma once
// Shared pieces of the fuzz programs: the input as Qt bytes, and a property check that stops the run
// with a message (libFuzzer keeps the input as a crash).
#include "core/util/json.h"

#include <QByteArray>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tessel::fuzz {

inline QByteArray bytes(const std::uint8_t *data, std::size_t size) {
  return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

[[noreturn]] inline void fail(const char *what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char *what) {
  if (!ok) fail(what);
}

// decode(encode(x)) == x for a record that decoded.
template <class T> void roundTrip(const T &value, const char *what) {
  const auto again = json::decode<T>(json::encode(json::toJson(value)));
  if (!again || !(*again == value)) fail(what);
}

} // namespace tessel::fuzz
