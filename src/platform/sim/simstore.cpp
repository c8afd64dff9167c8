#include "simstore.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

namespace tessel {

SimStore::SimStore(QString root, QString name) : path_(root.isEmpty() ? QString() : root + '/' + name + ".json") {}

QJsonObject SimStore::load() const {
  QMutexLocker l(&m_);
  if (path_.isEmpty()) return memory_;
  QFile f(path_);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(f.readAll()).object();
}

void SimStore::save(const QJsonObject &o) const {
  QMutexLocker l(&m_);
  if (path_.isEmpty()) {
    memory_ = o;
    return;
  }
  QDir().mkpath(QFileInfo(path_).absolutePath());
  QSaveFile f(path_);
  if (!f.open(QIODevice::WriteOnly)) return;
  f.write(QJsonDocument(o).toJson(QJsonDocument::Compact));
  f.commit();
}

} // namespace tessel
