// The installer service: started by the app (SpawnServiceConnection) for one call, with its end of the
// connection as fd 3. It checks how it was started and who is calling before it reads anything, runs
// the one request, sends the one reply and exits. This is its composition root: the only place that
// reads the environment (TESSEL_ROOT and the Linux locations, as the app's does).
#include "installer/installerservice.h"
#include "installer/service/listener.h"
#include "platform/codesignature.h"
#include "platform/fixedpaths.h"
#include "platform/linux/bundlefiles.h"
#include "platform/linux/linuxworkspace.h"
#include "platform/linux/manifestsignature.h"
#include "platform/linux/procapps.h"
#include "platform/linux/syslogsink.h"
#include "shared/installerprotocol.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

using namespace tessel;

constexpr int kRefused = 2;   // the start or the peer failed a check
constexpr int kNoRequest = 3; // no message, or not a request
constexpr int kNoReply = 4;   // the reply could not be sent

// The bundle manifest's signature, checked against the key built into this service (never one read from
// the bundle or the environment).
std::unique_ptr<ManifestSignature> makeSignature() { return std::make_unique<ManifestSignature>(); }

// "installer <text>" to the system log and, when re-rooted, appended to <root>/sim/installer.log so
// that runs under a root can be read back (a container has no log reader).
class Notes {
public:
  explicit Notes(const QString &root) : syslog_("app.tesselvpn.installer", QString()) {
    if (root.isEmpty()) return;
    QDir().mkpath(root + QStringLiteral("/sim"));
    file_ = QFile::encodeName(root + QStringLiteral("/sim/installer.log"));
  }
  void operator()(const QString &text) {
    const QString line = QStringLiteral("installer ") + text;
    syslog_.write(line);
    if (file_.isEmpty()) return;
    const int fd = ::open(file_.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const QByteArray bytes = line.toUtf8() + '\n';
    (void)!::write(fd, bytes.constData(), size_t(bytes.size()));
    ::close(fd);
  }

private:
  SyslogSink syslog_;
  QByteArray file_;
};

// A set-id start keeps nothing of the ids it was given: back to the caller's own before anything else
// (the note is then written as the caller could write it).
void dropSetIds() {
  const gid_t g = ::getgid();
  const uid_t u = ::getuid();
  if (::setresgid(g, g, g) != 0 || ::setresuid(u, u, u) != 0) ::_exit(kRefused);
}

int run() {
  const auto setId = installer::setIdStart();
  if (setId) dropSetIds();

  const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  const QString root = FixedPaths::rootOf(env);
  Notes notes(root);
  const auto refuse = [&](const QString &why, int code) {
    notes(QStringLiteral("refused ") + why);
    return code;
  };
  if (setId) return refuse(*setId, kRefused);

  QString why;
  const auto where = installer::locate(bundlefiles::canonical(QStringLiteral("/proc/self/exe")), &why);
  if (!where) return refuse(why, kRefused);
  const auto signature = makeSignature();
  qint64 peer = -1;
  if (const auto no = installer::refusePeer(installer::kConnectionFd, where->appBundle, *signature, &peer))
    return refuse(*no, kRefused);

  const auto message = installer::readMessage(installer::kConnectionFd, &why);
  if (!message) return refuse(why, kNoRequest);
  const auto request = installer::decodeRequest(*message);
  if (!request) return refuse(QStringLiteral("not a request"), kNoRequest);

  const FixedPaths::Values paths = FixedPaths::forProcess(env, QStringLiteral(TESSEL_TEAM_ID));
  ProcApps apps(root);
  LinuxWorkspace workspace;
  installer::SteadyWaiter waiter;
  installer::Service service(installer::Environment{paths.applications, where->serviceBundle, apps, workspace,
                                                    *signature, waiter, [&](const QString &t) { notes(t); }});
  const auto text = service.handle(*request, peer);
  if (!installer::sendMessage(installer::kConnectionFd, installer::encodeReply(request->call, text))) return kNoReply;
  return 0;
}

} // namespace

int main() {
  // Whatever goes wrong, the caller sees a closed connection without a reply, never a crash report.
  try {
    return run();
  } catch (...) {
    return kNoReply;
  }
}
