#pragma once
// A scriptable simulated tunnel extension behind the TunnelManagers port, faithful where the client's
// logic depends on it: one configuration slot, one connection status shared by every handle, status
// notifications only on a real change, nothing posted when stopping a stopped tunnel.
//
// Everything lives in "<root>/tunnel.json" (docs/simulated-platform.md): the saved configuration, the
// connection status, counters and messages (records, written by the sim) and the script (knobs, written
// by tests or the CLI). Every read-modify-write holds the file's lock, and the root folder is watched,
// so processes sharing a root see each other's status changes and never lose each other's fields. The
// knobs are read at each use, so a knob set by another process applies at once.
#include "../tunnelmanagers.h"
#include "simstore.h"

#include <QList>

class QFileSystemWatcher;

namespace tessel {

class SimTunnelManagers;

class SimTunnelManager final : public HeldTunnelManager {
public:
  explicit SimTunnelManager(SimTunnelManagers *owner) : owner_(owner) {}
  void saveToPreferences(std::function<void(std::optional<QString>)> done) override;
  void loadFromPreferences(std::function<void(std::optional<QString>)> done) override;
  int status() const override;
  std::optional<QString> startTunnel() override;
  void stopTunnel() override;
  bool isProviderSession() const override { return true; }
  bool sendProviderMessage(const QByteArray &message, std::function<void(std::optional<QByteArray>)> reply) override;
  std::optional<QString> lastDisconnectError() const override;

private:
  friend class SimTunnelManagers;
  SimTunnelManagers *owner_;
};

class SimTunnelManagers final : public TunnelManagers {
  Q_OBJECT
public:
  // `root` is the sim folder; empty keeps everything in memory (no other process can share it).
  explicit SimTunnelManagers(const QString &root, QObject *parent = nullptr);
  ~SimTunnelManagers() override;
  void loadAll(std::function<void(std::vector<std::shared_ptr<TunnelManager>>, std::optional<QString>)> done) override;
  std::shared_ptr<TunnelManager> create() override;

  // ---- Knobs (the file's "script") ----
  enum class Failure { LoadAll, Save, Reload, Start };
  // The error description the operation fails with; none lets it succeed.
  void setFailure(Failure which, const std::optional<QString> &text);
  std::optional<QString> failure(Failure which) const;
  // The statuses an accepted start goes through, one per later main-loop turn: {2, 3} (the default)
  // connects, {2} never connects, {2, 1} fails, {4} reasserts.
  void setStartPath(const QList<int> &path);
  QList<int> startPath() const;
  // How the provider answers a message, chosen by the message's JSON key ("stats", "whitelist", ...).
  // Without a rule the message is accepted and answered with no data. Silent: accepted, and the reply
  // never comes (a provider that hangs).
  struct Reply {
    enum class Kind { Text, None, Refused, Silent };
    Kind kind = Kind::None;
    QByteArray text; // Kind::Text: the reply's bytes
  };
  // None removes the rule.
  void setReply(const QString &key, const std::optional<Reply> &reply);
  std::optional<Reply> reply(const QString &key) const;
  // The last disconnect error every handle reports; none (the default) reports none.
  void setDisconnectError(const std::optional<QString> &text);
  std::optional<QString> disconnectError() const;

  // ---- Records ----
  // Every message handed to sendProviderMessage by this process, refused ones included, in order.
  QList<QByteArray> messages;
  // The connection's status. setStatus is the system changing it from outside (a tear-down, a
  // reconnect): it cancels the rest of a start or stop in progress, is persisted for other processes,
  // and posts statusDidChange only on a real change.
  int status() const { return status_; }
  void setStatus(int s);
  bool hasSaved() const;
  // The saved configuration's protocol, as another process would load it.
  std::optional<TunnelProtocol> savedProtocol() const;
  // startTunnel and stopTunnel calls, by every process sharing the root.
  int starts() const;
  int stops() const;

private:
  friend class SimTunnelManager;
  void persist(const SimTunnelManager &m);
  void restore(SimTunnelManager &m) const;
  std::optional<QString> start();
  void stop();
  void count(const QString &field);
  void recordMessage(const QByteArray &message);
  std::optional<Reply> replyFor(const QByteArray &message) const;
  // Runs a status path, one step per later main-loop turn; a newer path or an outside change ends it.
  void runPath(const QList<int> &path, bool stopping);
  void step(quint64 generation, const QList<int> &path, int index);
  // The sim's own status step: false when another process changed the status first (adopted instead).
  bool applyOwn(int s);
  // Sets the status in memory and posts the notification when it really changed.
  void changeTo(int s);
  void adoptOutside(int fileStatus);
  void watch();
  void folderChanged();
  SimStore store_;
  QString root_;
  QFileSystemWatcher *watcher_ = nullptr;
  int status_ = 0;
  // The status as last read from or written to the file, so an outside change can be told.
  int seen_ = 0;
  quint64 generation_ = 0;
  bool pathPending_ = false;
  bool stopping_ = false;
};

} // namespace tessel
