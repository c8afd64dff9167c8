#pragma once
#include "../bundleinfo.h"
#include "../serviceconnection.h"

namespace tessel {

// ServiceConnection on Linux: one service process per call. The service is looked up only inside this
// app's own bundle (its canonical path), as Contents/XPCServices/<name>.xpc, whose Info.plist must carry
// the name as CFBundleIdentifier and a plain CFBundleExecutable naming a regular executable in its
// Contents/MacOS. It is started by posix_spawn with argv [exe] alone, our environment, stdin on
// /dev/null and one end of a SOCK_SEQPACKET socket pair as fd 3 (nothing else of ours past fd 2); it
// gets the request as one message, answers with one and exits. The call blocks until then; a service
// that dies reads as EOF, so there is no time-out of its own.
class SpawnServiceConnection final : public ServiceConnection {
public:
  explicit SpawnServiceConnection(const BundleInfo &bundle) : bundle_(bundle) {}
  Reply call(const QString &serviceName, const QString &method, const QVariantList &args) override;

  // The executable of the named service inside bundlePath; none with the reason in why.
  static std::optional<QString> resolve(const QString &bundlePath, const QString &serviceName, QString *why);

private:
  const BundleInfo &bundle_;
};

} // namespace tessel
