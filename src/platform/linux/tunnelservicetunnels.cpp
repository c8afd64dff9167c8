#include "tunnelservicetunnels.h"

#include "../mainthread.h"
#include "../paths.h"
#include "shared/fileops.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonArray>
#include <utility>

namespace tessel {

using tunnelservice::Reply;

namespace {

// The client's own cap on the list files (the state files' rule).
constexpr qint64 kListCap = qint64(32) << 20;

QJsonValue protocolJson(const std::optional<TunnelProtocol> &protocol) {
  if (!protocol) return QJsonValue::Null;
  const TunnelProtocol &p = *protocol;
  QJsonValue config = QJsonValue::Null;
  if (p.providerConfiguration) {
    QJsonObject c;
    for (const auto &[k, v] : *p.providerConfiguration) c.insert(k, tunnelservice::toBase64(v));
    config = c;
  }
  return QJsonObject{{"providerBundleIdentifier", p.providerBundleIdentifier},
                     {"serverAddress", p.serverAddress},
                     {"providerConfiguration", config},
                     {"disconnectOnSleep", p.disconnectOnSleep},
                     {"includeAllNetworks", p.includeAllNetworks},
                     {"excludeLocalNetworks", p.excludeLocalNetworks},
                     {"enforceRoutes", p.enforceRoutes}};
}

std::optional<std::optional<TunnelProtocol>> protocolFrom(const QJsonValue &v) {
  if (v.isNull()) return std::optional<TunnelProtocol>{};
  if (!v.isObject()) return std::nullopt;
  const QJsonObject o = v.toObject();
  TunnelProtocol p;
  p.providerBundleIdentifier = o.value(QStringLiteral("providerBundleIdentifier")).toString();
  p.serverAddress = o.value(QStringLiteral("serverAddress")).toString();
  const QJsonValue config = o.value(QStringLiteral("providerConfiguration"));
  if (config.isObject()) {
    std::map<QString, QByteArray> c;
    const QJsonObject entries = config.toObject();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      auto bytes = tunnelservice::fromBase64(it.value());
      if (!bytes) return std::nullopt;
      c[it.key()] = *bytes;
    }
    p.providerConfiguration = std::move(c);
  } else if (!config.isNull() && !config.isUndefined()) {
    return std::nullopt;
  }
  p.disconnectOnSleep = o.value(QStringLiteral("disconnectOnSleep")).toBool();
  p.includeAllNetworks = o.value(QStringLiteral("includeAllNetworks")).toBool();
  p.excludeLocalNetworks = o.value(QStringLiteral("excludeLocalNetworks")).toBool();
  p.enforceRoutes = o.value(QStringLiteral("enforceRoutes")).toBool();
  return std::optional<TunnelProtocol>{std::move(p)};
}

// The state folder the client reads its lists from: the first one, as the client's own reads do.
std::optional<QString> listFolder(const Paths &paths) {
  if (auto g = paths.groupContainer()) return g;
  return paths.privateSupport();
}

} // namespace

// ---- the configuration handle ----

QJsonObject LinuxTunnelManager::toJson() const {
  return QJsonObject{{"protocol", protocolJson(protocol_)}, {"description", description_}, {"enabled", enabled_}};
}

bool LinuxTunnelManager::takeJson(const QJsonObject &o) {
  const auto protocol = protocolFrom(o.value(QStringLiteral("protocol")));
  if (!protocol) return false;
  protocol_ = *protocol;
  description_ = o.value(QStringLiteral("description")).toString();
  enabled_ = o.value(QStringLiteral("enabled")).toBool();
  return true;
}

void LinuxTunnelManager::saveToPreferences(std::function<void(std::optional<QString>)> done) {
  // Exactly once, also for a handle that outlived its managers.
  if (!owner_) {
    postToMain(nullptr, [done] { done(tunnelservice::textFor(Reply{})); });
    return;
  }
  owner_->client_->request(QStringLiteral("save"), QJsonObject{{"configuration", toJson()}},
                           [done](const Reply &r) { done(r.ok() ? std::nullopt : std::optional(textFor(r))); });
}

