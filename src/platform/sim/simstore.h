#pragma once
#include <QJsonObject>
#include <QMutex>
#include <QString>
#include <functional>

namespace tessel {

// One JSON file of sim state under the sim root, so one tesselctl run sees what the previous one left.
// An empty root keeps the state in memory only (unit tests). The sim state holds secrets (the sim
// keychain, the tunnel's provider configuration), so its folder is mode 0700 and its files 0600,
// whatever the umask.
class SimStore {
public:
  SimStore(const QString &root, const QString &name);
  QJsonObject load() const;
  void save(const QJsonObject &o) const;
  // Read-modify-write under an exclusive lock on "<name>.lock" beside the file, so that processes
  // sharing the root never lose each other's fields. `change` returns false to leave the file as it is.
  // Returns the object as it stands afterwards.
  QJsonObject update(const std::function<bool(QJsonObject &)> &change) const;
  // One key written through update(), so a knob set by one process never drops another's fields.
  void set(const QString &key, const QJsonValue &value) const;
  // The file's folder; empty for an in-memory store.
  QString folder() const;

private:
  QJsonObject loadLocked() const;
  void saveLocked(const QJsonObject &o) const;
  QString path_;
  mutable QMutex m_;
  mutable QJsonObject memory_;
};

} // namespace tessel
