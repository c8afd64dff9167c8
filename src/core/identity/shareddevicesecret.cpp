#include "shareddevicesecret.h"

#include "core/identity/secrettrust.h"
#include "core/log/vpnlog.h"
#include "platform/platform.h"

#include <QFile>
#include <QStringDecoder>
#include <QUuid>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel::SharedDeviceSecret {

namespace {

std::function<void()> &beforeLink() {
  static std::function<void()> hook;
  return hook;
}

enum class Outcome { Text, Absent, FolderUntrusted, Failed };
struct ReadResult {
  Outcome outcome;
  QString text;
};

QByteArray encoded(const QString &path) { return QFile::encodeName(path); }
QString errnoDetail(int e) { return QStringLiteral("errno=") + QString::number(e); }

// A plain name inside the folder: never a path that leads out of it.
bool isPlainName(const QString &name) {
  return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") && !name.contains('/') &&
         !name.contains(QChar(0));
}

SecretTrust::FolderCheck openFolder(const Platform &platform, bool create) {
  return SecretTrust::trustedFolder(encoded(folder(platform)), create, platform.settings.adminGroup);
}

// Reads `name` from the trusted folder open on `dirFd` (owned by `owner`).
ReadResult readIn(int dirFd, uid_t owner, const QString &name) {
  const int fd = openat(dirFd, encoded(name).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return {Outcome::Absent, {}};
    VPNLog::event(QStringLiteral("secret.read.fail"), errnoDetail(e));
    return {Outcome::Failed, {}};
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !SecretTrust::trustedFile(st, owner)) {
    VPNLog::event(QStringLiteral("secret.read.untrusted"));
    close(fd);
    return {Outcome::Failed, {}};
  }
  QByteArray bytes(SecretTrust::kMaxBytes, Qt::Uninitialized);
  qsizetype got = 0;
  bool failed = false;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += n;
  }
  close(fd);
  bytes.truncate(got);
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  const QString text = utf8.decode(bytes);
  if (failed || utf8.hasError()) {
    VPNLog::event(QStringLiteral("secret.read.fail"));
    return {Outcome::Failed, {}};
  }
  return {Outcome::Text, text.trimmed()};
}

ReadResult readIn(const SecretTrust::FolderCheck &check, const QString &name) {
  return readIn(check.folder.fd(), *check.owner, name);
}

ReadResult readFile(const Platform &platform, const QString &name) {
  if (!isPlainName(name)) return {Outcome::Failed, {}};
  const SecretTrust::FolderCheck check = openFolder(platform, false);
  if (!check.owner) return {check.openErrno == ENOENT ? Outcome::Absent : Outcome::FolderUntrusted, {}};
  return readIn(check, name);
}

bool writeAll(int fd, const QByteArray &bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

} // namespace

QString folder(const Platform &platform) { return platform.paths->usersShared() + '/' + QLatin1String(kFolderName); }

std::optional<QString> read(const Platform &platform, const QString &name) {
  const ReadResult r = readFile(platform, name);
  if (r.outcome == Outcome::Text) return r.text;
  if (r.outcome == Outcome::Absent) return QString();
  return std::nullopt;
}

bool save(const Platform &platform, const QString &value, const QString &name) {
  // What read() gives back is the trimmed text, so that is what is stored and compared. A value that
  // would be empty or too long is refused before anything is written: published once, it could never
  // be replaced and would block the real secret for good.
  const QString text = value.trimmed();
  const QByteArray bytes = text.toUtf8();
  if (text.isEmpty() || bytes.size() > SecretTrust::kMaxBytes || !isPlainName(name)) return false;

  SecretTrust::FolderCheck check = openFolder(platform, false);
  if (check.owner) {
    const ReadResult existing = readIn(check, name);
    if (existing.outcome == Outcome::Failed) return false;
    if (existing.outcome == Outcome::Text && !existing.text.isEmpty()) return existing.text == text;
  } else if (check.openErrno == ENOENT) {
    check = openFolder(platform, true);
  }
  if (!check.owner) {
    VPNLog::event(QStringLiteral("secret.dir.untrusted"));
    return false;
  }
  const int dirFd = check.folder.fd();
  const QByteArray target = encoded(name);
  const QByteArray tmp = encoded(QStringLiteral(".") + name + '.' + QUuid::createUuid().toString(QUuid::WithoutBraces));
  const int fd = openat(dirFd, tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int e = errno;
    VPNLog::event(QStringLiteral("secret.tmp.fail"), errnoDetail(e));
    return false;
  }
  bool written = writeAll(fd, bytes);
  if (fchmod(fd, 0644) != 0) written = false;
  // A file that may not have reached the disk is not published: it could never be replaced later.
  if (fsync(fd) != 0) written = false;
  if (close(fd) != 0) written = false;
  if (!written) {
    unlinkat(dirFd, tmp.constData(), 0);
    return false;
  }
  if (beforeLink()) beforeLink()();
  // linkat(2) fails when the name exists, so exactly one writer ever publishes the file.
  const int linkErrno = linkat(dirFd, tmp.constData(), dirFd, target.constData(), 0) == 0 ? 0 : errno;
  if (linkErrno != 0 && linkErrno != EEXIST) {
    VPNLog::event(QStringLiteral("secret.link.fail"), errnoDetail(linkErrno));
    unlinkat(dirFd, tmp.constData(), 0);
    return false;
  }
  // Read back the way every reader will: through the folder's path, checked afresh.
  const std::optional<QString> now = read(platform, name);
  unlinkat(dirFd, tmp.constData(), 0);
  // The new name (and the temporary's removal) outlast a power cut.
  (void)fsync(dirFd);
  return now == text;
}

QString selfCheck(const Platform &platform) {
  const QString name = QStringLiteral("check-") + QString::number(SecretTrust::currentUid()) + QStringLiteral(".key");
  const QString probe = QUuid::createUuid().toString(QUuid::WithoutBraces);
  const QString rival = QUuid::createUuid().toString(QUuid::WithoutBraces);
  const bool saved = save(platform, probe, name);
  const bool again = save(platform, probe, name);
  const bool other = save(platform, rival, name);
  const QString readBack = read(platform, name).value_or(QStringLiteral("<nil>"));
  const std::optional<QString> device = read(platform, QLatin1String(kDeviceKey));
  auto flag = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
  const QString deviceState = !device             ? QStringLiteral("untrusted")
                              : device->isEmpty() ? QStringLiteral("none")
                                                  : QStringLiteral("present");
  QString line = QStringLiteral("secret.check saved=") + flag(saved) + QStringLiteral(" again=") + flag(again) +
                 QStringLiteral(" other=") + flag(other) + QStringLiteral(" read=") + flag(readBack == probe) +
                 QStringLiteral(" device=") + deviceState;
  VPNLog::event(line);
  const QByteArray out = line.toUtf8() + '\n';
  std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
  std::fflush(stdout);
  // The probe is removed only from a trusted folder, through its descriptor: an untrusted folder (a
  // symbolic link, another user's folder) holds nothing this check wrote, and nothing of it is touched.
  const SecretTrust::FolderCheck check = openFolder(platform, false);
  if (check.owner) {
    const QByteArray probeName = encoded(name);
    struct stat st {};
    if (fstatat(check.folder.fd(), probeName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      unlinkat(check.folder.fd(), probeName.constData(), 0);
  }
  return line;
}

void testing::setBeforeLink(std::function<void()> hook) { beforeLink() = std::move(hook); }

} // namespace tessel::SharedDeviceSecret
