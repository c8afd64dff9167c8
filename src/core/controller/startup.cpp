// Construction: the start-up sequence, in its fixed order.
#include "core/log/vpnlog.h"
#include "core/notice/updatenotice.h"
#include "core/state/appfiles.h"
#include "core/tunnel/tunnelcontract.h"
#include "platform/platform.h"
#include "vpncontroller.h"

#include <QMetaObject>

namespace tessel {

using namespace std::chrono_literals;

void VPNController::construct() {
  // 1. Fields hold their initial values (member initialisers); the constant sub-objects exist.
  // 2. Fix the one-time "opened at login" value now, before anything else can change it.
  (void)platform_.launch->openedAtLogin();
  // 3., 4.
  AppFiles::migrate();
  AppFiles::shareBlockList();
  // 5.
  reloadFiles();
  // 6. Tunnel status changes from any configuration, on the main thread; held weakly.
  QPointer<VPNController> self(this);
  observer = QObject::connect(platform_.tunnels.get(), &TunnelManagers::statusDidChange, this, [self] {
    if (self) self->onTunnelStatusChange();
  });
  // 7., 8.
  readNotice();
  readReports();
  // 9.
  updateWatch->onFire = [self] {
    if (self) self->readNotice();
  };
  updateWatch->start();
  // 10.
  whitelistWatch->onFire = [self] {
    if (self) self->startDetached([self]() -> QCoro::Task<> {
      if (self) co_await self->pollWhitelist();
    });
  };
  whitelistWatch->start();
  // 11.
  startTask([this] { return whitelistLoop(); }, false);
  // 12.
  flushNetLog();
  // 13. Reports changed elsewhere: reload them, and the exclusions only when they read.
  reportWatch->onFire = [self] {
    if (!self) return;
    self->readReports();
    if (auto o = AppFiles::read<Overrides>(QStringLiteral("overrides.json"))) self->setOverrides(*o);
  };
  reportWatch->start();
  // 14.
  UpdateNotice::allow();
  // 15.–18.
  startTask([this] { return loadManager(); }, true);
  startTask([this] { return refreshBlockList(); }, true);
  {
    // The filter arming is awaited by connect; keep it as a shared future.
    auto promise = std::make_shared<QPromise<void>>();
    filterTask = promise->future();
    promise->start();
    startTask(
        [this, promise]() -> QCoro::Task<> {
          co_await armFilter();
          promise->finish();
        },
        true);
  }
  startTask([this] { return addressLoop(); }, false);
  // 19.
  setAccount(AppFiles::read<AccountFile>(QStringLiteral("account.json")));
  // 20.
  if (platform_.arguments.contains(QStringLiteral("--connect"))) startTask([this] { return connectFromArgument(); }, true);
}

void VPNController::readNotice() {
  const auto stored = UpdateNotice::stored();
  setUpdateRequired(stored ? stored->updateRequired : false);
}

void VPNController::readReports() {
  std::lock_guard<std::mutex> g(reportInboxLock());
  setReports(AppFiles::read<ListOf<ReportCard>>(QStringLiteral("reports.json")).value_or(ListOf<ReportCard>{}).items);
}

namespace {
// The callable is a parameter of this coroutine, so its captures live in the frame for as long as the
// task it makes runs. A dropped task keeps running to its end (QCoro detaches it).
QCoro::Task<> runHeld(std::function<QCoro::Task<>()> make) { co_await make(); }
} // namespace

void VPNController::startDetached(std::function<QCoro::Task<>()> make) { (void)runHeld(std::move(make)); }

void VPNController::startTask(std::function<QCoro::Task<>()> make, bool finite) {
  if (finite) ++startupTasks_;
  QPointer<VPNController> self(this);
  // Start-up tasks begin once construction has returned, in the order started.
  QMetaObject::invokeMethod(
      this,
      [self, make = std::move(make), finite]() {
        if (!self) return;
        if (!finite) {
          startDetached(make);
          return;
        }
        startDetached([self, make]() -> QCoro::Task<> {
          co_await make();
          if (!self) co_return;
          if (--self->startupTasks_ == 0) emit self->startupSettled();
        });
      },
      Qt::QueuedConnection);
}

QCoro::Task<> VPNController::whitelistLoop() {
  QPointer<VPNController> self(this);
  for (;;) {
    co_await pollWhitelist();
    if (!self) co_return;
    const bool fast = whitelistActive_ || status_ == 2 || status_ == 4;
    co_await platform_.clock->sleep(fast ? 3s : 30s);
    if (!self) co_return;
  }
}

QCoro::Task<> VPNController::addressLoop() {
  QPointer<VPNController> self(this);
  for (;;) {
    co_await platform_.clock->sleep(300s);
    if (!self) co_return;
    co_await refreshAddresses();
    if (!self) co_return;
  }
}

QCoro::Task<> VPNController::connectFromArgument() {
  QPointer<VPNController> self(this);
  co_await platform_.clock->sleep(1500ms);
  if (!self) co_return;
  VPNLog::event(QStringLiteral("tun.want"), QStringLiteral("by=arg"));
  setIntent(PowerIntent::Connect);
  connectMoved = false;
  startDetached([self]() -> QCoro::Task<> {
    if (self) co_await self->connect();
  });
}

} // namespace tessel
