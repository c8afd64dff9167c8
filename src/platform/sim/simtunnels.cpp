#include "simtunnels.h"

#include "../mainthread.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tessel {

namespace {

constexpr int kMessagesKept = 256;
const QList<int> kDefaultStartPath{2, 3};

// The system's own refusals of a start.
const QString kNotSaved = QStringLiteral("The VPN configuration is invalid.");
const QString kDisabled = QStringLiteral("The VPN configuration is disabled.");

QString failureKey(SimTunnelManagers::Failure f) {
  switch (f) {
  case SimTunnelManagers::Failure::LoadAll: return QStringLiteral("failLoadAll");
  case SimTunnelManagers::Failure::Save: return QStringLiteral("failSave");
  case SimTunnelManagers::Failure::Reload: return QStringLiteral("failReload");
  case SimTunnelManagers::Failure::Start: return QStringLiteral("failStart");
  }
  return {};
}

bool validStatus(const QJsonValue &v) {
  if (!v.isDouble()) return false;
  const double d = v.toDouble();
  return d == double(int(d)) && d >= 0 && d <= 5;
}

bool saved(const QJsonObject &o) { return o.value(QStringLiteral("saved")).toBool(); }

// The status as the file holds it; a file without one has the status a fresh system would report.
int fileStatus(const QJsonObject &o) {
  const QJsonValue v = o.value(QStringLiteral("status"));
  if (validStatus(v)) return v.toInt();
  return saved(o) ? 1 : 0;
}

// No process carries a transition over to the next one: a status in motion settles where it would go.
int settled(int s) {
  if (s == 2 || s == 4) return 3;
  if (s == 5) return 1;
  return s;
}

QJsonObject script(const QJsonObject &o) { return o.value(QStringLiteral("script")).toObject(); }

// The file's "mode" of a reply rule that carries no text.
QString modeName(SimTunnelManagers::Reply::Kind kind) {
  switch (kind) {
  case SimTunnelManagers::Reply::Kind::None: return QStringLiteral("none");
  case SimTunnelManagers::Reply::Kind::Refused: return QStringLiteral("refused");
  case SimTunnelManagers::Reply::Kind::Silent: return QStringLiteral("silent");
  case SimTunnelManagers::Reply::Kind::Text: break;
  }
  return QStringLiteral("text");
}

} // namespace

SimTunnelManagers::SimTunnelManagers(const QString &root, QObject *parent)
    : TunnelManagers(parent), store_(root, QStringLiteral("tunnel")), root_(root) {
  seen_ = fileStatus(store_.load());
  status_ = settled(seen_);
  // Without an application there is no main loop to deliver what the watch sees.
  if (!root_.isEmpty() && QCoreApplication::instance()) watch();
}

SimTunnelManagers::~SimTunnelManagers() = default;

// ---- watching other processes ----

void SimTunnelManagers::watch() {
  watcher_ = new QFileSystemWatcher(this);
  // The file is replaced by rename, which a watch on the file itself would not survive; the folder's
  // entries change with every write. Until the folder exists, its parent tells when it appears.
  if (QFileInfo(root_).isDir()) watcher_->addPath(root_);
  else if (const QString parent = QFileInfo(root_).absolutePath(); QFileInfo(parent).isDir()) watcher_->addPath(parent);
  QObject::connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { folderChanged(); });
}

void SimTunnelManagers::folderChanged() {
  if (!watcher_->directories().contains(root_) && QFileInfo(root_).isDir()) {
    watcher_->removePaths(watcher_->directories());
    watcher_->addPath(root_);
  }
  const int f = fileStatus(store_.load());
  if (f != seen_) adoptOutside(f);
}

void SimTunnelManagers::adoptOutside(int f) {
  seen_ = f;
  // The other process carries the transition; what this one had in progress is over.
  ++generation_;
  pathPending_ = false;
  stopping_ = false;
  changeTo(f);
}

// ---- status ----

void SimTunnelManagers::changeTo(int s) {
  if (s == status_) return;
  status_ = s;
  postToMain(this, [this, s] { Q_EMIT statusDidChange(s); });
}

