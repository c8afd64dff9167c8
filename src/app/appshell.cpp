#include "appshell.h"

#include "core/controller/vpncontroller.h"
#include "core/login/launchatlogin.h"
#include "platform/platform.h"

#include <QCoreApplication>

namespace tessel::app {

AppShell::AppShell(Platform &platform, VPNController &controller, QObject *parent)
    : ui::ShellView(parent), platform_(platform), controller_(controller) {}

void AppShell::start() {
  decideTray(this, std::chrono::seconds(5), [this](bool available) {
    trayAvailable_ = available;
    Q_EMIT trayAvailableChanged();
    if (!available) {
      window_.open();
      return;
    }
    tray_ = std::make_unique<Tray>([this] { return StatusMenu::items(controller_, launchAtLogin()); });
    QObject::connect(tray_.get(), &Tray::chosen, this, &AppShell::choose);
    // The menu shows the status, the notice and the setting: rebuild it whenever one changes.
    for (auto signal :
         {&ControllerView::statusChanged, &ControllerView::updateRequiredChanged, &ControllerView::lastErrorChanged})
      QObject::connect(&controller_, signal, tray_.get(), &Tray::refresh);
    QObject::connect(this, &ShellView::launchAtLoginChanged, tray_.get(), &Tray::refresh);
    tray_->show();
  });
}

void AppShell::choose(const QString &key) {
  if (key == QLatin1String("action.connect")) controller_.setConnected(true);
  else if (key == QLatin1String("action.disconnect")) controller_.setConnected(false);
  else if (key == QLatin1String("menu.open")) window_.open();
  else if (key == QLatin1String("menu.autostart")) toggleLaunchAtLogin();
  else if (key == QLatin1String("menu.quit")) quit();
}

bool AppShell::launchAtLogin() const { return LaunchAtLogin::isOn(*platform_.defaults); }

void AppShell::toggleLaunchAtLogin() {
  platform_.defaults->set(QString::fromLatin1(LaunchAtLogin::kSetting), !launchAtLogin());
  LaunchAtLogin::apply(platform_);
  Q_EMIT launchAtLoginChanged();
}

void AppShell::quit() { QCoreApplication::quit(); }

bool AppShell::windowClosing() {
  if (trayAvailable_) return true;
  quit();
  return false;
}

} // namespace tessel::app
