#include "guide.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace tessel {

QString ExtensionGuide::stepName(Step step) {
  switch (step) {
  case Step::Settings: return QStringLiteral("settings");
  case Step::Allow: return QStringLiteral("allow");
  case Step::Before: break;
  }
  return QStringLiteral("before");
}

HeadlessGuide::HeadlessGuide(QString recordFile) : recordFile_(std::move(recordFile)) {}

QString HeadlessGuide::recordFileIn(const QString &simRoot) {
  return simRoot.isEmpty() ? QString() : simRoot + QStringLiteral("/guide.json");
}

QCoro::Task<> HeadlessGuide::explain() {
  show(Step::Before);
  co_return;
}

void HeadlessGuide::showSettings() { show(Step::Settings); }

void HeadlessGuide::showAllow() { show(Step::Allow); }

void HeadlessGuide::closeWindow() {
  ++closes_;
  record(true);
}

void HeadlessGuide::show(Step step) {
  step_ = step;
  shown_.append(step);
  record(false);
}

// Read, changed and replaced whole; a record that cannot be written is only a record lost.
void HeadlessGuide::record(bool closed) {
  if (recordFile_.isEmpty()) return;
  QJsonObject o;
  if (QFile f(recordFile_); f.open(QIODevice::ReadOnly)) o = QJsonDocument::fromJson(f.readAll()).object();
  if (closed) {
    o.insert(QStringLiteral("closes"), o.value(QStringLiteral("closes")).toInt() + 1);
  } else {
    QJsonArray steps = o.value(QStringLiteral("steps")).toArray();
    steps.append(stepName(step_));
    o.insert(QStringLiteral("steps"), steps);
  }
  // The sim folder is private, like every file in it.
  const QString folder = QFileInfo(recordFile_).absolutePath();
  if (!QFileInfo::exists(folder) && QDir().mkpath(folder))
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  QSaveFile out(recordFile_);
  if (!out.open(QIODevice::WriteOnly)) return;
  out.write(QJsonDocument(o).toJson(QJsonDocument::Compact));
  if (out.commit()) QFile::setPermissions(recordFile_, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace tessel
