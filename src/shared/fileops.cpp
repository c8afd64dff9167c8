#include "shared/fileops.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tessel::files {

namespace {

std::mutex hookLock;
FaultHook &hook() {
  static FaultHook h;
  return h;
}

int injected(const char *op, const QString &path) {
  std::lock_guard g(hookLock);
  return hook() ? hook()(op, path) : 0;
}

QByteArray enc(const QString &p) { return QFile::encodeName(p); }

Result fail(int err, const char *op, const QByteArray &path) {
  return PrintedError::posix(err, QString::fromLatin1(op), QFile::decodeName(path));
}

// Names in an open folder, sorted by bytes. Takes over dfd (closed in every case).
std::optional<std::vector<QByteArray>> namesOf(int dfd) {
  DIR *dir = ::fdopendir(dfd);
  if (!dir) {
    ::close(dfd);
    return std::nullopt;
  }
  std::vector<QByteArray> names;
  errno = 0;
  while (dirent *e = ::readdir(dir)) {
    const QByteArray n(e->d_name);
    if (n != "." && n != "..") names.push_back(n);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

Result copyFile(int sfd, const QByteArray &to, mode_t mode) {
  const int dfd = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (dfd < 0) return fail(errno, "copy", to);
  std::vector<char> buf(1 << 17);
  for (;;) {
    const ssize_t n = ::read(sfd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(dfd);
      return fail(err, "copy", to);
    }
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(dfd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(dfd);
        return fail(err, "copy", to);
      }
      off += w;
    }
  }
  // On disk before anything can rename the copy into place (an installed bundle is kept).
  if (::fchmod(dfd, mode & 0777) != 0 || ::fsync(dfd) != 0) {
    const int err = errno;
    ::close(dfd);
    return fail(err, "copy", to);
  }
  if (::close(dfd) != 0) return fail(errno, "copy", to);
  return std::nullopt;
}

Result copyAt(const QByteArray &from, const QByteArray &to) {
  struct stat st {};
  if (::lstat(from.constData(), &st) != 0) return fail(errno, "copy", from);
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(static_cast<size_t>(std::max<off_t>(st.st_size, 255)) + 1);
    const ssize_t n = ::readlink(from.constData(), target.data(), target.size() - 1);
    if (n < 0) return fail(errno, "copy", from);
    target[static_cast<size_t>(n)] = '\0';
    if (::symlink(target.data(), to.constData()) != 0) return fail(errno, "copy", to);
    return std::nullopt;
  }
  if (S_ISREG(st.st_mode)) {
    const int sfd = ::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (sfd < 0) return fail(errno, "copy", from);
    struct stat fst {};
    Result r;
    if (::fstat(sfd, &fst) != 0) r = fail(errno, "copy", from);
    else if (!S_ISREG(fst.st_mode) || fst.st_ino != st.st_ino || fst.st_dev != st.st_dev)
      r = fail(EAGAIN, "copy", from); // replaced between the look and the open
    else r = copyFile(sfd, to, fst.st_mode);
    ::close(sfd);
    return r;
  }
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(to.constData(), 0700) != 0) return fail(errno, "copy", to);
    const int dfd = ::open(from.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return fail(errno, "copy", from);
    auto names = namesOf(dfd);
    if (!names) return fail(errno ? errno : EIO, "copy", from);
    for (const QByteArray &n : *names)
      if (auto r = copyAt(from + '/' + n, to + '/' + n)) return r;
    if (::chmod(to.constData(), st.st_mode & 0777) != 0) return fail(errno, "copy", to);
    // The folder's entries last too.
    return syncFolder(QFile::decodeName(to));
  }
  return fail(EINVAL, "copy", from); // device, fifo or socket
}

