#include "vpncontroller.h"

#include "core/lists/blocklist.h"
#include "core/state/appfiles.h"
#include "platform/platform.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace tessel {

namespace {
QVariant variantOf(const Json &j) {
  return QJsonDocument::fromJson(json::encode(Json::array({j}))).array().at(0).toVariant();
}
} // namespace

VPNController::VPNController(QObject *parent)
    : QObject(parent), updateWatch(new UpdateWatch(this)), whitelistWatch(new WhitelistWatch(this)),
      reportWatch(new ReportWatch(this)), platform_(Platform::current()) {
  construct();
}

VPNController::~VPNController() = default;


void VPNController::setStatus(int v) { status_ = v; emit statusChanged(); }
void VPNController::setProfile(std::optional<VPNProfile> v) { profile_ = std::move(v); emit profileChanged(); }
void VPNController::setAccessKey(QString v) { accessKey_ = std::move(v); emit accessKeyChanged(); }
void VPNController::setOverrides(Overrides v) { overrides_ = std::move(v); emit overridesChanged(); }
void VPNController::setSharedNames(QStringList v) { sharedNames_ = std::move(v); emit sharedNamesChanged(); }
void VPNController::setLastError(std::optional<QString> v) { lastError_ = std::move(v); emit lastErrorChanged(); }
void VPNController::setPreparing(bool v) { preparing_ = v; emit preparingChanged(); }
void VPNController::setIntent(std::optional<PowerIntent> v) { intent_ = v; emit intentChanged(); }
void VPNController::setAccount(std::optional<AccountFile> v) { account_ = std::move(v); emit accountChanged(); }
void VPNController::setUpdateRequired(bool v) { updateRequired_ = v; emit updateRequiredChanged(); }
void VPNController::setReports(std::vector<ReportCard> v) { reports_ = std::move(v); emit reportsChanged(); }
void VPNController::setReportSlots(int v) { reportSlots_ = v; emit reportSlotsChanged(); }
void VPNController::setReportError(QString v) { reportError_ = std::move(v); emit reportErrorChanged(); }
void VPNController::setReceived(quint64 v) { received_ = v; emit receivedChanged(); }
void VPNController::setSent(quint64 v) { sent_ = v; emit sentChanged(); }
void VPNController::setWhitelistActive(bool v) { whitelistActive_ = v; emit whitelistActiveChanged(); }

QVariant VPNController::profileVariant() const { return profile_ ? variantOf(profile_->toJson()) : QVariant(); }
QVariant VPNController::overridesVariant() const { return variantOf(overrides_.toJson()); }
QVariant VPNController::lastErrorVariant() const { return lastError_ ? QVariant(*lastError_) : QVariant(); }
QVariant VPNController::intentVariant() const {
  if (!intent_) return {};
  return *intent_ == PowerIntent::Connect ? QStringLiteral("connect") : QStringLiteral("disconnect");
}
QVariant VPNController::accountVariant() const { return account_ ? variantOf(account_->toJson()) : QVariant(); }
QVariantList VPNController::reportsVariant() const {
  QVariantList out;
  for (const auto &r : reports_) out.append(variantOf(r.toJson()));
  return out;
}

void VPNController::reloadFiles() {
  auto session = AppFiles::read<SessionFile>(QStringLiteral("session.json"));
  setAccessKey(session ? session->accessKey : QString());
  setProfile(AppFiles::read<VPNProfile>(QStringLiteral("profile.json")));
  setOverrides(BlockList::droppingCovered(AppFiles::read<Overrides>(QStringLiteral("overrides.json")).value_or(Overrides::empty()),
                                          *platform_.bundle));
  loadSharedNames();
}

void VPNController::store(const QString &key, const VPNProfile &profile) {
  AppFiles::write(SessionFile{key}, QStringLiteral("session.json"));
  AppFiles::write(profile, QStringLiteral("profile.json"));
  setAccessKey(key);
  setProfile(profile);
}

} // namespace tessel
