#pragma once
// Bundles on disk for the installer tests: a copy of the app with its Info.plist, and a walk that
// fingerprints a tree without following links, so two trees (or one tree before and after) compare.
#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>
#include <QStringList>
#include <dirent.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel::test {

inline void writeBytes(const QString &path, const QByteArray &bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

inline QByteArray infoPlist(const QString &id, const QString &version) {
  return QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n") +
         (id.isNull() ? QByteArray() : "\t<key>CFBundleIdentifier</key>\n\t<string>" + id.toUtf8() + "</string>\n") +
         (version.isNull() ? QByteArray()
                           : "\t<key>CFBundleVersion</key>\n\t<string>" + version.toUtf8() + "</string>\n") +
         QByteArrayLiteral("</dict>\n</plist>\n");
}

// A copy of an app: its Info.plist, an executable and a resource whose bytes name the copy.
inline void makeBundle(const QString &path, const QString &version,
                       const QString &id = QStringLiteral("app.tesselvpn")) {
  writeBytes(path + QStringLiteral("/Contents/Info.plist"), infoPlist(id, version));
  writeBytes(path + QStringLiteral("/Contents/MacOS/TesselVPN"), "#!/bin/sh\necho " + path.toUtf8() + '\n');
  QFile::setPermissions(path + QStringLiteral("/Contents/MacOS/TesselVPN"),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                            QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                            QFileDevice::ExeOther);
  writeBytes(path + QStringLiteral("/Contents/Resources/name.txt"), "build " + version.toUtf8());
}

// Relative path -> type, permission bits and content digest (or link target), without following links.
inline QMap<QString, QString> fingerprint(const QString &root) {
  QMap<QString, QString> out;
  const std::function<void(const QString &, const QString &)> walk = [&](const QString &abs, const QString &rel) {
    struct stat st {};
    if (::lstat(QFile::encodeName(abs).constData(), &st) != 0) return;
    const QString mode = QString::number(st.st_mode & 07777, 8);
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      const ssize_t n = ::readlink(QFile::encodeName(abs).constData(), buf, sizeof buf);
      out.insert(rel, QStringLiteral("link ") + QString::fromUtf8(buf, n < 0 ? 0 : n));
    } else if (S_ISREG(st.st_mode)) {
      QFile f(abs);
      f.open(QIODevice::ReadOnly);
      out.insert(rel,
                 QStringLiteral("file %1 ").arg(mode) +
                     QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex()));
    } else if (S_ISDIR(st.st_mode)) {
      out.insert(rel, QStringLiteral("dir %1").arg(mode));
      DIR *d = ::opendir(QFile::encodeName(abs).constData());
      if (!d) return;
      QStringList names;
      while (dirent *e = ::readdir(d)) {
        const QByteArray n(e->d_name);
        if (n != "." && n != "..") names << QFile::decodeName(n);
      }
      ::closedir(d);
      for (const QString &n : names) walk(abs + u'/' + n, rel.isEmpty() ? n : rel + u'/' + n);
    } else {
      out.insert(rel, QStringLiteral("other"));
    }
  };
  walk(root, QString());
  return out;
}

// The entries of a folder, hidden ones included, sorted.
inline QStringList entries(const QString &folder) {
  QStringList out = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  out.sort();
  return out;
}

inline QStringList hiddenInstallEntries(const QString &folder) {
  QStringList out;
  for (const QString &n : entries(folder))
    if (n.startsWith(QStringLiteral(".ВармоVPN-"))) out << n;
  return out;
}

} // namespace tessel::test
