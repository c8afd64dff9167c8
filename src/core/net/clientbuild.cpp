#include "clientbuild.h"

#include "platform/platform.h"

namespace tessel::ClientBuild {

void stamp(QNetworkRequest &request) {
  const auto build = Platform::current().bundle->buildString();
  if (!build || build->isEmpty()) return;
  request.setRawHeader(header, build->toUtf8());
}

} // namespace tessel::ClientBuild
