#pragma once
// Workspace (open URLs and files, launch bundles) and RunningApps (other running copies).
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace tessel {

class Workspace {
public:
  virtual ~Workspace() = default;
  virtual bool openURL(const QString &url) = 0;
  virtual bool openFile(const QString &path) = 0;
  // Launches the bundle at path with arguments; error description on failure.
  virtual std::optional<QString> launch(const QString &bundlePath, const QStringList &arguments) = 0;
};

struct RunningApp {
  qint64 pid = 0;
  QString bundlePath;
  bool terminated = false;
};

class RunningApps {
public:
  virtual ~RunningApps() = default;
  virtual std::vector<RunningApp> running(const QString &bundleIdentifier) const = 0;
  virtual qint64 currentPid() const = 0;
  // Sends a termination request; false when refused.
  virtual bool terminate(qint64 pid) = 0;
};

} // namespace tessel
