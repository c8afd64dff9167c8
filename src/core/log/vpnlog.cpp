#include "vpnlog.h"

#include "core/state/appfiles.h"
#include "platform/platform.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTimeZone>
#include <mutex>

namespace tessel::VPNLog {

namespace {
std::mutex &lock() {
  static std::mutex m;
  return m;
}
QSet<QString> &pruned() {
  static QSet<QString> s;
  return s;
}
constexpr qint64 kKeepSeconds = 604800;

QString dayOf(const QDateTime &t) { return t.toTimeZone(QTimeZone::utc()).toString(QStringLiteral("yyyy-MM-dd")); }

void append(const QString &line, const QString &folder, const QDateTime &now) {
  QDir().mkpath(folder);
  QFile f(folder + QStringLiteral("/vpn-") + dayOf(now) + QStringLiteral(".log"));
  // Append mode creates a missing file; one open-write-close per line, nothing buffered.
  if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) return;
  f.write(line.toUtf8() + '\n');
  f.close();
}

void prune(const QString &folder, const QDateTime &now) {
  QDir dir(folder);
  if (!dir.exists()) return;
  const QDateTime cutoff = now.addSecs(-kKeepSeconds);
  const auto entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QFileInfo &e : entries) {
    const QDateTime m = e.lastModified().toUTC();
    if (m.isValid() && m >= cutoff) continue;
    if (e.isDir() && !e.isSymLink()) QDir(e.absoluteFilePath()).removeRecursively();
    else QFile::remove(e.absoluteFilePath());
  }
}
} // namespace

QString formatLine(const QDateTime &when, const QString &key, const QString &detail) {
  QString line = when.toTimeZone(QTimeZone::utc()).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss'Z'")) + ' ' + key;
  if (!detail.isEmpty()) line += ' ' + detail;
  return line;
}

QStringList folders() {
  QStringList out{AppFiles::support() + QStringLiteral("/log")};
  if (auto c = AppGroup::container()) out.append(*c + QStringLiteral("/log"));
  if (auto caches = Platform::current().paths->caches()) out.append(*caches);
  return out;
}

void event(const QString &key, const QString &detail) {
  Platform &p = Platform::current();
  const QStringList list = folders();
  std::lock_guard<std::mutex> g(lock());
  const QDateTime now = p.clock->now();
  const QString line = formatLine(now, key, detail);
  p.systemLog->write(line);
  for (const QString &folder : list) {
    append(line, folder, now);
    if (!pruned().contains(folder)) {
      pruned().insert(folder);
      prune(folder, now);
    }
  }
}

QString exportText() {
  QStringList list{AppFiles::support() + QStringLiteral("/log"), AppFiles::legacy() + QStringLiteral("/log")};
  if (auto c = AppGroup::container()) list.append(*c + QStringLiteral("/log"));
  QString out;
  for (const QString &folder : list) {
    QDir dir(folder);
    if (!dir.exists()) continue;
    QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.erase(std::remove_if(names.begin(), names.end(), [](const QString &n) { return !n.startsWith(QLatin1String("vpn-")); }),
                names.end());
    std::sort(names.begin(), names.end());
    for (const QString &n : names) {
      QFile f(folder + '/' + n);
      if (!f.open(QIODevice::ReadOnly)) continue;
      const QByteArray b = f.readAll();
      if (b.isEmpty()) continue;
      out += QString::fromUtf8(b);
    }
  }
  return out;
}

void startNewRun() {
  std::lock_guard<std::mutex> g(lock());
  pruned().clear();
}

} // namespace tessel::VPNLog
