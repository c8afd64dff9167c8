// Test helper, two programs in one, chosen by the name it is started under:
//  - any name: a client inside a bundle (copied into <copy>/Contents/MacOS): `NAME SERVICE METHOD [ARG]`
//    makes one SpawnServiceConnection call for the bundle it lies in and prints
//    {"delivered","text","error"}. ARG is a build number for closeOthers::, a path for openInstalled::.
//  - "app.tesselvpn.installer" (copied over a service executable): a fake service that records what it
//    was started with into <exe>.seen ({"argv","fds","stdin","request"}) and replies with the bytes of
//    <exe>.reply, or exits without a reply when there is no such file.
//  - `NAME --launch BUNDLE ARG…`: LinuxWorkspace::launch of BUNDLE with the arguments, then waits (up to
//    a minute) until the launched process is gone and reaped; exit 0 then, 1 on a refused launch, 2 when
//    a child of ours is still there (a zombie included).
//  - `NAME --raw FILE [SERVICE]`: starts the bundle's installer service (or the executable SERVICE) as
//    SpawnServiceConnection does, sends the
//    bytes of FILE as the one message and prints {"reply": text or null, "status": exit status}.
#include "platform/linux/linuxworkspace.h"
#include "platform/linux/spawnservice.h"
#include "platform/plistbundle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

QString selfExe() { return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(); }

int fakeService(const QString &exe, int argc, char **argv) {
  QJsonArray args;
  for (int i = 0; i < argc; ++i) args.append(QString::fromLocal8Bit(argv[i]));
  QJsonArray fds;
  for (const QString &e : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
    fds.append(e.toInt());
  QByteArray request(64 * 1024, Qt::Uninitialized);
  const ssize_t got = ::recv(3, request.data(), size_t(request.size()), 0);
  request.truncate(got > 0 ? got : 0);
  QJsonObject seen{{"argv", args},
                   {"fds", fds},
                   {"stdin", QFileInfo(QStringLiteral("/proc/self/fd/0")).symLinkTarget()},
                   {"request", QString::fromUtf8(request)}};
  QFile out(exe + QStringLiteral(".seen"));
  if (out.open(QIODevice::WriteOnly)) out.write(QJsonDocument(seen).toJson(QJsonDocument::Compact));
  out.close();
  QFile reply(exe + QStringLiteral(".reply"));
  if (!reply.open(QIODevice::ReadOnly)) return 0;
  const QByteArray bytes = reply.readAll();
  return ::send(3, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size() ? 0 : 1;
}

bool hasChildren() {
  for (const QString &tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile f(QStringLiteral("/proc/self/task/%1/children").arg(tid));
    if (f.open(QIODevice::ReadOnly) && !f.readAll().trimmed().isEmpty()) return true;
  }
  return false;
}

int launch(const QString &bundle, const QStringList &args) {
  tessel::LinuxWorkspace ws;
  if (const auto error = ws.launch(bundle, args)) {
    std::fprintf(stderr, "%s\n", error->toUtf8().constData());
    return 1;
  }
  for (int i = 0; i < 6000 && hasChildren(); ++i) ::usleep(10000);
  return hasChildren() ? 2 : 0;
}

int rawCall(const QString &bundle, const QString &file, const QString &service) {
  QString why;
  const auto exe =
      service.isEmpty()
          ? tessel::SpawnServiceConnection::resolve(bundle, QStringLiteral("app.tesselvpn.installer"), &why)
          : std::optional<QString>(service);
  if (!exe) return 65;
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly)) return 66;
  const QByteArray bytes = in.readAll();
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return 67;
  const int child = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
  const QByteArray path = QFile::encodeName(*exe);
  char *argv[] = {const_cast<char *>(path.constData()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, child, 3);
  posix_spawn_file_actions_addclosefrom_np(&fa, 4);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.constData(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return 68;
  ::close(child);
  ::close(sv[1]);
  (void)::send(sv[0], bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
  QByteArray reply(64 * 1024, Qt::Uninitialized);
  const ssize_t got = ::recv(sv[0], reply.data(), size_t(reply.size()), 0);
  ::close(sv[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const QJsonObject o{
      {"reply", got > 0 ? QJsonValue(QString::fromUtf8(reply.left(got))) : QJsonValue(QJsonValue::Null)},
      {"status", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)}};
  std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  const QString exe = selfExe();
  if (QFileInfo(exe).fileName() == QLatin1String("app.tesselvpn.installer")) return fakeService(exe, argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SERVICE METHOD [ARG]\n", argv[0]);
    return 64;
  }
  const QString bundlePath = tessel::PlistBundleInfo::bundleOfExecutable(QFileInfo(exe).absolutePath());
  if (QByteArray(argv[1]) == "--launch") {
    QStringList args;
    for (int i = 3; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    return launch(QString::fromLocal8Bit(argv[2]), args);
  }
  if (QByteArray(argv[1]) == "--raw")
    return rawCall(bundlePath, QString::fromLocal8Bit(argv[2]), argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString());
  const QString method = QString::fromLocal8Bit(argv[2]);
  QVariantList args;
  if (argc > 3) {
    if (method == QLatin1String("closeOthers::"))
      args << QVariant::fromValue<qlonglong>(QByteArray(argv[3]).toLongLong());
    else args << QString::fromLocal8Bit(argv[3]);
  }
  tessel::PlistBundleInfo bundle(bundlePath);
  tessel::SpawnServiceConnection connection(bundle);
  const auto reply = connection.call(QString::fromLocal8Bit(argv[1]), method, args);
  const QJsonObject o{{"delivered", reply.delivered},
                      {"text", reply.text ? QJsonValue(*reply.text) : QJsonValue(QJsonValue::Null)},
                      {"error", reply.error}};
  std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
  return reply.delivered ? 0 : 3;
}
