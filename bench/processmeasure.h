#pragma once
// What the window benchmarks read of their own process: a monotonic clock that a parent and its child
// share, CPU time, the resident set, and the event loop run for a while. (A window's next frame:
// uishots::LoadedScene::nextFrame.)
#include <QtGlobal>

namespace tessel::bench {

// CLOCK_MONOTONIC in nanoseconds: the same clock in every process of the machine.
qint64 monotonicNs();
// User and system CPU of this process so far.
double cpuSeconds();
// The resident set now (/proc/self/statm); 0 when it cannot be read.
double rssMiB();
// Runs the event loop for `ms`.
void runFor(int ms);

} // namespace tessel::bench
