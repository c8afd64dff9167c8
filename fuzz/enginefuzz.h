#pragma once
// The engine's fuzz programs' one helper, without Qt (the engine's library links libcrypto alone): a
// property check that stops the run with a message (libFuzzer keeps the input as a crash).
#include <cstdio>
#include <cstdlib>

namespace tessel::fuzz {

inline void check(bool ok, const char *what) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

} // namespace tessel::fuzz
