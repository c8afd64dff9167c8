#pragma once
// The one controller of the client: a facade that publishes the state every view shows and offers the
// verbs the views call. The work itself is done by one service per subsystem (account preparation,
// lists, exclusions, reports, …); wire() is the only place where a service's signal becomes a change
// of a published field, and the sequences that cross subsystems (start-up, connect) live here.
// Main thread only; every operation is a coroutine on the main thread.
#include "core/account/accountfiles.h"
#include "core/account/accountpreparation.h"
#include "core/controller/controllerview.h"
#include "core/exclusions/userexclusions.h"
#include "core/extension/extensionactivation.h"
#include "core/filter/filterswitch.h"
#include "core/lists/listrefresh.h"
#include "core/lists/namelistmodel.h"
#include "core/netlog/netlog.h"
#include "core/reports/reportcard.h"
#include "core/reports/reportinbox.h"
#include "core/traffic/trafficcounters.h"
#include "core/tunnel/overrides.h"
#include "core/tunnel/powerintent.h"
#include "core/tunnel/vpnprofile.h"
#include "core/tunnelcontrol/tunnelcontrol.h"
#include "core/util/signalwatch.h"
#include "core/util/singleflight.h"
#include "core/whitelist/whitelistdetector.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tessel {

struct Platform;
class TunnelManager;

// How much of the start-up a front end wants. Full is the whole sequence the application runs;
// front ends that only read (or only change local files) skip the network and system work.
enum class Startup {
  Full,
  // State files and signals only: no downloads, no tunnel, filter, notification or polling work.
  ReadOnly,
  // ReadOnly plus loading the tunnel configuration, so a local change reaches a connected tunnel.
  LocalChanges,
};

class VPNController : public ControllerView {
  Q_OBJECT

public:
  // Runs the start-up sequence on `platform` (which must outlive the controller); never fails.
  explicit VPNController(Platform &platform, Startup startup = Startup::Full, QObject *parent = nullptr);
  ~VPNController() override;

  // ---- published state ----
  int status() const override { return status_; }
  const std::optional<VPNProfile> &profile() const { return profile_; }
  QString accessKey() const override { return accessKey_; }
  const Overrides &overrides() const { return overrides_; }
  QStringList sharedNames() const override { return sharedNames_; }
  const std::optional<QString> &lastError() const { return lastError_; }
  bool preparing() const override { return preparing_; }
  const std::optional<PowerIntent> &intent() const { return intent_; }
  const std::optional<AccountFile> &account() const { return account_; }
  // The shared names as a list model, for views that must not receive them as one big array.
  NameListModel *sharedNamesModel() { return &sharedNamesModel_; }
  bool updateRequired() const override { return updateRequired_; }
  const std::vector<ReportCard> &reports() const { return reports_; }
  int reportSlots() const override { return reportSlots_; }
  QString reportError() const override { return reportError_; }
  quint64 received() const override { return received_; }
  quint64 sent() const override { return sent_; }
  bool whitelistActive() const override { return whitelistActive_; }
  bool hasKey() const override { return profile_.has_value(); }

  // QML forms of the records (their file JSON forms as variants; null when absent), made once per
  // assignment.
  QVariant profileVariant() const override { return profileVariant_; }
  QVariant overridesVariant() const override { return overridesVariant_; }
  QVariant lastErrorVariant() const override { return lastError_ ? QVariant(*lastError_) : QVariant(); }
  QVariant intentVariant() const override;
  QVariant accountVariant() const override { return accountVariant_; }
  QVariantList reportsVariant() const override { return reportsVariant_; }

