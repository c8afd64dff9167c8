#pragma once
// System extension activation: asking the system whether the tunnel extension is enabled, waiting for
// approval or missing (the probe), and submitting the activation of the copy inside the application
// (the installer), with the approval guide led along. Requests, timers and delegate callbacks all run
// on the main thread, so nothing here takes a lock. The approval guide is in guide.h.
#include "guide.h"
#include "platform/systemextensions.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <vector>

namespace tessel {

struct Platform;
class Clock;

// What the system says of the tunnel extension.
enum class ExtensionState {
  // An enabled copy, or no clear answer in time.
  Enabled,
  // A copy waits for the user's approval.
  AwaitingApproval,
  // No usable copy: none reported, only copies being uninstalled, or the request failed.
  Missing,
};

// How long the probe and the activation wait for the system before taking silence as success.
inline constexpr std::chrono::milliseconds kExtensionGrace{3000};

// The delegate of one properties request. The first outcome (found, finished, failed, or the grace
// timer) decides; later ones find `finish` empty.
class ExtensionProbe : public std::enable_shared_from_this<ExtensionProbe> {
public:
  std::function<void(ExtensionState)> finish;
  // Keeps the probe alive while the system has not answered, even when nobody else holds it.
  std::shared_ptr<ExtensionProbe> keep;

  // Submits the request and arms the grace timer (on `context`, a main-thread object).
  void start(SystemExtensions &extensions, Clock &clock, QObject *context);

  // The state the reported copies amount to.
  static ExtensionState stateOf(const std::vector<ExtensionProperties> &copies);
  // Reads the state; never fails.
  static QCoro::Task<ExtensionState> read(SystemExtensions &extensions, Clock &clock, QObject *context);

private:
  void settle(ExtensionState state);
};

// The controller's one installer of the tunnel extension: the delegate of the activation requests.
class SystemTunnelInstaller : public QObject {
  Q_OBJECT
public:
  explicit SystemTunnelInstaller(Platform &platform, QObject *parent = nullptr);
  ~SystemTunnelInstaller() override;

  // Submits the activation of the application's copy. Returns when the system finished it, or said
  // nothing within the grace time without asking for approval; throws the system's Error when it
  // failed. onApproval runs (from the delegate) when the system asks for the user's approval. A call
  // made while one is pending joins it: it replaces the approval callback and shares its outcome.
  QCoro::Task<> activate(std::function<void()> onApproval);

  // The whole activation as the user sees it: reads the state, leads the guide (the first step when
  // missing; when awaiting approval the settings step and the configured approval settings page,
  // RunSettings::approvalSettingsUrl, if it is an http, https or file address), activates, and shows
  // the allow step after success when the guide was shown. When the system asks for approval it logs
  // it, emits approvalNeeded() and shows the settings step, on a later main-loop turn. On failure the
  // guide's window is closed and the error is thrown unchanged (neither logged nor published here).
  // `stopped`, when given, is asked after each wait (the state, the first step, the activation) and when
  // the system asks for approval: once it is true nothing more is shown or asked (an approval question
  // is only logged), and the call returns without an error once the wait it is in ends (a window
  // already shown stays for the caller to close).
  QCoro::Task<> activateWithGuide(ExtensionGuide &guide, std::function<bool()> stopped = {});

  // The text published while the system waits for the user's approval.
  static QString approvalText();

  bool pending() const { return continuation_ != nullptr; }
  bool waitingForUser() const { return waitingForUser_; }
  // Whether the last replacement the system asked about was of a copy with another version.
  bool replaced() const { return replaced_; }

Q_SIGNALS:
  // The system waits for the user's approval (approvalText() is to be shown).
  void approvalNeeded();
  // An activation through activateWithGuide() succeeded (the approval text, if still shown, is done).
  void activated();

private:
  // One pending activation's completion; every caller awaiting it resumes once with its outcome.
  struct Completion {
    bool done = false;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;
    void complete(std::exception_ptr e);
  };
  struct Awaiter {
    Completion *c;
    bool await_ready() const noexcept { return c->done; }
    void await_suspend(std::coroutine_handle<> h) const { c->waiters.push_back(h); }
    void await_resume() const;
  };
  // Opens the completion and submits the request with its grace timer.
  std::shared_ptr<Completion> submit();
  // The approval callback activateWithGuide() hands in (it asks nothing of the user once `stopped`).
  std::function<void()> approvalStep(ExtensionGuide &guide, std::function<bool()> stopped);
  // Takes the pending completion, if any, and completes it.
  void complete(std::exception_ptr error);

  Platform &platform_;
  std::shared_ptr<Completion> continuation_;
  std::function<void()> approval_;
  bool waitingForUser_ = false;
  bool replaced_ = false;
};

} // namespace tessel
