// The shell's desktop parts in-process (offscreen): the message-box alerts (Return and Escape choose
// the first button, a click on the second gives 1), the session-end seam, and the shell sending the
// session's end, the window's close and Qt's own quit event through the quit rules; without a tray, the
// main window's header menu with start-at-login and quit.
#include "app/appshell.h"
#include "app/messageboxalerts.h"
#include "app/sessionend.h"
#include "app/termsignal.h"
#include "core/controller/vpncontroller.h"
#include "core/util/strings.h"
#include "shared/applock.h"
#include "support/testroot.h"
#include "ui/backend/backend.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>
#include <functional>
#include <pthread.h>

Q_IMPORT_QML_PLUGIN(Tessel_UIPlugin)

using namespace tessel;
using tessel::test::TestRoot;

namespace tessel::test {

// Runs `act` on the message box once it is up (from inside its event loop).
void whenBoxShows(std::function<void(QMessageBox &)> act) {
  auto *timer = new QTimer(qApp);
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, qApp, [timer, act] {
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    timer->deleteLater();
    timer->stop();
    act(*box);
  });
  timer->start();
}

QPushButton *buttonNamed(QMessageBox &box, const QString &text) {
  for (QAbstractButton *b : box.buttons())
    if (b->text() == text) return qobject_cast<QPushButton *>(b);
  return nullptr;
}

} // namespace tessel::test

class TestAppShell : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void keysChooseTheFirstButton_data();
  void keysChooseTheFirstButton();
  void clickingCloseGivesOne();
  void sessionEndSeam();
  void sessionEndQuitsWithoutTheDialog();
  void closingTheWindowWithoutATrayAsks();
  void qtQuitEventGoesThroughTheRules();
  void headerMenuWithoutATray();
  void theShowRequestBringsTheWindowForward();
};

void TestAppShell::keysChooseTheFirstButton_data() {
  QTest::addColumn<int>("key");
  QTest::newRow("Return") << int(Qt::Key_Return);
  QTest::newRow("Escape") << int(Qt::Key_Escape);
}

void TestAppShell::keysChooseTheFirstButton() {
  QFETCH(int, key);
  QVERIFY(Strings::install());
  QString message, informative;
  QStringList order;
  bool warning = false;
  tessel::test::whenBoxShows([&](QMessageBox &box) {
    message = box.text();
    informative = box.informativeText();
    warning = box.icon() == QMessageBox::Warning;
    // Left to right as laid out.
    QList<QAbstractButton *> buttons = box.buttons();
    std::sort(buttons.begin(), buttons.end(), [](QAbstractButton *a, QAbstractButton *b) {
      return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x();
    });
    for (QAbstractButton *b : buttons) order << b->text();
    QWidget *target = box.focusWidget() ? box.focusWidget() : &box;
    QTest::keyClick(target, Qt::Key(key));
  });
  app::MessageBoxAlerts alerts;
  const int chosen =
      alerts.run(qtTrId("quit.title"), qtTrId("quit.text"), {qtTrId("quit.cancel"), qtTrId("quit.close")});
  QCOMPARE(chosen, 0);
  QVERIFY(warning);
  QCOMPARE(message, QStringLiteral("Закрыть ВармоVPN?"));
  QVERIFY(informative.endsWith(QStringLiteral("\n\nЗакройте их перед выходом.")));
  QCOMPARE(order, (QStringList{QStringLiteral("Отмена"), QStringLiteral("Закрыть")}));
}

void TestAppShell::clickingCloseGivesOne() {
  QVERIFY(Strings::install());
  tessel::test::whenBoxShows([](QMessageBox &box) {
    QPushButton *close = tessel::test::buttonNamed(box, QStringLiteral("Закрыть"));
    QVERIFY(close);
    QTest::mouseClick(close, Qt::LeftButton);
  });
  app::MessageBoxAlerts alerts;
  QCOMPARE(alerts.run(qtTrId("quit.title"), qtTrId("quit.text"), {qtTrId("quit.cancel"), qtTrId("quit.close")}), 1);
}

void TestAppShell::sessionEndSeam() {
  app::SessionEnd end;
  QSignalSpy ending(&end, &app::SessionEnd::ending);
  end.prepareForShutdown(false);
  QCOMPARE(ending.size(), 0);
  end.prepareForShutdown(true);
  QCOMPARE(ending.size(), 1);
  end.commitData();
  QCOMPARE(ending.size(), 2);
}

