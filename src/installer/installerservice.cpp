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
#include <sys/file.h>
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

bool isStagingFolder(const QString &name) {
  return name.startsWith(QStringLiteral(".ВармоVPN-")) && name.endsWith(QLatin1String(".stage"));
}

// Where a file system refuses the exchange, the replacement is two renames: the old copy of <name> is
// parked inside the staging folder as "<name>.parked" in between.
constexpr char kParked[] = ".parked";

// Held for a whole call on the applications folder: shared by every call at work, exclusive only while
// leftovers are cleaned, so a cleaning never takes the staging folder of a call still running.
class FolderLock {
public:
  explicit FolderLock(const QString &folder)
      : fd_(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock &) = delete;
  FolderLock &operator=(const FolderLock &) = delete;
  bool tryExclusive() { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }
  void shared() {
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
      }
  }

private:
  int fd_;
};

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
  FolderLock lock(folder_);
  if (lock.tryExclusive()) cleanLeftovers();
  lock.shared();
  switch (request.call) {
  case Call::Install: {
    const QString source = sourceBundle();
    if (!buildOf(source)) return QStringLiteral("no app around ") + source;
    Placed placed;
    if (const files::Result failure = put(
            source, [&] { close(callerPid); }, &placed)) {
      const QString printed = failure->printed();
      note(QStringLiteral("install ") + printed);
      return printed;
    }
    removeOlder(placed.build, callerPid);
    return open(target(), placed.identity);
  }
  case Call::OpenInstalled: return openInstalled(request.path, callerPid);
  case Call::CloseOthers: {
    close(callerPid);
    // The build asked for bounds what goes, never past this copy's own: a caller cannot have newer
    // copies (or this one) removed by naming a larger number.
    const auto own = buildOf(sourceBundle());
    removeOlder(own ? std::min(request.build, *own) : request.build, callerPid);
    return std::nullopt;
  }
  }
  return std::nullopt;
}

