#pragma once
// Starting at login: the user's choice, kept in the per-user settings.
#include <QString>

namespace tessel {

class UserDefaults;

namespace LaunchAtLogin {

// The per-user setting.
inline constexpr char kSetting[] = "launchAtLogin";

// The setting; missing or not a boolean counts as on: starting at login is on until the user turns it
// off.
bool isOn(const UserDefaults &defaults);

} // namespace LaunchAtLogin
} // namespace tessel
