#include "fixedpaths.h"

#include "shared/applock.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <pwd.h>
#include <unistd.h>

namespace tessel {

QString groupIdentifier(const QString &teamId) { return teamId + QStringLiteral(".group.app.tesselvpn"); }

namespace {
const QString kAppId = QStringLiteral("app.tesselvpn");

FixedPaths::Values fromHome(const QString &home, const QString &dataHome, const QString &cacheHome,
                            const QString &teamId) {
  FixedPaths::Values v;
  v.home = home;
  v.librarySupport = dataHome;
  v.groupContainer = dataHome + '/' + groupIdentifier(teamId);
  // The app's own private folder stands for the sandbox container's Application Support.
  v.privateSupport = dataHome + '/' + kAppId;
  v.caches = cacheHome + '/' + kAppId;
  return v;
}
} // namespace

FixedPaths::Values FixedPaths::underRoot(const QString &root, const QString &teamId) {
  const QString home = root + QStringLiteral("/home");
  Values v = fromHome(home, home + QStringLiteral("/.local/share"), home + QStringLiteral("/.cache"), teamId);
  v.applications = root + QStringLiteral("/Applications");
  v.usersShared = root + QStringLiteral("/Users/Shared");
  v.runtimeShared = root + QStringLiteral("/run");
  v.autostart = home + QStringLiteral("/.config/autostart");
  v.lockFolder = QFile::decodeName(applock::folderFor(QFile::encodeName(root).toStdString(), {}, {}, {}).c_str());
  return v;
}

FixedPaths::Values FixedPaths::fromEnvironment(const QProcessEnvironment &env, const QString &teamId) {
  QString home;
  if (const passwd *pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) home = QString::fromLocal8Bit(pw->pw_dir);
  if (home.isEmpty()) home = QDir::homePath();
  auto absOr = [&](const char *var, const QString &fallback) {
    const QString value = env.value(QString::fromLatin1(var));
    return (!value.isEmpty() && QDir::isAbsolutePath(value)) ? value : fallback;
  };
  Values v = fromHome(home, absOr("XDG_DATA_HOME", home + QStringLiteral("/.local/share")),
                      absOr("XDG_CACHE_HOME", home + QStringLiteral("/.cache")), teamId);
  v.applications = absOr("TESSEL_APPLICATIONS", QStringLiteral("/opt/Applications"));
  v.usersShared = absOr("TESSEL_USERS_SHARED", QStringLiteral("/var/lib/tesselvpn/Shared"));
  v.runtimeShared = absOr("TESSEL_RUNTIME_SHARED", QStringLiteral("/dev/shm/app.tesselvpn"));
  v.autostart = absOr("XDG_CONFIG_HOME", home + QStringLiteral("/.config")) + QStringLiteral("/autostart");
  const auto bytes = [&](const QString &s) { return QFile::encodeName(s).toStdString(); };
  v.lockFolder = QFile::decodeName(applock::folderFor({}, bytes(env.value(QStringLiteral("XDG_RUNTIME_DIR"))),
                                                      bytes(env.value(QStringLiteral("XDG_STATE_HOME"))), bytes(home))
                                       .c_str());
  return v;
}

QString FixedPaths::rootOf(const QProcessEnvironment &env) {
  const QString root = env.value(QStringLiteral("TESSEL_ROOT"));
  return root.isEmpty() ? QString() : QDir(root).absolutePath();
}

FixedPaths::Values FixedPaths::forProcess(const QProcessEnvironment &env, const QString &teamId) {
  const QString root = rootOf(env);
  return root.isEmpty() ? fromEnvironment(env, teamId) : underRoot(root, teamId);
}

} // namespace tessel
