#include "bundlefiles.h"

#include "../plistbundle.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel::bundlefiles {

bool readInfo(const QString &bundle, QVariantMap *out) {
  const QByteArray path = QFile::encodeName(bundle + QStringLiteral("/Contents/Info.plist"));
  const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  QByteArray bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxInfoPlist;
  if (ok) {
    // Read up to one byte past the cap, so a file that grew after fstat is refused too.
    bytes.resize(kMaxInfoPlist + 1);
    qsizetype have = 0;
    while (have < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + have, size_t(bytes.size() - have));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      have += n;
    }
    ok = ok && have <= kMaxInfoPlist;
    bytes.truncate(have);
  }
  ::close(fd);
  return ok && readPlistData(bytes, out);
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
