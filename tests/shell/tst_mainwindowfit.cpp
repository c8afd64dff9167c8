// The main window kept on a small screen (offscreen, 1024×500): shown, its frame is shrunk into the
// available area less 8 px at the top and the bottom; a later growth is shrunk again, a size that fits
// is kept.
#include "app/appshell.h"
#include "core/controller/vpncontroller.h"
#include "support/testroot.h"

#include <QApplication>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(Tessel_UIPlugin)

using namespace tessel;
using tessel::test::TestRoot;

class TestMainWindowFit : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void keptInsideTheScreen();
};

void TestMainWindowFit::keptInsideTheScreen() {
  TestRoot root;
  VPNController controller(root.platform(), Startup::ReadOnly);
  app::AppShell shell(root.platform(), controller);
  ui::Backend::setCurrent(&controller, &shell);
  shell.mainWindow().open();
  QQuickWindow *window = shell.mainWindow().window();
  QVERIFY(window);
  QCOMPARE(window->screen()->availableGeometry(), QRect(0, 0, 1024, 500));
  // Opening activates the window, whose account step fails here (no service): the error line then
  // makes the content, and so the window, taller. Everything below starts from that settled content.
  QTRY_VERIFY_WITH_TIMEOUT(!controller.lastErrorVariant().isNull(), 30000);
  TestRoot::drainEvents();
  // At least 600 high by its content: the frame (the decoration included) is fitted between y 8 and 492.
  QTRY_COMPARE(window->frameGeometry().height(), 484);
  QCOMPARE(window->width(), 480);
  const QRect frame = window->frameGeometry();
  QVERIFY2(frame.y() >= 8 && frame.y() + frame.height() <= 492, qPrintable(QString::number(frame.y())));
  window->resize(480, 700);
  QTRY_COMPARE(window->frameGeometry().height(), 484);
  window->resize(480, 400);
  TestRoot::drainEvents();
  QCOMPARE(window->height(), 400);
  ui::Backend::setCurrent(nullptr, nullptr);
}

int main(int argc, char **argv) {
  // One small screen, pinned before the application exists.
  QTemporaryDir dir;
  const QString screens = dir.filePath("screens.json");
  QFile file(screens);
  if (!file.open(QIODevice::WriteOnly)) return 1;
  file.write(R"({"screens":[{"name":"s1","x":0,"y":0,"width":1024,"height":500,"logicalDpi":96,)"
             R"("logicalBaseDpi":96,"dpr":1}]})");
  file.close();
  qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(screens));
  qputenv("QT_QUICK_BACKEND", "software");
  QApplication app(argc, argv);
  TestMainWindowFit test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindowfit.moc"
