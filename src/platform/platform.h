#pragma once
// The platform: one instance of every port. Built once by the composition root (makePlatform) and
// installed process-wide, so that process-wide facilities (event log, state files) and the controller
// reach the same backends. Tests install their own sim platform per test.
#include "alerts.h"
#include "bundleinfo.h"
#include "clock.h"
#include "codesignature.h"
#include "contentfilter.h"
#include "guidewindow.h"
#include "hardwareinfo.h"
#include "keychain.h"
#include "loginitem.h"
#include "paths.h"
#include "serviceconnection.h"
#include "systemextensions.h"
#include "systemlog.h"
#include "systemsignals.h"
#include "tunnelmanagers.h"
#include "userdefaults.h"
#include "usernotifications.h"
#include "workspace.h"

#include <QObject>
#include <QProcessEnvironment>
#include <QSet>
#include <QStringList>
#include <memory>
#include <mutex>
#include <optional>

namespace tessel {

// Run-time settings, read once by the composition root from the environment. Nothing below the
// composition root reads the environment; every consumer takes these values from its platform.
struct RunSettings {
  // TESSEL_SERVICE_ORIGIN as given (empty: the build's service host). Development and tests only.
  QString serviceOrigin;
  // TESSEL_CA_FILE: PEM certificates added to ordinary validation (empty: none). Development and tests.
  QString caFile;
  // TESSEL_ADMIN_GROUP: the administrators group by name or number (empty: the build's default).
  QString adminGroup;
  // TESSEL_APPROVAL_SETTINGS_URL: the page opened while the tunnel extension waits for the user's
  // approval (empty: nothing is opened). Only http, https and file addresses are ever opened.
  QString approvalSettingsUrl;

  // "name=value" of every setting above that changes whom the client trusts or talks to and is in
  // effect, for the one start-up record of overrides.
  QStringList inEffect() const;
};

// Values a process works out once and then keeps. They live on the platform, so a fresh platform is a
// fresh process (tests build one per case).
struct ProcessCaches {
  std::mutex lock;
  // The hardware device identifier: unset until first computed; then the identifier or none.
  std::optional<std::optional<QString>> hardwareId;
  // Log folders already pruned by this process.
  QSet<QString> prunedLogFolders;
};

struct Platform {
  QString kind; // "sim" or "linux"
  std::unique_ptr<Paths> paths;
  std::unique_ptr<Clock> clock;
  std::unique_ptr<BundleInfo> bundle;
  std::unique_ptr<UserDefaults> defaults;
  std::unique_ptr<SystemLog> systemLog;
  std::unique_ptr<TunnelManagers> tunnels;
  std::unique_ptr<ContentFilter> filter;
  std::unique_ptr<SystemExtensions> extensions;
  std::unique_ptr<Keychain> keychain;
  std::unique_ptr<HardwareInfo> hardware;
  std::unique_ptr<UserNotifications> notifications;
  std::unique_ptr<SystemSignals> signals_;
  std::unique_ptr<LoginItem> loginItem;
  std::unique_ptr<LaunchContext> launch;
  std::unique_ptr<Workspace> workspace;
  std::unique_ptr<RunningApps> runningApps;
  std::unique_ptr<ServiceConnection> services;
  std::unique_ptr<CodeSignature> codeSignature;
  std::unique_ptr<Alerts> alerts;
  // The approval guide's window. A front end with windows puts its own here before the controller is
  // built; the composition root leaves the simulated one (or, on Linux, none that ever opens).
  std::unique_ptr<GuideWindow> guideWindow;
  QStringList arguments; // the process's argument list
  // Where the simulated backends keep their state (<root>/sim), the simulated guide window among them.
  // Empty: nothing is recorded on disk.
  QString simRoot;
  RunSettings settings;
  ProcessCaches caches;
  // Lives exactly as long as the platform: the context for work queued on behalf of process-wide
  // facilities, so nothing queued runs against a platform that is gone.
  std::unique_ptr<QObject> anchor = std::make_unique<QObject>();

  ~Platform();

  // The installed platform. Calling it before install() is a programming error.
  static Platform &current();
  static bool installed();
  // Installs p process-wide (replacing any earlier one, which must outlive nothing that uses it).
  static void install(Platform *p);
};

// Composition root: TESSEL_PLATFORM picks "sim" (default) or "linux"; TESSEL_ROOT re-roots every folder
// and creates the missing ones an installed system always has (<root>/Applications, and
// <root>/Users/Shared world-writable and sticky); the run-time settings are read here and nowhere else.
std::unique_ptr<Platform> makePlatform(const QProcessEnvironment &env, const QStringList &arguments);

} // namespace tessel
