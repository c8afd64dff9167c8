#include "installer/installerservice.h"

#include "platform/codesignature.h"
#include "platform/plistbundle.h"
#include "platform/workspace.h"
#include "shared/buildnumber.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <QVariantMap>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tessel::installer {

namespace {

// Anyone who can write to the folder can plant an Info.plist: a property list of an app is a few KiB.
constexpr qint64 kMaxPlist = qint64{1024} * 1024;
constexpr qint64 kProbeEveryMs = 100;
constexpr int kTermSeconds = 10;
constexpr int kKillSeconds = 3;

// The part of a name after its last dot; a leading dot starts no extension (".app" has none).
QString extensionOf(const QString &name) {
  const qsizetype dot = name.lastIndexOf(u'.');
  return dot > 0 ? name.mid(dot + 1) : QString();
}

QString hiddenName(const QString &folder, const char *suffix) {
  return folder + QStringLiteral("/.ВармоVPN-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
         QLatin1String(suffix);
}

const QString &notOurs() {
  static const QString t = QStringLiteral("not ours");
  return t;
}

} // namespace

qint64 SteadyWaiter::nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
void SteadyWaiter::sleepMs(qint64 ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

Service::Service(Environment env) : env_(std::move(env)) {
  givenFolder_ = QDir::cleanPath(env_.applications);
  const QFileInfo folder(givenFolder_);
  folder_ = folder.exists() ? folder.canonicalFilePath() : givenFolder_;
  if (folder_.isEmpty()) folder_ = givenFolder_;
}

void Service::note(const QString &text) const {
  if (env_.note) env_.note(text);
}

std::optional<QString> Service::handle(const Request &request, qint64 callerPid) {
  switch (request.call) {
  case Call::Install: {
    const QString source = sourceBundle();
    const auto build = buildOf(source);
    if (!build) return QStringLiteral("no app around ") + source;
    if (const files::Result failure = put(source, [&] { close(callerPid); })) {
      const QString printed = failure->printed();
      note(QStringLiteral("install ") + printed);
      return printed;
    }
    removeOlder(*build);
    return open(target());
  }
  case Call::OpenInstalled: {
    const auto path = candidate(request.path);
    if (!path) return notOurs();
    const auto build = buildOf(*path);
    // Nothing checks code when it is launched here, and the candidate was picked from a property list
    // anyone who can write to the folder can make: only a genuine copy is closed for, or opened.
    if (!build || !genuine(*path)) return notOurs();
    close(callerPid);
    removeOlder(*build);
    return open(*path);
  }
  case Call::CloseOthers:
    close(callerPid);
    removeOlder(request.build);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<QString> Service::candidate(const QString &path) const {
  if (!QDir::isAbsolutePath(path)) return std::nullopt;
  const QStringList parts = path.split(u'/');
  if (parts.contains(QStringLiteral(".."))) return std::nullopt;
  const QString cleaned = QDir::cleanPath(path);
  const qsizetype slash = cleaned.lastIndexOf(u'/');
  if (slash <= 0 || slash == cleaned.size() - 1) return std::nullopt;
  const QString parent = cleaned.left(slash);
  if (parent != folder_ && parent != givenFolder_) return std::nullopt;
  return cleaned;
}

std::optional<qint64> Service::buildOf(const QString &bundle) const {
  const auto bytes = files::readSmall(bundle + QStringLiteral("/Contents/Info.plist"), kMaxPlist);
  if (!bytes) return std::nullopt;
  QVariantMap info;
  if (!readPlistData(*bytes, &info)) return std::nullopt;
  const QVariant id = info.value(QStringLiteral("CFBundleIdentifier"));
  if (id.typeId() != QMetaType::QString || id.toString() != QLatin1String(kAppId)) return std::nullopt;
  const QVariant version = info.value(QStringLiteral("CFBundleVersion"));
  if (version.typeId() != QMetaType::QString) return std::nullopt;
  return parseBuild(version.toString());
}

bool Service::gone(qint64 pid, int seconds) {
  const qint64 deadline = env_.waiter.nowMs() + qint64(seconds) * 1000;
  while (env_.waiter.nowMs() < deadline) {
    if (env_.apps.signal(pid, 0) == ESRCH) return true;
    env_.waiter.sleepMs(kProbeEveryMs);
  }
  return false;
}

void Service::close(qint64 exceptPid) {
  for (const RunningApp &app : env_.apps.running(QLatin1String(kAppId))) {
    // pid 0 or -1 would reach the whole process group or every process.
    if (app.pid == exceptPid || app.pid < 1) continue;
    env_.apps.signal(app.pid, SIGTERM);
    if (gone(app.pid, kTermSeconds)) continue;
    env_.apps.signal(app.pid, SIGKILL);
    const bool ended = gone(app.pid, kKillSeconds);
    note(QStringLiteral("killed %1 gone=%2").arg(app.pid).arg(ended ? QLatin1String("true") : QLatin1String("false")));
  }
}

void Service::removeOlder(qint64 than) {
  const QStringList names = files::list(folder_).value_or(QStringList());
  for (const QString &name : names) {
    if (extensionOf(name) != QLatin1String("app")) continue;
    const QString path = folder_ + u'/' + name;
    const auto build = buildOf(path);
    if (!build || *build >= than) continue;
    // Never through a link: a linked entry goes, what it points at stays.
    if (const files::Result e = files::removeTree(path)) note(QStringLiteral("remove ") + path + u' ' + e->printed());
  }
}

bool Service::genuine(const QString &bundle) const { return !env_.signature.check(bundle).has_value(); }

// Linux keeps no download quarantine mark on files: nothing to drop. The step stays in put() so that
// the order of the installation reads as it runs on a system that has one.
void Service::dropQuarantine(const QString &) {}

files::Result Service::put(const QString &source, const std::function<void()> &closing) {
  const QString staging = hiddenName(folder_, ".app");
  const QString parked = hiddenName(folder_, ".old");
  const QString to = target();

  files::Result failure = files::copyTree(source, staging);
  if (!failure) {
    if (const auto why = env_.signature.check(staging)) failure = corruptFile(staging, *why);
    else dropQuarantine(staging);
  }
  // The other copies close whatever became of the copy: the caller is about to end too.
  if (closing) closing();
  if (failure) {
    (void)files::removeTree(staging);
    return failure;
  }

  bool madeParked = false;
  if (files::exists(to)) {
    if (files::Result e = files::move(to, parked)) {
      (void)files::removeTree(staging);
      return e;
    }
    madeParked = true;
  }
  if (files::Result e = files::move(staging, to)) {
    if (madeParked) (void)files::move(parked, to);
    (void)files::removeTree(staging);
    return e;
  }
  if (madeParked)
    if (const files::Result e = files::removeTree(parked))
      note(QStringLiteral("remove ") + parked + u' ' + e->printed());
  (void)files::removeTree(staging);
  return std::nullopt;
}

std::optional<QString> Service::open(const QString &bundle) {
  const auto error = env_.workspace.launch(bundle, {QStringLiteral("-show-window")});
  if (!error) return std::nullopt;
  const PrintedError printed{
      QStringLiteral("app.tesselvpn.launch"), 1, *error, {{QStringLiteral("NSFilePath"), bundle}}};
  note(QStringLiteral("open ") + printed.printed());
  return *error;
}

QString Service::target() const { return folder_ + u'/' + targetName(); }
QString Service::folder() const { return folder_; }
QString Service::sourceBundle() const { return QDir::cleanPath(env_.selfBundle + QStringLiteral("/../../..")); }

} // namespace tessel::installer
