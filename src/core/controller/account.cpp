// Account preparation: ensureAccount() makes it single-flight; prepareAccount() is the run itself.
#include "platform/platform.h"
#include "vpncontroller.h"

#include <QPromise>
#include <qcoro/qcorofuture.h>

namespace tessel {

QCoro::Task<> VPNController::ensureAccount() {
  if (accountTask) {
    // Later callers share the run in flight.
    QFuture<void> running = *accountTask;
    co_await running;
    co_return;
  }
  auto promise = std::make_shared<QPromise<void>>();
  QFuture<void> future = promise->future();
  promise->start();
  accountTask = future;
  QPointer<VPNController> self(this);
  co_await prepareAccount();
  if (self) self->accountTask.reset();
  promise->finish();
}

} // namespace tessel
