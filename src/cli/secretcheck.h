#pragma once

namespace tessel {
struct Platform;
}

namespace tessel::cli {

// "-secret-check": runs the shared device-secret self-check, which prints its one line to standard
// output (and records it in the event log). Returns the exit code, 0.
int secretCheckCommand(const Platform &platform);

} // namespace tessel::cli
