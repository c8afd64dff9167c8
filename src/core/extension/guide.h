#pragma once
// The approval guide: a small window that tells the user, one step at a time, what the system is about
// to ask while the tunnel extension is activated, the filter switched on and the tunnel configuration
// saved, and which control to press. Activation, connect and filter arming drive it; the window itself
// is the platform's GuideWindow port (a front end without windows has one that never opens, and then
// every step counts as seen at once). Main thread only.
#include <QObject>
#include <QString>
#include <coroutine>
#include <memory>
#include <qcoro/qcorotask.h>

namespace tessel {

struct Platform;

class ExtensionGuide : public QObject {
  Q_OBJECT
  // The current step; kept while no window exists.
  Q_PROPERTY(Step step READ step NOTIFY stepChanged)
  Q_PROPERTY(bool windowOpen READ windowOpen NOTIFY windowOpenChanged)

public:
  enum class Step {
    // The system is about to ask for permission to activate the extension.
    Before,
    // The system waits for the user to switch the extension on in the system settings.
    Settings,
    // The system is about to ask about the content filter and the VPN configuration.
    Allow,
  };
  Q_ENUM(Step)

  // The window is platform.guideWindow, looked up at each use (a front end puts its own in place
  // before the guide is built).
  explicit ExtensionGuide(Platform &platform, QObject *parent = nullptr);
  ~ExtensionGuide() override;

  // Shows the Before step in the middle of the screen and returns once the user goes on: the continue
  // button, the window closed, or next(). Without a window it returns at once. Never fails. A second
  // call while one waits ends the first.
  QCoro::Task<> explain();
  // Shows the Settings step, then moves the window to the left edge, out of the system settings' way.
  void showSettings();
  // Shows the Allow step, then moves the window to the bottom, below the system's dialogs.
  void showAllow();
  // Ends a pending explain(); harmless when none is pending.
  void next();
  // Whether the guide's window exists.
  bool windowOpen() const { return window_ != 0; }
  // Closes the window, if there is one, and forgets it (a pending explain() goes on, as on any
  // closing); the next step shown opens a new one.
  void closeWindow();
  Step step() const { return step_; }

  // The page the settings step's button opens (the run-time setting; empty: the button opens nothing).
  QString settingsUrl() const;
  // What the settings step's button does: opens settingsUrl() when it is openable.
  void openSettings() const;
  // Whether an address from the settings may be opened: plain web addresses with a host and file
  // addresses only (anything else could start some other program).
  static bool openable(const QString &address);

  // "before", "settings", "allow".
  static QString stepName(Step step);

Q_SIGNALS:
  void stepChanged();
  void windowOpenChanged();

private:
  struct Proceed {
    bool done = false;
    std::coroutine_handle<> waiter;
  };
  struct ProceedAwaiter {
    Proceed *p;
    bool await_ready() const noexcept { return p->done; }
    void await_suspend(std::coroutine_handle<> h) const noexcept { p->waiter = h; }
    void await_resume() const noexcept {}
  };

  void setStep(Step step);
  void setWindow(quint64 window);
  // Opens (or reuses) the window for the current step and brings it forward.
  void show();
  // On the next turn of the main loop, once the window has its size, if it is still the one shown.
  void placeLater(int where);
  // The user closed `window`: forgotten (and a pending explain() ended) only while it is still ours.
  void closedByUser(quint64 window);
  void attach();

  Platform &platform_;
  Step step_ = Step::Before;
  // The id of our open window (0: none).
  quint64 window_ = 0;
  std::shared_ptr<Proceed> proceed_;
};

} // namespace tessel
