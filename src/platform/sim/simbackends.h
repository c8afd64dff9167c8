#pragma once
// In-process backends for every port: scriptable by tests, persisted under the sim root for the CLI.
#include "../platform.h"
#include "../signalobservers.h"
#include "simstore.h"

#include <QMutex>
#include <QVariantMap>
#include <map>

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

class SimLoginItem final : public LoginItem {
public:
  explicit SimLoginItem(const QString &root) : store_(root, QStringLiteral("loginitem")) {}
  int status() const override;
  std::optional<QString> registerItem() override;
  std::optional<QString> unregisterItem() override;
  std::optional<QString> failWith;

private:
  SimStore store_;
};

class SimLaunch final : public LaunchContext {
public:
  bool atLogin = false;
  bool openedAtLogin() const override { return atLogin; }
};

class SimWorkspace final : public Workspace {
public:
  bool openURL(const QString &url) override;
  bool openFile(const QString &path) override;
  std::optional<QString> launch(const QString &bundlePath, const QStringList &arguments) override;
  QStringList opened;
  std::vector<std::pair<QString, QStringList>> launched;
};

class SimRunningApps final : public RunningApps {
public:
  std::vector<RunningApp> running(const QString &bundleIdentifier) const override;
  qint64 currentPid() const override;
  bool terminate(qint64 pid) override;
  std::map<QString, std::vector<RunningApp>> apps;
  std::vector<qint64> terminated;
};

class SimServiceConnection final : public ServiceConnection {
public:
  Reply call(const QString &serviceName, const QString &method, const QVariantList &args) override;
  std::function<Reply(const QString &, const QString &, const QVariantList &)> handler;
};

class SimCodeSignature final : public CodeSignature {
public:
  std::optional<QString> check(const QString &bundlePath) const override;
  std::map<QString, QString> invalid; // bundle path -> reason
};

class SimContentFilter final : public ContentFilter {
public:
  explicit SimContentFilter(const QString &root) : store_(root, QStringLiteral("filter")) {}
  void load(std::function<void(FilterState, std::optional<Error>)> done) override;
  void save(const FilterState &state, std::function<void(std::optional<Error>)> done) override;
  std::optional<Error> failLoad, failSave;
  int saves() const;

private:
  SimStore store_;
  mutable QMutex m_;
  int saves_ = 0;
};

class SimSystemExtensions final : public SystemExtensions {
public:
  enum class Mode { Complete, NeedsApproval, Fail };
  void activate(const QString &identifier, ActivationDelegate delegate) override;
  void properties(const QString &identifier,
                  std::function<void(std::vector<ExtensionProperties>, std::optional<QString>)> done) override;
  Mode mode = Mode::Complete;
  std::vector<ExtensionProperties> installed;
  QStringList requests;
  // A pending delegate (NeedsApproval mode) that a test can finish.
  std::optional<ActivationDelegate> waiting;
};

} // namespace tessel
