#pragma once
#include <chrono>

namespace tessel {
struct Platform;
}

namespace tessel::cli {

// `tesselctl update`: one self-update run (the manifest, the download, its checks, opening the image or
// the download page). Prints {"note": null | "<text for the user>"}; exit 0 without a note, 1 with
// one, 3 when `deadline` came first (the transfers are then ended and the run's own note printed).
int updateCommand(Platform &platform, std::chrono::steady_clock::time_point deadline);

} // namespace tessel::cli
