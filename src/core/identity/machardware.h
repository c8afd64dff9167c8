#pragma once
// The hardware device identifier: "m-" + 32 lower-case hex digits derived from the machine's platform
// UUID, or none when the platform reports no UUID.
#include <QString>
#include <optional>

namespace tessel {
struct Platform;
}

namespace tessel::MacHardware {

// Computed on first use from the platform's HardwareInfo and kept in the platform's process caches, so
// it is read once per process (a fresh platform starts over).
std::optional<QString> id(Platform &platform);

// The derivation itself: prefix + first 16 bytes of SHA-256(salt + lower-cased UUID) in hex.
QString derive(const QString &platformUUID);

} // namespace tessel::MacHardware
