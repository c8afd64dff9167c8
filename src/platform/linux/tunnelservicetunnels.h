#pragma once
// TunnelManagers on Linux: the tunnel service's configuration slot of this user, over the process's one
// connection to the service (tunnelserviceclient.h, docs/platform-linux.md).
//
// The status follows the service's events; it reads invalid (0) until a service has answered and
// whenever it is away, and is fetched afresh (`load`) each time a connection is made, so a restart of the
// service shows 0 and then the tunnel's status again with no new start. startTunnel is synchronous in the
// port: one bounded round trip on a connection of its own. A stop while the service is away is sent
// when it answers again (it would bring the tunnel back otherwise). The lists ("ranges.txt", "addresses.txt" of
// the first state folder) go with the start and again whenever they change while a service is connected
// (the running tunnel's routes and this user's part of the guard take them).
// Main thread only.
#include "../tunnelmanagers.h"
#include "tunnelserviceclient.h"

#include <QPointer>

class QFileSystemWatcher;

namespace tessel {

class Paths;
class LinuxTunnelManagers;

class LinuxTunnelManager final : public HeldTunnelManager, public std::enable_shared_from_this<LinuxTunnelManager> {
public:
  explicit LinuxTunnelManager(LinuxTunnelManagers *owner) : owner_(owner) {}
  void saveToPreferences(std::function<void(std::optional<QString>)> done) override;
  void loadFromPreferences(std::function<void(std::optional<QString>)> done) override;
  int status() const override;
  std::optional<QString> startTunnel() override;
  void stopTunnel() override;
  bool isProviderSession() const override { return true; }
  bool sendProviderMessage(const QByteArray &message, std::function<void(std::optional<QByteArray>)> reply) override;
  std::optional<QString> lastDisconnectError() const override;

  // The protocol's `configuration` object and back (docs/tunnel-service.md); false when it does not
  // decode.
  QJsonObject toJson() const;
  bool takeJson(const QJsonObject &o);

private:
  QPointer<LinuxTunnelManagers> owner_;
};

class LinuxTunnelManagers final : public TunnelManagers {
  Q_OBJECT
public:
  // The longest a start blocks the main thread for the service's answer.
  static constexpr int kStartWaitMs = 3000;

  LinuxTunnelManagers(std::shared_ptr<TunnelServiceClient> client, const Paths &paths, QObject *parent = nullptr);
  ~LinuxTunnelManagers() override;
  void loadAll(std::function<void(std::vector<std::shared_ptr<TunnelManager>>, std::optional<QString>)> done) override;
  std::shared_ptr<TunnelManager> create() override;

  int status() const { return status_; }
  const QString &socketPath() const { return client_->socketPath(); }

private:
  friend class LinuxTunnelManager;
  struct Lists {
    std::optional<QByteArray> ranges;
    std::optional<QByteArray> addresses;
    bool operator==(const Lists &) const = default;
  };
  void onState(TunnelServiceClient::State s);
  void onStatus(int status, const QString &error);
  // Sets the status and announces it, when it really changed.
  void changeTo(int s);
  void takeStatus(const QJsonObject &loadReply);
  Lists readLists() const;
  void followLists();
  void listsChanged();

  std::shared_ptr<TunnelServiceClient> client_;
  const Paths &paths_;
  int status_ = 0;
  std::optional<QString> lastError_;
  QFileSystemWatcher *listWatch_ = nullptr;
  // What the running tunnel was last given.
  Lists sent_;
  // A stop asked for while no service answered: sent when one does.
  bool stopPending_ = false;
};

} // namespace tessel
