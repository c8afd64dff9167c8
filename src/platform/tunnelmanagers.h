#pragma once
// TunnelManagers port: the system's stored tunnel configurations (one per provider), their connection
// status, start/stop, provider messages and status-change notifications.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tessel {

// NEVPNStatus numbers; an enumeration the views can name (Tunnel.Connected).
namespace Tunnel {
Q_NAMESPACE
enum class Status : int {
  Invalid = 0,
  Disconnected = 1,
  Connecting = 2,
  Connected = 3,
  Reasserting = 4,
  Disconnecting = 5
};
Q_ENUM_NS(Status)
} // namespace Tunnel
using TunnelStatus = Tunnel::Status;
inline bool tunnelStatusIsUp(int s) { return s == 2 || s == 3 || s == 4; }

// A tunnel provider protocol as stored with a configuration.
struct TunnelProtocol {
  QString providerBundleIdentifier;
  QString serverAddress;
  // Provider configuration: key -> raw bytes ("profile", "overrides"); unset is not the same as empty.
  // It holds the profile's private key: never print or log it.
  std::optional<std::map<QString, QByteArray>> providerConfiguration;
  bool disconnectOnSleep = false;
  bool includeAllNetworks = false;
  bool excludeLocalNetworks = false;
  bool enforceRoutes = false;
};

// One stored tunnel configuration handle. Methods are called on the main thread; completions arrive on
// the main thread, exactly once.
class TunnelManager {
public:
  virtual ~TunnelManager() = default;
  virtual std::optional<TunnelProtocol> protocolConfiguration() const = 0;
  virtual void setProtocolConfiguration(const TunnelProtocol &p) = 0;
  virtual QString localizedDescription() const = 0;
  virtual void setLocalizedDescription(const QString &d) = 0;
  virtual bool isEnabled() const = 0;
  virtual void setEnabled(bool on) = 0;
  // Completion gets an error description, or none on success.
  virtual void saveToPreferences(std::function<void(std::optional<QString>)> done) = 0;
  virtual void loadFromPreferences(std::function<void(std::optional<QString>)> done) = 0;
  // Connection of this configuration.
  virtual int status() const = 0;
  // Returns an error description when the system refuses to start at once.
  virtual std::optional<QString> startTunnel() = 0;
  virtual void stopTunnel() = 0;
  // Why the connection last went down by a failure (the system's last disconnect error), as a text to
  // show; none when it went down by a stop, has not gone down, or the system does not tell. Already set
  // when the status change to disconnected is announced; cleared when the next start is asked for.
  virtual std::optional<QString> lastDisconnectError() const { return std::nullopt; }
  // Whether the connection is a tunnel-provider session (messages can be sent).
  virtual bool isProviderSession() const = 0;
  // Sends a provider message; false when refused at once. The reply (possibly none) arrives at most once,
  // on the main thread; a provider that does not answer never calls it, so callers bound their wait. A
  // null handler ignores it.
  virtual bool sendProviderMessage(const QByteArray &message, std::function<void(std::optional<QByteArray>)> reply) = 0;
};

// The three values a configuration handle keeps in memory until it is saved (protocol, description,
// enabled), for backends to build on: they differ only in how they save, load and run it.
class HeldTunnelManager : public TunnelManager {
public:
  std::optional<TunnelProtocol> protocolConfiguration() const override { return protocol_; }
  void setProtocolConfiguration(const TunnelProtocol &p) override { protocol_ = p; }
  QString localizedDescription() const override { return description_; }
  void setLocalizedDescription(const QString &d) override { description_ = d; }
  bool isEnabled() const override { return enabled_; }
  void setEnabled(bool on) override { enabled_ = on; }

protected:
  std::optional<TunnelProtocol> protocol_;
  QString description_;
  bool enabled_ = false;
};

class TunnelManagers : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;
  ~TunnelManagers() override = default;
  // loadAllFromPreferences: the stored configurations of this app, or an error description. Main thread.
  virtual void
  loadAll(std::function<void(std::vector<std::shared_ptr<TunnelManager>>, std::optional<QString>)> done) = 0;
  // A new, unsaved configuration.
  virtual std::shared_ptr<TunnelManager> create() = 0;
Q_SIGNALS:
  // NEVPNStatusDidChange, from any configuration, with that connection's new status, so an observer
  // needs no configuration of its own to follow it. Delivered on the main thread, after the change.
  void statusDidChange(int status);
};

} // namespace tessel