void TestAppShell::sessionEndQuitsWithoutTheDialog() {
  TestRoot root;
  VPNController controller(root.platform(), Startup::ReadOnly);
  app::AppShell shell(root.platform(), controller);
  auto &alerts = static_cast<SimAlerts &>(*root.platform().alerts);
  shell.sessionEnd().prepareForShutdown(true);
  QTRY_VERIFY(shell.ending());
  QVERIFY(controller.filterSwitch().closed());
  QCOMPARE(alerts.shown().size(), size_t(0));
}

void TestAppShell::closingTheWindowWithoutATrayAsks() {
  TestRoot root;
  VPNController controller(root.platform(), Startup::ReadOnly);
  app::AppShell shell(root.platform(), controller);
  auto &alerts = static_cast<SimAlerts &>(*root.platform().alerts);
  alerts.setAnswers({0, 1});
  // "Cancel": the window stays and nothing quits.
  QVERIFY(!shell.windowClosing());
  QTRY_COMPARE(alerts.shown().size(), size_t(1));
  TestRoot::drainEvents();
  QVERIFY(!shell.ending());
  QVERIFY(!shell.quitRules().confirmed());
  // "Close": quits once the filter is off.
  QVERIFY(!shell.windowClosing());
  QTRY_VERIFY(shell.ending());
  QCOMPARE(alerts.shown().size(), size_t(2));
}

void TestAppShell::qtQuitEventGoesThroughTheRules() {
  TestRoot root;
  VPNController controller(root.platform(), Startup::ReadOnly);
  app::AppShell shell(root.platform(), controller);
  auto &alerts = static_cast<SimAlerts &>(*root.platform().alerts);
  alerts.setAnswers({0});
  QEvent quit(QEvent::Quit);
  QCoreApplication::sendEvent(qApp, &quit);
  QTRY_COMPARE(alerts.shown().size(), size_t(1));
  TestRoot::drainEvents();
  QVERIFY(!shell.ending());
}

void TestAppShell::headerMenuWithoutATray() {
  TestRoot root;
  VPNController controller(root.platform(), Startup::ReadOnly);
  app::AppShell shell(root.platform(), controller);
  ui::Backend::setCurrent(&controller, &shell);
  auto &alerts = static_cast<SimAlerts &>(*root.platform().alerts);
  alerts.setAnswers({0});
  QVERIFY(!shell.trayAvailable());
  shell.mainWindow().open();
  QQuickWindow *window = shell.mainWindow().window();
  QVERIFY(window);
  QVERIFY(QTest::qWaitForWindowExposed(window));
  auto *button = window->findChild<QQuickItem *>(QStringLiteral("home.menu"));
  QVERIFY(button);
  QVERIFY(button->isVisible());
  // The menu is made at the first click.
  QVERIFY(!window->findChild<QObject *>(QStringLiteral("home.menu.popup")));
  QTest::mouseClick(window, Qt::LeftButton, {}, button->mapToScene(QPointF(18, 18)).toPoint());
  QObject *popup = nullptr;
  QTRY_VERIFY((popup = window->findChild<QObject *>(QStringLiteral("home.menu.popup"))));
  QTRY_VERIFY(popup->property("opened").toBool());
  QObject *autostart = popup->findChild<QObject *>(QStringLiteral("menu.autostart"));
  QObject *quit = popup->findChild<QObject *>(QStringLiteral("menu.quit"));
  QVERIFY(autostart && quit);
  QCOMPARE(autostart->property("text").toString(), qtTrId("menu.autostart"));
  QCOMPARE(autostart->property("checked").toBool(), shell.launchAtLogin());
  QCOMPARE(quit->property("text").toString(), qtTrId("menu.quit"));
  // Quit asks first ("Отмена" keeps running).
  QVERIFY(QMetaObject::invokeMethod(quit, "triggered"));
  QTRY_COMPARE(alerts.shown().size(), size_t(1));
  TestRoot::drainEvents();
  QVERIFY(!shell.ending());
  ui::Backend::setCurrent(nullptr, nullptr);
}

// A start that finds this copy running asks it to bring its window forward: the signal, blocked as main()
// blocks it, is read from the shell's signalfd.
void TestAppShell::theShowRequestBringsTheWindowForward() {
  // Blocked in this thread and sent to it alone (another thread of the process would take it with its
  // default action).
  app::TermSignal::block();
  TestRoot root;
  VPNController controller(root.platform(), Startup::ReadOnly);
  app::AppShell shell(root.platform(), controller);
  QVERIFY(!shell.mainWindow().isVisible());
  QCOMPARE(pthread_kill(pthread_self(), applock::kShowSignal), 0);
  QTRY_VERIFY(shell.mainWindow().isVisible());
  QVERIFY(!shell.ending());
}

QTEST_MAIN(TestAppShell)
#include "tst_appshell.moc"
