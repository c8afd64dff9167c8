#include "simbackends.h"

#include "../mainthread.h"

#include <QJsonArray>
#include <QJsonValue>
#include <unistd.h>

namespace tessel {

// ---- defaults ----
std::optional<QVariant> SimDefaults::object(const QString &key) const {
  const QJsonObject o = store_.load();
  if (!o.contains(key)) return std::nullopt;
  return o.value(key).toVariant();
}
void SimDefaults::set(const QString &key, const QVariant &value) {
  QJsonObject o = store_.load();
  o.insert(key, QJsonValue::fromVariant(value));
  store_.save(o);
}
void SimDefaults::remove(const QString &key) {
  QJsonObject o = store_.load();
  o.remove(key);
  store_.save(o);
}

// ---- system log ----
void SimSystemLog::write(const QString &line) {
  QMutexLocker l(&m_);
  lines_.append(line);
}
QStringList SimSystemLog::lines() const {
  QMutexLocker l(&m_);
  return lines_;
}

// ---- keychain ----
QString SimKeychain::keyOf(const KeychainQuery &q) {
  return q.service + '\x1f' + q.account + '\x1f' + (q.synchronizable ? '1' : '0');
}
std::optional<QByteArray> SimKeychain::read(const KeychainQuery &q, Status *status) const {
  auto set = [&](Status s) {
    if (status) *status = s;
  };
  if (failAll) {
    set(Status::Failed);
    return std::nullopt;
  }
  const QJsonObject o = store_.load();
  if (!o.contains(keyOf(q))) {
    set(Status::NotFound);
    return std::nullopt;
  }
  set(Status::Ok);
  return QByteArray::fromBase64(o.value(keyOf(q)).toString().toLatin1());
}
Keychain::Status SimKeychain::update(const KeychainQuery &q, const QByteArray &data) {
  if (failAll) return Status::Failed;
  QJsonObject o = store_.load();
  if (!o.contains(keyOf(q))) return Status::NotFound;
  o.insert(keyOf(q), QString::fromLatin1(data.toBase64()));
  store_.save(o);
  return Status::Ok;
}
Keychain::Status SimKeychain::add(const KeychainQuery &q, const QByteArray &data) {
  if (failAll) return Status::Failed;
  QJsonObject o = store_.load();
  if (o.contains(keyOf(q))) return Status::Failed; // duplicate item
  o.insert(keyOf(q), QString::fromLatin1(data.toBase64()));
  store_.save(o);
  return Status::Ok;
}
Keychain::Status SimKeychain::remove(const KeychainQuery &q) {
  if (failAll) return Status::Failed;
  QJsonObject o = store_.load();
  if (!o.contains(keyOf(q))) return Status::NotFound;
  o.remove(keyOf(q));
  store_.save(o);
  return Status::Ok;
}

// ---- hardware ----
std::optional<QString> SimHardware::platformUUID() const {
  const QJsonObject o = store_.load();
  if (!o.value(QStringLiteral("uuid")).isString()) return std::nullopt;
  return o.value(QStringLiteral("uuid")).toString();
}
void SimHardware::setPlatformUUID(const std::optional<QString> &uuid) {
  QJsonObject o;
  if (uuid) o.insert(QStringLiteral("uuid"), *uuid);
  store_.save(o);
}

// ---- notifications ----
namespace {
const char *authName(UserNotifications::Authorization a) {
  switch (a) {
  case UserNotifications::Authorization::Denied: return "denied";
  case UserNotifications::Authorization::Authorized: return "authorized";
  case UserNotifications::Authorization::Provisional: return "provisional";
  default: return "notDetermined";
  }
}
UserNotifications::Authorization authOf(const QString &s) {
  if (s == QLatin1String("denied")) return UserNotifications::Authorization::Denied;
  if (s == QLatin1String("authorized")) return UserNotifications::Authorization::Authorized;
  if (s == QLatin1String("provisional")) return UserNotifications::Authorization::Provisional;
  return UserNotifications::Authorization::NotDetermined;
}
} // namespace

void SimNotifications::setAuthorization(Authorization a) {
  QJsonObject o = store_.load();
  o.insert(QStringLiteral("authorization"), QString::fromLatin1(authName(a)));
  store_.save(o);
}
void SimNotifications::requestAuthorization(std::function<void(bool, std::optional<QString>)> done) {
  Authorization now = authOf(store_.load().value(QStringLiteral("authorization")).toString());
  {
    QMutexLocker l(&m_);
    ++requests_;
  }
  if (now == Authorization::NotDetermined) {
    now = grantOnRequest ? Authorization::Authorized : Authorization::Denied;
    setAuthorization(now);
  }
  const bool granted = now == Authorization::Authorized || now == Authorization::Provisional;
  if (done) postToMain(nullptr, [done, granted] { done(granted, std::nullopt); });
}
void SimNotifications::authorizationStatus(std::function<void(Authorization)> done) {
  const Authorization a = authOf(store_.load().value(QStringLiteral("authorization")).toString());
  if (done) postToMain(nullptr, [done, a] { done(a); });
}
void SimNotifications::add(const QString &identifier, const QString &title, const QString &body,
                           std::function<void(std::optional<QString>)> done) {
  QJsonObject o = store_.load();
  QJsonArray d = o.value(QStringLiteral("delivered")).toArray();
  for (qsizetype i = d.size() - 1; i >= 0; --i)
    if (d.at(i).toObject().value(QStringLiteral("id")).toString() == identifier) d.removeAt(i);
  d.append(QJsonObject{{"id", identifier}, {"title", title}, {"body", body}});
  o.insert(QStringLiteral("delivered"), d);
  store_.save(o);
  {
    QMutexLocker l(&m_);
    ++adds_;
  }
  if (done) postToMain(nullptr, [done] { done(std::nullopt); });
}
void SimNotifications::remove(const QString &identifier) {
  QJsonObject o = store_.load();
  QJsonArray d = o.value(QStringLiteral("delivered")).toArray();
  for (qsizetype i = d.size() - 1; i >= 0; --i)
    if (d.at(i).toObject().value(QStringLiteral("id")).toString() == identifier) d.removeAt(i);
  o.insert(QStringLiteral("delivered"), d);
  store_.save(o);
}
int SimNotifications::authorizationRequests() const {
  QMutexLocker l(&m_);
  return requests_;
}
int SimNotifications::addCount() const {
  QMutexLocker l(&m_);
  return adds_;
}
std::vector<SimNotifications::Posted> SimNotifications::delivered() const {
  std::vector<Posted> out;
  for (const auto &v : store_.load().value(QStringLiteral("delivered")).toArray()) {
    const QJsonObject p = v.toObject();
    out.push_back({p.value("id").toString(), p.value("title").toString(), p.value("body").toString()});
  }
  return out;
}

// ---- signals ----
void SimSignals::post(const QString &name) {
  {
    QMutexLocker l(&m_);
    posted_.append(name);
  }
  observers_.fireLater(name);
}
SystemSignals::Token SimSignals::observe(const QString &name, QObject *context, std::function<void()> handler) {
  return observers_.add(name, context, std::move(handler));
}
void SimSignals::stopObserving(Token token) { observers_.remove(token); }
QStringList SimSignals::posted() const {
  QMutexLocker l(&m_);
  return posted_;
}

// ---- login item ----
int SimLoginItem::status() const { return store_.load().value(QStringLiteral("status")).toInt(0); }
std::optional<QString> SimLoginItem::registerItem() {
  if (failWith) return failWith;
  store_.save(QJsonObject{{"status", 1}});
  return std::nullopt;
}
std::optional<QString> SimLoginItem::unregisterItem() {
  if (failWith) return failWith;
  store_.save(QJsonObject{{"status", 0}});
  return std::nullopt;
}

// ---- workspace, running apps, services, signatures ----
bool SimWorkspace::openURL(const QString &url) {
  opened.append(url);
  return true;
}
bool SimWorkspace::openFile(const QString &path) {
  opened.append(path);
  return true;
}
std::optional<QString> SimWorkspace::launch(const QString &bundlePath, const QStringList &arguments) {
  launched.emplace_back(bundlePath, arguments);
  return std::nullopt;
}
std::vector<RunningApp> SimRunningApps::running(const QString &bundleIdentifier) const {
  auto it = apps.find(bundleIdentifier);
  return it == apps.end() ? std::vector<RunningApp>{} : it->second;
}
qint64 SimRunningApps::currentPid() const { return getpid(); }
bool SimRunningApps::terminate(qint64 pid) {
  terminated.push_back(pid);
  return true;
}
ServiceConnection::Reply SimServiceConnection::call(const QString &serviceName, const QString &method,
                                                    const QVariantList &args) {
  if (!handler) return Reply{false, std::nullopt, QStringLiteral("no service")};
  return handler(serviceName, method, args);
}
std::optional<QString> SimCodeSignature::check(const QString &bundlePath) const {
  auto it = invalid.find(bundlePath);
  if (it == invalid.end()) return std::nullopt;
  return it->second;
}

// ---- content filter ----
void SimContentFilter::load(std::function<void(FilterState, std::optional<Error>)> done) {
  if (failLoad) {
    done({}, failLoad);
    return;
  }
  const QJsonObject o = store_.load();
  FilterState s;
  s.enabled = o.value("enabled").toBool();
  s.localizedDescription = o.value("description").toString();
  s.configuration.present = o.value("present").toBool();
  s.configuration.filterSockets = o.value("filterSockets").toBool();
  s.configuration.filterPackets = o.value("filterPackets").toBool();
  s.configuration.vendorConfiguration = o.value("vendor").toObject().toVariantMap();
  done(s, std::nullopt);
}
void SimContentFilter::save(const FilterState &s, std::function<void(std::optional<Error>)> done) {
  {
    QMutexLocker l(&m_);
    ++saves_;
  }
  if (failSave) {
    done(failSave);
    return;
  }
  store_.save(QJsonObject{{"enabled", s.enabled},
                          {"description", s.localizedDescription},
                          {"present", s.configuration.present},
                          {"filterSockets", s.configuration.filterSockets},
                          {"filterPackets", s.configuration.filterPackets},
                          {"vendor", QJsonObject::fromVariantMap(s.configuration.vendorConfiguration)}});
  done(std::nullopt);
}
int SimContentFilter::saves() const {
  QMutexLocker l(&m_);
  return saves_;
}

// ---- system extensions ----
void SimSystemExtensions::activate(const QString &identifier, ActivationDelegate delegate) {
  requests.append(identifier);
  switch (mode) {
  case Mode::Complete:
    postToMain(nullptr, [delegate] {
      if (delegate.finished) delegate.finished(0);
    });
    break;
  case Mode::NeedsApproval:
    waiting = delegate;
    postToMain(nullptr, [delegate] {
      if (delegate.needsUserApproval) delegate.needsUserApproval();
    });
    break;
  case Mode::Fail:
    postToMain(nullptr, [delegate] {
      if (delegate.failed) delegate.failed(1, QStringLiteral("Extension activation failed"));
    });
    break;
  }
}
void SimSystemExtensions::properties(
    const QString &, std::function<void(std::vector<ExtensionProperties>, std::optional<QString>)> done) {
  auto copy = installed;
  postToMain(nullptr, [done, copy] { done(copy, std::nullopt); });
}

} // namespace tessel