void LinuxTunnelManager::loadFromPreferences(std::function<void(std::optional<QString>)> done) {
  // Exactly once, also for a handle that outlived its managers.
  if (!owner_) {
    postToMain(nullptr, [done] { done(tunnelservice::textFor(Reply{})); });
    return;
  }
  QPointer<LinuxTunnelManagers> owner = owner_;
  std::weak_ptr<LinuxTunnelManager> weak = weak_from_this();
  owner_->client_->request(QStringLiteral("load"), {}, [weak, owner, done](const Reply &r) {
    if (!r.ok()) {
      done(textFor(r));
      return;
    }
    // The handle lives as long as its caller waits for it; the owner may not.
    if (owner) owner->takeStatus(r.body);
    const QJsonValue c = r.body.value(QStringLiteral("configuration"));
    const auto self = weak.lock();
    if (self && c.isObject() && !self->takeJson(c.toObject())) {
      done(QStringLiteral("The tunnel service's configuration does not decode."));
      return;
    }
    done(std::nullopt);
  });
}

int LinuxTunnelManager::status() const { return owner_ ? owner_->status_ : 0; }

std::optional<QString> LinuxTunnelManager::lastDisconnectError() const {
  return owner_ ? owner_->lastError_ : std::nullopt;
}

std::optional<QString> LinuxTunnelManager::startTunnel() {
  if (!owner_) return tunnelservice::textFor(Reply{});
  owner_->lastError_.reset();
  owner_->stopPending_ = false; // a later start supersedes a stop still waiting for the service
  const LinuxTunnelManagers::Lists lists = owner_->readLists();
  const Reply r =
      tunnelservice::exchange(owner_->client_->socketPath(), QStringLiteral("start"),
                              QJsonObject{{"lists", tunnelservice::listsObject(lists.ranges, lists.addresses)}},
                              LinuxTunnelManagers::kStartWaitMs);
  if (!r.ok()) return textFor(r);
  owner_->sent_ = lists;
  owner_->followLists();
  return std::nullopt;
}

void LinuxTunnelManager::stopTunnel() {
  if (!owner_) return;
  if (owner_->client_->state() != TunnelServiceClient::State::Ready) {
    // The service away keeps the tunnel recorded as up and brings it back: the stop goes as soon as
    // it answers again, or the user's disconnect would be undone by its return.
    owner_->stopPending_ = true;
    owner_->client_->start();
    return;
  }
  owner_->client_->request(QStringLiteral("stop"), {}, [](const Reply &) {});
}

bool LinuxTunnelManager::sendProviderMessage(const QByteArray &message,
                                             std::function<void(std::optional<QByteArray>)> reply) {
  if (!owner_ || owner_->client_->state() != TunnelServiceClient::State::Ready) return false;
  owner_->client_->request(QStringLiteral("message"), QJsonObject{{"data", tunnelservice::toBase64(message)}},
                           [reply](const Reply &r) {
                             if (!reply) return;
                             if (!r.ok()) {
                               reply(std::nullopt);
                               return;
                             }
                             reply(tunnelservice::fromBase64(r.body.value(QStringLiteral("reply"))));
                           });
  return true;
}

// ---- the managers ----

LinuxTunnelManagers::LinuxTunnelManagers(std::shared_ptr<TunnelServiceClient> client, const Paths &paths,
                                         QObject *parent)
    : TunnelManagers(parent), client_(std::move(client)), paths_(paths) {
  QObject::connect(client_.get(), &TunnelServiceClient::stateChanged, this, [this](auto s) { onState(s); });
  QObject::connect(client_.get(), &TunnelServiceClient::statusEvent, this,
                   [this](int s, const QString &e) { onStatus(s, e); });
}

LinuxTunnelManagers::~LinuxTunnelManagers() = default;

void LinuxTunnelManagers::changeTo(int s) {
  if (s == status_) return;
  status_ = s;
  Q_EMIT statusDidChange(s);
}

void LinuxTunnelManagers::takeStatus(const QJsonObject &loadReply) {
  const QJsonValue v = loadReply.value(QStringLiteral("status"));
  const int s = v.toInt(-1);
  if (v.isDouble() && s >= 1 && s <= 5) changeTo(s);
}

