#pragma once
#include "core/util/json.h"

namespace tessel {

class VPNController;

// The published state as one JSON object: every published field by name, then "hasKey" and "build";
// absent optionals are null, records in their file JSON forms, intent as "connect"/"disconnect"/null.
// The credentials, the profile's private key and list key and the account's user id (the same value as
// the list key), are shown as "…" (empty stays empty): they never go to a terminal or a log.
Json stateJson(const VPNController &c);

} // namespace tessel
