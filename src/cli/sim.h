#pragma once
#include <QStringList>

namespace tessel {
struct Platform;
}

namespace tessel::cli {

// `tesselctl sim show`: the simulated system (tunnel, filter, extensions, launch, workspace, guide,
// notifications, defaults; never the keychain) as one JSON object, one member per file of the sim
// folder, with views gathering what a test looks for (`tunnel.configuration`,
// `filter.vendorConfiguration`); provider configuration texts are shown only as {"sha256", "bytes"}
// (they hold the private key).
// `tesselctl sim set KNOB JSON`: writes one knob by its name (`tunnel.failStart`, `tunnel.path`, …,
// docs/simulated-platform.md) where the sim reads it, exit 2 with nothing written for a value of the
// wrong shape; any other FILE.KEY[.MEMBER] is written as given. Exit 2 for an unknown file or a value
// that is not JSON.
int simCommand(const Platform &platform, const QStringList &args);

} // namespace tessel::cli
