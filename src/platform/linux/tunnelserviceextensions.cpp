/*
 * Answers activation and property requests for the tunnel extension from the state and greeting of
 * the shared service connection. Both entry points queue the caller's delegate, start the
 * connection and post a settle; a state change posts another, so a delegate waits until a settle
 * finds the connection either Ready or Away. Property queries are answered and dropped in both
 * cases, while activations stay queued until the service is Ready.
 */
#include "tunnelserviceextensions.h"

#include "../bundleinfo.h"
#include "../mainthread.h"

#include <QCoreApplication>

namespace tessel {

namespace {
const QString kTunnelExtension = QStringLiteral("app.tesselvpn.tunnel");
} // namespace

LinuxSystemExtensions::LinuxSystemExtensions(std::shared_ptr<TunnelServiceClient> client, const BundleInfo &bundle,
                                             QObject *parent)
    : QObject(parent), client_(std::move(client)), bundle_(bundle) {
  // Settled on a later turn: the delegates' callbacks never run inside the connection's own work.
  QObject::connect(client_.get(), &TunnelServiceClient::stateChanged, this,
                   [this] { postToMain(this, [this] { settle(); }); });
}

LinuxSystemExtensions::~LinuxSystemExtensions() = default;

QString LinuxSystemExtensions::bundleVersion() const {
  return bundle_.infoValue(QStringLiteral("CFBundleVersion")).value_or(QVariant()).toString();
}

void LinuxSystemExtensions::activate(const QString &identifier, ActivationDelegate delegate) {
  if (identifier != kTunnelExtension) {
    postToMain(this, [d = std::move(delegate)] {
      if (d.failed) d.failed(kUnknown, QStringLiteral("No such extension."));
    });
    return;
  }
  activations_.push_back(Activation{std::move(delegate), false});
  // A connection that is already Ready may signal no state change, so the settle posted below is
  // what answers then.
  client_->start();
  // Never inside the call: the callbacks come later than the request.
  postToMain(this, [this] { settle(); });
}

void LinuxSystemExtensions::properties(const QString &identifier, PropertiesDelegate delegate) {
  if (identifier != kTunnelExtension) {
    postToMain(this, [d = std::move(delegate)] {
      if (d.found) d.found({});
    });
    return;
  }
  asked_.push_back(std::move(delegate));
  client_->start();
  postToMain(this, [this] { settle(); });
}

void LinuxSystemExtensions::settle() {
  const TunnelServiceClient::State state = client_->state();
  // Undecided: both queues stay as they are, and the next state change posts another settle.
  if (state == TunnelServiceClient::State::Connecting || state == TunnelServiceClient::State::Idle) return;
  const auto &greeting = client_->greeting();
  const bool ready = state == TunnelServiceClient::State::Ready && greeting;

  // Swapped out first, so a delegate that calls properties() from its callback appends to the
  // member and not to the vector being walked.
  std::vector<PropertiesDelegate> asked;
  asked.swap(asked_);
  for (PropertiesDelegate &d : asked) {
    if (!d.found) continue;
    std::vector<ExtensionProperties> copies;
    if (ready)
      copies.push_back(ExtensionProperties{greeting->bundleVersion, greeting->shortVersion, true, false, false});
    d.found(copies);
  }

  if (!ready) {
    // No service answers: the user has to let one run (install or start the package); the activation
    // stays pending until one answers.
    std::vector<std::function<void()>> ask;
    // The callbacks are copied out and run after this loop, since one that calls activate() would
    // grow activations_ and invalidate the reference. The flag keeps the question to one per
    // activation, however often the service goes away.
    for (Activation &a : activations_) {
      if (a.askedApproval) continue;
      a.askedApproval = true;
      if (a.delegate.needsUserApproval) ask.push_back(a.delegate.needsUserApproval);
    }
    for (const auto &f : ask) f();
    return;
  }
  std::vector<Activation> done;
  done.swap(activations_);
  // Equal versions pass. With a bundle at 1.10, a service at 1.9 is too old, because 9 is less
  // than 10 as a number.
  const bool fresh = tunnelservice::versionAtLeast(greeting->bundleVersion, bundleVersion());
  for (Activation &a : done) {
    if (fresh) {
      if (a.delegate.finished) a.delegate.finished(0);
    } else if (a.delegate.failed) {
      a.delegate.failed(kTooOld, qtTrId("tunnel.old"));
    }
  }
}

} // namespace tessel
