#pragma once
// The application shell: the one controller's companion that runs the start after the controller
// exists, owns the main window and the tray, and sends every way of quitting (menu, window, SIGTERM,
// the session's end, QCoreApplication::quit) through the quit rules.
#include "app/mainwindow.h"
#include "app/sessionend.h"
#include "app/termsignal.h"
#include "app/tray.h"
#include "core/shell/quitrules.h"
#include "ui/backend/backend.h"

#include <optional>

namespace tessel {
struct Platform;
class Takeover;
class VPNController;
} // namespace tessel

namespace tessel::app {

class AppShell final : public ui::ShellView {
  Q_OBJECT
public:
  AppShell(Platform &platform, VPNController &controller, QObject *parent = nullptr);
  ~AppShell() override;

  bool trayAvailable() const override { return trayAvailable_; }
  bool launchAtLogin() const override;
  void toggleLaunchAtLogin() override;
  // Runs the quit rules on a later turn (callers are menu and QML handlers; the confirmation's own
  // event loop must not run inside them).
  void quit() override;
  bool windowClosing() override;

  MainWindow &mainWindow() { return window_; }
  QuitRules &quitRules() { return rules_; }
  SessionEnd &sessionEnd() { return sessionEnd_; }

  // The start after the controller exists: the install offer of a copy outside the applications folder
  // (an End outcome: the exit status, returned), the login item, account preparation, the tray (or,
  // without one, the window), and the window when asked for ("-show-window", or a takeover).
  std::optional<int> start(Takeover &takeover);
  // Runs a status-menu item by its key.
  void choose(const QString &key);
  // The quit rules let the process end (the filter is off); the front end then returns from main.
  bool ending() const { return ending_; }

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void showTray();

  Platform &platform_;
  VPNController &controller_;
  MainWindow window_;
  std::unique_ptr<Tray> tray_;
  bool trayAvailable_ = false;
  bool ending_ = false;
  QuitRules rules_;
  TermSignal term_;
  SessionEnd sessionEnd_;
};

} // namespace tessel::app
