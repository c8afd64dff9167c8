// TesselVPN: the tray application with its main window.
//
// The start, in order: "-secret-check" runs the device-secret self-check and exits before anything
// else; SIGTERM and SIGINT are blocked (read later from a signalfd); the application object, the
// platform (with the message-box alerts, except on the simulated system whose alerts tests script);
// the takeover of other running copies, whose object holds the one-application lock until main returns;
// the controller; the shell: install offer, login item, account
// preparation, tray or window.
#include "app/appshell.h"
#include "app/guidedebug.h"
#include "app/messageboxalerts.h"
#include "app/termsignal.h"
#include "core/controller/vpncontroller.h"
#include "core/identity/shareddevicesecret.h"
#include "core/takeover/takeover.h"
#include "core/util/strings.h"
#include "core/util/winddown.h"
#include "platform/platform.h"
#include "ui/backend/backend.h"
#include "ui/guide/qmlguidewindow.h"
#include "ui/support/fontwarmup.h"

#include <QApplication>
#include <QProcessEnvironment>
#include <QStyle>
#include <QStyleFactory>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>
#include <cstring>

Q_IMPORT_QML_PLUGIN(Tessel_UIPlugin)

namespace {

// The self-check needs no display and no window system: a core application only.
int secretCheck(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  auto platform = tessel::makePlatform(QProcessEnvironment::systemEnvironment(), QCoreApplication::arguments());
  tessel::Platform::install(platform.get());
  tessel::SharedDeviceSecret::selfCheck(*platform);
  tessel::Platform::install(nullptr);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "-secret-check") == 0) return secretCheck(argc, argv);
  // Before any thread starts, so that no thread takes them with the default action.
  tessel::app::TermSignal::block();
  const std::jthread fonts = tessel::ui::warmUpFonts();

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("ВармоVPN"));
  QApplication::setApplicationDisplayName(QStringLiteral("ВармоVPN"));
  // Closing the last window is not quitting: quitting goes through the shell's rules.
  QApplication::setQuitOnLastWindowClosed(false);
  // Light whatever the desktop's theme.
  if (QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
    QApplication::setPalette(fusion->standardPalette());
    delete fusion;
  }
  // The controls' style (Basic) comes from the resource ":/qtquickcontrols2.conf".
  tessel::Strings::install();

  auto platform = tessel::makePlatform(QProcessEnvironment::systemEnvironment(), QCoreApplication::arguments());
  const QStringList args = QCoreApplication::arguments();
  // The debug switch "--guide STEP" shows that step of the approval guide in its window at start.
  const qsizetype guideAt = args.indexOf(QStringLiteral("--guide"));
  const QString guideStep = guideAt > 0 && guideAt + 1 < args.size() ? args.at(guideAt + 1) : QString();
  // The simulated system keeps its scripted alerts and guide window (tests answer and press them);
  // elsewhere the user sees message boxes and the guide's own window.
  if (platform->kind != QLatin1String("sim")) platform->alerts = std::make_unique<tessel::app::MessageBoxAlerts>();
  if (platform->kind != QLatin1String("sim") || !guideStep.isEmpty())
    platform->guideWindow = tessel::ui::makeQmlGuideWindow();
  tessel::Platform::install(platform.get());
  int rc = 0;
  {
    tessel::Takeover takeover(*platform, platform->alerts.get());
    if (takeover.closeOld() == tessel::Takeover::Outcome::End) {
      tessel::Platform::install(nullptr);
      return tessel::Takeover::kEndStatus;
    }
    tessel::VPNController controller(*platform);
    tessel::app::AppShell shell(*platform, controller);
    tessel::ui::Backend::setCurrent(&controller, &shell);
    if (const qsizetype at = args.indexOf(QStringLiteral("--screenshot")); at > 0 && at + 1 < args.size())
      shell.mainWindow().screenshotTo(args.at(at + 1));
    if (!guideStep.isEmpty() && !tessel::app::runGuideDebug(controller.guide(), guideStep)) {
      std::fprintf(stderr, "usage: --guide before|settings|allow\n");
      rc = 2;
    } else if (const auto ended = shell.start(takeover)) {
      rc = *ended;
    } else if (!shell.ending()) {
      // (A quit may have run to its end inside the install offer's event loop.)
      rc = QApplication::exec();
    }
    tessel::ui::Backend::setCurrent(nullptr, nullptr);
  }
  tessel::windDown();
  tessel::Platform::install(nullptr);
  return rc;
}
