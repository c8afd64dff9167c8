#include "appfiles.h"

#include "core/log/vpnlog.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "shared/fileops.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <ranges>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel {

namespace AppGroup {
std::optional<QString> container() { return Platform::current().paths->groupContainer(); }
} // namespace AppGroup

namespace AppFiles {

namespace {
const QString kFileDomain = QStringLiteral("NSCocoaErrorDomain");
// Foundation's file error codes.
constexpr int kFileNoSuchFile = 4;
constexpr int kFileWriteUnknown = 512;
constexpr int kFileWriteNoPermission = 513;
constexpr int kFileWriteInvalidFileName = 514;
constexpr int kFileWriteOutOfSpace = 640;
constexpr int kFileWriteVolumeReadOnly = 642;

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

QByteArray enc(const QString &path) { return QFile::encodeName(path); }

// A text with the file's name; an untranslated id has no place for it.
QString named(const QString &text, const QString &name) {
  return text.contains(QLatin1String("%1")) ? text.arg(name) : text;
}

bool pathExists(const QByteArray &p) {
  struct stat st;
  return ::lstat(p.constData(), &st) == 0;
}

int closeChecked(int fd) {
  // On Linux the descriptor is gone even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

// Creates a missing folder and its missing parents. The parents get the default mode; the folder
// itself `mode` exactly (whatever the umask) when `exact`. A folder that exists keeps its mode. 0 or errno.
int makeFolder(const QString &folder, mode_t mode, bool exact) {
  const QByteArray p = enc(folder);
  struct stat st;
  if (::stat(p.constData(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  const QString parent = QFileInfo(folder).path();
  if (parent != folder)
    if (int e = makeFolder(parent, 0777, false)) return e;
  if (::mkdir(p.constData(), mode) != 0) {
    if (errno == EEXIST) return (::stat(p.constData(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : ENOTDIR;
    return errno;
  }
  if (exact) ::chmod(p.constData(), mode);
  return 0;
}

// Replaces the whole file with a new one of mode 0600 (files::writeAtomic). Only a regular file (or
// nothing) is replaced: a link, FIFO or folder named like a state file is left alone and refuses the
// write, as an O_NOFOLLOW open would.
int writeFileAt(const QString &path, const QByteArray &bytes) {
  struct stat st;
  if (::lstat(enc(path).constData(), &st) == 0 && !S_ISREG(st.st_mode))
    return S_ISDIR(st.st_mode) ? EISDIR : S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
  if (const auto failed = files::writeAtomic(path, bytes, kFileMode)) return int(failed->code);
  return 0;
}

// Copies one regular file as a new file (never over an existing one), mode 0600, with the source's
// access and modification times. A partial copy is removed.
void copyFile(const QByteArray &from, const QByteArray &to) {
  const int in = ::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return;
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return;
  }
  const int out = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (out < 0) {
    ::close(in);
    return;
  }
  bool ok = ::fchmod(out, kFileMode) == 0;
  char buf[65536];
  while (ok) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = files::writeAll(out, buf, n) == 0;
  }
  // Log pruning goes by these times.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (ok) ok = ::futimens(out, times) == 0;
  ::close(in);
  if (closeChecked(out) != 0) ok = false;
  if (!ok) ::unlink(to.constData());
}

void copyEntry(const QByteArray &from, const QByteArray &to);

void copyFolder(const QByteArray &from, const QByteArray &to, const struct stat &st) {
  if (::mkdir(to.constData(), 0700) != 0) return;
  const QString src = QFile::decodeName(from);
  const QStringList names =
      QDir(src).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
  for (const QString &n : names) copyEntry(from + '/' + enc(n), to + '/' + enc(n));
  ::chmod(to.constData(), st.st_mode & 07777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, to.constData(), times, 0);
}

// Links stay links (same target text); FIFOs, sockets and devices are skipped, never opened.
void copyEntry(const QByteArray &from, const QByteArray &to) {
  struct stat st;
  if (::lstat(from.constData(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    copyFolder(from, to, st);
  } else if (S_ISREG(st.st_mode)) {
    copyFile(from, to);
  } else if (S_ISLNK(st.st_mode)) {
    QByteArray target(qsizetype(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    const ssize_t n = ::readlink(from.constData(), target.data(), size_t(target.size()));
    if (n < 0 || n >= target.size()) return;
    target.truncate(n);
    if (::symlink(target.constData(), to.constData()) != 0) return;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, to.constData(), times, AT_SYMLINK_NOFOLLOW);
  }
}

std::mutex &exclusiveMutex() {
  static std::mutex m;
  return m;
}
thread_local int exclusiveDepth = 0;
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
  //% "Не удалось сохранить файл «%1»."
  return Error(kFileDomain, kFileWriteUnknown, named(qtTrId("file.write.unknown"), name));
}

Error writeErrorFor(int err, const QString &name, bool creatingFolder) {
  switch (err) {
  case EACCES:
  case EPERM:
    if (creatingFolder)
      //% "Не удалось сохранить файл «%1», так как нет разрешения на создание папки."
      return Error(kFileDomain, kFileWriteNoPermission, named(qtTrId("file.write.noperm.folder"), name));
    //% "Не удалось сохранить файл «%1», так как нет разрешения на запись."
    return Error(kFileDomain, kFileWriteNoPermission, named(qtTrId("file.write.noperm"), name));
  case ENOSPC:
  case EDQUOT:
    //% "Не удалось сохранить файл «%1», так как на диске недостаточно места."
    return Error(kFileDomain, kFileWriteOutOfSpace, named(qtTrId("file.write.nospace"), name));
  case EROFS:
    //% "Не удалось сохранить файл «%1», так как том доступен только для чтения."
    return Error(kFileDomain, kFileWriteVolumeReadOnly, named(qtTrId("file.write.readonly"), name));
  case ENAMETOOLONG:
    //% "Не удалось сохранить файл «%1», так как имя слишком длинное."
    return Error(kFileDomain, kFileWriteInvalidFileName, named(qtTrId("file.write.badname"), name));
  case ENOENT:
  case ENOTDIR:
    //% "Не удалось сохранить файл «%1», так как папка не найдена."
    return Error(kFileDomain, kFileNoSuchFile, named(qtTrId("file.write.nofolder"), name));
  default: return genericWriteError(name);
  }
}

int ensureStateFolder(const QString &folder) { return makeFolder(folder, kFolderMode, true); }

void writeData(const QByteArray &bytes, const QString &name) {
  Error pending = genericWriteError(name);
  for (const QString &folder : folders()) {
    if (int e = ensureStateFolder(folder)) {
      pending = writeErrorFor(e, name, true);
      continue;
    }
    // Whole-file replacement: the extension reads these files without coordination.
    if (int e = writeFileAt(folder + '/' + name, bytes)) {
      pending = writeErrorFor(e, name, false);
      continue;
    }
    // Backup exclusion has no counterpart on Linux; nothing to mark.
    return;
  }
  throw pending;
}

qint64 capFor(const QString &name) {
  constexpr qint64 kMiB = 1 << 20;
  // The service's lists: tens of thousands of lines, a few MB at most.
  if (name == QLatin1String("blocked.txt") || name == QLatin1String("ranges.txt") ||
      name == QLatin1String("addresses.txt"))
    return 32 * kMiB;
  // Thirty days of the extension's observations; the profile, made from a session answer of up to
  // 8 MiB (its ranges), must read back whatever such an answer wrote.
  if (name == QLatin1String("netlog-queue.json") || name == QLatin1String("profile.json")) return 16 * kMiB;
  // The user's own entries and report cards.
  if (name == QLatin1String("overrides.json") || name == QLatin1String("reports.json")) return 4 * kMiB;
  // Records of a few hundred bytes (session, account, notice, closed reports).
  return kMiB;
}

Found findIn(const QString &folder, const QString &name) {
  Found out;
  // Not followed when a link; non-blocking, so a FIFO named like a state file counts as unreadable
  // instead of waiting.
  const int fd =
      ::open(enc(folder + '/' + name).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  out.dev = quint64(st.st_dev);
  out.ino = quint64(st.st_ino);
  const qint64 cap = capFor(name);
  if (st.st_size > cap) {
    ::close(fd);
    out.kind = Found::TooLarge;
    return out;
  }
  QByteArray b;
  b.reserve(qsizetype(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    // A file that grows past its cap while it is read is too large all the same.
    if (b.size() + n > cap) {
      ::close(fd);
      out.kind = Found::TooLarge;
      return out;
    }
    b.append(buf, qsizetype(n));
  }
  ::close(fd);
  out.kind = Found::Bytes;
  out.bytes = std::move(b);
  return out;
}

std::optional<QByteArray> readBytesIn(const QString &folder, const QString &name) {
  Found f = findIn(folder, name);
  if (f.kind != Found::Bytes) return std::nullopt;
  return std::move(f.bytes);
}

void moveAside(const QString &folder, const QString &name, const Found &found) {
  const QByteArray from = enc(folder + '/' + name);
  struct stat st;
  // Only the file that was read: another writer may have replaced it since.
  if (::lstat(from.constData(), &st) != 0 || !S_ISREG(st.st_mode) || quint64(st.st_dev) != found.dev ||
      quint64(st.st_ino) != found.ino)
    return;
  const QString stamp =
      Platform::current().clock->now().toTimeZone(QTimeZone::utc()).toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
  const QString base = name + QStringLiteral(".undecodable-") + stamp;
  int err = EEXIST;
  for (int n = 1; n < 100 && err == EEXIST; ++n) {
    const QString aside = n == 1 ? base : base + '-' + QString::number(n);
    const QByteArray to = enc(folder + '/' + aside);
    // Never over an earlier aside copy of the same second: renameat2 without replacing, or, where the
    // file system has no such rename, a new link (which never replaces either) and the old name removed.
    bool moved = ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0;
    if (!moved && (errno == EINVAL || errno == ENOSYS))
      moved = ::link(from.constData(), to.constData()) == 0 && ::unlink(from.constData()) == 0;
    if (moved) {
      (void)files::syncFolder(folder);
      VPNLog::event(QStringLiteral("state.aside"), QStringLiteral("name=") + name + QStringLiteral(" as=") + aside);
      return;
    }
    err = errno;
  }
  VPNLog::event(QStringLiteral("state.aside.fail"),
                QStringLiteral("name=") + name + QStringLiteral(" errno=") + QString::number(err));
}

void removeLeftovers() {
  for (const QString &folder : folders()) files::removeLeftovers(folder);
}

void migrate() {
  const QByteArray from = enc(legacy());
  const QString toPath = support();
  const QByteArray to = enc(toPath);
  if (!pathExists(from)) return;
  if (pathExists(to)) {
    QDir dir(legacy());
    if (!dir.exists()) return;
    const QStringList names =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString &n : names) {
      const QByteArray dest = to + '/' + enc(n);
      if (pathExists(dest)) continue;
      copyEntry(from + '/' + enc(n), dest);
    }
    return;
  }
  if (makeFolder(QFileInfo(toPath).path(), 0777, false) != 0) return;
  // The old folder itself is followed when it is a link to a folder; links inside it stay links.
  struct stat st;
  if (::stat(from.constData(), &st) == 0 && S_ISDIR(st.st_mode)) copyFolder(from, to, st);
  else copyEntry(from, to);
}

void shareBlockList() {
  const auto container = AppGroup::container();
  if (!container) return;
  const QString target = *container + QStringLiteral("/blocked.txt");
  if (pathExists(enc(target))) return;
  std::optional<QByteArray> source;
  if (auto priv = Platform::current().paths->privateSupport())
    source = readBytesIn(*priv, QStringLiteral("blocked.txt"));
  if (!source) source = Platform::current().bundle->resourceBytes(QStringLiteral("blocked.txt"));
  if (!source || source->isEmpty()) return;
  if (ensureStateFolder(*container) != 0) return;
  writeFileAt(target, *source);
}

Exclusive::Exclusive() {
  if (exclusiveDepth++ > 0) return;
  outer_ = true;
  exclusiveMutex().lock();
  for (const QString &folder : folders()) {
    if (ensureStateFolder(folder) != 0) continue;
    const QByteArray path = enc(folder + '/' + QLatin1String(kLockFileName));
    int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode);
    // A lock file that is there but not writable still takes a lock.
    if (fd < 0 && (errno == EACCES || errno == EROFS))
      fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    if ((st.st_mode & 07777) != kFileMode) ::fchmod(fd, kFileMode);
    int r;
    do r = ::flock(fd, LOCK_EX);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
      ::close(fd);
      continue;
    }
    fds_.push_back(fd);
  }
}

Exclusive::~Exclusive() {
  --exclusiveDepth;
  if (!outer_) return;
  for (const int fd : std::views::reverse(fds_)) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  exclusiveMutex().unlock();
}

} // namespace AppFiles
} // namespace tessel
