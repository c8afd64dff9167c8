/*
 * Changes the stored launch-at-login setting if the verb asks for it, applies it and prints what
 * holds afterwards. The write has to come before `LaunchAtLogin::apply`, which is handed only the
 * platform and not the choice, and the status is read after it so that the JSON shows the outcome.
 */
#include "loginitem.h"

#include "core/login/launchatlogin.h"
#include "core/util/json.h"
#include "platform/platform.h"

#include <cstdio>

namespace tessel::cli {

int loginItemCommand(Platform &platform, const QStringList &args) {
  // "apply" passes the check below but matches none of the writes.
  const QString verb = args.isEmpty() ? QStringLiteral("apply") : args.first();
  const QStringList verbs{QStringLiteral("apply"), QStringLiteral("on"), QStringLiteral("off"),
                          QStringLiteral("toggle")};
  if (args.size() > 1 || !verbs.contains(verb)) {
    std::fputs("usage: tesselctl login-item [apply|on|off|toggle]\n", stderr);
    return 2;
  }
  UserDefaults &defaults = *platform.defaults;
  const QString key = QString::fromLatin1(LaunchAtLogin::kSetting);
  // A toggle flips what `isOn` reports, so a setting not yet stored flips from the value `isOn`
  // gives it.
  if (verb == QLatin1String("on")) defaults.set(key, true);
  else if (verb == QLatin1String("off")) defaults.set(key, false);
  else if (verb == QLatin1String("toggle")) defaults.set(key, !LaunchAtLogin::isOn(defaults));
  LaunchAtLogin::apply(platform);
  const QByteArray out = json::encode(Json{{"launchAtLogin", LaunchAtLogin::isOn(defaults)},
                                           {"status", platform.loginItem->status()},
                                           {"openedAtLogin", platform.launch->openedAtLogin()}}) +
                         '\n';
  std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
  std::fflush(stdout);
  return 0;
}

} // namespace tessel::cli
