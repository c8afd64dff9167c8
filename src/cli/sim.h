#pragma once
#include <QStringList>

namespace tessel {
struct Platform;
}

namespace tessel::cli {

// `tesselctl sim show`: the simulated system (tunnel, filter, extensions, launch, workspace, guide) as
// one JSON object, one member per file of the sim folder; texts the tunnel was handed as provider
// configuration are shown only as {"sha256", "bytes"} (they hold the private key).
// `tesselctl sim set FILE.KEY JSON`: writes one knob (docs/simulated-platform.md), exit 2 for an unknown
// file or a value that is not JSON.
int simCommand(const Platform &platform, const QStringList &args);

} // namespace tessel::cli
