#pragma once
// The one controller of the client: all published state, the start-up sequence, and the operations
// the views call. Main thread only; every operation is a coroutine on the main thread. Each group of
// operations lives in its own source file (startup, account, lists, exclusions, notices, …).
#include "core/account/accountfiles.h"
#include "core/controller/signalwatch.h"
#include "core/reports/reportcard.h"
#include "core/tunnel/overrides.h"
#include "core/tunnel/vpnprofile.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <mutex>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tessel {

struct Platform;
class TunnelManager;

// Held around every read-modify-write of the two report files by this process.
std::mutex &reportInboxLock();

enum class PowerIntent { Connect, Disconnect };

// System extension activation (its operations arrive with extension activation).
class SystemTunnelInstaller {
public:
  enum class State { Idle };
  State state = State::Idle;
};

// The approval guide window's state (its window arrives with the approval guide).
class ExtensionGuide {
public:
  enum class Step { Before };
  Step step = Step::Before;
  bool hasWindow = false;
  bool waiting = false;
};

class VPNController : public QObject {
  Q_OBJECT
  Q_PROPERTY(int status READ status NOTIFY statusChanged)
  Q_PROPERTY(QVariant profile READ profileVariant NOTIFY profileChanged)
  Q_PROPERTY(QString accessKey READ accessKey NOTIFY accessKeyChanged)
  Q_PROPERTY(QVariant overrides READ overridesVariant NOTIFY overridesChanged)
  Q_PROPERTY(QStringList sharedNames READ sharedNames NOTIFY sharedNamesChanged)
  Q_PROPERTY(QVariant lastError READ lastErrorVariant NOTIFY lastErrorChanged)
  Q_PROPERTY(bool preparing READ preparing NOTIFY preparingChanged)
  Q_PROPERTY(QVariant intent READ intentVariant NOTIFY intentChanged)
  Q_PROPERTY(QVariant account READ accountVariant NOTIFY accountChanged)
  Q_PROPERTY(bool updateRequired READ updateRequired NOTIFY updateRequiredChanged)
  Q_PROPERTY(QVariantList reports READ reportsVariant NOTIFY reportsChanged)
  Q_PROPERTY(int reportSlots READ reportSlots NOTIFY reportSlotsChanged)
  Q_PROPERTY(QString reportError READ reportError NOTIFY reportErrorChanged)
  Q_PROPERTY(quint64 received READ received NOTIFY receivedChanged)
  Q_PROPERTY(quint64 sent READ sent NOTIFY sentChanged)
  Q_PROPERTY(bool whitelistActive READ whitelistActive NOTIFY whitelistActiveChanged)
  Q_PROPERTY(bool hasKey READ hasKey NOTIFY profileChanged)

public:
  // Runs the whole start-up sequence; never fails. Uses the installed platform.
  explicit VPNController(QObject *parent = nullptr);
  ~VPNController() override;

  // ---- published state ----
  int status() const { return status_; }
  const std::optional<VPNProfile> &profile() const { return profile_; }
  const QString &accessKey() const { return accessKey_; }
  const Overrides &overrides() const { return overrides_; }
  const QStringList &sharedNames() const { return sharedNames_; }
  const std::optional<QString> &lastError() const { return lastError_; }
  bool preparing() const { return preparing_; }
  const std::optional<PowerIntent> &intent() const { return intent_; }
  const std::optional<AccountFile> &account() const { return account_; }
  bool updateRequired() const { return updateRequired_; }
  const std::vector<ReportCard> &reports() const { return reports_; }
  int reportSlots() const { return reportSlots_; }
  const QString &reportError() const { return reportError_; }
  quint64 received() const { return received_; }
  quint64 sent() const { return sent_; }
  bool whitelistActive() const { return whitelistActive_; }
  bool hasKey() const { return profile_.has_value(); }

  // Assigning a published field always notifies, as the views expect.
  void setStatus(int v);
  void setProfile(std::optional<VPNProfile> v);
  void setAccessKey(QString v);
  void setOverrides(Overrides v);
  void setSharedNames(QStringList v);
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

  // QML forms of the records (their file JSON forms as variants; null when absent).
  QVariant profileVariant() const;
  QVariant overridesVariant() const;
  QVariant lastErrorVariant() const;
  QVariant intentVariant() const;
  QVariant accountVariant() const;
  QVariantList reportsVariant() const;

  // ---- operations of the controller and start-up ----
  void reloadFiles();
  // Saves a new key and profile: "session.json" then "profile.json", then publishes both. Throws Error.
  void store(const QString &key, const VPNProfile &profile);

  // Account preparation: starts or joins the one in flight.
  QCoro::Task<> ensureAccount();
  QCoro::Task<> prepareAccount();

  // Lists.
  QCoro::Task<> refreshBlockList();
  QCoro::Task<> refreshAddresses();
  void loadSharedNames();

  // Exclusions.
  void addMine(const QString &kind, const QString &value, const QString &note);
  void notifyTunnel(bool routes);

  // Device identity: the remembered install identifier, or "".
  QString rememberedInstallId() const;

  // Later-built operations started by start-up (see startup.cpp for what each does today).
  QCoro::Task<> loadManager();
  QCoro::Task<> armFilter();
  QCoro::Task<> connect();
  QCoro::Task<> pollWhitelist();
  void flushNetLog();

  // ---- non-published state ----
  bool connectMoved = false;
  SystemTunnelInstaller systemTunnel;
  ExtensionGuide guide;
  std::shared_ptr<TunnelManager> manager;
  std::optional<QFuture<void>> accountTask;
  std::optional<QFuture<void>> filterTask;
  // The tunnel status registration (a Qt connection to TunnelManagers::statusDidChange).
  std::optional<QMetaObject::Connection> observer;
  UpdateWatch *const updateWatch;
  WhitelistWatch *const whitelistWatch;
  ReportWatch *const reportWatch;

  // Start-up tasks that end by themselves (manager load, block-list refresh, filter arming, the
  // delayed connect) still running; front ends wait for it to reach 0 before exiting.
  int runningStartupTasks() const { return startupTasks_; }

signals:
  void statusChanged();
  void profileChanged();
  void accessKeyChanged();
  void overridesChanged();
  void sharedNamesChanged();
  void lastErrorChanged();
  void preparingChanged();
  void intentChanged();
  void accountChanged();
  void updateRequiredChanged();
  void reportsChanged();
  void reportSlotsChanged();
  void reportErrorChanged();
  void receivedChanged();
  void sentChanged();
  void whitelistActiveChanged();
  // runningStartupTasks() reached 0.
  void startupSettled();

private:
  void construct();
  void readNotice();
  void readReports();
  void onTunnelStatusChange();
  // Runs a task on a later main-loop turn (after construction has returned), detached.
  void startTask(std::function<QCoro::Task<>()> make, bool finite);
public:
  // Starts a task now and lets it run to its end on its own.
  static void startDetached(std::function<QCoro::Task<>()> make);
private:
  QCoro::Task<> whitelistLoop();
  QCoro::Task<> addressLoop();
  QCoro::Task<> connectFromArgument();
  QCoro::Task<> runPreparation();

  Platform &platform_;
  int status_ = 0;
  std::optional<VPNProfile> profile_;
  QString accessKey_;
  Overrides overrides_;
  QStringList sharedNames_;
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
  int startupTasks_ = 0;
};

} // namespace tessel
