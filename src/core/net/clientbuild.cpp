/*
 * Copies the bundle's build string into a raw request header as UTF-8, never sending a blank one.
 */
#include "clientbuild.h"

#include "platform/bundleinfo.h"

namespace tessel::ClientBuild {

void stamp(const BundleInfo &bundle, QNetworkRequest &request) {
  const auto build = bundle.buildString();
  if (!build || build->isEmpty()) return;
  request.setRawHeader(header, build->toUtf8());
}

} // namespace tessel::ClientBuild
