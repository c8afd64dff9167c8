/*
 * Relays one named platform signal to the onFire callback, from start() until destruction; the
 * subclasses only choose the name.
 */
#include "signalwatch.h"

#include "core/tunnel/tunnelcontract.h"
#include "platform/platform.h"

namespace tessel {

SignalWatch::~SignalWatch() {
  if (token_ && Platform::installed()) Platform::current().signals_->stopObserving(token_);
}

void SignalWatch::start() {
  // A second observation would overwrite the token of the first, which could then not be stopped.
  if (token_) return;
  token_ = Platform::current().signals_->observe(name_, this, [this] {
    if (onFire) onFire();
  });
}

UpdateWatch::UpdateWatch(QObject *parent) : SignalWatch(TunnelContract::kUpdateSignal, parent) {}
WhitelistWatch::WhitelistWatch(QObject *parent) : SignalWatch(TunnelContract::kWhitelistSignal, parent) {}
ReportWatch::ReportWatch(QObject *parent) : SignalWatch(TunnelContract::kReportsSignal, parent) {}

} // namespace tessel