void SimTunnelManagers::setStatus(int s) {
  ++generation_;
  pathPending_ = false;
  stopping_ = false;
  store_.update([s](QJsonObject &o) {
    if (o.value(QStringLiteral("status")) == QJsonValue(s)) return false;
    o.insert(QStringLiteral("status"), s);
    return true;
  });
  seen_ = s;
  changeTo(s);
}

bool SimTunnelManagers::applyOwn(int s) {
  int outside = -1;
  store_.update([&](QJsonObject &o) {
    if (const int f = fileStatus(o); f != seen_) {
      outside = f;
      return false;
    }
    o.insert(QStringLiteral("status"), s);
    return true;
  });
  if (outside >= 0) {
    adoptOutside(outside);
    return false;
  }
  seen_ = s;
  changeTo(s);
  return true;
}

void SimTunnelManagers::runPath(const QList<int> &path, bool stopping) {
  const quint64 g = ++generation_;
  pathPending_ = !path.isEmpty();
  stopping_ = stopping && pathPending_;
  if (pathPending_) step(g, path, 0);
}

void SimTunnelManagers::step(quint64 g, const QList<int> &path, int index) {
  postToMain(this, [this, g, path, index] {
    if (g != generation_) return;
    if (!applyOwn(path[index]) || index + 1 >= path.size()) {
      pathPending_ = false;
      stopping_ = false;
      return;
    }
    step(g, path, index + 1);
  });
}

std::optional<QString> SimTunnelManagers::start() {
  count(QStringLiteral("starts"));
  const QJsonObject o = store_.load();
  if (auto e = failure(Failure::Start)) return e;
  if (!saved(o)) return kNotSaved;
  if (!o.value(QStringLiteral("enabled")).toBool()) return kDisabled;
  // Starting a tunnel that is up (and not on its way down) changes nothing.
  if (tunnelStatusIsUp(status_) && !stopping_) return std::nullopt;
  runPath(startPath(), false);
  return std::nullopt;
}

void SimTunnelManagers::stop() {
  count(QStringLiteral("stops"));
  if (stopping_ || status_ == 5) return;
  if (tunnelStatusIsUp(status_)) {
    runPath({5, 1}, true);
    return;
  }
  // Down already: a start still on its way is called off, and nothing is posted.
  ++generation_;
  pathPending_ = false;
}

// ---- records ----

void SimTunnelManagers::count(const QString &field) {
  store_.update([&field](QJsonObject &o) {
    o.insert(field, o.value(field).toInt() + 1);
    return true;
  });
}

int SimTunnelManagers::starts() const { return store_.load().value(QStringLiteral("starts")).toInt(); }
int SimTunnelManagers::stops() const { return store_.load().value(QStringLiteral("stops")).toInt(); }
bool SimTunnelManagers::hasSaved() const { return saved(store_.load()); }

void SimTunnelManagers::recordMessage(const QByteArray &message) {
  messages.append(message);
  store_.update([&message](QJsonObject &o) {
    QJsonArray list = o.value(QStringLiteral("messages")).toArray();
    list.append(QString::fromUtf8(message));
    while (list.size() > kMessagesKept) list.removeFirst();
    o.insert(QStringLiteral("messages"), list);
    return true;
  });
}

void SimTunnelManagers::persist(const SimTunnelManager &m) {
  QJsonObject protocol;
  if (m.protocol_) {
    const TunnelProtocol &p = *m.protocol_;
    protocol =
        QJsonObject{{"provider", p.providerBundleIdentifier},         {"server", p.serverAddress},
                    {"disconnectOnSleep", p.disconnectOnSleep},       {"includeAllNetworks", p.includeAllNetworks},
                    {"excludeLocalNetworks", p.excludeLocalNetworks}, {"enforceRoutes", p.enforceRoutes}};
    if (p.providerConfiguration) {
      // The raw bytes (they hold the private key), and beside them what a test or a person may look at.
      QJsonObject raw, digest;
      for (const auto &[k, v] : *p.providerConfiguration) {
        raw.insert(k, QString::fromLatin1(v.toBase64()));
        digest.insert(k, QJsonObject{{"sha256", QString::fromLatin1(
                                                    QCryptographicHash::hash(v, QCryptographicHash::Sha256).toHex())},
                                     {"bytes", v.size()}});
      }
      protocol.insert(QStringLiteral("configuration"), raw);
      protocol.insert(QStringLiteral("configurationDigest"), digest);
    }
  }
  store_.update([&](QJsonObject &o) {
    o.insert(QStringLiteral("saved"), true);
    o.insert(QStringLiteral("description"), m.description_);
    o.insert(QStringLiteral("enabled"), m.enabled_);
    if (m.protocol_) o.insert(QStringLiteral("protocol"), protocol);
    else o.remove(QStringLiteral("protocol"));
    return true;
  });
}

