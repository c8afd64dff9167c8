/*
 * Compares the login item's status with the saved setting and registers or unregisters it where
 * the two differ. The status is read once, before any change, and the outcome goes to the event
 * log rather than to the caller.
 */
#include "launchatlogin.h"

#include "core/log/vpnlog.h"
#include "core/util/applocation.h"
#include "platform/platform.h"

namespace tessel::LaunchAtLogin {

bool isOn(const UserDefaults &defaults) { return defaults.boolObject(QString::fromLatin1(kSetting)).value_or(true); }

void apply(Platform &platform) {
  LoginItem &item = *platform.loginItem;
  const int status = item.status();
  const bool on = isOn(*platform.defaults);
  VPNLog::event(QStringLiteral("login.status"),
                QStringLiteral("code=%1 on=%2").arg(status).arg(on ? QStringLiteral("true") : QStringLiteral("false")));
  // A copy that runs from anywhere else (a disk image, a download folder) never changes the login item.
  if (!AppLocation::isInstalled(platform)) return;
  std::optional<QString> failed;
  // With the setting on, status 3 registers and logs "was=3", while 1 or 2 needs nothing. A status
  // outside 0 to 3 changes nothing either way.
  if (on && (status == 0 || status == 3)) {
    failed = item.registerItem();
    if (!failed) VPNLog::event(QStringLiteral("login.on"), QStringLiteral("was=%1").arg(status));
  } else if (!on && (status == 1 || status == 2)) {
    failed = item.unregisterItem();
    if (!failed) VPNLog::event(QStringLiteral("login.off"), QStringLiteral("was=%1").arg(status));
  }
  if (failed) VPNLog::event(QStringLiteral("login.fail"), QStringLiteral("err=") + *failed);
}

} // namespace tessel::LaunchAtLogin
