#include "netlog.h"

#include "core/netlog/netlog.h"
#include "core/util/winddown.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <cstdio>

namespace tessel::cli {

namespace {

using namespace std::chrono_literals;

void printQueue() {
  const QByteArray b = json::encode(json::toJson(NetQueue::read().records)) + '\n';
  std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
  std::fflush(stdout);
}

// Runs the event loop until the log's run has ended or the deadline has passed; true when ended.
bool waitForRun(Platform &platform, const NetLog &log, std::chrono::steady_clock::time_point deadline) {
  if (!log.sending()) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= 0ms) return false;
  bool timedOut = false;
  QObject guard;
  platform.clock->singleShot(left, &guard, [&timedOut] { timedOut = true; });
  while (log.sending() && !timedOut) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return !log.sending();
}

} // namespace

int netlogCommand(Platform &platform, const QStringList &args, std::chrono::steady_clock::time_point deadline) {
  if (args.isEmpty()) {
    printQueue();
    return 0;
  }
  if (args.size() != 1 || args.first() != QLatin1String("flush")) {
    const QByteArray b = "usage: tesselctl netlog [flush]\n";
    std::fwrite(b.constData(), 1, size_t(b.size()), stderr);
    return 2;
  }
  bool ended = false;
  {
    NetLog log(platform);
    log.flush();
    ended = waitForRun(platform, log, deadline);
  }
  // A transfer cut off by the deadline ends as cancelled before the process goes.
  windDown();
  printQueue();
  return ended ? 0 : 3;
}

} // namespace tessel::cli
