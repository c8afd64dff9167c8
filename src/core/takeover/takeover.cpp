#include "takeover.h"

#include "core/log/vpnlog.h"
#include "core/util/applocation.h"
#include "core/util/buildnumber.h"
#include "platform/platform.h"
#include "platform/plistbundle.h"
#include "shared/fileops.h"

#include <QCoreApplication>
#include <QFile>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tessel {

namespace {

QString buildDetail(qint64 build) { return QStringLiteral("build=") + QString::number(build); }

std::string lockFile(const Platform &p, const char *name) {
  const QString folder = p.paths->lockFolder();
  if (folder.isEmpty()) return {};
  return QFile::encodeName(folder + u'/' + QLatin1String(name)).toStdString();
}

// The build of a bundle of this product (a strict whole-number CFBundleVersion), read with the cap.
std::optional<qint64> bundleBuild(const QString &bundle, const std::optional<QString> &ownId) {
  const auto bytes = files::readSmall(bundle + QStringLiteral("/Contents/Info.plist"), Takeover::kMaxInfoBytes);
  QVariantMap info;
  if (!bytes || !readPlistData(*bytes, &info)) return std::nullopt;
  const QVariant id = info.value(QStringLiteral("CFBundleIdentifier"));
  if (id.typeId() != QMetaType::QString || !ownId || id.toString() != *ownId) return std::nullopt;
  const QVariant version = info.value(QStringLiteral("CFBundleVersion"));
  if (version.typeId() != QMetaType::QString) return std::nullopt;
  return parseBuild(version.toString());
}

// A termination asked of this process while it waits (the front end keeps SIGTERM and SIGINT blocked
// until its loop reads them, so they stay pending here).
bool terminationPending() {
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

} // namespace

Takeover::Takeover(Platform &platform, Alerts *alerts)
    : platform_(platform), alerts_(alerts ? *alerts : *platform.alerts),
      appLock_(lockFile(platform, applock::kAppLockName)), startLock_(lockFile(platform, applock::kStartLockName)) {}

void Takeover::pause(int ms) const {
  if (pause_) pause_(ms);
  else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool Takeover::othersRunning() const {
  const QString id = platform_.bundle->identifier().value_or(QString());
  const qint64 self = platform_.runningApps->currentPid();
  // Entries already marked terminated are skipped, so a copy that has ended does not cause a
  // takeover.
  for (const RunningApp &app : platform_.runningApps->running(id))
    if (app.pid != self && !app.terminated) return true;
  return false;
}

std::optional<Takeover::Candidate> Takeover::newest() const {
  const QString folder = platform_.paths->applications();
  const auto names = files::list(folder);
  if (!names) return std::nullopt;
  const std::optional<QString> ownId = platform_.bundle->identifier();
  std::optional<Candidate> best;
  for (const QString &name : *names) {
    // The installer service's staging copies begin with ".".
    if (!name.endsWith(QLatin1String(".app")) || name.startsWith(u'.')) continue;
    const QString path = folder + u'/' + name;
    const auto build = bundleBuild(path, ownId);
    if (!build) continue;
    if (!best || *build > best->build) best = Candidate{path, *build};
  }
  return best;
}

std::optional<QString> Takeover::ask(const installer::Request &request) const {
  QVariantList args;
  if (request.call == installer::Call::OpenInstalled) args << request.path;
  if (request.call == installer::Call::CloseOthers) args << QVariant::fromValue<qlonglong>(request.build);
  const ServiceConnection::Reply reply = platform_.services->call(
      QString::fromLatin1(installer::kServiceName), QString::fromLatin1(installer::methodName(request.call)), args);
  // An undelivered call always yields a text, so callers can take none as success.
  if (!reply.delivered) return reply.error.isEmpty() ? QStringLiteral("no answer") : reply.error;
  // For this call delivery alone is success; any text in the reply is dropped.
  if (request.call == installer::Call::CloseOthers) return std::nullopt;
  return reply.text;
}

bool Takeover::alert(const QString &titleKey, const QString &textKey, const QStringList &buttonKeys) {
  QStringList buttons;
  for (const QString &key : buttonKeys) buttons << qtTrId(key.toUtf8().constData());
  const int chosen = alerts_.run(qtTrId(titleKey.toUtf8().constData()), qtTrId(textKey.toUtf8().constData()), buttons);
  shown_.push_back(AlertShown{titleKey, textKey, buttonKeys, chosen});
  // A dismissed alert (-1) counts as a refusal, like any button after the first.
  return chosen == 0;
}

std::optional<Takeover::Holder> Takeover::holder() const {
  const long named = appLock_.named();
  const qint64 self = platform_.runningApps->currentPid();
  if (named <= 0 || named == self) return std::nullopt;
  const std::optional<QString> id = platform_.bundle->identifier();
  // Only a running copy of ours counts, as the port identifies one; the lock file names it, nothing more.
  for (const RunningApp &app : platform_.runningApps->running(id.value_or(QString())))
    if (app.pid == named && !app.terminated) return Holder{app.pid, bundleBuild(app.bundlePath, id).value_or(0)};
  return std::nullopt;
}

std::optional<Takeover::Outcome> Takeover::takeStartLock() {
  const qint64 self = platform_.runningApps->currentPid();
  for (int waited = 0;; waited += kPauseMs) {
    if (startLock_.tryTake(self) != applock::Lock::Take::Held) return std::nullopt;
    // Closed by the start that decides now (this copy is one of the others to it).
    if (terminationPending()) return Outcome::End;
    if (waited >= kStartWaitMs) {
      VPNLog::event(QStringLiteral("takeover.wait"), QStringLiteral("lock=start"));
      return std::nullopt;
    }
    pause(kPauseMs);
  }
}

Takeover::Claim Takeover::claim(Holder *found) {
  const qint64 self = platform_.runningApps->currentPid();
  for (int waited = 0;; waited += kPauseMs) {
    switch (appLock_.tryTake(self)) {
    case applock::Lock::Take::Taken: return Claim::Taken;
    case applock::Lock::Take::Failed:
      VPNLog::event(QStringLiteral("takeover.lock"), QStringLiteral("errno=") + QString::number(appLock_.error()));
      return Claim::Unlocked;
    case applock::Lock::Take::Held: break;
    }
    if (const auto h = holder()) {
      *found = *h;
      return Claim::Holder;
    }
    if (waited >= kHolderWaitMs) return Claim::Unknown;
    pause(kPauseMs);
  }
}

bool Takeover::openAndHandOver(const QString &path) {
  const qint64 self = platform_.runningApps->currentPid();
  // The holder before the opening (none when it was this copy): the opened copy is another one.
  const long before = appLock_.held() ? 0 : appLock_.named();
  appLock_.release();
  if (ask({installer::Call::OpenInstalled, path, 0})) {
    (void)appLock_.tryTake(self);
    return false;
  }
  for (int waited = 0; waited < kLaunchWaitMs; waited += kPauseMs) {
    const long named = appLock_.named();
    if (named > 0 && named != self && named != before)
      if (const auto h = holder(); h && h->pid == named) return true;
    pause(kPauseMs);
  }
  // The opened copy never took the lock (it ended at once): this one runs on, unless a copy took the
  // lock after all.
  VPNLog::event(QStringLiteral("takeover.lock"), QStringLiteral("err=not taken by the opened copy"));
  if (appLock_.tryTake(self) != applock::Lock::Take::Held) return false;
  const auto h = holder();
  return h && h->pid != before;
}

Takeover::Outcome Takeover::closeOld() {
  // The application lock before the start lock: a copy opened by a hand-over takes it at once, while the
  // start that opened it still holds the start lock and waits for just that.
  (void)appLock_.tryTake(platform_.runningApps->currentPid());
  if (const auto ended = takeStartLock()) return *ended;
  const Outcome outcome = decide();
  startLock_.release();
  return outcome;
}

Takeover::Outcome Takeover::decide() {
  const bool installed = AppLocation::isInstalled(platform_);
  const qint64 own = ownBuild(*platform_.bundle);
  Claim claimed = Claim::Unknown;
  // The newer installed copy is opened once at most; after a failed opening the holder is dealt with.
  bool newerTried = false;
  // A holder that is gone by the time it is asked is looked at again.
  for (int round = 0; round < 3; ++round) {
    Holder h;
    claimed = claim(&h);
    if (claimed != Claim::Holder) break;
    // An installed copy newer than this one and than the running one takes over; the running one is not
    // opened again when it is the newest there is.
    if (installed && !newerTried)
      if (const auto candidate = newest(); candidate && candidate->build > own && candidate->build > h.build) {
        VPNLog::event(QStringLiteral("takeover.newer"), buildDetail(candidate->build));
        newerTried = true;
        if (openAndHandOver(candidate->path)) return Outcome::End;
        continue;
      }
    if (h.build >= own) {
      VPNLog::event(QStringLiteral("takeover.handover"), buildDetail(h.build));
      if (platform_.runningApps->signal(h.pid, applock::kShowSignal) == 0) return Outcome::End;
      claimed = Claim::Unknown;
      continue;
    }
    VPNLog::event(QStringLiteral("takeover.close"));
    (void)ask({installer::Call::CloseOthers, {}, own});
    tookOver_ = true;
    const qint64 self = platform_.runningApps->currentPid();
    for (int waited = 0; appLock_.tryTake(self) == applock::Lock::Take::Held; waited += kPauseMs) {
      if (waited >= kCloseWaitMs) {
        VPNLog::event(QStringLiteral("takeover.held"), QStringLiteral("pid=") + QString::number(appLock_.named()));
        return Outcome::End;
      }
      pause(kPauseMs);
    }
    return Outcome::Continue;
  }
  if (claimed == Claim::Unknown || claimed == Claim::Holder) {
    // Another process holds the lock and is no copy this one can hand over to or close.
    VPNLog::event(QStringLiteral("takeover.held"), QStringLiteral("pid=") + QString::number(appLock_.named()));
    return Outcome::End;
  }
  // This copy holds the lock (or there is none to be had): the copies that run are ones without it.
  if (!installed || !othersRunning()) return Outcome::Continue;
  if (const auto candidate = newest(); candidate && candidate->build > own && !newerTried) {
    VPNLog::event(QStringLiteral("takeover.newer"), buildDetail(candidate->build));
    // The newer copy takes over; when it cannot be opened this one runs on.
    return openAndHandOver(candidate->path) ? Outcome::End : Outcome::Continue;
  }
  VPNLog::event(QStringLiteral("takeover.close"));
  // Whatever the answer: the other copies are the service's to close.
  (void)ask({installer::Call::CloseOthers, {}, own});
  tookOver_ = true;
  return Outcome::Continue;
}

Takeover::Outcome Takeover::installIfNeeded() {
  if (AppLocation::isInstalled(platform_)) return Outcome::Continue;
  if (platform_.arguments.indexOf(QLatin1String(kNoInstallArgument), 1) >= 0) return Outcome::Continue;
  const qint64 own = ownBuild(*platform_.bundle);
  if (const auto candidate = newest(); candidate && candidate->build >= own) {
    VPNLog::event(QStringLiteral("takeover.ready"), buildDetail(candidate->build));
    if (openAndHandOver(candidate->path)) return Outcome::End;
  }
  const bool update = newest().has_value() || othersRunning();
  const bool install = update ? alert(QStringLiteral("install.title.update"), QStringLiteral("install.text.update"),
                                      {QStringLiteral("home.update.action"), QStringLiteral("install.cancel")})
                              : alert(QStringLiteral("install.title"), QStringLiteral("install.text"),
                                      {QStringLiteral("install.action"), QStringLiteral("install.cancel")});
  if (install) {
    // The installed copy is opened by the service and takes the lock; this one ends whatever happens.
    appLock_.release();
    const std::optional<QString> failed = ask({installer::Call::Install, {}, 0});
    VPNLog::event(QStringLiteral("takeover.install"),
                  buildDetail(own) + QStringLiteral(" err=") + failed.value_or(QStringLiteral("-")));
    if (failed)
      alert(QStringLiteral("install.fail.title"), QStringLiteral("install.fail.text"),
            {QStringLiteral("install.fail.ok")});
  }
  // A copy outside the applications folder never runs on once it has offered.
  return Outcome::End;
}

} // namespace tessel
