#pragma once
// In-process backends for every port: scriptable by tests, persisted under the sim root for the CLI.
#include "../platform.h"
#include "../signalobservers.h"
#include "simstore.h"

#include <QJsonArray>
#include <QMutex>
#include <QVariantMap>
#include <functional>
#include <map>
#include <memory>

namespace tessel {

class SimDefaults final : public UserDefaults {
public:
  explicit SimDefaults(const QString &root) : store_(root, QStringLiteral("defaults")) {}
  std::optional<QVariant> object(const QString &key) const override;
  void set(const QString &key, const QVariant &value) override;
  void remove(const QString &key) override;

private:
  SimStore store_;
};

class SimSystemLog final : public SystemLog {
public:
  void write(const QString &line) override;
  QStringList lines() const;

private:
  mutable QMutex m_;
  QStringList lines_;
};

class SimKeychain final : public Keychain {
public:
  explicit SimKeychain(const QString &root) : store_(root, QStringLiteral("keychain")) {}
  std::optional<QByteArray> read(const KeychainQuery &q, Status *status = nullptr) const override;
  Status update(const KeychainQuery &q, const QByteArray &data) override;
  Status add(const KeychainQuery &q, const QByteArray &data) override;
  Status remove(const KeychainQuery &q) override;
  // Scripting: make every call fail.
  bool failAll = false;

private:
  static QString keyOf(const KeychainQuery &q);
  SimStore store_;
};

class SimHardware final : public HardwareInfo {
public:
  explicit SimHardware(const QString &root) : store_(root, QStringLiteral("hardware")) {}
  std::optional<QString> platformUUID() const override;
  void setPlatformUUID(const std::optional<QString> &uuid);

private:
  SimStore store_;
};

class SimNotifications final : public UserNotifications {
public:
  explicit SimNotifications(const QString &root) : store_(root, QStringLiteral("notifications")) {}
  void requestAuthorization(std::function<void(bool, std::optional<QString>)> done) override;
  void authorizationStatus(std::function<void(Authorization)> done) override;
  void add(const QString &identifier, const QString &title, const QString &body,
           std::function<void(std::optional<QString>)> done = {}) override;
  void remove(const QString &identifier) override;

  // Scripting and inspection.
  bool grantOnRequest = true;
  int authorizationRequests() const;
  struct Posted {
    QString identifier, title, body;
  };
  std::vector<Posted> delivered() const;
  int addCount() const;
  void setAuthorization(Authorization a);

private:
  SimStore store_;
  mutable QMutex m_;
  int requests_ = 0;
  int adds_ = 0;
};

// Signals within this process only (cross-process delivery is the Linux backend's job).
class SimSignals final : public SystemSignals {
public:
  void post(const QString &name) override;
  Token observe(const QString &name, QObject *context, std::function<void()> handler) override;
  void stopObserving(Token token) override;
  QStringList posted() const;

private:
  SignalObservers observers_;
  mutable QMutex m_;
  QStringList posted_;
};

// "loginitem.json": {"status": 0-3 (missing: 0), "failWith": null or the error text that registering
// and unregistering fail with (the status then stays)}. Any thread.
class SimLoginItem final : public LoginItem {
public:
  explicit SimLoginItem(const QString &root) : store_(root, QStringLiteral("loginitem")) {}
  int status() const override;
  std::optional<QString> registerItem() override;
  std::optional<QString> unregisterItem() override;

