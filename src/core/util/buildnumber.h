#pragma once
#include "platform/bundleinfo.h"

#include <QtGlobal>

namespace tessel {

// The running copy's build: "CFBundleVersion" read as a whole number, 0 when missing or not a number.
inline qint64 ownBuild(const BundleInfo &bundle) {
  const auto s = bundle.buildString();
  if (!s) return 0;
  bool ok = false;
  const qint64 n = s->trimmed().toLongLong(&ok);
  return ok ? n : 0;
}

} // namespace tessel
