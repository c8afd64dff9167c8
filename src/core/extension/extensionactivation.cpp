#include "extensionactivation.h"

#include "platform/mainthread.h"

#include "core/log/vpnlog.h"
#include "core/tunnel/tunnelcontract.h"
#include "core/util/error.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/systemextensions.h"
#include "platform/workspace.h"

#include <QCoreApplication>
#include <QPointer>
#include <QUrl>
#include <algorithm>

namespace tessel {

namespace {
const QString kErrorDomain = QStringLiteral("OSSystemExtensionErrorDomain");

// Opens the configured approval settings page, if any. The address comes from the environment, so
// only plain web and file addresses are opened: anything else could start some other program.
void openApprovalSettings(Platform &platform) {
  const QString &address = platform.settings.approvalSettingsUrl;
  if (address.isEmpty()) return;
  if (!ExtensionGuide::openable(address)) {
    const QString scheme = QUrl(address, QUrl::StrictMode).scheme().toLower();
    VPNLog::event(QStringLiteral("sysext.url"),
                  scheme.isEmpty() ? QStringLiteral("refused") : QStringLiteral("refused scheme=") + scheme);
    return;
  }
  platform.workspace->openURL(address);
}

// Whether an optional stop question says to stop.
bool said(const std::function<bool()> &stopped) { return stopped && stopped(); }

// Resumes a coroutine waiting for the probe's answer.
struct ProbeAwaiter {
  ExtensionProbe *probe;
  SystemExtensions &extensions;
  Clock &clock;
  QObject *context;
  ExtensionState state = ExtensionState::Enabled;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    probe->finish = [this, h](ExtensionState s) {
      state = s;
      h.resume();
    };
    probe->start(extensions, clock, context);
  }
  ExtensionState await_resume() const noexcept { return state; }
};
} // namespace

// ---- probe ----

ExtensionState ExtensionProbe::stateOf(const std::vector<ExtensionProperties> &copies) {
  std::vector<ExtensionProperties> usable;
  std::copy_if(copies.begin(), copies.end(), std::back_inserter(usable),
               [](const ExtensionProperties &p) { return !p.uninstalling; });
  if (std::any_of(usable.begin(), usable.end(), [](const ExtensionProperties &p) { return p.enabled; }))
    return ExtensionState::Enabled;
  if (std::any_of(usable.begin(), usable.end(), [](const ExtensionProperties &p) { return p.awaitingUserApproval; }))
    return ExtensionState::AwaitingApproval;
  return ExtensionState::Missing;
}

void ExtensionProbe::settle(ExtensionState state) {
  if (!finish) return;
  auto fn = std::move(finish);
  finish = nullptr;
  // Dropping `keep` may end the probe; the caller's own strong reference keeps it alive until return.
  auto self = std::move(keep);
  keep.reset();
  fn(state);
}

void ExtensionProbe::start(SystemExtensions &extensions, Clock &clock, QObject *context) {
  keep = shared_from_this();
  const std::weak_ptr<ExtensionProbe> weak = keep;
  auto with = [weak](auto fn) {
    if (auto p = weak.lock()) fn(*p);
  };
  SystemExtensions::PropertiesDelegate d;
  d.found = [with](const std::vector<ExtensionProperties> &copies) {
    with([&](ExtensionProbe &p) { p.settle(stateOf(copies)); });
  };
  d.finished = [with](int) { with([](ExtensionProbe &p) { p.settle(ExtensionState::Enabled); }); };
  d.failed = [with](int, const QString &) { with([](ExtensionProbe &p) { p.settle(ExtensionState::Missing); }); };
  extensions.properties(TunnelContract::kExtensionIdentifier, std::move(d));
  // No answer in time counts as enabled.
  clock.singleShot(kExtensionGrace, context,
                   [with] { with([](ExtensionProbe &p) { p.settle(ExtensionState::Enabled); }); });
}

QCoro::Task<ExtensionState> ExtensionProbe::read(SystemExtensions &extensions, Clock &clock, QObject *context) {
  const auto probe = std::make_shared<ExtensionProbe>();
  ProbeAwaiter waiting{probe.get(), extensions, clock, context};
  co_return co_await waiting;
}

// ---- installer ----

void SystemTunnelInstaller::Completion::complete(std::exception_ptr e) {
  if (done) return;
  done = true;
  error = std::move(e);
  auto resume = std::move(waiters);
  waiters.clear();
  for (auto h : resume) h.resume();
}

void SystemTunnelInstaller::Awaiter::await_resume() const {
  if (c->error) std::rethrow_exception(c->error);
}

SystemTunnelInstaller::SystemTunnelInstaller(Platform &platform, QObject *parent)
    : QObject(parent), platform_(platform) {}

