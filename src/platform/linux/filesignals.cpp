#include "filesignals.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QStringList>
#include <cerrno>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel {

namespace {

constexpr int kOpenFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Others may write to the folder only when the sticky bit keeps them from replacing our files.
bool safeFolder(const struct stat &st) {
  if (!S_ISDIR(st.st_mode)) return false;
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !othersWrite || (st.st_mode & S_ISVTX) != 0;
}

} // namespace

FileSignals::FileSignals(const QString &folder) : relay_(std::make_unique<QObject>()) {
  if (!openFolder(folder)) return;
  if (!watchFolder(folder)) {
    if (inotifyFd_ >= 0) ::close(inotifyFd_);
    inotifyFd_ = -1;
    return;
  }
  notifier_ = new QSocketNotifier(inotifyFd_, QSocketNotifier::Read, relay_.get());
  QObject::connect(notifier_, &QSocketNotifier::activated, relay_.get(), [this] { readEvents(); });
  watching_ = true;
}

FileSignals::~FileSignals() {
  relay_.reset(); // the notifier goes before its descriptor
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  if (dirFd_ >= 0) ::close(dirFd_);
}

bool FileSignals::validName(const QString &name) {
  if (name.isEmpty() || name.size() > 200 || name.startsWith(QLatin1Char('.'))) return false;
  for (QChar c : name) {
    const bool ok = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                    (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                    (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.') ||
                    c == QLatin1Char('-') || c == QLatin1Char('_');
    if (!ok) return false;
  }
  return true;
}

bool FileSignals::openFolder(const QString &folder) {
  if (folder.isEmpty() || !QDir::isAbsolutePath(folder)) return false;
  const QByteArray path = QFile::encodeName(QDir::cleanPath(folder));
  bool created = false;
  for (int attempt = 0; attempt < 2 && dirFd_ < 0; ++attempt) {
    // O_NOFOLLOW: a symbolic link in place of the folder is refused, never followed.
    dirFd_ = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd_ >= 0 || errno != ENOENT) break;
    QDir().mkpath(QFileInfo(folder).absolutePath());
    // Created private first; opened to the very inode made here, then opened up for every user.
    if (::mkdir(path.constData(), 0700) == 0) created = true;
    else if (errno != EEXIST) return false;
  }
  if (dirFd_ < 0) return false;
  struct stat st {};
  if (::fstat(dirFd_, &st) != 0) {
    ::close(dirFd_);
    dirFd_ = -1;
    return false;
  }
  if (created && st.st_uid == ::geteuid()) {
    if (::fchmod(dirFd_, S_ISVTX | 0777) == 0) st.st_mode = S_IFDIR | S_ISVTX | 0777;
  }
  if (!safeFolder(st)) {
    ::close(dirFd_);
    dirFd_ = -1;
    return false;
  }
  return true;
}

bool FileSignals::watchFolder(const QString &folder) {
  inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd_ < 0) return false;
  const uint32_t mask = IN_MODIFY | IN_ONLYDIR;
  // Through the descriptor the watch lands on exactly the folder that was checked.
  const QByteArray viaFd = "/proc/self/fd/" + QByteArray::number(dirFd_);
  if (::inotify_add_watch(inotifyFd_, viaFd.constData(), mask) >= 0) return true;
  // Without /proc: watch by path, not following a link, and make sure it is the same folder.
  const QByteArray path = QFile::encodeName(QDir::cleanPath(folder));
  if (::inotify_add_watch(inotifyFd_, path.constData(), mask | IN_DONT_FOLLOW) < 0) return false;
  struct stat byPath {
  }, byFd{};
  return ::lstat(path.constData(), &byPath) == 0 && ::fstat(dirFd_, &byFd) == 0 && byPath.st_dev == byFd.st_dev &&
         byPath.st_ino == byFd.st_ino;
}

bool FileSignals::touch(const QString &name) const {
  const QByteArray file = QFile::encodeName(name);
  int fd = ::openat(dirFd_, file.constData(), kOpenFlags);
  if (fd < 0 && errno == ENOENT) {
    fd = ::openat(dirFd_, file.constData(), kOpenFlags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) (void)::fchmod(fd, 0666); // every local user may post this signal too
    else if (errno == EEXIST) fd = ::openat(dirFd_, file.constData(), kOpenFlags);
  }
  if (fd < 0) return false;
  // Only a plain file of our folder: not a fifo or device, not a hard link to a file elsewhere.
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
  if (ok) {
    const char mark = '1';
    ok = ::pwrite(fd, &mark, 1, 0) == 1; // size stays 1; the change is the event
  }
  ::close(fd);
  return ok;
}

void FileSignals::post(const QString &name) {
  if (!validName(name)) return;
  // Our own watch sees the change too, so local observers are reached the same way as everyone else.
  if (shared() && touch(name)) return;
  observers_.fireLater(name);
}

SystemSignals::Token FileSignals::observe(const QString &name, QObject *context, std::function<void()> handler) {
  return observers_.add(name, context, std::move(handler));
}

void FileSignals::stopObserving(Token token) { observers_.remove(token); }

void FileSignals::readEvents() {
  QStringList names;
  bool overflow = false;
  alignas(struct inotify_event) char buf[8192];
  for (;;) {
    const ssize_t n = ::read(inotifyFd_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off + ssize_t(sizeof(struct inotify_event)) <= n;) {
      const auto *ev = reinterpret_cast<const struct inotify_event *>(buf + off);
      if (ev->mask & IN_Q_OVERFLOW) overflow = true;
      if (ev->mask & IN_IGNORED) {
        // The folder itself went away: from now on signals stay within this process.
        watching_ = false;
        notifier_->setEnabled(false);
      }
      if ((ev->mask & IN_MODIFY) && !(ev->mask & IN_ISDIR) && ev->len > 0) {
        const QString name = QFile::decodeName(QByteArray(ev->name));
        if (!names.contains(name)) names.append(name);
      }
      off += ssize_t(sizeof(struct inotify_event)) + ssize_t(ev->len);
    }
  }
  if (overflow) {
    // Lost events: tell every observer, as a coalesced post would.
    for (const QString &n : observers_.names())
      if (!names.contains(n)) names.append(n);
  }
  if (!names.isEmpty()) observers_.fire(names);
}

} // namespace tessel
