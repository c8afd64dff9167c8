#pragma once
// The request header by which the client names its build.
#include <QNetworkRequest>

namespace tessel {
class BundleInfo;
}

namespace tessel::ClientBuild {

inline constexpr char header[] = "X-Tessel-Build";

// Sets "X-Tessel-Build" to the bundle's CFBundleVersion (replacing an earlier value) when that is a
// non-empty text; otherwise leaves the request unchanged.
void stamp(const BundleInfo &bundle, QNetworkRequest &request);

} // namespace tessel::ClientBuild
