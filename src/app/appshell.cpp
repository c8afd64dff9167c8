#include "appshell.h"

#include "core/controller/vpncontroller.h"
#include "core/login/launchatlogin.h"
#include "core/takeover/takeover.h"
#include "platform/platform.h"
#include "shared/applock.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>

namespace tessel::app {

AppShell::AppShell(Platform &platform, VPNController &controller, QObject *parent)
    : ui::ShellView(parent), platform_(platform), controller_(controller),
      rules_(platform, controller.filterSwitch(), [this] {
        ending_ = true;
        // Not quit(): that would come back here as a quit event.
        QCoreApplication::exit(0);
      }) {
  QObject::connect(&term_, &TermSignal::received, this, [this](int sig) {
    // A start that found this copy running hands over to it: the window comes forward.
    if (sig == applock::kShowSignal) window_.open();
    else rules_.request(QuitRules::Reason::Terminate);
  });
  QObject::connect(&sessionEnd_, &SessionEnd::ending, this, [this] { rules_.request(QuitRules::Reason::SessionEnd); });
  sessionEnd_.watch();
  // QCoreApplication::quit() (from Qt, QML or a platform plugin) arrives as a quit event: held back
  // and turned into a quit request, so nothing ends the process before the filter is off.
  if (QCoreApplication *app = QCoreApplication::instance()) app->installEventFilter(this);
  QPointer<AppShell> self(this);
  controller_.setBringForward([self] {
    if (self && self->window_.isVisible()) self->window_.open();
  });
}

AppShell::~AppShell() {
  controller_.setBringForward({});
  if (QCoreApplication *app = QCoreApplication::instance()) app->removeEventFilter(this);
}

bool AppShell::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) {
    if (controller_.filterSwitch().closed()) return false;
    quit();
    return true;
  }
  return ui::ShellView::eventFilter(watched, event);
}

std::optional<int> AppShell::start(Takeover &takeover) {
  if (takeover.installIfNeeded() == Takeover::Outcome::End) return Takeover::kEndStatus;
  LaunchAtLogin::apply(platform_);
  // The account does not wait for a tray or a window.
  QPointer<VPNController> controller(&controller_);
  VPNController::startDetached([controller]() -> QCoro::Task<> {
    if (controller) co_await controller->ensureAccount();
  });
  if (takeover.tookOver() || platform_.arguments.indexOf(QStringLiteral("-show-window"), 1) >= 0) window_.open();
  decideTray(this, std::chrono::seconds(5), [this](bool available) {
    trayAvailable_ = available;
    Q_EMIT trayAvailableChanged();
    // Without a tray nothing else could reach the process: the window opens.
    if (!available) window_.open();
    else showTray();
  });
  return std::nullopt;
}

void AppShell::showTray() {
  tray_ = std::make_unique<Tray>([this] { return StatusMenu::items(controller_, launchAtLogin()); });
  QObject::connect(tray_.get(), &Tray::chosen, this, &AppShell::choose);
  // The menu shows the status, the notice and the setting: rebuild it whenever one changes.
  for (auto signal :
       {&ControllerView::statusChanged, &ControllerView::updateRequiredChanged, &ControllerView::lastErrorChanged})
    QObject::connect(&controller_, signal, tray_.get(), &Tray::refresh);
  QObject::connect(this, &ShellView::launchAtLoginChanged, tray_.get(), &Tray::refresh);
  tray_->show();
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

void AppShell::quit() {
  QTimer::singleShot(0, this, [this] { rules_.request(QuitRules::Reason::User); });
}

bool AppShell::windowClosing() {
  if (trayAvailable_) return true;
  // Without a tray closing is quitting; the window stays until the process ends ("cancel" keeps it).
  quit();
  return false;
}

} // namespace tessel::app
