/*
 * Ties one named signal to one callback for as long as the object lives; the three subclasses
 * differ only in the name they pass.
 */
#include "signalwatch.h"

#include "core/tunnel/tunnelcontract.h"
#include "platform/systemsignals.h"

namespace tessel {

SignalWatch::~SignalWatch() {
  // The registered lambda captures this, so the registration has to end before the object does.
  if (token_) center_.stopObserving(token_);
}

void SignalWatch::start() {
  if (token_) return;
  token_ = center_.observe(name_, this, [this] {
    // Looked up at fire time, so onFire may be set or replaced after start().
    if (onFire) onFire();
  });
}

UpdateWatch::UpdateWatch(SystemSignals &signalCenter, QObject *parent)
    : SignalWatch(signalCenter, TunnelContract::kUpdateSignal, parent) {}
WhitelistWatch::WhitelistWatch(SystemSignals &signalCenter, QObject *parent)
    : SignalWatch(signalCenter, TunnelContract::kWhitelistSignal, parent) {}
ReportWatch::ReportWatch(SystemSignals &signalCenter, QObject *parent)
    : SignalWatch(signalCenter, TunnelContract::kReportsSignal, parent) {}

} // namespace tessel
