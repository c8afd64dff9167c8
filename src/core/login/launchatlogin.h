#pragma once
// Starting at login: the user's choice, kept in the per-user settings, and the system's login item
// brought in line with it.
#include <QString>

namespace tessel {

struct Platform;
class UserDefaults;

namespace LaunchAtLogin {

// The per-user setting.
inline constexpr char kSetting[] = "launchAtLogin";

// The setting; missing or not a boolean counts as on: starting at login is on until the user turns it
// off.
bool isOn(const UserDefaults &defaults);

// Brings the login item in line with the setting. Always logs "login.status code=N on=B"; only an
// installed copy (AppLocation) changes the registration: on registers from status 0 or 3 ("login.on
// was=N"), off unregisters from 1 or 2 ("login.off was=N"). A failure is logged ("login.fail err=…")
// and nothing else: the next apply tries again. Runs at every start and after every toggle.
void apply(Platform &platform);

} // namespace LaunchAtLogin
} // namespace tessel
