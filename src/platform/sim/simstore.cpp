/*
 * Keeps one JSON object in a file, or in memory_ when the path is empty. Changes go through
 * update(), which reads, edits and writes while holding both the mutex, for threads using this
 * store, and a file lock, for other processes. Writing replaces the file by rename, so load()
 * needs no file lock: it finds either the whole old content or the whole new one.
 */
#include "simstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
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
    // Only the last folder is made here, with its mode given at once; EEXIST means another process
    // made it since the stat above, which is as good.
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
    // A signal before any byte was written is no failure. A short write just moves on: 4 of 10
    // bytes written leaves 6 for the next turn.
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

QString SimStore::folder() const { return path_.isEmpty() ? QString() : QFileInfo(path_).absolutePath(); }

QJsonObject SimStore::load() const {
  QMutexLocker l(&m_);
  return loadLocked();
}

void SimStore::save(const QJsonObject &o) const {
  QMutexLocker l(&m_);
  saveLocked(o);
}

// The mutex is not recursive and is held while `change` runs, so `change` must work on the object
// it is given and not call this store again.
QJsonObject SimStore::update(const std::function<bool(QJsonObject &)> &change) const {
  QMutexLocker l(&m_);
  int lock = -1;
  if (!path_.isEmpty() && privateFolder(folder())) {
    // "<name>.json" -> "<name>.lock"
    const QByteArray lockPath = QFile::encodeName(path_.chopped(5) + QStringLiteral(".lock"));
    // The lock has a file of its own because each save puts a new file in place of the JSON one,
    // and a lock on the old file would not hold off those who open the new one. O_CLOEXEC keeps a
    // started program from inheriting the descriptor and with it the lock.
    lock = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock >= 0) {
      (void)::fchmod(lock, 0600);
      while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  // No lock means the folder cannot be made; the write below then fails as well.
  QJsonObject o = loadLocked();
  // Kept so that edits made by a `change` that then returns false do not show in the result.
  const QJsonObject before = o;
  if (change(o)) saveLocked(o);
  else o = before;
  if (lock >= 0) ::close(lock); // releases the lock
  return o;
}

QJsonObject SimStore::loadLocked() const {
  if (path_.isEmpty()) return memory_;
  QFile f(path_);
  // A missing file reads as an empty object, and so does one that is not a JSON object.
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(f.readAll()).object();
}

void SimStore::saveLocked(const QJsonObject &o) const {
  if (path_.isEmpty()) {
    memory_ = o;
    return;
  }
  if (!privateFolder(folder())) return;
  // Whole-file replacement through a private temporary file in the same folder, renamed over the old.
  QByteArray tmp = QFile::encodeName(path_) + ".XXXXXX";
  // mkostemp writes the name it chose into tmp, which the rename and the unlink below then use.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return;
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, QJsonDocument(o).toJson(QJsonDocument::Compact));
  if (::close(fd) != 0 && errno != EINTR) ok = false;
  if (ok) ok = ::rename(tmp.constData(), QFile::encodeName(path_).constData()) == 0;
  // On failure the old file stays as it was and only the temporary one goes.
  if (!ok) ::unlink(tmp.constData());
}

void SimStore::set(const QString &key, const QJsonValue &value) const {
  update([&](QJsonObject &o) {
    o.insert(key, value);
    return true;
  });
}

} // namespace tessel