  // Scripting (the same knobs as the file).
  void setStatus(int status);
  void setFailWith(const std::optional<QString> &error);
  std::optional<QString> failWith() const;

private:
  std::optional<QString> change(int status);
  SimStore store_;
};

// Opened at login when the process's arguments (after the program's name) hold "-opened-at-login", or
// when the "launch.json" knob {"openedAtLogin": bool} (missing: false) says so; worked out once, on
// first use.
class SimLaunch final : public LaunchContext {
public:
  explicit SimLaunch(const QString &root, QStringList arguments = {})
      : store_(root, QStringLiteral("launch")), arguments_(std::move(arguments)) {}
  // Scripting: takes effect only before the first openedAtLogin().
  void setOpenedAtLogin(bool atLogin);

protected:
  bool workOutOpenedAtLogin() const override;

private:
  SimStore store_;
  QStringList arguments_;
};

// "workspace.json": records every URL and file opened ("opened", in order), every bundle launched
// ("launched": {"bundle", "arguments"}), how often the app was brought forward ("activations"), every
// message handed to the mail program ("mails": {"to", "subject", "body", "attachments"}) and every file
// shown in the file manager ("revealed"). The knob "failLaunch" (text) makes every launch fail with that
// description, recording nothing; the knob "noMailProgram" (true) makes composeMail find no mail program
// (false, nothing recorded). Every launch that succeeds starts a simulated copy (onLaunched), which runs
// and holds the application lock, unless the knob "launchedCopy" is "dies" (it ends at once).
class SimWorkspace final : public Workspace {
public:
  explicit SimWorkspace(const QString &root) : store_(root, QStringLiteral("workspace")) {}
  bool openURL(const QString &url) override;
  bool openFile(const QString &path) override;
  std::optional<QString> launch(const QString &bundlePath, const QStringList &arguments) override;
  void activateApp() override;
  bool composeMail(const QString &to, const QString &subject, const QString &body,
                   const QStringList &attachments) override;
  bool reveal(const QString &path) override;

  QStringList opened() const;
  struct Mail {
    QString to, subject, body;
    QStringList attachments;
  };
  std::vector<Mail> mails() const;
  QStringList revealed() const;
  // Scripting: no mail program (composeMail answers false).
  void setNoMailProgram(bool none);
  std::vector<std::pair<QString, QStringList>> launched() const;
  int activations() const;
  // Scripting: launches fail with this description (none: they succeed).
  void setFailLaunch(const std::optional<QString> &description);
  // Scripting: a launched copy ends at once (true) or runs and takes the application lock (false).
  void setLaunchedCopyDies(bool dies);
  // Starts the simulated copy of a launch; set by the simulated platform.
  std::function<void(const QString &bundlePath)> onLaunched;

private:
  void record(const std::function<void(QJsonObject &)> &change);
  SimStore store_;
  QMutex m_;
};

// "runningapps.json": the running copies by bundle identifier ({"apps": {"app.tesselvpn": [{"pid",
// "bundlePath", "terminated", "onTerm": "end"|"ignore", "onKill": "end"|"never"}]}}, defaults "end") and
// every signal sent ("signals": [{"pid", "sig"}], in order). A signal to a pid not listed, or to a copy
// that has ended, is ESRCH; SIGTERM / SIGKILL end a copy as its reaction says. Any thread.
class SimRunningApps final : public RunningApps {
public:
  explicit SimRunningApps(const QString &root) : store_(root, QStringLiteral("runningapps")) {}
  std::vector<RunningApp> running(const QString &bundleIdentifier) const override;
  qint64 currentPid() const override;
  int signal(qint64 pid, int sig) override;

  // Scripting and inspection.
  struct Copy {
    qint64 pid = 0;
    QString bundlePath;
    bool terminated = false;
    bool ignoresTerm = false;
    bool survivesKill = false;
  };
  void add(const QString &bundleIdentifier, const Copy &copy);
  std::vector<std::pair<qint64, int>> signalled() const;

private:
  SimStore store_;
};

// "alerts.json": {"answers": [index, …] taken one per alert in order (none left: -1, as if dismissed),
// "shown": [{"title", "text", "buttons", "chosen"}] every alert in order, with the texts as shown}.
// Any thread.
class SimAlerts final : public Alerts {
public:
  explicit SimAlerts(const QString &root) : store_(root, QStringLiteral("alerts")) {}
  int run(const QString &title, const QString &text, const QStringList &buttons) override;

  // Scripting and inspection.
  void setAnswers(const QList<int> &answers);
  struct Shown {
    QString title, text;
    QStringList buttons;
    int chosen = -1;
  };
  std::vector<Shown> shown() const;

private:
  SimStore store_;
};

// "installer.json": every call made ("calls": [{"service", "method", "args"}], in order) and scripted
// replies by method ("replies": {"install:": {"delivered": bool, "text": null|"…", "error": "…"}}). A
// call without a scripted reply goes to `handler` (the composition root runs the installer service's
// logic in-process there); without one it is not delivered. Any thread.
class SimServiceConnection final : public ServiceConnection {
public:
  explicit SimServiceConnection(const QString &root) : store_(root, QStringLiteral("installer")) {}
  Reply call(const QString &serviceName, const QString &method, const QVariantList &args) override;
  std::function<Reply(const QString &, const QString &, const QVariantList &)> handler;

