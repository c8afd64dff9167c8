// The report verbs: the controller names the key and hands the work to the report inbox, whose
// outcomes come back through wire().
#include "vpncontroller.h"

namespace tessel {

QString VPNController::reportKey() const { return ReportInbox::deviceKey(profile_, accessKey_); }

QCoro::Task<bool> VPNController::submitReport(QString text) { co_return co_await inbox_.submit(reportKey(), text); }

QCoro::Task<> VPNController::refreshReports() { co_await inbox_.refresh(reportKey()); }

void VPNController::dismissReport(const QString &id) { inbox_.dismiss(reportKey(), id, reportSlots_); }

} // namespace tessel
