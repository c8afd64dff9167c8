#include "simstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel {

namespace {
// The sim folder holds nothing but sim state: a missing one is created 0700 and an existing one of
// ours is tightened to 0700.
bool privateFolder(const QString &folder) {
  const QByteArray p = QFile::encodeName(folder);
  struct stat st;
  if (::stat(p.constData(), &st) != 0) {
    if (!QDir().mkpath(QFileInfo(folder).path())) return false;
    if (::mkdir(p.constData(), 0700) != 0 && errno != EEXIST) return false;
    if (::stat(p.constData(), &st) != 0) return false;
  }
  if (!S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid()) ::chmod(p.constData(), 0700);
  return true;
}

bool writeAll(int fd, const QByteArray &bytes) {
  const char *data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, size_t(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    left -= n;
  }
  return true;
}
} // namespace

SimStore::SimStore(const QString &root, const QString &name)
    : path_(root.isEmpty() ? QString() : root + '/' + name + ".json") {}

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
  if (!privateFolder(QFileInfo(path_).absolutePath())) return;
  // Whole-file replacement through a private temporary file in the same folder, renamed over the old.
  QByteArray tmp = QFile::encodeName(path_) + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return;
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, QJsonDocument(o).toJson(QJsonDocument::Compact));
  if (::close(fd) != 0 && errno != EINTR) ok = false;
  if (ok) ok = ::rename(tmp.constData(), QFile::encodeName(path_).constData()) == 0;
  if (!ok) ::unlink(tmp.constData());
}

} // namespace tessel
