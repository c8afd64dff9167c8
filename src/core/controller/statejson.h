#pragma once
#include "core/util/json.h"

namespace tessel {

class VPNController;

// The published state as one JSON object: every published field by name, then "hasKey" and "build";
// absent optionals are null, records in their file JSON forms, intent as "connect"/"disconnect"/null.
Json stateJson(const VPNController &c);

// The running copy's build: "CFBundleVersion" read as a whole number, 0 when missing or not a number.
qint64 ownBuild();

} // namespace tessel
