// What a start of the app opens, on its own X server and session bus: with a tray only the tray item
// (and the window when asked for with -show-window); without one the window, since nothing else could
// reach the app. A watcher that comes late (a login start before the panel) is waited for, within 5 s.
#include "headlessdesktop.h"
#include "support/cliprocess.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

using tessel::test::AppProcess;
using tessel::test::HeadlessDesktop;

class TestTrayStart : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void init();
  void cleanup();
  void windowAtStart_data();
  void windowAtStart();

private:
  std::unique_ptr<QTemporaryDir> root_;
  std::unique_ptr<HeadlessDesktop> desktop_;
  std::unique_ptr<AppProcess> app_;
};

void TestTrayStart::init() {
  if (const QStringList missing = HeadlessDesktop::missingPrograms(); !missing.isEmpty())
    QSKIP(qPrintable(QStringLiteral("not installed: ") + missing.join(QStringLiteral(", "))));
  root_ = std::make_unique<QTemporaryDir>();
  QVERIFY(root_->isValid());
  desktop_ = std::make_unique<HeadlessDesktop>();
  QVERIFY2(desktop_->error().isEmpty(), qPrintable(desktop_->error()));
  app_ = std::make_unique<AppProcess>();
}

void TestTrayStart::cleanup() {
  if (app_) app_->stop();
  app_.reset();
  desktop_.reset();
  root_.reset();
}

// How long the app waits for a watcher before it decides.
constexpr qint64 kWaitMs = 5000;

void TestTrayStart::windowAtStart_data() {
  QTest::addColumn<QString>("watcher"); // "ready" before the app, "late" once the app waits for it, "none"
  QTest::addColumn<bool>("bus");        // false: the session bus cannot be reached
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<bool>("tray");   // an item registers with the watcher
  QTest::addColumn<bool>("window"); // the main window is shown
  QTest::newRow("tray: no window") << "ready" << true << QStringList{} << true << false;
  QTest::newRow("tray, -show-window: the window") << "ready" << true << QStringList{"-show-window"} << true << true;
  QTest::newRow("watcher comes late: tray, no window") << "late" << true << QStringList{} << true << false;
  QTest::newRow("no watcher: the window after the wait") << "none" << true << QStringList{} << false << true;
  QTest::newRow("no session bus: the window") << "none" << false << QStringList{} << false << true;
}

void TestTrayStart::windowAtStart() {
  QFETCH(QString, watcher);
  QFETCH(bool, bus);
  QFETCH(QStringList, args);
  QFETCH(bool, tray);
  QFETCH(bool, window);
  if (watcher == "ready") QVERIFY(desktop_->startWatcher());
  // The app asks the bus to tell it when a watcher appears: the sign that it is waiting for one.
  const QString waiting = "arg0='org.kde.StatusNotifierWatcher'";
  if (watcher == "late")
    QVERIFY(desktop_->monitorBus("type='method_call',interface='org.freedesktop.DBus',member='AddMatch'"));
  QProcessEnvironment env = tessel::test::cliEnvironment(root_->path(), QStringLiteral("sim"));
  desktop_->addTo(env);
  // A bus address where nothing listens (an unset one could start a bus of its own through X11).
  if (!bus) env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root_->path() + "/no-bus");
  QVERIFY(app_->start(env, args));
  QElapsedTimer sinceWaiting;
  if (watcher == "late") {
    QVERIFY2(desktop_->seenOnBus(waiting, 20000), app_->errors().constData());
    sinceWaiting.start();
    // A moment later, so that the app has looked for a watcher once and found none.
    QVERIFY(desktop_->startWatcher(1000));
  }
  const QString product = QString::fromUtf8("ВармоVPN");
  const auto shown = [&] { return desktop_->mainWindows(product).size(); };
  if (tray) {
    QVERIFY2(!desktop_->itemService(20000).isEmpty(), app_->errors().constData());
    // The tray came when the watcher did, not at the end of the wait.
    if (watcher == "late")
      QVERIFY2(sinceWaiting.elapsed() < kWaitMs - 1000, qPrintable(QString::number(sinceWaiting.elapsed())));
    // The menu is there: the start has done what it does with a tray.
    QTRY_VERIFY_WITH_TIMEOUT(!tessel::test::readMenu(desktop_->bus(), desktop_->itemService()).isEmpty(), 15000);
  }
  if (window) {
    QTRY_COMPARE_WITH_TIMEOUT(shown(), 1, 20000);
    QCOMPARE(desktop_->mainWindows(product).first().geometry.width(), 480);
    // Without a watcher the app waited for one first; without a bus there was nothing to wait for.
    if (!tray && bus) QVERIFY2(app_->elapsed() >= kWaitMs, qPrintable(QString::number(app_->elapsed())));
    if (!bus) QVERIFY2(app_->elapsed() < kWaitMs, qPrintable(QString::number(app_->elapsed())));
  } else {
    QCOMPARE(shown(), 0);
  }
}

QTEST_GUILESS_MAIN(TestTrayStart)
#include "tst_traystart.moc"