std::optional<QString> Service::openInstalled(const QString &given, qint64 callerPid) {
  const auto path = candidate(given);
  if (!path) return notOurs();
  // Nothing checks code when it is launched here, and the candidate was picked from a property list
  // anyone who can write to the folder can make: only a genuine copy is closed for, or opened.
  if (!buildOf(*path) || !genuine(*path)) return notOurs();
  // What is launched is what was checked: a private copy, checked again, put in the place of the
  // given one. The bundle at the path may change at any time (closing waits for seconds).
  const QString name = path->mid(path->lastIndexOf(u'/') + 1);
  files::HeldFolder staging;
  if (const files::Result failure = stage(*path, name, &staging)) {
    removeStage(staging);
    note(QStringLiteral("open ") + failure->printed());
    return failure->printed();
  }
  const QString copy = staging.at(name);
  const auto build = buildOf(copy);
  const auto identity = files::identityOf(copy);
  if (!build || !identity || !genuine(copy)) {
    removeStage(staging);
    return notOurs();
  }
  close(callerPid);
  removeOlder(*build, callerPid);
  if (const files::Result failure = place(staging, name, *path)) {
    removeStage(staging);
    note(QStringLiteral("open ") + failure->printed());
    return failure->printed();
  }
  removeStage(staging);
  return open(*path, *identity);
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

void Service::removeOlder(qint64 than, qint64 callerPid) {
  // The copy this service belongs to, and the caller's: by identity, whatever name reaches them.
  std::vector<files::Identity> keep;
  const auto keepBundle = [&keep](const QString &bundle) {
    const QString canonical = QFileInfo(bundle).canonicalFilePath();
    if (const auto id = canonical.isEmpty() ? std::nullopt : files::identityOf(canonical)) keep.push_back(*id);
  };
  keepBundle(sourceBundle());
  if (callerPid > 0)
    for (const RunningApp &app : env_.apps.running(QLatin1String(kAppId)))
      if (app.pid == callerPid && !app.bundlePath.isEmpty()) keepBundle(app.bundlePath);

  const QStringList names = files::list(folder_).value_or(QStringList());
  for (const QString &name : names) {
    if (extensionOf(name) != QLatin1String("app")) continue;
    const QString path = folder_ + u'/' + name;
    const auto build = buildOf(path);
    if (!build || *build >= than) continue;
    const auto id = files::identityOf(path);
    if (id && std::find(keep.begin(), keep.end(), *id) != keep.end()) continue;
    // Never through a link: a linked entry goes, what it points at stays.
    if (const files::Result e = files::removeTree(path)) note(QStringLiteral("remove ") + path + u' ' + e->printed());
  }
}

bool Service::genuine(const QString &bundle) const { return !env_.signature.check(bundle).has_value(); }

// Linux keeps no download quarantine mark on files: nothing to drop. The step stays in put() so that
// the order of the installation reads as it runs on a system that has one.
void Service::dropQuarantine(const QString &) {}

files::Result Service::stage(const QString &source, const QString &name, files::HeldFolder *into) {
  if (files::Result e = files::makePrivateFolder(hiddenName(folder_, ".stage"), into)) return e;
  return files::copyTree(source, into->at(name));
}

files::Result Service::place(const files::HeldFolder &staging, const QString &name, const QString &at) {
  const QString copy = staging.at(name);
  if (!files::exists(at)) return files::move(copy, at);
  const files::Result exchanged = files::exchange(copy, at);
  if (!exchanged || !files::exchangeUnsupported(*exchanged)) return exchanged;
  // Only where the file system has no exchange: two renames, with a moment in between when nothing is
  // at the place (a leftover parked copy goes back at the next run).
  note(QStringLiteral("exchange refused, replacing in two renames: ") + exchanged->printed());
  const QString parked = staging.at(name + QLatin1String(kParked));
  if (files::Result e = files::move(at, parked)) return e;
  if (files::Result e = files::move(copy, at)) {
    (void)files::move(parked, at);
    return e;
  }
  return std::nullopt;
}

void Service::removeStage(files::HeldFolder &staging) {
  if (!staging.isOpen()) return;
  const QString path = staging.path();
  if (const files::Result e = files::removeFolder(staging))
    note(QStringLiteral("remove ") + path + u' ' + e->printed());
}

files::Result Service::put(const QString &source, const std::function<void()> &closing, Placed *placed) {
  const QString name = targetName();
  files::HeldFolder staging;
  files::Result failure = stage(source, name, &staging);
  const QString copy = staging.isOpen() ? staging.at(name) : QString();
  const QString shown = staging.path() + u'/' + name;
  std::optional<qint64> build;
  std::optional<files::Identity> identity;
  if (!failure) {
    build = buildOf(copy);
    identity = files::identityOf(copy);
    if (const auto why = env_.signature.check(copy)) failure = corruptFile(shown, *why);
    else if (!build || !identity) failure = corruptFile(shown, QStringLiteral("no build"));
    else dropQuarantine(copy);
  }
  // The other copies close whatever became of the copy: the caller is about to end too.
  if (closing) closing();
  if (failure) {
    if (staging.isOpen()) (void)files::removeFolder(staging);
    return failure;
  }
  if (files::Result e = place(staging, name, target())) {
    (void)files::removeFolder(staging);
    return e;
  }
  // What is left in the staging folder is the old copy.
  removeStage(staging);
  if (placed) *placed = Placed{*identity, *build};
  return std::nullopt;
}

void Service::cleanLeftovers() {
  for (const QString &name : files::list(folder_).value_or(QStringList())) {
    if (!isStagingFolder(name)) continue;
    const QString path = folder_ + u'/' + name;
    struct stat st {};
    // Only a real folder of our own: one that is a link, or someone else's, is not a staging folder.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    // A run ended between the two renames left nothing in the place: the parked old copy goes back.
    for (const QString &inside : files::list(path).value_or(QStringList())) {
      if (!inside.endsWith(QLatin1String(kParked)) || inside.size() == qsizetype(sizeof kParked - 1)) continue;
      const QString place = folder_ + u'/' + inside.chopped(qsizetype(sizeof kParked - 1));
      if (files::exists(place)) continue;
      if (const files::Result e = files::move(path + u'/' + inside, place))
        note(QStringLiteral("restore ") + path + u'/' + inside + u' ' + e->printed());
    }
    if (const files::Result e = files::removeTree(path)) note(QStringLiteral("remove ") + path + u' ' + e->printed());
  }
}

std::optional<QString> Service::open(const QString &bundle, std::optional<files::Identity> checked) {
  if (checked && files::identityOf(bundle) != checked) {
    note(QStringLiteral("open ") + bundle + QStringLiteral(" is no longer the copy that was checked"));
    return notOurs();
  }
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
