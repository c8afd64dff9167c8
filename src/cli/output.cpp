/*
 * Writes raw bytes to stdout or stderr and flushes after each write, adding no newline of its own.
 */
#include "output.h"

#include <cstdio>

namespace tessel::cli {

namespace {
void write(FILE *to, const QByteArray &bytes) {
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), to);
  std::fflush(to);
}
} // namespace

void out(const QByteArray &bytes) { write(stdout, bytes); }
void err(const QByteArray &bytes) { write(stderr, bytes); }

} // namespace tessel::cli
