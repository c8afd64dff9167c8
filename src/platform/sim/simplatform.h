#pragma once
#include "../platform.h"

namespace tessel {

class VirtualClock;
class FixedPaths;
class SettableBundleInfo;

// A whole sim platform under one root folder, for tests and benchmarks: virtual clock, settable bundle
// (build "100", identifier "app.tesselvpn", resources copied from `resourcesFrom` when given), every
// other port simulated with its state under <root>/sim.
struct SimPlatformHandles {
  VirtualClock *clock = nullptr;
  FixedPaths *paths = nullptr;
  SettableBundleInfo *bundle = nullptr;
};
std::unique_ptr<Platform> makeSimPlatform(const QString &root, SimPlatformHandles *handles = nullptr,
                                          const QString &resourcesFrom = {});

} // namespace tessel
