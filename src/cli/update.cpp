#include "update.h"

#include "core/update/transfer.h"
#include "core/update/updaterun.h"
#include "core/util/json.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <cstdio>

namespace tessel::cli {

namespace {

using namespace std::chrono_literals;

// Runs the event loop until the run is over or the deadline has passed; true when over.
bool waitForRun(Platform &platform, const UpdateRun &run, std::chrono::steady_clock::time_point deadline) {
  if (!run.busy()) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= 0ms) return false;
  bool timedOut = false;
  QObject guard;
  platform.clock->singleShot(left, &guard, [&timedOut] { timedOut = true; });
  while (run.busy() && !timedOut) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return !run.busy();
}

} // namespace

int updateCommand(Platform &platform, std::chrono::steady_clock::time_point deadline) {
  UpdateRun run(platform);
  run.start();
  const bool ended = waitForRun(platform, run, deadline);
  if (!ended) {
    // Cut off: the transfer ends as failed and the run comes to its end with that.
    update::abortAll();
    waitForRun(platform, run, std::chrono::steady_clock::now() + 5s);
  }
  const auto note = run.note();
  const QByteArray b = json::encode(Json{{"note", note ? Json(note->toStdString()) : Json(nullptr)}}) + '\n';
  std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
  std::fflush(stdout);
  if (!ended) return 3;
  return note ? 1 : 0;
}

} // namespace tessel::cli
