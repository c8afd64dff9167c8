#include "vpncontroller.h"

#include "core/notice/updatenotice.h"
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

VPNController::VPNController(Platform &platform, Startup startup, QObject *parent)
    : ControllerView(parent), platform_(platform), accountPrep_(platform), lists_(platform), exclusions_(platform),
      inbox_(platform), filter_(platform), tunnel_(platform), whitelist_(platform),
      updateWatch_(new UpdateWatch(*platform.signals_, this)),
      whitelistWatch_(new WhitelistWatch(*platform.signals_, this)),
      reportWatch_(new ReportWatch(*platform.signals_, this)), overridesVariant_(variantOf(overrides_.toJson())),
      systemTunnel_(platform), guide_(std::make_unique<ExtensionGuide>(platform)) {
  wire();
  construct(startup);
}

VPNController::~VPNController() = default;

void VPNController::setStatus(int v) {
  status_ = v;
  Q_EMIT statusChanged();
}
void VPNController::setProfile(std::optional<VPNProfile> v) {
  profile_ = std::move(v);
  profileVariant_ = profile_ ? variantOf(profile_->toJson()) : QVariant();
  Q_EMIT profileChanged();
}
void VPNController::setAccessKey(QString v) {
  accessKey_ = std::move(v);
  Q_EMIT accessKeyChanged();
}
void VPNController::setOverrides(Overrides v) {
  overrides_ = std::move(v);
  overridesVariant_ = variantOf(overrides_.toJson());
  Q_EMIT overridesChanged();
}
void VPNController::setSharedNames(BlockList::NameList names) {
  sharedNames_ = names.toStringList();
  sharedNamesModel_.setNames(std::move(names));
  Q_EMIT sharedNamesChanged();
}
void VPNController::setLastError(std::optional<QString> v) {
  lastError_ = std::move(v);
  Q_EMIT lastErrorChanged();
}
void VPNController::setPreparing(bool v) {
  preparing_ = v;
  Q_EMIT preparingChanged();
}
void VPNController::setIntent(std::optional<PowerIntent> v) {
  intent_ = v;
  Q_EMIT intentChanged();
}
void VPNController::setAccount(std::optional<AccountFile> v) {
  account_ = std::move(v);
  accountVariant_ = account_ ? variantOf(account_->toJson()) : QVariant();
  Q_EMIT accountChanged();
}
void VPNController::setUpdateRequired(bool v) {
  updateRequired_ = v;
  Q_EMIT updateRequiredChanged();
}
void VPNController::setReports(std::vector<ReportCard> v) {
  reports_ = std::move(v);
  reportsVariant_.clear();
  for (const auto &r : reports_) reportsVariant_.append(variantOf(r.toJson()));
  Q_EMIT reportsChanged();
}
void VPNController::setReportSlots(int v) {
  reportSlots_ = v;
  Q_EMIT reportSlotsChanged();
}
void VPNController::setReportError(QString v) {
  reportError_ = std::move(v);
  Q_EMIT reportErrorChanged();
}
void VPNController::setReceived(quint64 v) {
  received_ = v;
  Q_EMIT receivedChanged();
}
void VPNController::setSent(quint64 v) {
  sent_ = v;
  Q_EMIT sentChanged();
}
void VPNController::setWhitelistActive(bool v) {
  whitelistActive_ = v;
  Q_EMIT whitelistActiveChanged();
}

QVariant VPNController::intentVariant() const {
  if (!intent_) return {};
  return *intent_ == PowerIntent::Connect ? QStringLiteral("connect") : QStringLiteral("disconnect");
}

