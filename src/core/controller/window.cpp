// The main window's verbs: the activation sequence, support mail and the self-update run.
#include "core/support/supportmail.h"
#include "core/update/macupdate.h"
#include "platform/platform.h"
#include "vpncontroller.h"

namespace tessel {

Clock &VPNController::clock() { return *platform_.clock; }

QCoro::Task<> VPNController::becomeActive() {
  readNotice();
  // Each step runs after the one before has ended; the queue's upload goes on by itself. (No coroutine
  // here: the callable is built in a plain function and handed on.)
  return activationRun_.run([self = QPointer<VPNController>(this)]() -> QCoro::Task<> {
    return [](QPointer<VPNController> c) -> QCoro::Task<> {
      c->netlog_.flush();
      co_await c->refreshBlockList();
      if (!c) co_return;
      co_await c->refreshReports();
      if (!c) co_return;
      co_await c->ensureAccount();
    }(self);
  });
}

void VPNController::clearReportError() { setReportError(QString()); }

void VPNController::composeSupport() { SupportMail(platform_).compose(); }

QCoro::Task<std::optional<QString>> VPNController::runUpdate() { co_return co_await MacUpdate::run(platform_); }

} // namespace tessel
