#include "spawnservice.h"

#include "bundlefiles.h"
#include "shared/installerprotocol.h"
#include "shared/printederror.h"

#include <QFile>
#include <QRegularExpression>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessel {

namespace {

// The connection errors of the Cocoa domain: the service could not be reached (invalidated) or went
// away before it answered (interrupted).
constexpr qint64 kConnectionInterrupted = 4097;
constexpr qint64 kConnectionInvalid = 4099;

ServiceConnection::Reply failed(qint64 code, const QString &serviceName, const QString &reason, int err = 0) {
  PrintedError e{QStringLiteral("NSCocoaErrorDomain"),
                 code,
                 code == kConnectionInterrupted
                     ? QStringLiteral("The connection to service named %1 was interrupted.").arg(serviceName)
                     : QStringLiteral("The connection to service named %1 was invalidated.").arg(serviceName),
                 {{QStringLiteral("reason"), reason}}};
  if (err != 0) e.details.append({QStringLiteral("errno"), QString::number(err)});
  return ServiceConnection::Reply{false, std::nullopt, e.printed()};
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

} // namespace

std::optional<QString> SpawnServiceConnection::resolve(const QString &bundlePath, const QString &serviceName,
                                                       QString *why) {
  static const QRegularExpression kName(QStringLiteral("^[a-z0-9.]+$"));
  if (!kName.match(serviceName).hasMatch()) {
    *why = QStringLiteral("not a service name: ") + serviceName;
    return std::nullopt;
  }
  const QString bundle = bundlefiles::canonical(bundlePath);
  if (bundle.isEmpty()) {
    *why = QStringLiteral("no bundle at ") + bundlePath;
    return std::nullopt;
  }
  const QString xpc = bundle + QStringLiteral("/Contents/XPCServices/") + serviceName + QStringLiteral(".xpc");
  struct stat st {};
  if (::lstat(QFile::encodeName(xpc).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = QStringLiteral("no service bundle at ") + xpc;
    return std::nullopt;
  }
  QVariantMap info;
  if (!bundlefiles::readInfo(xpc, &info)) {
    *why = QStringLiteral("no readable Info.plist in ") + xpc;
    return std::nullopt;
  }
  const QVariant id = info.value(QStringLiteral("CFBundleIdentifier"));
  if (id.typeId() != QMetaType::QString || id.toString() != serviceName) {
    *why = QStringLiteral("the bundle identifier of %1 is not %2").arg(xpc, serviceName);
    return std::nullopt;
  }
  return bundlefiles::executable(xpc, info, why);
}

ServiceConnection::Reply SpawnServiceConnection::call(const QString &serviceName, const QString &method,
                                                      const QVariantList &args) {
  const auto request = installer::requestFrom(method, args);
  if (!request) return failed(kConnectionInvalid, serviceName, QStringLiteral("no such call: ") + method);
  QString why;
  const auto exe = resolve(bundle_.bundlePath(), serviceName, &why);
  if (!exe) return failed(kConnectionInvalid, serviceName, why);

  int sv[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
    return failed(kConnectionInvalid, serviceName, QStringLiteral("socketpair"), errno);
  // The child's end must not already be fd 3: dup2 onto itself would keep its close-on-exec flag.
  if (sv[1] == 3) {
    const int moved = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 4);
    const int err = errno;
    ::close(sv[1]);
    sv[1] = moved;
    if (moved < 0) {
      closeFd(sv[0]);
      return failed(kConnectionInvalid, serviceName, QStringLiteral("fcntl"), err);
    }
  }

  const QByteArray path = QFile::encodeName(*exe);
  char *argv[] = {const_cast<char *>(path.constData()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
  posix_spawn_file_actions_addclosefrom_np(&fa, 4);
  // The app blocks SIGTERM (it reads it from a signalfd): the service starts with an empty mask and
  // default handling, so it can be ended.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.constData(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return failed(kConnectionInvalid, serviceName, QStringLiteral("spawn ") + *exe, rc);
  }

  const QByteArray message = installer::encodeRequest(*request);
  ssize_t sent;
  do {
    sent = ::send(sv[0], message.constData(), size_t(message.size()), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // A refused or crashed service has closed its end; what it said (nothing) is read below either way.
  QByteArray reply(installer::kMaxMessage, Qt::Uninitialized);
  ssize_t got;
  do {
    got = ::recv(sv[0], reply.data(), size_t(reply.size()), MSG_TRUNC);
  } while (got < 0 && errno == EINTR);
  const int recvErr = errno;
  ::close(sv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  if (got < 0) return failed(kConnectionInterrupted, serviceName, QStringLiteral("recv"), recvErr);
  if (got == 0) return failed(kConnectionInterrupted, serviceName, QStringLiteral("no reply"));
  if (got > installer::kMaxMessage) return failed(kConnectionInvalid, serviceName, QStringLiteral("reply too long"));
  reply.truncate(got);
  const auto text = installer::decodeReply(request->call, reply);
  if (!text) return failed(kConnectionInvalid, serviceName, QStringLiteral("not a reply"));
  return Reply{true, *text, QString()};
}

} // namespace tessel
