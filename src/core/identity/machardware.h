#pragma once
// The hardware device identifier: "m-" + 32 lower-case hex digits derived from the machine's platform
// UUID, or none when the platform reports no UUID.
#include <QString>
#include <optional>

namespace tessel::MacHardware {

// Computed on first use from the installed platform's HardwareInfo and kept for the rest of the process.
std::optional<QString> id();

// The derivation itself: prefix + first 16 bytes of SHA-256(salt + lower-cased UUID) in hex.
QString derive(const QString &platformUUID);

// Forgets the kept value, so the next id() reads the platform again (tests).
void resetForTests();

} // namespace tessel::MacHardware
