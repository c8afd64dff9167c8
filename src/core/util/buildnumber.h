#pragma once
#include "platform/bundleinfo.h"
#include "shared/buildnumber.h"

#include <QtGlobal>

namespace tessel {

// The running copy's build: "CFBundleVersion" read strictly as a whole number (parseBuild: no white
// space, nothing else), 0 when missing or not a number.
inline qint64 ownBuild(const BundleInfo &bundle) {
  const auto s = bundle.buildString();
  if (!s) return 0;
  return parseBuild(*s).value_or(0);
}

} // namespace tessel
