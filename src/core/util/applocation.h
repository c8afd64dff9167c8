#pragma once
// Where this copy of the application runs from. Installing, connecting and arming the filter, the
// login item and taking over earlier copies act only for an installed copy.
#include <QString>

namespace tessel {

struct Platform;

namespace AppLocation {

// Whether the bundle lies inside the applications folder: its canonical path (links resolved) begins
// with the canonical applications folder and "/". A path that does not exist is not installed.
bool isInstalled(const QString &bundlePath, const QString &applications);
// The same for the running copy: the platform's bundle path and applications folder.
bool isInstalled(const Platform &platform);

} // namespace AppLocation
} // namespace tessel
