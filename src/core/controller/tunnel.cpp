// The tunnel sequences of the controller: the user's wish, connect, the configuration handle and its
// status, filter arming at start-up and the reconnect after an extension update.
#include "core/log/vpnlog.h"
#include "core/util/applocation.h"
#include "core/util/error.h"
#include "platform/platform.h"
#include "vpncontroller.h"

#include <QCoreApplication>
#include <qcoro/qcorofuture.h>

namespace tessel {

using namespace std::chrono_literals;

// The intent goes through its setter only when it differs, while connectMoved_ is written every
// time.
void VPNController::setWish(const TunnelControl::Wish &wish) {
  connectMoved_ = wish.connectMoved;
  if (wish.intent != intent_) setIntent(wish.intent);
}

// Judges the wish against status_, so a new status has to be stored first, as
// onTunnelStatusChange() does.
void VPNController::settleIntent() { setWish(TunnelControl::settle({intent_, connectMoved_}, status_)); }

// For the exits of connect() where no tunnel gets started: no status change would follow to settle
// the wish, so status_ is not consulted.
void VPNController::settleConnectWish() { setWish(TunnelControl::settleConnect({intent_, connectMoved_})); }

void VPNController::guideDone() {
  guide_->next();
  guide_->closeWindow();
}

void VPNController::setConnected(bool on) {
  setIntent(on ? PowerIntent::Connect : PowerIntent::Disconnect);
  connectMoved_ = false;
  if (on) {
    QPointer<VPNController> self(this);
    startDetached([self]() -> QCoro::Task<> {
      if (self) co_await self->connect();
    });
    return;
  }
  // Counted even without a manager: a connect() still preparing compares this number before it
  // installs the configuration and again before it starts the tunnel.
  ++disconnectWishes_;
  if (manager_) manager_->stopTunnel();
  VPNLog::event(QStringLiteral("tun.stop"), QStringLiteral("by=user"));
  // A tunnel already down reports no change that would settle the wish.
  if (status_ == 0 || status_ == 1) settleIntent();
}

std::function<bool()> VPNController::connectStopped() {
  QPointer<VPNController> self(this);
  const quint64 disconnects = disconnectWishes_;
  // Also a disconnect and a new connect: that connect has a run of its own.
  return [self, disconnects] {
    return !self || self->intent_ != PowerIntent::Connect || self->disconnectWishes_ != disconnects;
  };
}

QCoro::Task<> VPNController::connect() {
  QPointer<VPNController> self(this);
  ++connects_;
  // Counted down however the run ends (the controller may be gone by then).
  struct Running {
    QPointer<VPNController> c;
    ~Running() {
      if (c) --c->connects_;
    }
  } running{self};
  // Once the wish is no longer this connect, the run stops at its next step: nothing more is
  // activated, shown, switched on, written or started.
  const std::function<bool()> stopped = connectStopped();

  setPreparing(true);
  const bool refreshAfter = profile_.has_value();
  if (!refreshAfter) {
    co_await ensureAccount();
    if (!self) co_return;
  }
  setPreparing(false);
  if (stopped()) co_return;
  if (updateRequired_ || !profile_) {
    settleConnectWish();
    co_return;
  }
  if (!AppLocation::isInstalled(platform_)) {
    setLastError(qtTrId("tun.notInstalled"));
    settleConnectWish();
    co_return;
  }
  if (bringForward_) bringForward_();
  if (filterTask_) {
    QFuture<void> arming = *filterTask_;
    co_await arming;
    if (stopped()) co_return;
  }
  if (!profile_ || !profile_->ranges || profile_->ranges->isEmpty()) {
    co_await ensureAccount();
    if (stopped()) co_return;
  }
  std::optional<QString> activationError;
  try {
    co_await systemTunnel_.activateWithGuide(*guide_, stopped);
  } catch (const std::exception &e) {
    activationError = describe(e);
  }
  if (!self) co_return;
  if (activationError) {
    setLastError(qtTrId("sysext.failed"));
    VPNLog::event(QStringLiteral("sysext.fail"), QStringLiteral("err=") + *activationError);
    settleConnectWish();
    co_return;
  }
  if (stopped()) {
    // A step the activation showed before the stop is not left on screen.
    if (guide_->windowOpen()) guideDone();
    co_return;
  }
  co_await filter_.enable(guide_->windowOpen());
  if (!self) co_return;
  guideDone();
  if (stopped()) co_return;
  // A configuration read that failed at start-up is tried again rather than failing every connect.
  if (!manager_) {
    const TunnelControl::Handle handle = co_await tunnel_.loadManager();
    if (stopped()) co_return;
    if (handle.manager && !manager_) {
      manager_ = handle.manager;
      setStatus(manager_->status());
    }
  }
  if (!manager_ || !manager_->protocolConfiguration()) guide_->showAllow();
  co_await installConfiguration(true);
  if (!self) co_return;
  guideDone();
  // The configuration written meanwhile stays; the tunnel is not started.
  if (stopped()) co_return;
  VPNLog::event(QStringLiteral("tun.start"),
                QStringLiteral("endpoint=") + (profile_ ? profile_->endpointHost() : QString()));
  if (!manager_) {
    setLastError(qtTrId("key.down"));
    settleConnectWish();
    co_return;
  }
  if (const auto refused = manager_->startTunnel()) {
    setLastError(*refused);
    VPNLog::event(QStringLiteral("tun.fail"), QStringLiteral("err=") + *refused);
    settleConnectWish();
    co_return;
  }
  // A tunnel that was up already reports no change that would settle the wish.
  if (status_ == 3) settleIntent();
  if (refreshAfter)
    startDetached([self]() -> QCoro::Task<> {
      if (self) co_await self->ensureAccount();
    });
}

QCoro::Task<> VPNController::installConfiguration(bool enable) {
  if (!profile_ || !manager_) co_return;
  QPointer<VPNController> self(this);
  const std::shared_ptr<TunnelManager> manager = manager_;
  // The set another front end may have changed goes into the configuration.
  takeStoredOverrides();
  const auto error = co_await tunnel_.installConfiguration(manager, *profile_, overrides_, enable);
  if (!self) co_return;
  if (error) {
    setLastError(*error);
    co_return;
  }
  manager_ = manager;
  setStatus(manager_->status());
}

QCoro::Task<> VPNController::loadManager(bool connectAtLogin) {
  QPointer<VPNController> self(this);
  const TunnelControl::Handle handle = co_await tunnel_.loadManager();
  if (!self) co_return;
  // Set before the handle is examined, so it records that the read has finished, not that it found
  // a manager.
  managerLoaded_ = true;
  if (!handle.manager) {
    setLastError(handle.error);
    co_return;
  }
  manager_ = handle.manager;
  setStatus(manager_->status());
  // Needs the setStatus() above, because connectsAtLogin() is given status_.
  if (connectAtLogin && platform_.launch->openedAtLogin() && tunnel_.connectsAtLogin(status_)) {
    VPNLog::event(QStringLiteral("tun.start"), QStringLiteral("by=login"));
    setWish({PowerIntent::Connect, false});
    startDetached([self]() -> QCoro::Task<> {
      if (self) co_await self->connect();
    });
  }
}

void VPNController::onTunnelStatusChange(int status) {
  setStatus(status);
  // Whitelist mode is a state of the running tunnel: it ends with it, not at the next poll.
  if (whitelistActive_ && !tunnelStatusIsUp(status)) setWhitelistActive(false);
  // A connect that ran and ended down by a failure shows why, when the system tells.
  if (status == 1 && intent_ == PowerIntent::Connect && connectMoved_ && manager_)
    if (const auto why = manager_->lastDisconnectError()) {
      setLastError(*why);
      VPNLog::event(QStringLiteral("tun.fail"), QStringLiteral("err=") + *why);
    }
  settleIntent();
  VPNLog::event(QStringLiteral("tun.state"), QStringLiteral("code=") + QString::number(status));
}

QCoro::Task<> VPNController::armFilter() {
  if (filter_.closed() || !AppLocation::isInstalled(platform_)) co_return;
  QPointer<VPNController> self(this);
  // Asked before the activation, because a replaced extension takes the tunnel down and the answer
  // would then be lost.
  const bool wasUp = co_await tunnel_.tunnelIsUp();
  if (!self) co_return;
  try {
    co_await activateExtension();
  } catch (const std::exception &) {
    // Connect reports its own activation failure.
  }
  if (!self) co_return;
  // Read a second time, as it may have changed during the activation; the filter then stays
  // untouched, but the guide still has to close.
  if (filter_.closed()) {
    guideDone();
    co_return;
  }
  co_await filter_.enable(guide_->windowOpen());
  if (!self) co_return;
  guideDone();
  // Both conditions count: a tunnel that was down must not be brought up by an update, and without
  // a replacement there is nothing to reconnect.
  if (wasUp && systemTunnel_.replaced())
    startDetached([self]() -> QCoro::Task<> {
      if (self) co_await self->reconnectAfterUpdate();
    });
}

QCoro::Task<> VPNController::reconnectAfterUpdate() {
  QPointer<VPNController> self(this);
  // A disconnect the user asks for stops the reconnect, also one settled at once (the tunnel was down).
  const quint64 disconnects = disconnectWishes_;
  const auto userStopped = [&] { return intent_ == PowerIntent::Disconnect || disconnectWishes_ != disconnects; };
  Clock &clock = *platform_.clock;
  // The replaced extension takes the old tunnel down; wait (about 10 s at most) for that first.
  for (int look = 0; look < 40; ++look) {
    const TunnelControl::Loaded loaded = co_await tunnel_.loadAll();
    if (!self) co_return;
    // A failed read or an empty list ends the wait just like a tunnel that is down.
    if (loaded.error || loaded.managers.empty() || !tunnelStatusIsUp(loaded.managers.front()->status())) break;
    co_await clock.sleep(250ms, this);
    if (!self) co_return;
  }
  // Each try is a 3 s pause and up to 30 checks a second apart, so two tries sleep for about 66 s
  // at most.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    co_await clock.sleep(3s, this);
    if (!self) co_return;
    if (userStopped() || status_ == 3) co_return;
    VPNLog::event(QStringLiteral("tun.want"), QStringLiteral("by=update try=") + QString::number(attempt));
    setWish({PowerIntent::Connect, false});
    startDetached([self]() -> QCoro::Task<> {
      if (self) co_await self->connect();
    });
    for (int check = 0; check < 30; ++check) {
      co_await clock.sleep(1s, this);
      if (!self) co_return;
      if (status_ == 3 || userStopped()) co_return;
    }
  }
}

QCoro::Task<> VPNController::refreshTraffic() {
  QPointer<VPNController> self(this);
  const TrafficCounters::Counts counts = co_await TrafficCounters::read(manager_, status_, *platform_.clock, this);
  if (!self) co_return;
  setReceived(counts.received);
  setSent(counts.sent);
}

QCoro::Task<> VPNController::pollWhitelist() {
  if (!tunnelStatusIsUp(status_)) {
    setWhitelistActive(false);
    co_return;
  }
  QPointer<VPNController> self(this);
  const auto reply = co_await WhitelistDetector::ask(manager_, status_, *platform_.clock, this);
  if (!self) co_return;
  // A reply that arrives after the tunnel went down is not applied.
  setWhitelistActive(whitelist_.settle(reply, status_, whitelistActive_));
}

} // namespace tessel
