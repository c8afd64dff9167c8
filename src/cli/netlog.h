#pragma once
#include <QStringList>
#include <chrono>

namespace tessel {
struct Platform;
}

namespace tessel::cli {

// `tesselctl netlog [flush]`; `args` are the words after "netlog".
//   (none)   prints the network record queue as a JSON array; exit 0
//   flush    runs one flush to its end, then prints the queue left; exit 0 when the run ended (whatever
//            it could send), 3 when `deadline` came first (the queue is printed all the same)
// Anything else is a usage error (exit 2).
int netlogCommand(Platform &platform, const QStringList &args, std::chrono::steady_clock::time_point deadline);

} // namespace tessel::cli
