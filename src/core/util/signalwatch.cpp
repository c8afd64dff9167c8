#include "signalwatch.h"

#include "core/tunnel/tunnelcontract.h"
#include "platform/systemsignals.h"

namespace tessel {

SignalWatch::~SignalWatch() {
  if (token_) center_.stopObserving(token_);
}

void SignalWatch::start() {
  if (token_) return;
  token_ = center_.observe(name_, this, [this] {
    if (onFire) onFire();
  });
}

UpdateWatch::UpdateWatch(SystemSignals &c, QObject *parent) : SignalWatch(c, TunnelContract::kUpdateSignal, parent) {}
WhitelistWatch::WhitelistWatch(SystemSignals &c, QObject *parent) : SignalWatch(c, TunnelContract::kWhitelistSignal, parent) {}
ReportWatch::ReportWatch(SystemSignals &c, QObject *parent) : SignalWatch(c, TunnelContract::kReportsSignal, parent) {}

} // namespace tessel
