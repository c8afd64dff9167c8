// The main window's verbs: the activation sequence, support mail and the self-update run.
#include "core/support/supportmail.h"
#include "core/update/macupdate.h"
#include "platform/platform.h"
#include "vpncontroller.h"

namespace tessel {

Clock &VPNController::clock() { return *platform_.clock; }

QCoro::Task<> VPNController::becomeActive() {
  readNotice();
  // Later callers share the run in flight.
  return activationRun_.run([this] { return activationSteps(); });
}

// Each step runs after the one before has ended; the queue's upload goes on by itself.
QCoro::Task<> VPNController::activationSteps() {
  QPointer<VPNController> self(this);
  netlog_.flush();
  co_await refreshBlockList();
  if (!self) co_return;
  co_await refreshReports();
  if (!self) co_return;
  co_await ensureAccount();
}

void VPNController::clearReportError() { setReportError(QString()); }

void VPNController::composeSupport() { SupportMail(platform_).compose(); }

QCoro::Task<std::optional<QString>> VPNController::runUpdate() { co_return co_await MacUpdate::run(platform_); }

} // namespace tessel
