/*
 * Decides at start whether this copy of the app runs on or gives way to another one. The two entry
 * points split the cases by where the copy lives: each returns Continue at once in the other's
 * case, so at most one of them acts. Both weigh this copy's build against the best one newest()
 * finds by reading the bundles on disk, and both act on the system only through ask(), which
 * blocks for the installer service's reply.
 */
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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel {

namespace {

QString buildDetail(qint64 build) { return QStringLiteral("build=") + QString::number(build); }

} // namespace

// Both references are kept, so a given alerts object must outlive this one; without one, the
// platform's must be set.
Takeover::Takeover(Platform &platform, Alerts *alerts)
    : platform_(platform), alerts_(alerts ? *alerts : *platform.alerts) {}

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
  // A folder that cannot be listed counts as one with no installed copy.
  if (!names) return std::nullopt;
  const std::optional<QString> ownId = platform_.bundle->identifier();
  std::optional<Candidate> best;
  for (const QString &name : *names) {
    // The installer service's staging copies begin with ".".
    if (!name.endsWith(QLatin1String(".app")) || name.startsWith(u'.')) continue;
    const QString path = folder + u'/' + name;
    const auto bytes = files::readSmall(path + QStringLiteral("/Contents/Info.plist"), kMaxInfoBytes);
    QVariantMap info;
    if (!bytes || !readPlistData(*bytes, &info)) continue;
    const QVariant id = info.value(QStringLiteral("CFBundleIdentifier"));
    // The type is checked first because toString() would also convert numbers. Without an
    // identifier of its own this copy matches nothing.
    if (id.typeId() != QMetaType::QString || !ownId || id.toString() != *ownId) continue;
    const QVariant version = info.value(QStringLiteral("CFBundleVersion"));
    if (version.typeId() != QMetaType::QString) continue;
    const auto build = parseBuild(version.toString());
    if (!build) continue;
    // Strictly greater keeps the earlier entry on a tie: builds 120, 130, 130 give the second.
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

Takeover::Outcome Takeover::closeOld() {
  if (!AppLocation::isInstalled(platform_) || !othersRunning()) return Outcome::Continue;
  const qint64 own = ownBuild(*platform_.bundle);
  // This copy is itself among the candidates, so equality must not count: with own build 120, a
  // found 120 goes on to closing the others and only 121 or more is opened.
  if (const auto candidate = newest(); candidate && candidate->build > own) {
    VPNLog::event(QStringLiteral("takeover.newer"), buildDetail(candidate->build));
    // The newer copy takes over; when it cannot be opened this one runs on.
    if (!ask({installer::Call::OpenInstalled, candidate->path, 0})) return Outcome::End;
    return Outcome::Continue;
  }
  VPNLog::event(QStringLiteral("takeover.close"));
  // Whatever the answer: the other copies are the service's to close.
  (void)ask({installer::Call::CloseOthers, {}, own});
  // Set even when the call failed, but not on the paths that return earlier.
  tookOver_ = true;
  return Outcome::Continue;
}

Takeover::Outcome Takeover::installIfNeeded() {
  if (AppLocation::isInstalled(platform_)) return Outcome::Continue;
  // The search starts at 1 to pass over the program name.
  if (platform_.arguments.indexOf(QLatin1String(kNoInstallArgument), 1) >= 0) return Outcome::Continue;
  const qint64 own = ownBuild(*platform_.bundle);
  // Unlike in closeOld, an equal build is enough, since this copy is not the installed one: own
  // 120 opens an installed 120, while 119 leads to the update offer. If opening fails, control
  // falls through to the offer too.
  if (const auto candidate = newest(); candidate && candidate->build >= own) {
    VPNLog::event(QStringLiteral("takeover.ready"), buildDetail(candidate->build));
    if (!ask({installer::Call::OpenInstalled, candidate->path, 0})) return Outcome::End;
  }
  // Only the wording depends on this; either alert leads to the same Install call.
  const bool update = newest().has_value() || othersRunning();
  const bool install = update ? alert(QStringLiteral("install.title.update"), QStringLiteral("install.text.update"),
                                      {QStringLiteral("home.update.action"), QStringLiteral("install.cancel")})
                              : alert(QStringLiteral("install.title"), QStringLiteral("install.text"),
                                      {QStringLiteral("install.action"), QStringLiteral("install.cancel")});
  if (install) {
    const std::optional<QString> failed = ask({installer::Call::Install, {}, 0});
    // Logged for success as well, where the detail reads like "build=120 err=-".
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