void LinuxTunnelManagers::onState(TunnelServiceClient::State s) {
  if (s == TunnelServiceClient::State::Away) {
    changeTo(0);
    return;
  }
  if (s != TunnelServiceClient::State::Ready) return;
  // Each connection begins with the lists as they are: a refresh made while the service was away (an
  // upgrade, a crash) would otherwise never reach it, and the guard would miss newly listed addresses.
  // Changes from now on follow.
  followLists();
  sent_ = readLists();
  client_->request(QStringLiteral("lists"),
                   QJsonObject{{"lists", tunnelservice::listsObject(sent_.ranges, sent_.addresses)}},
                   [](const Reply &) {});
  // A stop made while the service was away, before the status is fetched: requests go in order.
  if (std::exchange(stopPending_, false)) client_->request(QStringLiteral("stop"), {}, [](const Reply &) {});
  // A new connection: the tunnel may have come back with the service (or gone meanwhile).
  QPointer<LinuxTunnelManagers> self(this);
  client_->request(QStringLiteral("load"), {}, [self](const Reply &r) {
    if (self && r.ok()) self->takeStatus(r.body);
  });
}

void LinuxTunnelManagers::onStatus(int s, const QString &error) {
  if (!error.isEmpty()) lastError_ = tunnelservice::textFor(Reply{Reply::Kind::Refused, error, {}, {}});
  else if (s == 2) lastError_.reset();
  changeTo(s);
}

void LinuxTunnelManagers::loadAll(
    std::function<void(std::vector<std::shared_ptr<TunnelManager>>, std::optional<QString>)> done) {
  QPointer<LinuxTunnelManagers> self(this);
  client_->request(QStringLiteral("load"), {}, [self, done](const Reply &r) {
    if (!self) return;
    // No service: nothing is stored, and that is no error.
    if (r.kind == Reply::Kind::Undelivered) {
      done({}, std::nullopt);
      return;
    }
    if (!r.ok()) {
      done({}, textFor(r));
      return;
    }
    self->takeStatus(r.body);
    const QJsonValue c = r.body.value(QStringLiteral("configuration"));
    if (!c.isObject()) {
      done({}, std::nullopt);
      return;
    }
    auto m = std::make_shared<LinuxTunnelManager>(self.data());
    if (!m->takeJson(c.toObject())) {
      done({}, QStringLiteral("The tunnel service's configuration does not decode."));
      return;
    }
    done({m}, std::nullopt);
  });
}

std::shared_ptr<TunnelManager> LinuxTunnelManagers::create() {
  client_->start();
  return std::make_shared<LinuxTunnelManager>(this);
}

// ---- the lists ----

LinuxTunnelManagers::Lists LinuxTunnelManagers::readLists() const {
  Lists out;
  const auto folder = listFolder(paths_);
  if (!folder) return out;
  out.ranges = files::readSmall(*folder + QStringLiteral("/ranges.txt"), kListCap);
  out.addresses = files::readSmall(*folder + QStringLiteral("/addresses.txt"), kListCap);
  return out;
}

void LinuxTunnelManagers::followLists() {
  const auto folder = listFolder(paths_);
  if (listWatch_ || !folder || !QCoreApplication::instance()) return;
  // The files are replaced by rename, which a watch on a file would not survive: the folder is watched.
  listWatch_ = new QFileSystemWatcher(this);
  if (!listWatch_->addPath(*folder)) {
    // Not there yet: the next connection looks again.
    delete listWatch_;
    listWatch_ = nullptr;
    return;
  }
  QObject::connect(listWatch_, &QFileSystemWatcher::directoryChanged, this, [this] { listsChanged(); });
}

void LinuxTunnelManagers::listsChanged() {
  if (client_->state() != TunnelServiceClient::State::Ready) return;
  Lists now = readLists();
  if (now == sent_) return;
  sent_ = now;
  // The running tunnel's routes and this user's part of the guard take them, also while the tunnel is
  // down: the guard holds the listed addresses whenever the filter is on.
  client_->request(QStringLiteral("lists"),
                   QJsonObject{{"lists", tunnelservice::listsObject(now.ranges, now.addresses)}}, [](const Reply &) {});
}

} // namespace tessel
