#include "supportmail.h"

#include "core/log/vpnlog.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TESSEL_SUPPORT_MAIL
#error "TESSEL_SUPPORT_MAIL comes from the build settings"
#endif

namespace tessel {

namespace {

class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

private:
  int fd_;
};

// The folder opened without following a link, made if missing; refused when it is not a folder of
// this user's. Its mode is brought to 0700 whatever it was.
int openPrivateFolder(const QString &path) {
  const QByteArray p = QFile::encodeName(path);
  if (::mkdir(p.constData(), 0700) != 0 && errno != EEXIST) return -1;
  const int fd = ::open(p.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const QByteArray &bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += n;
  }
  return true;
}

} // namespace

QString SupportMail::mailbox() { return QStringLiteral(TESSEL_SUPPORT_MAIL); }

std::optional<QString> SupportMail::folder() const {
  const auto caches = platform_.paths->caches();
  if (!caches || caches->isEmpty()) return std::nullopt;
  return QDir(*caches).filePath(QStringLiteral("support"));
}

std::optional<QString> SupportMail::writeAttachment(const QByteArray &bytes) const {
  const auto dir = folder();
  if (!dir) return std::nullopt;
  // The caches folder itself may not exist yet (it holds only our data).
  if (!QDir().mkpath(QFileInfo(*dir).path())) return std::nullopt;
  const Fd folderFd(openPrivateFolder(*dir));
  if (!folderFd) return std::nullopt;
  const QByteArray temp =
      QByteArrayLiteral(".tesselvpn-log.") + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
  {
    const Fd fd(::openat(folderFd.get(), temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::nullopt;
    // The umask cannot loosen it, and nothing else may read the log.
    if (::fchmod(fd.get(), 0600) != 0 || !writeAll(fd.get(), bytes)) {
      ::unlinkat(folderFd.get(), temp.constData(), 0);
      return std::nullopt;
    }
  }
  // rename(2) replaces whatever is at the name, a link as a link.
  if (::renameat(folderFd.get(), temp.constData(), folderFd.get(), kFileName) != 0) {
    ::unlinkat(folderFd.get(), temp.constData(), 0);
    return std::nullopt;
  }
  return QDir(*dir).filePath(QString::fromLatin1(kFileName));
}

void SupportMail::compose() const {
  const std::optional<QString> file = writeAttachment(VPNLog::exportText().toUtf8());
  const QString subject = qtTrId("support.subject");
  const QString body = qtTrId("support.body");
  VPNLog::event(QStringLiteral("support.mail"));
  QStringList attachments;
  if (file) attachments.append(*file);
  if (platform_.workspace->composeMail(mailbox(), subject, body, attachments)) return;
  if (file) platform_.workspace->reveal(*file);
}

} // namespace tessel
