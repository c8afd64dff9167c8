#pragma once
#include <QJsonObject>
#include <QMutex>
#include <QString>

namespace tessel {

// One JSON file of sim state under the sim root, so one tesselctl run sees what the previous one left.
// An empty root keeps the state in memory only (unit tests). The sim state holds secrets (the sim
// keychain), so its folder is mode 0700 and its files 0600, whatever the umask.
class SimStore {
public:
  SimStore(const QString &root, const QString &name);
  QJsonObject load() const;
  void save(const QJsonObject &o) const;

private:
  QString path_;
  mutable QMutex m_;
  mutable QJsonObject memory_;
};

} // namespace tessel
