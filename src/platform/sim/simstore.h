#pragma once
#include <QJsonObject>
#include <QMutex>
#include <QString>

namespace tessel {

// One JSON file of sim state under the sim root, so one tesselctl run sees what the previous one left.
// An empty root keeps the state in memory only (unit tests).
class SimStore {
public:
  SimStore(QString root, QString name);
  QJsonObject load() const;
  void save(const QJsonObject &o) const;

private:
  QString path_;
  mutable QMutex m_;
  mutable QJsonObject memory_;
};

} // namespace tessel
