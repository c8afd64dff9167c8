#pragma once

namespace tessel::cli {

// "-secret-check": runs the shared device-secret self-check, which prints its one line to standard
// output (and records it in the event log). Needs an installed platform. Returns the exit code, 0.
int secretCheckCommand();

} // namespace tessel::cli