  // ---- verbs ----
  // Re-reads key, profile and exclusions from the state files and refreshes the shared names.
  void reloadFiles();
  // Saves a new key and profile ("session.json", then "profile.json"), then publishes both. Throws the
  // write error; the published fields are then unchanged.
  void store(const QString &key, const VPNProfile &profile);
  // Account preparation: starts one or joins the one in flight.
  QCoro::Task<> ensureAccount();
  QCoro::Task<> prepareAccount();
  // Lists: the block list (then the address list), the address list alone, the shared names.
  QCoro::Task<> refreshBlockList();
  QCoro::Task<> refreshAddresses();
  void loadSharedNames();
  // Exclusions: adds one entry and pushes the set to a connected tunnel. Returns the write error when
  // no state folder took the file (the entry is then kept in memory only).
  std::optional<Error> addMine(const QString &kind, const QString &value, const QString &note) override;
  // Pushes the exclusions, as stored now (another front end may have changed them), to a connected
  // tunnel.
  void notifyTunnel(bool routes);
  // Problem reports (reports.cpp). The key of report requests (listToken, else the access key; empty:
  // nothing is sent); a new report (true when the service took it); fetching and acknowledging answers;
  // closing a card (its slot is released at the service in the background).
  QString reportKey() const;
  QCoro::Task<bool> submitReport(QString text) override;
  QCoro::Task<> refreshReports() override;
  void dismissReport(const QString &id) override;
  void clearReportError() override;
  const ReportInbox &reportInbox() const { return inbox_; }
  // Device identity: the remembered install identifier, or "".
  QString rememberedInstallId() const;
  // Activates the tunnel extension, leading the approval guide; lastError shows the approval text while
  // the system waits for the user and loses it on success. Throws the system's Error (the guide window
  // closed), which the callers publish and log.
  QCoro::Task<> activateExtension();
  // The user's wish (menu item, power button): connect runs the connect sequence; disconnect stops the
  // tunnel. The wish is pending (intent) until the tunnel's status settles it.
  void setConnected(bool on) override;
  // The connect sequence: account, extension, filter, configuration, start. Never fails; what went
  // wrong is in lastError and the log.
  QCoro::Task<> connect();
  // Asks the running tunnel for its byte counters (received/sent; 0 when not connected or no answer).
  QCoro::Task<> refreshTraffic() override;
  // Asks the running tunnel whether the network lets only a whitelist through (whitelistActive).
  QCoro::Task<> pollWhitelist();
  // The main window's verbs (ControllerView): the platform's clock, the activation sequence, support
  // mail, the self-update.
  Clock &clock() override;
  QCoro::Task<> becomeActive() override;
  void composeSupport() override;
  QCoro::Task<std::optional<QString>> runUpdate() override;
  // How a front end with windows brings the application forward when a connect begins (headless:
  // nothing).
  void setBringForward(std::function<void()> hook) { bringForward_ = std::move(hook); }

  // ---- held state (not published) ----
  std::optional<QFuture<void>> accountTask() const { return accountRun_.inFlight(); }
  std::optional<QFuture<void>> filterTask() const { return filterTask_; }
  // The process's traffic filter switch: switched on by arming and connect, off by the quit path.
  FilterSwitch &filterSwitch() { return filter_; }
  const SystemTunnelInstaller &systemTunnel() const { return systemTunnel_; }
  SystemTunnelInstaller &systemTunnel() { return systemTunnel_; }
  // The approval guide; its window is the platform's guideWindow.
  const ExtensionGuide &guide() const { return *guide_; }
  ExtensionGuide &guide() { return *guide_; }
  bool connectMoved() const { return connectMoved_; }
  // connect() runs not yet returned.
  int runningConnects() const { return connects_; }
  // The start-up's read of the tunnel configuration has ended (manager() is set unless it failed).
  bool managerLoaded() const { return managerLoaded_; }
  TunnelManager *manager() const { return manager_.get(); }
  Platform &platform() const { return platform_; }

  // The network record queue (flushed at start-up; window front ends flush it on activation).
  NetLog &netLog() { return netlog_; }

  // Start-up tasks that end by themselves (manager load, block-list refresh, filter arming, the
  // delayed connect, the start-up queue flush) still running; front ends wait for it to reach 0 before
  // exiting.
  int runningStartupTasks() const { return startupTasks_; }

