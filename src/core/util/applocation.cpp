#include "applocation.h"

#include "platform/platform.h"

#include <QFileInfo>

namespace tessel::AppLocation {

bool isInstalled(const QString &bundlePath, const QString &applications) {
  const QString bundle = QFileInfo(bundlePath).canonicalFilePath();
  const QString folder = QFileInfo(applications).canonicalFilePath();
  if (bundle.isEmpty() || folder.isEmpty()) return false;
  // The root folder as the applications folder: every other path lies inside it.
  const QString prefix = folder.endsWith(u'/') ? folder : folder + u'/';
  return bundle.startsWith(prefix) && bundle.size() > prefix.size();
}

bool isInstalled(const Platform &platform) {
  return isInstalled(platform.bundle->bundlePath(), platform.paths->applications());
}

} // namespace tessel::AppLocation