// Removes name inside the folder dfd without following links.
Result removeAt(int dfd, const QByteArray &name, const QByteArray &shown) {
  struct stat st {};
  if (::fstatat(dfd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(errno, "remove", shown);
  }
  if (S_ISDIR(st.st_mode)) {
    const int sub = ::openat(dfd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return fail(errno, "remove", shown);
    const int keep = ::dup(sub);
    auto names = namesOf(sub);
    if (!names || keep < 0) {
      if (keep >= 0) ::close(keep);
      return fail(EIO, "remove", shown);
    }
    Result first;
    for (const QByteArray &n : *names)
      if (auto r = removeAt(keep, n, shown + '/' + n); r && !first) first = r;
    ::close(keep);
    if (first) return first;
    if (::unlinkat(dfd, name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(errno, "remove", shown);
    return std::nullopt;
  }
  if (::unlinkat(dfd, name.constData(), 0) != 0 && errno != ENOENT) return fail(errno, "remove", shown);
  return std::nullopt;
}

// "." + name + ".tmp-" + six characters of mkostemp(3).
constexpr char kTempMark[] = ".tmp-";
constexpr qsizetype kTempMarkSize = 5;
constexpr qsizetype kTempRandom = 6;

// One attempt: 0, or the errno of the step that failed (the temporary is then gone).
int writeOnce(const QByteArray &folder, const QByteArray &name, const QByteArray &bytes, mode_t mode) {
  QByteArray tmp = folder + "/." + name + kTempMark + QByteArray(kTempRandom, 'X');
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  // Held until the rename: a cleanup at another copy's start leaves a live write alone.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
  if (!err) err = writeAll(fd, bytes.constData(), bytes.size());
  if (!err) {
    int r;
    do r = ::fsync(fd);
    while (r != 0 && errno == EINTR);
    if (r != 0) err = errno;
  }
  const QByteArray target = folder + '/' + name;
  if (!err && ::rename(tmp.constData(), target.constData()) != 0) err = errno;
  if (err) ::unlink(tmp.constData());
  ::close(fd); // the data is on disk already (fsync); this only releases the lock
  return err;
}

} // namespace

void setFaultHook(FaultHook h) {
  std::lock_guard g(hookLock);
  hook() = std::move(h);
}

bool exists(const QString &path) {
  struct stat st {};
  return ::lstat(enc(path).constData(), &st) == 0;
}

Result copyTree(const QString &from, const QString &to) {
  if (const int err = injected("copy", from)) return fail(err, "copy", enc(from));
  return copyAt(enc(from), enc(to));
}

Result move(const QString &from, const QString &to) {
  if (const int err = injected("move", from)) return fail(err, "move", enc(from));
  if (::rename(enc(from).constData(), enc(to).constData()) != 0) return fail(errno, "move", enc(from));
  // The new name lasts; a folder that cannot be flushed does not undo the rename.
  (void)syncFolder(QFileInfo(to).path());
  return std::nullopt;
}

Result removeTree(const QString &path) {
  if (const int err = injected("remove", path)) return fail(err, "remove", enc(path));
  QByteArray p = enc(path);
  while (p.size() > 1 && p.endsWith('/')) p.chop(1);
  const qsizetype slash = p.lastIndexOf('/');
  const QByteArray parent = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : p.left(slash);
  const QByteArray name = slash < 0 ? p : p.mid(slash + 1);
  const int dfd = ::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(errno, "remove", p);
  }
  Result r = removeAt(dfd, name, p);
  ::close(dfd);
  return r;
}

std::optional<QByteArray> readSmall(const QString &path, qint64 cap) {
  const int fd = ::open(enc(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<QByteArray> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= cap) {
    // One byte past the cap is asked for, so a file that grew since fstat is refused too.
    QByteArray bytes(cap + 1, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) got = -1;
      if (n <= 0) break;
      got += n;
    }
    if (got >= 0 && got <= cap) {
      bytes.truncate(got);
      out = std::move(bytes);
    }
  }
  ::close(fd);
  return out;
}

Result syncFolder(const QString &folder) {
  const QByteArray p = enc(folder);
  const int fd = ::open(p.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno, "sync", p);
  int r;
  do r = ::fsync(fd);
  while (r != 0 && errno == EINTR);
  const int err = r == 0 ? 0 : errno;
  ::close(fd);
  // A file system that cannot flush a folder (EINVAL) has nothing to flush.
  if (err && err != EINVAL) return fail(err, "sync", p);
  return std::nullopt;
}

int writeAll(int fd, const char *data, qsizetype size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size_t(size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= n;
  }
  return 0;
}

Result writeAtomic(const QString &path, const QByteArray &bytes, unsigned mode) {
  QByteArray p = enc(path);
  const qsizetype slash = p.lastIndexOf('/');
  const QByteArray folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : p.left(slash);
  const QByteArray name = p.mid(slash + 1);
  if (name.isEmpty() || name == "." || name == "..") return fail(EISDIR, "write", p);
  int err = writeOnce(folder, name, bytes, mode_t(mode & 07777));
  // A start-up cleanup can take a temporary in the instant between its creation and its lock; the
  // rename then finds it gone, and one more attempt is made.
  if (err == ENOENT && exists(QFile::decodeName(folder))) err = writeOnce(folder, name, bytes, mode_t(mode & 07777));
  if (err) return fail(err, "write", p);
  // The rename is done; a folder that cannot be flushed does not undo it.
  (void)syncFolder(QFile::decodeName(folder));
  return std::nullopt;
}

bool isTemporaryName(const QString &entry, const QString &name) {
  const qsizetype tail = kTempMarkSize + kTempRandom;
  if (entry.size() < 1 + tail || !entry.startsWith(u'.')) return false;
  if (entry.mid(entry.size() - tail, kTempMarkSize) != QLatin1String(kTempMark)) return false;
  for (qsizetype i = entry.size() - kTempRandom; i < entry.size(); ++i) {
    const char16_t c = entry.at(i).unicode();
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) return false;
  }
  return name.isEmpty() || entry.mid(1, entry.size() - 1 - tail) == name;
}

void removeLeftovers(const QString &folder, const QString &name) {
  const int dfd = ::open(enc(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  const int listFd = ::dup(dfd);
  auto names = listFd >= 0 ? namesOf(listFd) : std::nullopt;
  for (const QByteArray &n : names.value_or(std::vector<QByteArray>{})) {
    if (!isTemporaryName(QFile::decodeName(n), name)) continue;
    const int fd = ::openat(dfd, n.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {
    }, now{};
    // A writer still holding it is alive; only a regular file that is still this entry goes.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dfd, n.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino &&
        now.st_dev == st.st_dev)
      ::unlinkat(dfd, n.constData(), 0);
    ::close(fd);
  }
  ::close(dfd);
}

std::optional<QStringList> list(const QString &folder) {
  const int dfd = ::open(enc(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::nullopt;
  auto names = namesOf(dfd);
  if (!names) return std::nullopt;
  QStringList out;
  out.reserve(static_cast<qsizetype>(names->size()));
  for (const QByteArray &n : *names) out << QFile::decodeName(n);
  return out;
}

// ---- Private staging and atomic replacement ----

std::optional<Identity> identityOf(const QString &path) {
  struct stat st {};
  if (::lstat(enc(path).constData(), &st) != 0) return std::nullopt;
  return Identity{quint64(st.st_dev), quint64(st.st_ino)};
}

std::optional<Identity> identityOf(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return Identity{quint64(st.st_dev), quint64(st.st_ino)};
}

HeldFolder::HeldFolder(HeldFolder &&other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

HeldFolder &HeldFolder::operator=(HeldFolder &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

QString HeldFolder::at(const QString &name) const { return QStringLiteral("/proc/self/fd/%1/").arg(fd_) + name; }

bool HeldFolder::stillAtPath() const {
  const auto here = identityOf(path_);
  return here && here == identityOf(fd_);
}

Result makePrivateFolder(const QString &path, HeldFolder *out) {
  if (const int err = injected("mkdir", path)) return fail(err, "mkdir", enc(path));
  const QByteArray p = enc(path);
  if (::mkdir(p.constData(), 0700) != 0) return fail(errno, "mkdir", p);
  const int fd = ::open(p.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno, "mkdir", p);
  struct stat st {};
  // The mode is set on the descriptor (a umask may have taken bits away, never added any), and only a
  // folder of our own, entered by nobody else, is taken.
  if (::fchmod(fd, 0700) != 0 || ::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err, "mkdir", p);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    ::close(fd);
    return fail(EPERM, "mkdir", p);
  }
  HeldFolder held;
  held.fd_ = fd;
  held.path_ = path;
  *out = std::move(held);
  return std::nullopt;
}

Result exchange(const QString &a, const QString &b) {
  if (const int err = injected("exchange", a)) return fail(err, "exchange", enc(a));
  if (::renameat2(AT_FDCWD, enc(a).constData(), AT_FDCWD, enc(b).constData(), RENAME_EXCHANGE) != 0)
    return fail(errno, "exchange", enc(a));
  return std::nullopt;
}

Result removeFolder(HeldFolder &folder) {
  if (!folder.isOpen()) return std::nullopt;
  if (const int err = injected("remove", folder.path())) return fail(err, "remove", enc(folder.path()));
  const QByteArray shown = enc(folder.path());
  const int list = ::dup(folder.fd());
  if (list < 0) return fail(errno, "remove", shown);
  auto names = namesOf(list);
  if (!names) return fail(EIO, "remove", shown);
  Result first;
  for (const QByteArray &n : *names)
    if (auto r = removeAt(folder.fd(), n, shown + '/' + n); r && !first) first = r;
  if (first) return first;
  // Its name goes only while it still names this folder (rmdir would take nothing but an empty one).
  if (folder.stillAtPath() && ::rmdir(shown.constData()) != 0 && errno != ENOENT) return fail(errno, "remove", shown);
  folder = HeldFolder();
  return std::nullopt;
}

bool exchangeUnsupported(const PrintedError &e) {
  return e.domain == QLatin1String("NSPOSIXErrorDomain") &&
         (e.code == EINVAL || e.code == ENOSYS || e.code == EOPNOTSUPP);
}

} // namespace tessel::files