  // Starts a task now and lets it run to its end on its own; the callable lives as long as the task.
  static void startDetached(std::function<QCoro::Task<>()> make);

Q_SIGNALS:
  // runningStartupTasks() reached 0.
  void startupSettled();

private:
  // Assigning a published field always notifies, as the views expect.
  void setStatus(int v);
  void setProfile(std::optional<VPNProfile> v);
  void setAccessKey(QString v);
  void setOverrides(Overrides v);
  void setSharedNames(BlockList::NameList names);
  void setLastError(std::optional<QString> v);
  void setPreparing(bool v);
  void setIntent(std::optional<PowerIntent> v);
  void setAccount(std::optional<AccountFile> v);
  void setUpdateRequired(bool v);
  void setReports(std::vector<ReportCard> v);
  void setReportSlots(int v);
  void setReportError(QString v);
  void setReceived(quint64 v);
  void setSent(quint64 v);
  void setWhitelistActive(bool v);

  void wire();
  void construct(Startup startup);
  // Publishes the stored exclusions, read under the state lock, when they differ from `overrides`
  // (another front end changed them); returns whether they did. A missing or unreadable file changes
  // nothing.
  bool takeStoredOverrides();
  void readNotice();
  void applyPreparation(const AccountPreparation::Outcome &outcome);
  // Runs a task on a later main-loop turn (after construction has returned), detached; `finite` tasks
  // count towards runningStartupTasks().
  void startTask(std::function<QCoro::Task<>()> make, bool finite);
  QCoro::Task<> whitelistLoop();
  QCoro::Task<> addressLoop();
  QCoro::Task<> connectFromArgument();
  // The window's activation steps, one after another (becomeActive runs them once at a time).
  QCoro::Task<> activationSteps();

  // Tunnel control (tunnel.cpp).
  QCoro::Task<> loadManager(bool connectAtLogin);
  QCoro::Task<> installConfiguration(bool enable);
  QCoro::Task<> armFilter();
  QCoro::Task<> reconnectAfterUpdate();
  void onTunnelStatusChange(int status);
  void settleIntent();
  void settleConnectWish();
  void setWish(const TunnelControl::Wish &wish);
  // Advances the approval guide past its step and closes its window.
  void guideDone();
  // Whether a connect run that begins now is to stop: the controller is gone, the wish is no longer
  // connect, or a disconnect was asked since.
  std::function<bool()> connectStopped();
  // Flushes the network record queue; a run it starts counts as a start-up task until it ends.
  void flushNetLog();

  Platform &platform_;
  // Services, one per subsystem.
  AccountPreparation accountPrep_;
  ListRefresh lists_;
  UserExclusions exclusions_;
  ReportInbox inbox_;
  FilterSwitch filter_;
  TunnelControl tunnel_;
  WhitelistDetector whitelist_;
  UpdateWatch *const updateWatch_;
  WhitelistWatch *const whitelistWatch_;
  ReportWatch *const reportWatch_;
  NetLog netlog_{platform_};

  int status_ = 0;
  std::optional<VPNProfile> profile_;
  QString accessKey_;
  Overrides overrides_;
  QStringList sharedNames_;
  NameListModel sharedNamesModel_;
  std::optional<QString> lastError_;
  bool preparing_ = false;
  std::optional<PowerIntent> intent_;
  std::optional<AccountFile> account_;
  bool updateRequired_ = false;
  std::vector<ReportCard> reports_;
  int reportSlots_ = 0;
  QString reportError_;
  quint64 received_ = 0;
  quint64 sent_ = 0;
  bool whitelistActive_ = false;
  QVariant profileVariant_;
  QVariant overridesVariant_;
  QVariant accountVariant_;
  QVariantList reportsVariant_;

  bool connectMoved_ = false;
  // Disconnect wishes made so far: a connect run that sees it change stops at its next step.
  quint64 disconnectWishes_ = 0;
  int connects_ = 0;
  bool managerLoaded_ = false;
  std::function<void()> bringForward_;
  SystemTunnelInstaller systemTunnel_;
  std::unique_ptr<ExtensionGuide> guide_;
  std::shared_ptr<TunnelManager> manager_;
  // The account preparation (ensureAccount), joined by later calls.
  SingleFlight accountRun_;
  std::optional<QFuture<void>> filterTask_;
  // The window's activation sequence (becomeActive), joined by later calls.
  SingleFlight activationRun_;
  // The tunnel status registration (a Qt connection to TunnelManagers::statusDidChange).
  std::optional<QMetaObject::Connection> observer_;
  int startupTasks_ = 0;
};

} // namespace tessel