namespace {
std::optional<TunnelProtocol> protocolFrom(const QJsonObject &o) {
  if (!o.contains(QStringLiteral("protocol"))) return std::nullopt;
  const QJsonObject p = o.value(QStringLiteral("protocol")).toObject();
  TunnelProtocol tp;
  tp.providerBundleIdentifier = p.value("provider").toString();
  tp.serverAddress = p.value("server").toString();
  if (p.contains(QStringLiteral("configuration"))) {
    std::map<QString, QByteArray> cfg;
    const QJsonObject raw = p.value(QStringLiteral("configuration")).toObject();
    for (auto it = raw.begin(); it != raw.end(); ++it)
      cfg[it.key()] = QByteArray::fromBase64(it.value().toString().toLatin1());
    tp.providerConfiguration = std::move(cfg);
  }
  tp.disconnectOnSleep = p.value("disconnectOnSleep").toBool();
  tp.includeAllNetworks = p.value("includeAllNetworks").toBool();
  tp.excludeLocalNetworks = p.value("excludeLocalNetworks").toBool();
  tp.enforceRoutes = p.value("enforceRoutes").toBool();
  return tp;
}
} // namespace

void SimTunnelManagers::restore(SimTunnelManager &m) const {
  const QJsonObject o = store_.load();
  if (!saved(o)) return;
  m.description_ = o.value("description").toString();
  m.enabled_ = o.value("enabled").toBool();
  m.protocol_ = protocolFrom(o);
}

std::optional<TunnelProtocol> SimTunnelManagers::savedProtocol() const {
  const QJsonObject o = store_.load();
  return saved(o) ? protocolFrom(o) : std::nullopt;
}

// ---- knobs ----

void SimTunnelManagers::setFailure(Failure which, const std::optional<QString> &text) {
  store_.update([&](QJsonObject &o) {
    QJsonObject s = script(o);
    if (text) s.insert(failureKey(which), *text);
    else s.remove(failureKey(which));
    o.insert(QStringLiteral("script"), s);
    return true;
  });
}

std::optional<QString> SimTunnelManagers::failure(Failure which) const {
  const QJsonValue v = script(store_.load()).value(failureKey(which));
  if (!v.isString()) return std::nullopt;
  return v.toString();
}

void SimTunnelManagers::setStartPath(const QList<int> &path) {
  store_.update([&](QJsonObject &o) {
    QJsonObject s = script(o);
    QJsonArray a;
    for (int v : path) a.append(v);
    s.insert(QStringLiteral("startPath"), a);
    o.insert(QStringLiteral("script"), s);
    return true;
  });
}

QList<int> SimTunnelManagers::startPath() const {
  const QJsonValue v = script(store_.load()).value(QStringLiteral("startPath"));
  if (!v.isArray()) return kDefaultStartPath;
  QList<int> out;
  const QJsonArray entries = v.toArray();
  for (const auto &e : entries) {
    if (!validStatus(e)) return kDefaultStartPath;
    out.append(e.toInt());
  }
  return out;
}

void SimTunnelManagers::setReply(const QString &key, const std::optional<Reply> &reply) {
  store_.update([&](QJsonObject &o) {
    QJsonObject s = script(o);
    QJsonObject replies = s.value(QStringLiteral("replies")).toObject();
    if (!reply) replies.remove(key);
    else if (reply->kind == Reply::Kind::Text)
      replies.insert(key, QJsonObject{{"mode", "text"}, {"text", QString::fromUtf8(reply->text)}});
    else replies.insert(key, QJsonObject{{"mode", modeName(reply->kind)}});
    s.insert(QStringLiteral("replies"), replies);
    o.insert(QStringLiteral("script"), s);
    return true;
  });
}

void SimTunnelManagers::setDisconnectError(const std::optional<QString> &text) {
  store_.update([&](QJsonObject &o) {
    QJsonObject s = script(o);
    if (text) s.insert(QStringLiteral("disconnectError"), *text);
    else s.remove(QStringLiteral("disconnectError"));
    o.insert(QStringLiteral("script"), s);
    return true;
  });
}

