#pragma once
#include <QStringList>

namespace tessel {
struct Platform;
}

namespace tessel::cli {

// `tesselctl login-item [apply|on|off|toggle]`; `args` are the words after "login-item". Sets ("on",
// "off") or flips ("toggle") the "launchAtLogin" setting when asked, then brings the login item in line
// with it (LaunchAtLogin::apply; nothing or "apply" only applies) and prints
// {"launchAtLogin": bool, "status": the login item's status afterwards, "openedAtLogin": bool}; exit 0.
// Anything else is a usage error (exit 2).
int loginItemCommand(Platform &platform, const QStringList &args);

} // namespace tessel::cli
