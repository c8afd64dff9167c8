#pragma once
#include <QStringList>

namespace tessel {
struct Platform;
}

namespace tessel::cli {

// `tesselctl signature PATH`: the platform's code signature check of the bundle at PATH, printed as
// {"genuine": bool, "reason": null | text}. Exit 0 genuine, 1 not genuine, 2 usage.
int signatureCommand(const Platform &platform, const QStringList &args);

} // namespace tessel::cli