std::optional<QString> SimTunnelManagers::disconnectError() const {
  const QJsonValue v = script(store_.load()).value(QStringLiteral("disconnectError"));
  if (!v.isString()) return std::nullopt;
  return v.toString();
}

std::optional<SimTunnelManagers::Reply> SimTunnelManagers::reply(const QString &key) const {
  const QJsonValue v = script(store_.load()).value(QStringLiteral("replies")).toObject().value(key);
  if (!v.isObject()) return std::nullopt;
  const QJsonObject r = v.toObject();
  const QString mode = r.value(QStringLiteral("mode")).toString();
  if (mode == QLatin1String("text"))
    return Reply{Reply::Kind::Text, r.value(QStringLiteral("text")).toString().toUtf8()};
  if (mode == QLatin1String("none")) return Reply{Reply::Kind::None, {}};
  if (mode == QLatin1String("refused")) return Reply{Reply::Kind::Refused, {}};
  if (mode == QLatin1String("silent")) return Reply{Reply::Kind::Silent, {}};
  return std::nullopt;
}

std::optional<SimTunnelManagers::Reply> SimTunnelManagers::replyFor(const QByteArray &message) const {
  const QJsonDocument d = QJsonDocument::fromJson(message);
  if (!d.isObject()) return std::nullopt;
  // A message is one JSON object; the first of its keys (in sorted order) that has a rule decides.
  for (const QString &k : d.object().keys())
    if (auto r = reply(k)) return r;
  return std::nullopt;
}

// ---- the port ----

void SimTunnelManagers::loadAll(
    std::function<void(std::vector<std::shared_ptr<TunnelManager>>, std::optional<QString>)> done) {
  if (auto e = failure(Failure::LoadAll)) {
    postToMain(this, [done, e] { done({}, e); });
    return;
  }
  std::vector<std::shared_ptr<TunnelManager>> out;
  if (hasSaved()) {
    auto m = std::make_shared<SimTunnelManager>(this);
    restore(*m);
    out.push_back(m);
  }
  postToMain(this, [done, out] { done(out, std::nullopt); });
}

std::shared_ptr<TunnelManager> SimTunnelManagers::create() { return std::make_shared<SimTunnelManager>(this); }

void SimTunnelManager::saveToPreferences(std::function<void(std::optional<QString>)> done) {
  if (auto e = owner_->failure(SimTunnelManagers::Failure::Save)) {
    postToMain(owner_, [done, e] { done(e); });
    return;
  }
  owner_->persist(*this);
  // A configuration that exists has a connection, disconnected until started.
  if (owner_->status_ == 0) owner_->applyOwn(1);
  postToMain(owner_, [done] { done(std::nullopt); });
}

void SimTunnelManager::loadFromPreferences(std::function<void(std::optional<QString>)> done) {
  if (auto e = owner_->failure(SimTunnelManagers::Failure::Reload)) {
    postToMain(owner_, [done, e] { done(e); });
    return;
  }
  owner_->restore(*this);
  postToMain(owner_, [done] { done(std::nullopt); });
}

int SimTunnelManager::status() const { return owner_->status_; }

std::optional<QString> SimTunnelManager::startTunnel() { return owner_->start(); }

std::optional<QString> SimTunnelManager::lastDisconnectError() const { return owner_->disconnectError(); }

void SimTunnelManager::stopTunnel() { owner_->stop(); }

bool SimTunnelManager::sendProviderMessage(const QByteArray &message,
                                           std::function<void(std::optional<QByteArray>)> reply) {
  owner_->recordMessage(message);
  const auto rule = owner_->replyFor(message);
  if (rule && rule->kind == SimTunnelManagers::Reply::Kind::Refused) return false;
  // Accepted, and the reply is dropped: the system never calls back.
  if (rule && rule->kind == SimTunnelManagers::Reply::Kind::Silent) return true;
  std::optional<QByteArray> answer;
  if (rule && rule->kind == SimTunnelManagers::Reply::Kind::Text) answer = rule->text;
  if (reply) postToMain(owner_, [reply, answer] { reply(answer); });
  return true;
}

} // namespace tessel
