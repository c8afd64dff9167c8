#pragma once
#include <QStringList>

namespace tessel {
struct Platform;
}

namespace tessel::cli {

// `tesselctl installer install | open PATH | close BUILD`; `args` are the words after "installer".
// Makes one call of the installer service through the platform's service connection and prints
// {"delivered": bool, "text": null|"…", "error": null|"…"}. Exit 0 when delivered without a text, 1
// when delivered with a text (a failure or a refusal of the service), 3 when not delivered, 2 on a
// usage error (BUILD not a build number).
int installerCommand(Platform &platform, const QStringList &args);

} // namespace tessel::cli
