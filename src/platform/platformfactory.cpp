#include "fixedpaths.h"
#include "installer/installerservice.h"
#include "linux/autostart.h"
#include "linux/dbusnotifications.h"
#include "linux/filesignals.h"
#include "linux/linuxworkspace.h"
#include "linux/machineid.h"
#include "linux/manifestsignature.h"
#include "linux/procapps.h"
#include "linux/secretkeychain.h"
#include "linux/settingsdefaults.h"
#include "linux/spawnservice.h"
#include "linux/syslogsink.h"
#include "linux/tunnelserviceclient.h"
#include "linux/tunnelserviceextensions.h"
#include "linux/tunnelservicefilter.h"
#include "linux/tunnelservicetunnels.h"
#include "platform.h"
#include "plistbundle.h"
#include "realclock.h"
#include "shared/applock.h"
#include "sim/simbackends.h"
#include "sim/simguidewindow.h"
#include "sim/simplatform.h"
#include "sim/simtunnels.h"
#include "sim/virtualclock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TESSEL_TEAM_ID
#define TESSEL_TEAM_ID "R4T8WQ2MZN"
#endif

namespace tessel {

namespace {

// The first pid of the copies that simulated launches start (no process of this machine has it).
constexpr qint64 kSimLaunchedPid = 90000000;

// The installer service run in this process, as the simulated system's service connection delivers
// a call: the request and the reply pass through their wire form, so what the real service would
// refuse is refused here too. The ports are looked up at each call (tests replace single ones).
ServiceConnection::Reply callInstallerInProcess(Platform &p, const QString &serviceName, const QString &method,
                                                const QVariantList &args) {
  const auto undelivered = [&](const QString &why) {
    const PrintedError e{QStringLiteral("NSCocoaErrorDomain"),
                         4099,
                         QStringLiteral("The connection to service named %1 was invalidated.").arg(serviceName),
                         {{QStringLiteral("method"), method}, {QStringLiteral("reason"), why}}};
    return ServiceConnection::Reply{false, std::nullopt, e.printed()};
  };
  if (serviceName != QLatin1String(installer::kServiceName)) return undelivered(QStringLiteral("no such service"));
  const auto asked = installer::requestFrom(method, args);
  const auto request = asked ? installer::decodeRequest(installer::encodeRequest(*asked)) : std::nullopt;
  if (!request) return undelivered(QStringLiteral("the request was not understood"));

  const QString logFile = p.simRoot.isEmpty() ? QString() : p.simRoot + QStringLiteral("/installer.log");
  installer::InstantWaiter waiter;
  installer::Service service(installer::Environment{
      p.paths->applications(), installer::serviceBundleIn(p.bundle->bundlePath()), *p.runningApps, *p.workspace,
      *p.codeSignature, waiter, [&p, &logFile](const QString &note) {
        const QString line = QStringLiteral("installer ") + note;
        if (p.systemLog) p.systemLog->write(line);
        if (logFile.isEmpty()) return;
        QDir().mkpath(p.simRoot);
        QFile f(logFile);
        if (f.open(QIODevice::WriteOnly | QIODevice::Append)) f.write(line.toUtf8() + '\n');
      }});
  const auto text = service.handle(*request, p.runningApps->currentPid());
  const auto reply = installer::decodeReply(request->call, installer::encodeReply(request->call, text));
  if (!reply) return undelivered(QStringLiteral("the reply was not understood"));
  return ServiceConnection::Reply{true, *reply, QString()};
}

// Ports whose Linux backends come with later work fall back to the simulated ones under simRoot.
// The clock and the bundle are in place already (the simulated extensions use both).
void fillSimPorts(Platform &p, const QString &simRoot) {
  p.simRoot = simRoot;
  p.tunnels = std::make_unique<SimTunnelManagers>(simRoot);
  p.filter = std::make_unique<SimContentFilter>(simRoot);
  p.extensions = std::make_unique<SimSystemExtensions>(simRoot, *p.clock, *p.bundle);
  p.keychain = std::make_unique<SimKeychain>(simRoot);
  p.hardware = std::make_unique<SimHardware>(simRoot);
  p.notifications = std::make_unique<SimNotifications>(simRoot);
  p.signals_ = std::make_unique<SimSignals>();
  p.loginItem = std::make_unique<SimLoginItem>(simRoot);
  p.launch = std::make_unique<SimLaunch>(simRoot, p.arguments);
  auto workspace = std::make_unique<SimWorkspace>(simRoot);
  // A launched copy runs: it is listed among the running copies (under a pid no process has) and holds
  // the application lock for as long as this platform lives.
  auto copies = std::make_shared<std::vector<std::unique_ptr<applock::Lock>>>();
  workspace->onLaunched = [&p, copies](const QString &bundlePath) {
    auto *apps = dynamic_cast<SimRunningApps *>(p.runningApps.get());
    if (!apps) return;
    const QString id = QLatin1String(installer::kAppId);
    const qint64 pid = kSimLaunchedPid + qint64(apps->running(id).size());
    apps->add(id, SimRunningApps::Copy{pid, bundlePath});
    const QString folder = p.paths->lockFolder();
    if (folder.isEmpty()) return;
    auto lock = std::make_unique<applock::Lock>(
        QFile::encodeName(folder + u'/' + QLatin1String(applock::kAppLockName)).toStdString());
    if (lock->tryTake(long(pid)) == applock::Lock::Take::Taken) copies->push_back(std::move(lock));
  };
  p.workspace = std::move(workspace);
  p.runningApps = std::make_unique<SimRunningApps>(simRoot);
  auto services = std::make_unique<SimServiceConnection>(simRoot);
  services->handler = [&p](const QString &serviceName, const QString &method, const QVariantList &args) {
    return callInstallerInProcess(p, serviceName, method, args);
  };
  p.services = std::move(services);
  p.codeSignature = std::make_unique<SimCodeSignature>(simRoot);
  p.alerts = std::make_unique<SimAlerts>(simRoot);
  p.guideWindow = std::make_unique<SimGuideWindow>(simRoot);
}

// A re-rooted run starts with what an installed system always has: the applications folder and the
// folder shared by all local users, world-writable and sticky. Folders that exist are left as they are.
// Failures are not reported here; the code that uses a folder reports its own.
void layOutRoot(const FixedPaths::Values &v) {
  QDir().mkpath(v.applications);
  const QByteArray shared = QFile::encodeName(QDir::cleanPath(v.usersShared));
  struct stat st {};
  if (::lstat(shared.constData(), &st) == 0 || errno != ENOENT) return;
  QDir().mkpath(QFileInfo(v.usersShared).absolutePath());
  // Made private, then opened up through a descriptor of the very folder made here: the mode is set
  // explicitly, so the umask cannot narrow it.
  if (::mkdir(shared.constData(), 0700) != 0) return;
  const int fd = ::open(shared.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fchmod(fd, S_ISVTX | 0777);
  ::close(fd);
}

} // namespace

std::unique_ptr<Platform> makePlatform(const QProcessEnvironment &env, const QStringList &arguments) {
  auto p = std::make_unique<Platform>();
  const QString teamId = QStringLiteral(TESSEL_TEAM_ID);
  const QString absRoot = FixedPaths::rootOf(env);
  const bool rooted = !absRoot.isEmpty();
  FixedPaths::Values values = FixedPaths::forProcess(env, teamId);
  const QString simRoot =
      rooted ? absRoot + QStringLiteral("/sim") : values.librarySupport + QStringLiteral("/tesselvpn-sim");
  const QString configFile = rooted ? values.home + QStringLiteral("/.config/TesselVPN/app.tesselvpn.conf") : QString();

  p->kind = env.value(QStringLiteral("TESSEL_PLATFORM"), QStringLiteral("sim"));
  p->arguments = arguments;
  p->settings = RunSettings{
      env.value(QStringLiteral("TESSEL_SERVICE_ORIGIN")), env.value(QStringLiteral("TESSEL_CA_FILE")),
      env.value(QStringLiteral("TESSEL_ADMIN_GROUP")), env.value(QStringLiteral("TESSEL_APPROVAL_SETTINGS_URL"))};
  if (rooted) layOutRoot(values);
  p->paths = std::make_unique<FixedPaths>(values);
  p->clock = std::make_unique<RealClock>();
  const QString exeDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
  p->bundle = std::make_unique<PlistBundleInfo>(PlistBundleInfo::bundleOfExecutable(exeDir));
  fillSimPorts(*p, simRoot);
  if (p->kind == QLatin1String("linux")) {
    p->defaults = std::make_unique<SettingsDefaults>(configFile);
    p->systemLog = std::make_unique<SyslogSink>();
    p->signals_ = std::make_unique<FileSignals>(p->paths->runtimeShared());
    p->keychain = std::make_unique<SecretKeychain>();
    // The session bus named by the environment given; without one, QtDBus's own look-up of it.
    p->notifications = std::make_unique<DBusNotifications>(env.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")));
    p->hardware = std::make_unique<MachineIdHardware>();
    p->loginItem = std::make_unique<AutostartLoginItem>(p->paths->autostart(), *p->bundle);
    p->launch = std::make_unique<ArgumentLaunchContext>(arguments);
    p->codeSignature = std::make_unique<ManifestSignature>();
    p->workspace = std::make_unique<LinuxWorkspace>();
    // Under a root only copies started from below it count: a test never reaches another one's copies.
    p->runningApps = std::make_unique<ProcApps>(absRoot);
    p->services = std::make_unique<SpawnServiceConnection>(*p->bundle);
    // Until a front end with windows puts its own in place, the guide shows nothing.
    p->guideWindow = std::make_unique<NoGuideWindow>();
    // The tunnel service stands for the tunnel extension: one connection of the process, shared by the
    // tunnel and extension ports (it connects at their first use); the filter's calls, made off the main
    // thread, each have a connection of their own.
    const QString socket = tunnelservice::socketPathFor(env.value(QStringLiteral("TESSEL_TUNNEL_SOCKET")), absRoot);
    auto client = std::make_shared<TunnelServiceClient>(socket, *p->clock);
    p->tunnels = std::make_unique<LinuxTunnelManagers>(client, *p->paths);
    p->filter = std::make_unique<LinuxContentFilter>(socket, *p->paths);
    p->extensions = std::make_unique<LinuxSystemExtensions>(client, *p->bundle);
  } else {
    p->kind = QStringLiteral("sim");
    p->defaults = std::make_unique<SimDefaults>(simRoot);
    p->systemLog = std::make_unique<SimSystemLog>();
  }
  return p;
}

std::unique_ptr<Platform> makeSimPlatform(const QString &root, SimPlatformHandles *handles,
                                          const QString &resourcesFrom) {
  auto p = std::make_unique<Platform>();
  p->kind = QStringLiteral("sim");
  auto paths = std::make_unique<FixedPaths>(FixedPaths::underRoot(root, QStringLiteral(TESSEL_TEAM_ID)));
  auto clock = std::make_unique<VirtualClock>();
  // The bundle folder exists, inside the applications folder: this copy counts as installed.
  const QString bundlePath = root + QStringLiteral("/Applications/TesselVPN.app");
  QDir().mkpath(bundlePath);
  auto bundle = std::make_unique<SettableBundleInfo>(
      bundlePath, QVariantMap{{QStringLiteral("CFBundleIdentifier"), QStringLiteral("app.tesselvpn")},
                              {QStringLiteral("CFBundleVersion"), QStringLiteral("100")}});
  if (!resourcesFrom.isEmpty()) {
    QDir().mkpath(bundlePath + QStringLiteral("/Contents/Resources"));
    for (const QString &f : QDir(resourcesFrom).entryList(QDir::Files))
      QFile::copy(resourcesFrom + '/' + f, bundlePath + QStringLiteral("/Contents/Resources/") + f);
  }
  if (handles) *handles = SimPlatformHandles{clock.get(), paths.get(), bundle.get()};
  p->paths = std::move(paths);
  p->clock = std::move(clock);
  p->bundle = std::move(bundle);
  const QString simRoot = root + QStringLiteral("/sim");
  p->defaults = std::make_unique<SimDefaults>(simRoot);
  p->systemLog = std::make_unique<SimSystemLog>();
  fillSimPorts(*p, simRoot);
  return p;
}

} // namespace tessel
