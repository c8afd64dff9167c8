/*
 * Reads a bundle's information dictionary and works out which file the bundle starts. The
 * dictionary that readInfo fills is the input of executable, which checks the value's type, then
 * the name, then the folder and the file on disk, and stops at the first failure with its reason.
 * No state is kept between calls.
 */
#include "bundlefiles.h"

#include "../plistbundle.h"
#include "shared/fileops.h"

#include <QFile>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel::bundlefiles {

bool readInfo(const QString &bundle, QVariantMap *out) {
  const auto bytes = files::readSmall(bundle + QStringLiteral("/Contents/Info.plist"), kMaxInfoPlist);
  return bytes && readPlistData(*bytes, out);
}

QString canonical(const QString &path) {
  // With a null buffer realpath allocates the result itself, so it has to be freed here once it is
  // decoded.
  char *r = ::realpath(QFile::encodeName(path).constData(), nullptr);
  if (!r) return QString();
  QString out = QFile::decodeName(r);
  std::free(r);
  return out;
}

bool plainName(const QString &name) {
  return !name.isEmpty() && !name.contains(u'/') && !name.contains(QChar(0)) && name != QLatin1String(".") &&
         name != QLatin1String("..");
}

std::optional<QString> executable(const QString &bundle, const QVariantMap &info, QString *why) {
  const QVariant v = info.value(QStringLiteral("CFBundleExecutable"));
  if (v.typeId() != QMetaType::QString) {
    *why = QStringLiteral("no CFBundleExecutable");
    return std::nullopt;
  }
  const QString name = v.toString();
  if (!plainName(name)) {
    *why = QStringLiteral("CFBundleExecutable is not a plain file name: ") + name;
    return std::nullopt;
  }
  const QString dir = bundle + QStringLiteral("/Contents/MacOS");
  struct stat st {};
  // lstat reports a link as a link, so a linked Contents/MacOS is refused; links earlier in the
  // path are still followed.
  if (::lstat(QFile::encodeName(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = QStringLiteral("no Contents/MacOS folder in ") + bundle;
    return std::nullopt;
  }
  const QString path = dir + u'/' + name;
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    *why = QStringLiteral("not a regular executable file: ") + path;
    return std::nullopt;
  }
  return path;
}

} // namespace tessel::bundlefiles
