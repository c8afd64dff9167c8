// The main window's verbs: the activation sequence, support mail and the self-update run.
#include "core/support/supportmail.h"
#include "core/update/macupdate.h"
#include "platform/platform.h"
#include "vpncontroller.h"

#include <QPromise>
#include <qcoro/qcorofuture.h>

namespace tessel {

Clock &VPNController::clock() { return *platform_.clock; }

QCoro::Task<> VPNController::becomeActive() {
  readNotice();
  if (activationTask_) {
    QFuture<void> running = *activationTask_;
    co_await running;
    co_return;
  }
  auto promise = std::make_shared<QPromise<void>>();
  QFuture<void> future = promise->future();
  promise->start();
  activationTask_ = future;
  QPointer<VPNController> self(this);
  // Each step runs after the one before has ended; the queue's upload goes on by itself.
  const auto steps = [](QPointer<VPNController> c) -> QCoro::Task<> {
    c->netlog_.flush();
    co_await c->refreshBlockList();
    if (!c) co_return;
    co_await c->refreshReports();
    if (!c) co_return;
    co_await c->ensureAccount();
  };
  co_await steps(self);
  if (self) self->activationTask_.reset();
  promise->finish();
}

void VPNController::clearReportError() { setReportError(QString()); }

void VPNController::composeSupport() { SupportMail(platform_).compose(); }

QCoro::Task<std::optional<QString>> VPNController::runUpdate() { co_return co_await MacUpdate::run(platform_); }

} // namespace tessel
