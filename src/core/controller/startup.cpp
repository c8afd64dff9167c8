// Construction: the start-up sequence, in its fixed order, and the long-lived start-up tasks.
#include "core/log/vpnlog.h"
#include "core/notice/updatenotice.h"
#include "core/state/appfiles.h"
#include "platform/mainthread.h"
#include "platform/platform.h"
#include "vpncontroller.h"

#include <QPromise>

namespace tessel {

using namespace std::chrono_literals;

void VPNController::construct(Startup startup) {
  const bool full = startup == Startup::Full;
  // Fields hold their initial values (member initialisers) and the constant sub-objects exist. The
  // one-time "opened at login" value is fixed now, before anything else can change it.
  (void)platform_.launch->openedAtLogin();
  // Settings meant for development and tests that change whom the client trusts are on record.
  if (const QStringList overrides = platform_.settings.inEffect(); !overrides.isEmpty())
    VPNLog::event(QStringLiteral("net.override"), overrides.join(' '));
  AppFiles::removeLeftovers();
  AppFiles::migrate();
  AppFiles::shareBlockList();
  reloadFiles();
  // Tunnel status changes from any configuration, on the main thread; held weakly.
  QPointer<VPNController> self(this);
  observer_ = QObject::connect(platform_.tunnels.get(), &TunnelManagers::statusDidChange, this, [self](int status) {
    if (self) self->onTunnelStatusChange(status);
  });
  readNotice();
  setReports(inbox_.read());
  if (full) {
    updateWatch_->start();
    whitelistWatch_->start();
    startTask([this] { return whitelistLoop(); }, false);
    flushNetLog();
    reportWatch_->start();
    exclusions_.watchStored();
    UpdateNotice::allow(platform_);
  }
  if (full || startup == Startup::LocalChanges) startTask([this, full] { return loadManager(full); }, true);
  if (full) {
    startTask([this] { return refreshBlockList(); }, true);
    // Connect awaits the filter arming; it is kept as a shared future.
    auto promise = std::make_shared<QPromise<void>>();
    filterTask_ = promise->future();
    promise->start();
    startTask(
        [this, promise]() -> QCoro::Task<> {
          co_await armFilter();
          promise->finish();
        },
        true);
    startTask([this] { return addressLoop(); }, false);
  }
  setAccount(AppFiles::read<AccountFile>(AccountFile::kFile));
  if (full && platform_.arguments.contains(QStringLiteral("--connect")))
    startTask([this] { return connectFromArgument(); }, true);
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
  postToMain(this, [self, make = std::move(make), finite]() {
    if (!self) return;
    if (!finite) {
      startDetached(make);
      return;
    }
    startDetached([self, make]() -> QCoro::Task<> {
      co_await make();
      if (!self) co_return;
      if (--self->startupTasks_ == 0) Q_EMIT self->startupSettled();
    });
  });
}

QCoro::Task<> VPNController::whitelistLoop() {
  QPointer<VPNController> self(this);
  for (;;) {
    co_await pollWhitelist();
    if (!self) co_return;
    const bool fast = whitelistActive_ || status_ == 2 || status_ == 4;
    co_await platform_.clock->sleep(fast ? 3s : 30s, this);
    if (!self) co_return;
  }
}

QCoro::Task<> VPNController::addressLoop() {
  QPointer<VPNController> self(this);
  for (;;) {
    co_await platform_.clock->sleep(300s, this);
    if (!self) co_return;
    co_await refreshAddresses();
    if (!self) co_return;
  }
}

QCoro::Task<> VPNController::connectFromArgument() {
  QPointer<VPNController> self(this);
  co_await platform_.clock->sleep(1500ms, this);
  if (!self) co_return;
  VPNLog::event(QStringLiteral("tun.want"), QStringLiteral("by=arg"));
  setIntent(PowerIntent::Connect);
  connectMoved_ = false;
  startDetached([self]() -> QCoro::Task<> {
    if (self) co_await self->connect();
  });
}

void VPNController::flushNetLog() {
  netlog_.flush();
  if (!netlog_.sending()) return;
  // Front ends exit once the start-up tasks have ended; an upload cut off halfway would send its
  // record again next time.
  ++startupTasks_;
  auto once = std::make_shared<QMetaObject::Connection>();
  *once = QObject::connect(&netlog_, &NetLog::runEnded, this, [this, once] {
    QObject::disconnect(*once);
    if (--startupTasks_ == 0) Q_EMIT startupSettled();
  });
}

} // namespace tessel