  // Scripting and inspection.
  void script(const QString &method, const Reply &reply);
  QJsonArray calls() const;

private:
  SimStore store_;
};

// "codesignature.json": {"invalid": {"<bundle path>": "<reason>"}}; a path listed there is not genuine
// (with that reason), every other one is. The path is matched exactly as the caller gives it. Read at
// each check.
class SimCodeSignature final : public CodeSignature {
public:
  explicit SimCodeSignature(const QString &root) : store_(root, QStringLiteral("codesignature")) {}
  std::optional<QString> check(const QString &bundlePath) const override;
  // Scripting: none makes the path genuine again.
  void setInvalid(const QString &bundlePath, const std::optional<QString> &reason);

private:
  SimStore store_;
};

// "filter.json": the saved filter ("enabled", "description", "configuration": null or {"filterSockets",
// "filterPackets", "vendorConfiguration": null or an object}), the number of saves asked for ("saves",
// failed and hanging ones included) and the knobs "failLoad" / "failSave" (null or {"domain", "code",
// "text"}; the domain defaults to NEFilterErrorDomain) and "hang" (true: a save never completes and
// changes nothing). Completions come on the caller's thread, inside the call. Any thread.
class SimContentFilter final : public ContentFilter {
public:
  explicit SimContentFilter(const QString &root) : store_(root, QStringLiteral("filter")) {}
  void load(std::function<void(FilterState, std::optional<Error>)> done) override;
  void save(const FilterState &state, std::function<void(std::optional<Error>)> done) override;

  // Scripting and inspection (the same knobs and records as the file).
  void setFailLoad(const std::optional<Error> &e);
  void setFailSave(const std::optional<Error> &e);
  void setHang(bool hang);
  // Sets the saved filter as if another process had saved it; the saves counter is left alone.
  void setSaved(const FilterState &state);
  int saves() const;

private:
  SimStore store_;
  mutable QMutex m_;
};

// "extensions.json": the installed copies ("installed": {"version", "shortVersion", "enabled",
// "awaiting", "uninstalling"}), every request in order ("requests": {"kind": "properties" | "activate" |
// "replace", …}) and the knobs
//   "properties": "answer" (default, the installed copies) | "finish" (finished without properties) |
//                 "fail:TEXT" | "silent" (never answers) | "late:MS" (answers after MS ms);
//   "activation": "ok" (default) | "approval:MS" (asks for approval, approved after MS ms; without MS
//                 only approvePending() approves) | "silent" | "fail:TEXT";
//   "askReplace": "differs" (default: asked when a copy of another version is installed) | "always" |
//                 "never".
// The copy being activated has the bundle's CFBundleVersion (and CFBundleShortVersionString). Callbacks
// come on the main thread on later turns; timed ones run on the platform clock. Main thread only.
class SimSystemExtensions final : public SystemExtensions {
public:
  SimSystemExtensions(const QString &root, Clock &clock, const BundleInfo &bundle);
  ~SimSystemExtensions() override;
  void activate(const QString &identifier, ActivationDelegate delegate) override;
  void properties(const QString &identifier, PropertiesDelegate delegate) override;

  // Failures of the sim carry this code; a replacement answered "cancel" fails with kCancelled.
  static constexpr int kFailed = 1;
  static constexpr int kCancelled = 2;

  // Scripting and inspection (the same knobs and records as the file).
  void setPropertiesKnob(const QString &knob);
  void setActivationKnob(const QString &knob);
  void setAskReplace(const QString &knob);
  void setInstalled(const std::vector<ExtensionProperties> &copies);
  std::vector<ExtensionProperties> installed() const;
  QJsonArray requests() const;
  // Approves the activation waiting for approval, if any ("approval" without a delay).
  void approvePending();

private:
  ExtensionProperties beingActivated() const;
  void recordRequest(const QJsonObject &request);
  void markAwaiting(const ExtensionProperties &copy);
  void markActivated(const ExtensionProperties &copy);
  void tearDownTunnel() const;

  SimStore store_;
  Clock &clock_;
  const BundleInfo &bundle_;
  // Context of every queued callback: nothing of the sim runs after it is gone.
  std::unique_ptr<QObject> anchor_;
  std::function<void()> pendingApproval_;
};

} // namespace tessel
