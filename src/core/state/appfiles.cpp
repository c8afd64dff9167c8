#include "appfiles.h"

#include "platform/platform.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace tessel {

namespace AppGroup {
std::optional<QString> container() { return Platform::current().paths->groupContainer(); }
} // namespace AppGroup

namespace AppFiles {

namespace {
const QString kFileDomain = QStringLiteral("NSCocoaErrorDomain");
constexpr int kFileWriteUnknown = 512;
constexpr int kFileWriteNoPermission = 513;

bool pathExists(const QString &p) {
  QFileInfo fi(p);
  return fi.exists() || fi.isSymLink();
}

bool copyTree(const QString &from, const QString &to) {
  QFileInfo fi(from);
  if (fi.isDir() && !fi.isSymLink()) {
    if (!QDir().mkpath(to)) return false;
    bool ok = true;
    const auto entries = QDir(from).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &e : entries) ok = copyTree(e.absoluteFilePath(), to + '/' + e.fileName()) && ok;
    return ok;
  }
  return QFile::copy(from, to);
}
} // namespace

QStringList folders() {
  const Paths &p = *Platform::current().paths;
  QStringList out;
  if (auto c = p.groupContainer()) out.append(*c);
  if (auto s = p.privateSupport()) out.append(*s);
  return out;
}

QString support() { return Platform::current().paths->librarySupport() + QStringLiteral("/TesselVPN"); }
QString legacy() { return Platform::current().paths->librarySupport() + QStringLiteral("/VPN"); }

Error genericWriteError(const QString &name) {
  return Error(kFileDomain, kFileWriteUnknown, QStringLiteral("Не удалось сохранить файл «%1».").arg(name));
}

void writeData(const QByteArray &bytes, const QString &name) {
  Error pending = genericWriteError(name);
  for (const QString &folder : folders()) {
    if (!QDir(folder).exists() && !QDir().mkpath(folder)) {
      pending = Error(kFileDomain, kFileWriteNoPermission,
                      QStringLiteral("Не удалось сохранить файл «%1», так как нет разрешения на создание папки.").arg(name));
      continue;
    }
    QFile f(folder + '/' + name);
    // Plain write in place: the extension reads these files without coordination, and the read rule
    // skips a truncated copy.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      pending = Error(kFileDomain, kFileWriteNoPermission,
                      QStringLiteral("Не удалось сохранить файл «%1»: %2").arg(name, f.errorString()));
      continue;
    }
    if (f.write(bytes) != bytes.size() || !f.flush()) {
      pending = Error(kFileDomain, kFileWriteUnknown, QStringLiteral("Не удалось сохранить файл «%1»: %2").arg(name, f.errorString()));
      f.close();
      continue;
    }
    f.close();
    // Backup exclusion has no counterpart on Linux; nothing to mark.
    return;
  }
  throw pending;
}

std::optional<QByteArray> readBytesIn(const QString &folder, const QString &name) {
  QFile f(folder + '/' + name);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray b = f.readAll();
  if (f.error() != QFileDevice::NoError) return std::nullopt;
  return b;
}

void migrate() {
  const QString from = legacy();
  const QString to = support();
  if (!pathExists(from)) return;
  if (pathExists(to)) {
    QDir dir(from);
    if (!dir.exists()) return;
    const QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString &n : names) {
      const QString dest = to + '/' + n;
      if (pathExists(dest)) continue;
      copyTree(from + '/' + n, dest);
    }
    return;
  }
  copyTree(from, to);
}

void shareBlockList() {
  const auto container = AppGroup::container();
  if (!container) return;
  const QString target = *container + QStringLiteral("/blocked.txt");
  if (pathExists(target)) return;
  std::optional<QByteArray> source;
  if (auto priv = Platform::current().paths->privateSupport()) source = readBytesIn(*priv, QStringLiteral("blocked.txt"));
  if (!source) source = Platform::current().bundle->resourceBytes(QStringLiteral("blocked.txt"));
  if (!source || source->isEmpty()) return;
  QDir().mkpath(*container);
  QFile out(target);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
  out.write(*source);
}

} // namespace AppFiles
} // namespace tessel
