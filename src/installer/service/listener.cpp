#include "listener.h"

#include "platform/linux/bundlefiles.h"
#include "platform/linux/manifestsignature.h"

#include "shared/installerprotocol.h"

#include <QFile>
#include <QStringList>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessel::installer {

std::optional<Location> locate(const QString &selfExe, QString *why) {
  const QStringList p = selfExe.split(u'/');
  const qsizetype n = p.size();
  // Counted from the end, so the app may sit at any depth. The leading slash yields an empty first
  // part, which is why /X.app/Contents/XPCServices/N.xpc/Contents/MacOS/exe already has 8 parts;
  // the length test comes first and keeps every index in range.
  const bool laidOut = n >= 8 && p[n - 2] == QLatin1String("MacOS") && p[n - 3] == QLatin1String("Contents") &&
                       p[n - 4].endsWith(QLatin1String(".xpc")) && p[n - 5] == QLatin1String("XPCServices") &&
                       p[n - 6] == QLatin1String("Contents") && p[n - 7].endsWith(QLatin1String(".app")) &&
                       p[n - 7] != QLatin1String(".app");
  if (!laidOut) {
    *why = QStringLiteral("not inside an app bundle: ") + selfExe;
    return std::nullopt;
  }
  return Location{p.mid(0, n - 3).join(u'/'), p.mid(0, n - 6).join(u'/')};
}

std::optional<QString> setIdStart() {
  // AT_SECURE is what the kernel says of this exec (set-uid, set-gid or file capabilities); for root
  // starting a file owned by someone else it is the only sign, since the ids may all agree afterwards.
  if (::getauxval(AT_SECURE) != 0) return QStringLiteral("set-id start (AT_SECURE)");
  if (::getuid() != ::geteuid()) return QStringLiteral("set-uid start");
  if (::getgid() != ::getegid()) return QStringLiteral("set-gid start");
  return std::nullopt;
}

std::optional<QString> refusePeer(int fd, const QString &appBundle, const ManifestSignature &signature,
                                  qint64 *peerPid) {
  int domain = 0, type = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX)
    return QStringLiteral("fd %1 is not a local socket").arg(fd);
  len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET)
    return QStringLiteral("fd %1 is not a packet socket").arg(fd);
  sockaddr_un addr{};
  len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    return QStringLiteral("fd %1 is not connected").arg(fd);
  ucred cred{};
  len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return QStringLiteral("no peer credentials");
  if (cred.uid != ::getuid()) return QStringLiteral("peer uid %1 is not ours").arg(cred.uid);
  if (cred.pid < 1 || cred.pid != ::getppid()) return QStringLiteral("peer pid %1 is not our parent").arg(cred.pid);
  const QString exe = bundlefiles::canonical(QStringLiteral("/proc/%1/exe").arg(cred.pid));
  const QString inside = appBundle + QStringLiteral("/Contents/MacOS/");
  if (exe.isEmpty() || !exe.startsWith(inside) || exe.mid(inside.size()).contains(u'/'))
    return QStringLiteral("peer %1 runs %2, not a program of %3").arg(cred.pid).arg(exe, appBundle);
  // Any program placed in the folder (a script interpreter, say) would pass the test of its path: the
  // bundle must be the signed one, and the peer must run that bundle's own file.
  struct stat running {};
  if (::stat(QFile::encodeName(QStringLiteral("/proc/%1/exe").arg(cred.pid)).constData(), &running) != 0)
    return QStringLiteral("peer %1 is gone").arg(cred.pid);
  if (const auto why = signature.checkRunning(appBundle, exe.mid(appBundle.size() + 1), quint64(running.st_dev),
                                              quint64(running.st_ino)))
    return QStringLiteral("peer %1 bundle %2: %3").arg(cred.pid).arg(appBundle, *why);
  // Still our parent: had it ended and its pid been reused while we looked, the parent would be another.
  if (cred.pid != ::getppid()) return QStringLiteral("peer pid %1 is gone").arg(cred.pid);
  *peerPid = cred.pid;
  return std::nullopt;
}

std::optional<QByteArray> readMessage(int fd, QString *why) {
  QByteArray buf(kMaxMessage, Qt::Uninitialized);
  ssize_t got;
  do {
    // MSG_TRUNC returns the packet's real length even when it exceeds the buffer, which lets the
    // size test below detect a cut request.
    got = ::recv(fd, buf.data(), size_t(buf.size()), MSG_TRUNC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    *why = QStringLiteral("recv: ") + QString::fromLocal8Bit(std::strerror(errno));
    return std::nullopt;
  }
  if (got == 0) {
    *why = QStringLiteral("no request");
    return std::nullopt;
  }
  if (got > kMaxMessage) {
    *why = QStringLiteral("request of %1 bytes").arg(got);
    return std::nullopt;
  }
  buf.truncate(got);
  return buf;
}

bool sendMessage(int fd, const QByteArray &bytes) {
  ssize_t sent;
  do {
    // With MSG_NOSIGNAL a closed peer makes this fail with an error instead of killing the process
    // by SIGPIPE.
    sent = ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == bytes.size();
}

} // namespace tessel::installer
