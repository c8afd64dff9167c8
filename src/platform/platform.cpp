#include "platform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tessel {

namespace {
std::atomic<Platform *> g_current{nullptr};
}

Platform::~Platform() {
  Platform *self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

Platform &Platform::current() {
  Platform *p = g_current.load();
  if (!p) {
    std::fputs("tessel: no platform installed\n", stderr);
    std::abort();
  }
  return *p;
}

QStringList RunSettings::inEffect() const {
  QStringList out;
  if (!serviceOrigin.isEmpty()) out.append(QStringLiteral("origin=") + serviceOrigin);
  if (!caFile.isEmpty()) out.append(QStringLiteral("ca=") + caFile);
  if (!adminGroup.isEmpty()) out.append(QStringLiteral("admin=") + adminGroup);
  return out;
}

bool Platform::installed() { return g_current.load() != nullptr; }

void Platform::install(Platform *p) { g_current.store(p); }

} // namespace tessel
