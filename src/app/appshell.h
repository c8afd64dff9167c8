#pragma once
// The application shell: the one controller's companion that owns the main window and answers the
// window's shell questions (tray or not, start at login, quit).
#include "app/mainwindow.h"
#include "app/tray.h"
#include "ui/backend/backend.h"

namespace tessel {
struct Platform;
class VPNController;
} // namespace tessel

namespace tessel::app {

class AppShell final : public ui::ShellView {
  Q_OBJECT
public:
  AppShell(Platform &platform, VPNController &controller, QObject *parent = nullptr);

  bool trayAvailable() const override { return trayAvailable_; }
  bool launchAtLogin() const override;
  void toggleLaunchAtLogin() override;
  void quit() override;
  bool windowClosing() override;

  MainWindow &mainWindow() { return window_; }
  // Decides whether there is a tray (once), then shows the tray item, or without one opens the window
  // (nothing else could reach the process).
  void start();
  // Runs a status-menu item by its key.
  void choose(const QString &key);

private:
  Platform &platform_;
  VPNController &controller_;
  MainWindow window_;
  std::unique_ptr<Tray> tray_;
  bool trayAvailable_ = false;
};

} // namespace tessel::app
