#pragma once
// A fresh sim platform under a temporary state root, installed process-wide for one test.
#include "platform/fixedpaths.h"
#include "platform/platform.h"
#include "platform/plistbundle.h"
#include "platform/sim/simbackends.h"
#include "platform/sim/simguidewindow.h"
#include "platform/sim/simplatform.h"
#include "platform/sim/simtunnels.h"
#include "platform/sim/virtualclock.h"

#include <QCoreApplication>
#include <QMap>
#include <QTemporaryDir>
#include <memory>

namespace tessel::test {

class TestRoot {
public:
  // With bundled resources copied from the source tree's resources/ folder when `withResources`.
  explicit TestRoot(bool withResources = true);
  ~TestRoot();
  TestRoot(const TestRoot &) = delete;
  TestRoot &operator=(const TestRoot &) = delete;

  QString root() const { return dir_.path(); }
  Platform &platform() { return *platform_; }
  VirtualClock &clock() { return *h_.clock; }
  FixedPaths::Values &paths() { return h_.paths->values(); }
  SettableBundleInfo &bundle() { return *h_.bundle; }
  QString container() const { return *h_.paths->groupContainer(); }
  QString privateSupport() const { return *h_.paths->privateSupport(); }

  SimTunnelManagers &tunnels() { return static_cast<SimTunnelManagers &>(*platform_->tunnels); }
  SimNotifications &notifications() { return static_cast<SimNotifications &>(*platform_->notifications); }
  SimSignals &signals_() { return static_cast<SimSignals &>(*platform_->signals_); }
  SimKeychain &keychain() { return static_cast<SimKeychain &>(*platform_->keychain); }
  SimHardware &hardware() { return static_cast<SimHardware &>(*platform_->hardware); }
  SimSystemLog &systemLog() { return static_cast<SimSystemLog &>(*platform_->systemLog); }
  SimContentFilter &filter() { return static_cast<SimContentFilter &>(*platform_->filter); }
  SimSystemExtensions &extensions() { return static_cast<SimSystemExtensions &>(*platform_->extensions); }
  SimLaunch &launch() { return static_cast<SimLaunch &>(*platform_->launch); }
  SimWorkspace &workspace() { return static_cast<SimWorkspace &>(*platform_->workspace); }
  SimGuideWindow &guideWindow() { return static_cast<SimGuideWindow &>(*platform_->guideWindow); }
  // The sim state folder, <root>/sim.
  QString simRoot() const { return platform_->simRoot; }

  // Writes bytes to a file, creating folders.
  static void writeFile(const QString &path, const QByteArray &bytes);
  static QByteArray readFile(const QString &path);
  // The copies of a state file that were moved aside as undecodable ("<name>.undecodable-…") in a
  // folder: their names and bytes, by name.
  static QMap<QString, QByteArray> asideCopies(const QString &folder, const QString &name);
  // The event log's lines so far, oldest first, without their time stamps ("key a=b …").
  static QStringList events();
  // The saved state of the content filter once the app has switched it on.
  static FilterState switchedOnFilter();
  // Runs queued main-loop work (start-up tasks, platform callbacks) until nothing is left.
  static void drainEvents();

private:
  QTemporaryDir dir_;
  SimPlatformHandles h_;
  std::unique_ptr<Platform> platform_;
};

// The source tree (TESSEL_SOURCE_DIR from CTest, else the compiled-in path).
QString sourceDir();

} // namespace tessel::test
