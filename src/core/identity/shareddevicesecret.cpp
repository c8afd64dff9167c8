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

ReadResult readFile(const QString &name) {
  const QString dir = folder();
  const SecretTrust::FolderCheck check = SecretTrust::trustedFolder(encoded(dir), false);
  if (!check.owner) {
    if (check.lstatErrno == ENOENT) return {Outcome::Absent, {}};
    return {Outcome::FolderUntrusted, {}};
  }
  const int fd = open(encoded(dir + '/' + name).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return {Outcome::Absent, {}};
    VPNLog::event(QStringLiteral("secret.read.fail"), errnoDetail(e));
    return {Outcome::Failed, {}};
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !SecretTrust::trustedFile(st, *check.owner)) {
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

QString folder() { return Platform::current().paths->usersShared() + '/' + QLatin1String(kFolderName); }

std::optional<QString> read(const QString &name) {
  const ReadResult r = readFile(name);
  if (r.outcome == Outcome::Text) return r.text;
  if (r.outcome == Outcome::Absent) return QString();
  return std::nullopt;
}

bool save(const QString &value, const QString &name) {
  const QByteArray bytes = value.toUtf8();
  // A value that read() could not give back exactly (empty, padded, too long) would be published for
  // good and then block every later save; it is refused before anything is written.
  if (value.isEmpty() || value != value.trimmed() || bytes.size() > SecretTrust::kMaxBytes) return false;

  const ReadResult existing = readFile(name);
  if (existing.outcome == Outcome::FolderUntrusted) {
    VPNLog::event(QStringLiteral("secret.dir.untrusted"));
    return false;
  }
  if (existing.outcome == Outcome::Failed) return false;
  if (existing.outcome == Outcome::Text && !existing.text.isEmpty()) return existing.text == value;

  const QString dir = folder();
  if (!SecretTrust::trustedFolder(encoded(dir), true).owner) {
    VPNLog::event(QStringLiteral("secret.dir.untrusted"));
    return false;
  }
  const QByteArray tmp = encoded(dir + QStringLiteral("/.") + name + '.' + QUuid::createUuid().toString(QUuid::WithoutBraces));
  const int fd = open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int e = errno;
    VPNLog::event(QStringLiteral("secret.tmp.fail"), errnoDetail(e));
    return false;
  }
  bool written = writeAll(fd, bytes);
  fchmod(fd, 0644);
  // A file that may not have reached the disk is not published: it could never be replaced later.
  if (fsync(fd) != 0) written = false;
  if (close(fd) != 0) written = false;
  if (!written) {
    unlink(tmp.constData());
    return false;
  }
  if (beforeLink()) beforeLink()();
  // link(2) fails when the name exists, so exactly one writer ever publishes the file.
  const int linkErrno = link(tmp.constData(), encoded(dir + '/' + name).constData()) == 0 ? 0 : errno;
  if (linkErrno != 0 && linkErrno != EEXIST) {
    VPNLog::event(QStringLiteral("secret.link.fail"), errnoDetail(linkErrno));
    unlink(tmp.constData());
    return false;
  }
  const std::optional<QString> now = read(name);
  unlink(tmp.constData());
  return now == value;
}

QString selfCheck() {
  const QString name = QStringLiteral("check-") + QString::number(SecretTrust::currentUid()) + QStringLiteral(".key");
  const QString probe = QUuid::createUuid().toString(QUuid::WithoutBraces);
  const QString rival = QUuid::createUuid().toString(QUuid::WithoutBraces);
  const bool saved = save(probe, name);
  const bool again = save(probe, name);
  const bool other = save(rival, name);
  const QString readBack = read(name).value_or(QStringLiteral("<nil>"));
  const std::optional<QString> device = read(QLatin1String(kDeviceKey));
  auto flag = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
  const QString deviceState = !device           ? QStringLiteral("untrusted")
                              : device->isEmpty() ? QStringLiteral("none")
                                                  : QStringLiteral("present");
  const QString line = QStringLiteral("secret.check saved=") + flag(saved) + QStringLiteral(" again=") + flag(again) +
                       QStringLiteral(" other=") + flag(other) + QStringLiteral(" read=") + flag(readBack == probe) +
                       QStringLiteral(" device=") + deviceState;
  VPNLog::event(line);
  const QByteArray out = line.toUtf8() + '\n';
  std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
  std::fflush(stdout);
  unlink(encoded(folder() + '/' + name).constData());
  return line;
}

void testing::setBeforeLink(std::function<void()> hook) { beforeLink() = std::move(hook); }

} // namespace tessel::SharedDeviceSecret
