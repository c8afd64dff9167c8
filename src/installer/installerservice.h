#pragma once
// The installer service's work, independent of how a request arrives: the service executable runs it
// for the one request of its process (after checking its peer), and the simulated platform runs it
// in-process for the app. It keeps no state between calls and never exits the process.
#include "shared/fileops.h"
#include "shared/installerprotocol.h"

#include <QString>
#include <functional>
#include <optional>

namespace tessel {
class CodeSignature;
class RunningApps;
class Workspace;
} // namespace tessel

namespace tessel::installer {

inline constexpr char kAppId[] = "app.tesselvpn";
// The one name the service installs to, inside the applications folder.
inline const QString &targetName() {
  static const QString n = QStringLiteral("ВармоVPN.app");
  return n;
}

// The service's own bundle inside an app bundle: <app>/Contents/XPCServices/app.tesselvpn.installer.xpc.
inline QString serviceBundleIn(const QString &appBundle) {
  return appBundle + QStringLiteral("/Contents/XPCServices/") + QLatin1String(kServiceName) + QStringLiteral(".xpc");
}

// The service's blocking waits: a steady clock and a sleep. The real one sleeps; tests and the
// simulated platform advance it instantly.
class Waiter {
public:
  virtual ~Waiter() = default;
  virtual qint64 nowMs() = 0;
  virtual void sleepMs(qint64 ms) = 0;
};

class SteadyWaiter final : public Waiter {
public:
  qint64 nowMs() override;
  void sleepMs(qint64 ms) override;
};

// Time passes only through sleepMs, at once.
class InstantWaiter final : public Waiter {
public:
  qint64 nowMs() override { return now_; }
  void sleepMs(qint64 ms) override { now_ += ms; }

private:
  qint64 now_ = 0;
};

struct Environment {
  QString applications; // the applications folder ("/Applications")
  QString selfBundle;   // the service's own bundle (…/TesselVPN.app/Contents/XPCServices/<name>.xpc)
  RunningApps &apps;
  Workspace &workspace;
  CodeSignature &signature;
  Waiter &waiter;
  // Receives every note without the "installer " prefix (the caller adds it for the system log).
  std::function<void(const QString &)> note;
};

class Service {
public:
  explicit Service(Environment env);

  // One request from the caller's process; the reply text (none: success; closeOthers: always none).
  std::optional<QString> handle(const Request &request, qint64 callerPid);

  // The steps, public for tests.
  std::optional<qint64> buildOf(const QString &bundle) const;
  bool gone(qint64 pid, int seconds);
  void close(qint64 exceptPid);
  // Never the service's own bundle, nor the bundle the running-apps port lists for callerPid.
  void removeOlder(qint64 than, qint64 callerPid = -1);
  bool genuine(const QString &bundle) const;
  void dropQuarantine(const QString &bundle);
  // What put() or an open placed: the checked copy's top folder and build.
  struct Placed {
    files::Identity identity;
    qint64 build = 0;
  };
  // Installs source at the target: a copy in a private staging folder is checked and that very copy
  // replaces the target in one exchange. closing runs exactly once, after the check.
  files::Result put(const QString &source, const std::function<void()> &closing, Placed *placed = nullptr);
  // Launches bundle with exactly ["-show-window"]; the user-facing message on failure. With `checked`,
  // only while the bundle is still that folder ("not ours" otherwise).
  std::optional<QString> open(const QString &bundle, std::optional<files::Identity> checked = std::nullopt);
  // Removes the staging folders that an earlier run left behind (one that was ended on the way); an old
  // copy parked there while nothing is installed goes back to the target first.
  void cleanLeftovers();

  // <folder>/ВармоVPN.app, in the folder as resolved at construction.
  QString target() const;
  // The applications folder, its links resolved once at construction when it exists.
  QString folder() const;
  // The app bundle that contains the service: its own bundle minus three trailing components.
  QString sourceBundle() const;

private:
  void note(const QString &text) const;
  // An openInstalled:: path that names an entry directly inside the folder (absolute, no "..");
  // the cleaned path, or none.
  std::optional<QString> candidate(const QString &path) const;
  std::optional<QString> openInstalled(const QString &path, qint64 callerPid);
  // A private staging folder in the applications folder with a copy of source named name inside.
  files::Result stage(const QString &source, const QString &name, files::HeldFolder *into);
  // The checked copy name of stage takes the place of at: one exchange, or a move when nothing is there.
  files::Result place(const files::HeldFolder &stage, const QString &name, const QString &at);
  void removeStage(files::HeldFolder &stage);

  Environment env_;
  QString folder_;      // canonical when the folder exists
  QString givenFolder_; // as configured, cleaned
};

} // namespace tessel::installer
