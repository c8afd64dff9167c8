#pragma once
#include "core/util/json.h"

namespace tessel {

class VPNController;

// The published state as one JSON object: every published field by name, then "hasKey" and "build";
// absent optionals are null, records in their file JSON forms, intent as "connect"/"disconnect"/null.
// The profile's private key is shown as "…" (empty stays empty): it never goes to a terminal or a log.
Json stateJson(const VPNController &c);

} // namespace tessel
