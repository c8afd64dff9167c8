// TesselVPN: the tray application with its main window.
#include "app/appshell.h"
#include "core/controller/vpncontroller.h"
#include "core/util/strings.h"
#include "platform/platform.h"
#include "ui/backend/backend.h"

#include <QApplication>
#include <QProcessEnvironment>
#include <QQuickStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QtQml/qqmlextensionplugin.h>
#include <csignal>
#include <pthread.h>

Q_IMPORT_QML_PLUGIN(Tessel_UIPlugin)

int main(int argc, char **argv) {
  // SIGTERM is read from a signalfd; it must be blocked before any thread starts so that no thread
  // takes it with the default action.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("ВармоVPN"));
  QApplication::setApplicationDisplayName(QStringLiteral("ВармоVPN"));
  QApplication::setQuitOnLastWindowClosed(false);
  // Light whatever the desktop's theme.
  if (QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
    QApplication::setPalette(fusion->standardPalette());
    delete fusion;
  }
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  tessel::Strings::install();

  auto platform = tessel::makePlatform(QProcessEnvironment::systemEnvironment(), QCoreApplication::arguments());
  tessel::Platform::install(platform.get());
  tessel::VPNController controller(*platform);
  tessel::app::AppShell shell(*platform, controller);
  tessel::ui::Backend::setCurrent(&controller, &shell);
  const QStringList args = QCoreApplication::arguments();
  if (const qsizetype at = args.indexOf(QStringLiteral("--screenshot")); at > 0 && at + 1 < args.size())
    shell.mainWindow().screenshotTo(args.at(at + 1));
  if (args.contains(QStringLiteral("-show-window"))) shell.mainWindow().open();
  shell.start();
  const int rc = QApplication::exec();
  tessel::Platform::install(nullptr);
  return rc;
}
