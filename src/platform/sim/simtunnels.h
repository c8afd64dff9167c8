#pragma once
// A scriptable simulated tunnel extension behind the TunnelManagers port. The saved configuration
// persists under the sim root; status moves connecting -> connected on start and disconnecting ->
// disconnected on stop, each step on a later main-loop turn; provider messages are recorded and answered
// by a settable responder.
#include "../tunnelmanagers.h"
#include "simstore.h"

#include <QStringList>

namespace tessel {

class SimTunnelManagers;

class SimTunnelManager final : public TunnelManager, public std::enable_shared_from_this<SimTunnelManager> {
public:
  explicit SimTunnelManager(SimTunnelManagers *owner) : owner_(owner) {}
  std::optional<TunnelProtocol> protocolConfiguration() const override { return protocol_; }
  void setProtocolConfiguration(const TunnelProtocol &p) override { protocol_ = p; }
  QString localizedDescription() const override { return description_; }
  void setLocalizedDescription(const QString &d) override { description_ = d; }
  bool isEnabled() const override { return enabled_; }
  void setEnabled(bool on) override { enabled_ = on; }
  void saveToPreferences(std::function<void(std::optional<QString>)> done) override;
  void loadFromPreferences(std::function<void(std::optional<QString>)> done) override;
  int status() const override;
  std::optional<QString> startTunnel() override;
  void stopTunnel() override;
  bool isProviderSession() const override { return true; }
  bool sendProviderMessage(const QByteArray &message, std::function<void(std::optional<QByteArray>)> reply) override;

private:
  friend class SimTunnelManagers;
  SimTunnelManagers *owner_;
  std::optional<TunnelProtocol> protocol_;
  QString description_;
  bool enabled_ = false;
};

class SimTunnelManagers final : public TunnelManagers {
  Q_OBJECT
public:
  explicit SimTunnelManagers(const QString &root, QObject *parent = nullptr);
  void loadAll(std::function<void(std::vector<std::shared_ptr<TunnelManager>>, std::optional<QString>)> done) override;
  std::shared_ptr<TunnelManager> create() override;

  // Scripting and inspection.
  std::optional<QString> failLoad, failSave, failStart;
  std::function<std::optional<QByteArray>(const QByteArray &)> responder;
  QList<QByteArray> messages;
  int status() const { return status_; }
  void setStatus(int s); // posts statusDidChange
  bool hasSaved() const;

private:
  friend class SimTunnelManager;
  void persist(const SimTunnelManager &m);
  void restore(SimTunnelManager &m) const;
  SimStore store_;
  int status_ = 1;
};

} // namespace tessel