void VPNController::wire() {
  QObject::connect(&accountPrep_, &AccountPreparation::verdictStored, this, [this] { readNotice(); });
  QObject::connect(&accountPrep_, &AccountPreparation::finished, this,
                   [this](const AccountPreparation::Outcome &o) { applyPreparation(o); });
  QObject::connect(&lists_, &ListRefresh::verdictStored, this, [this] { readNotice(); });
  QObject::connect(&lists_, &ListRefresh::namesChanged, this, [this] { loadSharedNames(); });
  QObject::connect(&exclusions_, &UserExclusions::changed, this, [this](const Overrides &next) { setOverrides(next); });
  // Another front end changed the file: published, and pushed to a connected tunnel.
  QObject::connect(&exclusions_, &UserExclusions::storedTouched, this, [this] {
    if (takeStoredOverrides()) UserExclusions::notifyTunnel(manager_.get(), status_, overrides_, true);
  });
  QObject::connect(&systemTunnel_, &SystemTunnelInstaller::approvalNeeded, this,
                   [this] { setLastError(SystemTunnelInstaller::approvalText()); });
  // Only the approval text goes: another text set meanwhile is someone else's message.
  QObject::connect(&systemTunnel_, &SystemTunnelInstaller::activated, this, [this] {
    if (lastError_ == SystemTunnelInstaller::approvalText()) setLastError(std::nullopt);
  });

  QObject::connect(&inbox_, &ReportInbox::slotsReported, this, [this](int slots) { setReportSlots(slots); });
  QObject::connect(&inbox_, &ReportInbox::errorChanged, this, [this](const QString &text) { setReportError(text); });
  QObject::connect(&inbox_, &ReportInbox::cardsRead, this,
                   [this](const std::vector<ReportCard> &cards) { setReports(cards); });
  // Answers may come with exclusions the service added: taken over only when the file reads.
  QObject::connect(&inbox_, &ReportInbox::answersTaken, this, [this] {
    if (auto o = exclusions_.readStored()) setOverrides(*o);
  });

  // The watchers' actions; start-up starts each watcher at its place in the sequence.
  QPointer<VPNController> self(this);
  updateWatch_->onFire = [self] {
    if (self) self->readNotice();
  };
  whitelistWatch_->onFire = [self] {
    if (self)
      startDetached([self]() -> QCoro::Task<> {
        if (self) co_await self->pollWhitelist();
      });
  };
  // Reports changed elsewhere: reload them, and the exclusions only when they read.
  reportWatch_->onFire = [self] {
    if (!self) return;
    self->setReports(self->inbox_.read());
    if (auto o = self->exclusions_.readStored()) self->setOverrides(*o);
  };
}

QCoro::Task<> VPNController::activateExtension() { co_await systemTunnel_.activateWithGuide(*guide_); }

void VPNController::readNotice() {
  const auto stored = UpdateNotice::stored();
  setUpdateRequired(stored ? stored->updateRequired : false);
}

void VPNController::applyPreparation(const AccountPreparation::Outcome &o) {
  if (o.updateRequired) {
    setProfile(std::nullopt);
    return;
  }
  if (o.account) setAccount(o.account);
  if (o.key && o.profile) {
    setAccessKey(*o.key);
    setProfile(o.profile);
  }
  if (o.error) {
    setLastError(o.error);
    return;
  }
  setSharedNames(lists_.sharedNames());
  setLastError(std::nullopt);
}

void VPNController::reloadFiles() {
  auto session = AppFiles::read<SessionFile>(SessionFile::kFile);
  setAccessKey(session ? session->accessKey : QString());
  setProfile(AppFiles::read<VPNProfile>(VPNProfile::kFile));
  setOverrides(exclusions_.loadDroppingCovered());
  loadSharedNames();
}

void VPNController::store(const QString &key, const VPNProfile &profile) {
  AccountStore::save(key, profile);
  setAccessKey(key);
  setProfile(profile);
}

QCoro::Task<> VPNController::ensureAccount() {
  // Later callers share the run in flight.
  return accountRun_.run([this] { return prepareAccount(); });
}

QCoro::Task<> VPNController::prepareAccount() { co_await accountPrep_.run(); }

QCoro::Task<> VPNController::refreshBlockList() {
  QPointer<VPNController> self(this);
  co_await lists_.refreshBlockList(profile_);
  if (!self) co_return;
  exclusions_.dropCovered(overrides_);
  co_await refreshAddresses();
}

QCoro::Task<> VPNController::refreshAddresses() { co_await lists_.refreshAddresses(profile_); }

void VPNController::loadSharedNames() { setSharedNames(lists_.sharedNames()); }

std::optional<Error> VPNController::addMine(const QString &kind, const QString &value, const QString &note) {
  auto failed = exclusions_.add(overrides_, kind, value, note);
  notifyTunnel(true);
  return failed;
}

void VPNController::notifyTunnel(bool routes) {
  takeStoredOverrides();
  UserExclusions::notifyTunnel(manager_.get(), status_, overrides_, routes);
}

bool VPNController::takeStoredOverrides() {
  auto stored = exclusions_.readLatest();
  if (!stored || *stored == overrides_) return false;
  setOverrides(std::move(*stored));
  return true;
}

QString VPNController::rememberedInstallId() const { return accountPrep_.rememberedInstallId(); }

} // namespace tessel
