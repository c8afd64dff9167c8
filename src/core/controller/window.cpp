// The main window's verbs: the activation sequence, support mail and the self-update run.
#include "core/update/macupdate.h"
#include "platform/platform.h"
#include "vpncontroller.h"

namespace tessel {

Clock &VPNController::clock() { return *platform_.clock; }

QCoro::Task<> VPNController::becomeActive() {
  readNotice();
  co_return;
}

void VPNController::clearReportError() { setReportError(QString()); }

void VPNController::composeSupport() {}

QCoro::Task<std::optional<QString>> VPNController::runUpdate() { co_return co_await MacUpdate::run(platform_); }

} // namespace tessel
