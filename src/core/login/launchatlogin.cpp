#include "launchatlogin.h"

#include "platform/userdefaults.h"

namespace tessel::LaunchAtLogin {

bool isOn(const UserDefaults &defaults) {
  const auto value = defaults.object(QString::fromLatin1(kSetting));
  if (!value || value->typeId() != QMetaType::Bool) return true;
  return value->toBool();
}

} // namespace tessel::LaunchAtLogin