SystemTunnelInstaller::~SystemTunnelInstaller() {
  // Callers still waiting resume on a later turn with a cancellation, once nothing of this object (or
  // of its owner) is left for them to touch.
  if (auto c = std::move(continuation_))
    postToMain(platform_.anchor.get(), [c] {
      c->complete(std::make_exception_ptr(Error(kErrorDomain, 2, QStringLiteral("The request was cancelled"))));
    });
}

QString SystemTunnelInstaller::approvalText() { return qtTrId("sysext.approval"); }

void SystemTunnelInstaller::complete(std::exception_ptr error) {
  if (!continuation_) return;
  auto c = std::move(continuation_);
  continuation_.reset();
  c->complete(std::move(error));
}

// Kept out of the coroutine: the delegate and the timer hold copies of the completion, and lambdas
// made inside coroutine frames have had their captures miscompiled.
std::shared_ptr<SystemTunnelInstaller::Completion> SystemTunnelInstaller::submit() {
  waitingForUser_ = false;
  auto c = std::make_shared<Completion>();
  continuation_ = c;

  QPointer<SystemTunnelInstaller> self(this);
  SystemExtensions::ActivationDelegate d;
  d.replace = [self](const ExtensionProperties &existing, const ExtensionProperties &ext) {
    // The application's own copy replaces the installed one whatever the versions.
    if (self) self->replaced_ = existing.bundleVersion != ext.bundleVersion;
    return true;
  };
  d.needsUserApproval = [self] {
    if (!self) return;
    self->waitingForUser_ = true;
    if (self->approval_) self->approval_();
  };
  d.finished = [self](int) {
    if (self) self->complete(nullptr);
  };
  d.failed = [self](int code, const QString &description) {
    if (self) self->complete(std::make_exception_ptr(Error(kErrorDomain, code, description)));
  };
  platform_.extensions->activate(TunnelContract::kExtensionIdentifier, std::move(d));
  // Silence within the grace time, without an approval question, counts as success; a later failure
  // is then dropped.
  const std::weak_ptr<Completion> weak = c;
  platform_.clock->singleShot(kExtensionGrace, this, [this, weak] {
    const auto mine = weak.lock();
    if (mine && !waitingForUser_ && continuation_ == mine) complete(nullptr);
  });
  return c;
}

QCoro::Task<> SystemTunnelInstaller::activate(std::function<void()> onApproval) {
  approval_ = std::move(onApproval);
  // One request at a time: a second caller shares the pending one's outcome instead of stranding it.
  std::shared_ptr<Completion> c = continuation_;
  if (!c) c = submit();
  // A named awaiter holding a plain pointer: temporaries with owning members inside co_await have been
  // destroyed twice by the compiler.
  const Awaiter waiting{c.get()};
  co_await waiting;
}

std::function<void()> SystemTunnelInstaller::approvalStep(ExtensionGuide &guide, std::function<bool()> stopped) {
  QPointer<SystemTunnelInstaller> self(this);
  ExtensionGuide *const g = &guide;
  return [self, g, stopped] {
    if (!self) return;
    // After the delegate has returned.
    QMetaObject::invokeMethod(
        self,
        [self, g, stopped] {
          VPNLog::event(QStringLiteral("sysext.approval"));
          // The caller has stopped: the system's question is on record, but nothing asks the user.
          if (said(stopped)) return;
          Q_EMIT self->approvalNeeded();
          g->showSettings();
        },
        Qt::QueuedConnection);
  };
}

QCoro::Task<> SystemTunnelInstaller::activateWithGuide(ExtensionGuide &guide, std::function<bool()> stopped) {
  // The system's answer may come after the owner (and the guide with it) is gone, e.g. while a
  // command-line run winds down: nothing of either is touched then.
  QPointer<SystemTunnelInstaller> self(this);
  const auto state = co_await ExtensionProbe::read(*platform_.extensions, *platform_.clock, this);
  if (!self || said(stopped)) co_return;
  bool shown = false;
  switch (state) {
  case ExtensionState::Missing:
    VPNLog::event(QStringLiteral("sysext.guide"));
    co_await guide.explain();
    if (!self || said(stopped)) co_return;
    shown = true;
    break;
  case ExtensionState::AwaitingApproval:
    VPNLog::event(QStringLiteral("sysext.guide"), QStringLiteral("step=settings"));
    guide.showSettings();
    openApprovalSettings(platform_);
    shown = true;
    break;
  case ExtensionState::Enabled: break;
  }

  std::exception_ptr failed;
  try {
    co_await activate(approvalStep(guide, stopped));
  } catch (...) {
    failed = std::current_exception();
  }
  if (!self) {
    if (failed) std::rethrow_exception(failed);
    co_return;
  }
  if (failed) {
    guide.next();
    guide.closeWindow();
    std::rethrow_exception(failed);
  }
  Q_EMIT activated();
  if (shown && !said(stopped)) guide.showAllow();
}

} // namespace tessel
