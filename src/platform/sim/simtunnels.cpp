#include "simtunnels.h"

#include "../mainthread.h"

#include <QJsonObject>
#include <QPointer>

namespace tessel {

SimTunnelManagers::SimTunnelManagers(const QString &root, QObject *parent)
    : TunnelManagers(parent), store_(root, QStringLiteral("tunnel")) {
  status_ = store_.load().value(QStringLiteral("saved")).toBool() ? 1 : 0;
}

bool SimTunnelManagers::hasSaved() const { return store_.load().value(QStringLiteral("saved")).toBool(); }

void SimTunnelManagers::setStatus(int s) {
  status_ = s;
  Q_EMIT statusDidChange();
}

void SimTunnelManagers::persist(const SimTunnelManager &m) {
  QJsonObject o{{"saved", true}, {"description", m.description_}, {"enabled", m.enabled_}};
  if (m.protocol_) {
    QJsonObject cfg;
    for (const auto &[k, v] : m.protocol_->providerConfiguration) cfg.insert(k, QString::fromLatin1(v.toBase64()));
    o.insert("protocol", QJsonObject{{"provider", m.protocol_->providerBundleIdentifier},
                                     {"server", m.protocol_->serverAddress},
                                     {"configuration", cfg},
                                     {"disconnectOnSleep", m.protocol_->disconnectOnSleep},
                                     {"includeAllNetworks", m.protocol_->includeAllNetworks},
                                     {"excludeLocalNetworks", m.protocol_->excludeLocalNetworks},
                                     {"enforceRoutes", m.protocol_->enforceRoutes}});
  }
  store_.save(o);
}

void SimTunnelManagers::restore(SimTunnelManager &m) const {
  const QJsonObject o = store_.load();
  m.description_ = o.value("description").toString();
  m.enabled_ = o.value("enabled").toBool();
  if (o.contains("protocol")) {
    const QJsonObject p = o.value("protocol").toObject();
    TunnelProtocol tp;
    tp.providerBundleIdentifier = p.value("provider").toString();
    tp.serverAddress = p.value("server").toString();
    const QJsonObject cfg = p.value("configuration").toObject();
    for (auto it = cfg.begin(); it != cfg.end(); ++it)
      tp.providerConfiguration[it.key()] = QByteArray::fromBase64(it.value().toString().toLatin1());
    tp.disconnectOnSleep = p.value("disconnectOnSleep").toBool();
    tp.includeAllNetworks = p.value("includeAllNetworks").toBool();
    tp.excludeLocalNetworks = p.value("excludeLocalNetworks").toBool();
    tp.enforceRoutes = p.value("enforceRoutes").toBool();
    m.protocol_ = tp;
  }
}

void SimTunnelManagers::loadAll(
    std::function<void(std::vector<std::shared_ptr<TunnelManager>>, std::optional<QString>)> done) {
  if (failLoad) {
    postToMain(nullptr, [done, e = failLoad] { done({}, e); });
    return;
  }
  std::vector<std::shared_ptr<TunnelManager>> out;
  if (hasSaved()) {
    auto m = std::make_shared<SimTunnelManager>(this);
    restore(*m);
    out.push_back(m);
  }
  postToMain(nullptr, [done, out] { done(out, std::nullopt); });
}

std::shared_ptr<TunnelManager> SimTunnelManagers::create() { return std::make_shared<SimTunnelManager>(this); }

void SimTunnelManager::saveToPreferences(std::function<void(std::optional<QString>)> done) {
  if (owner_->failSave) {
    postToMain(nullptr, [done, e = owner_->failSave] { done(e); });
    return;
  }
  owner_->persist(*this);
  if (owner_->status_ == 0) owner_->status_ = 1;
  postToMain(nullptr, [done] { done(std::nullopt); });
}

void SimTunnelManager::loadFromPreferences(std::function<void(std::optional<QString>)> done) {
  owner_->restore(*this);
  postToMain(nullptr, [done] { done(std::nullopt); });
}

int SimTunnelManager::status() const { return owner_->status_; }

std::optional<QString> SimTunnelManager::startTunnel() {
  if (owner_->failStart) return owner_->failStart;
  QPointer<SimTunnelManagers> o(owner_);
  owner_->setStatus(2);
  postToMain(nullptr, [o] {
    if (o && o->status_ == 2) o->setStatus(3);
  });
  return std::nullopt;
}

void SimTunnelManager::stopTunnel() {
  QPointer<SimTunnelManagers> o(owner_);
  owner_->setStatus(5);
  postToMain(nullptr, [o] {
    if (o && o->status_ == 5) o->setStatus(1);
  });
}

bool SimTunnelManager::sendProviderMessage(const QByteArray &message,
                                           std::function<void(std::optional<QByteArray>)> reply) {
  owner_->messages.append(message);
  std::optional<QByteArray> answer;
  if (owner_->responder) answer = owner_->responder(message);
  if (reply) postToMain(nullptr, [reply, answer] { reply(answer); });
  return true;
}

} // namespace tessel
