#pragma once
// SystemExtensions on Linux: the tunnel service stands for the system extension
// (docs/platform-linux.md). Its properties are the running service's versions (from the greeting of the
// process's connection); no service answering reports no copy. Activation succeeds when the service's
// bundleVersion is at least the bundle's, fails with "tunnel.old" (update the package) for an older one,
// and, when no service answers, asks for the user's approval and completes as soon as a service answers
// (the connection retries at once when the socket's folder changes). A service is never replaced from
// here, so the replacement question is never asked. Callbacks come on the main thread on later turns.
// Main thread only.
#include "../systemextensions.h"
#include "tunnelserviceclient.h"

#include <memory>

namespace tessel {

class BundleInfo;

class LinuxSystemExtensions final : public QObject, public SystemExtensions {
  Q_OBJECT
public:
  // The failure codes: a service older than the bundle; an identifier that is not the tunnel's.
  static constexpr int kTooOld = 1;
  static constexpr int kUnknown = 2;

  LinuxSystemExtensions(std::shared_ptr<TunnelServiceClient> client, const BundleInfo &bundle,
                        QObject *parent = nullptr);
  ~LinuxSystemExtensions() override;
  void activate(const QString &identifier, ActivationDelegate delegate) override;
  void properties(const QString &identifier, PropertiesDelegate delegate) override;

private:
  struct Activation {
    ActivationDelegate delegate;
    bool askedApproval = false;
  };
  // Settles what the connection's state allows: answers while Ready, asks for approval while Away.
  void settle();
  QString bundleVersion() const;

  std::shared_ptr<TunnelServiceClient> client_;
  const BundleInfo &bundle_;
  std::vector<Activation> activations_;
  std::vector<PropertiesDelegate> asked_;
};

} // namespace tessel
