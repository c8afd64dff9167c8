// The main window's home and update screens in-process (offscreen, software renderer) on a real
// controller: the power button connects when off and disconnects while connecting; the update screen
// takes home's place while an update is required; the header menu's items act on the content; the
// report composer opens, takes its text and closes.
#include "app/appshell.h"
#include "core/controller/vpncontroller.h"
#include "core/state/appfiles.h"
#include "core/util/strings.h"
#include "support/samples.h"
#include "support/testroot.h"
#include "ui/backend/backend.h"

#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>
#include <memory>

Q_IMPORT_QML_PLUGIN(Tessel_UIPlugin)

using namespace tessel;
using tessel::test::TestRoot;

namespace tessel::test {

// The main window of a shell on its controller, shown; the backend is cleared again at the end.
struct ShownWindow {
  TestRoot root;
  std::unique_ptr<VPNController> controller;
  std::unique_ptr<app::AppShell> shell;
  QQuickWindow *window = nullptr;

  // `beforeStart` runs on the fresh root before the controller reads it.
  explicit ShownWindow(const std::function<void(TestRoot &)> &beforeStart = {}) {
    if (beforeStart) beforeStart(root);
    controller = std::make_unique<VPNController>(root.platform(), Startup::ReadOnly);
    shell = std::make_unique<app::AppShell>(root.platform(), *controller);
    ui::Backend::setCurrent(controller.get(), shell.get());
    shell->mainWindow().open();
    window = shell->mainWindow().window();
  }
  ~ShownWindow() {
    if (window) window->hide();
    shell.reset();
    ui::Backend::setCurrent(nullptr, nullptr);
  }
  template <typename T = QQuickItem> T *find(const QString &name) const { return window->findChild<T *>(name); }
  QObject *content() const { return window->findChild<QObject *>(QStringLiteral("content")); }
  void click(QQuickItem *item) const {
    QTest::mouseClick(window, Qt::LeftButton, {},
                      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
  }
};

} // namespace tessel::test

using tessel::test::ShownWindow;

class TestHomeScreen : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void initTestCase() { QVERIFY(Strings::install()); }

  void powerButtonConnectsThenCancels() {
    ShownWindow w;
    QVERIFY(w.window);
    QVERIFY(QTest::qWaitForWindowExposed(w.window));
    auto *power = w.find(QStringLiteral("home.power"));
    QVERIFY(power);
    QCOMPARE(w.content()->property("power").toString(), QStringLiteral("off"));
    QVERIFY(w.controller->intentVariant().isNull());
    // Off: a click starts a connection.
    w.click(power);
    QCOMPARE(w.controller->intentVariant().toString(), QStringLiteral("connect"));
    QCOMPARE(w.content()->property("power").toString(), QStringLiteral("busy"));
    QCOMPARE(power->property("busy").toBool(), true);
    QTRY_VERIFY(w.find(QStringLiteral("ring.first")));
    QVERIFY(!TestRoot::events().contains(QStringLiteral("tun.stop by=user")));
    // Connecting: a click cancels it.
    w.click(power);
    QVERIFY(TestRoot::events().contains(QStringLiteral("tun.stop by=user")));
    QTRY_VERIFY(w.controller->intentVariant().toString() != QLatin1String("connect"));
  }

  void updateScreenReplacesHome() {
    ShownWindow w([](TestRoot &root) {
      TestRoot::writeFile(root.container() + "/notice.json", R"({"updateRequired":true,"announced":true})");
    });
    QVERIFY(w.window);
    QVERIFY(w.controller->updateRequired());
    QVERIFY(QTest::qWaitForWindowExposed(w.window));
    QTRY_VERIFY(w.find(QStringLiteral("update.screen")));
    QVERIFY(!w.find(QStringLiteral("home.power")));
    QVERIFY(!w.find(QStringLiteral("home.screen")));
    auto *button = w.find(QStringLiteral("update.button"));
    QVERIFY(button && button->isVisible());
    QCOMPARE(button->property("text").toString(), qtTrId("home.update.action"));
  }

  void composerOpensTakesTextAndCloses() {
    ShownWindow w([](TestRoot &) { AppFiles::write(tessel::test::sampleProfile(), "profile.json"); });
    QVERIFY(w.window);
    QVERIFY(w.controller->hasKey());
    QVERIFY(QTest::qWaitForWindowExposed(w.window));
    QObject *model = w.content();
    auto *button = w.find(QStringLiteral("report.button"));
    QVERIFY(button && button->isVisible());
    QVERIFY(!w.find(QStringLiteral("report.composer")));
    w.click(button);
    QVERIFY(model->property("reporting").toBool());
    QQuickItem *field = nullptr;
    QTRY_VERIFY((field = w.find(QStringLiteral("report.field"))));
    QVERIFY(!button->isVisible());
    auto *send = w.find(QStringLiteral("report.send"));
    QVERIFY(send);
    QVERIFY(!send->property("enabled").toBool());
    // Typed text reaches the model, and the model's text the field.
    w.click(field);
    QTRY_VERIFY(field->hasActiveFocus());
    for (const char c : {'s', 'l', 'o', 'w'}) QTest::keyClick(w.window, c);
    QCOMPARE(model->property("reportText").toString(), QStringLiteral("slow"));
    QVERIFY(send->property("enabled").toBool());
    QVERIFY(model->setProperty("reportText", QStringLiteral("  ")));
    QCOMPARE(field->property("text").toString(), QStringLiteral("  "));
    QVERIFY(!send->property("enabled").toBool());
    // The close button ends the composer: its text goes, the report button comes back.
    w.click(w.find(QStringLiteral("report.composer.close")));
    QVERIFY(!model->property("reporting").toBool());
    QCOMPARE(model->property("reportText").toString(), QString());
    QTRY_VERIFY(!w.find(QStringLiteral("report.composer")));
    QTRY_VERIFY(w.find(QStringLiteral("report.button")) && w.find(QStringLiteral("report.button"))->isVisible());
  }

  void headerMenuItemsAct() {
    ShownWindow w;
    QVERIFY(w.window);
    QVERIFY(QTest::qWaitForWindowExposed(w.window));
    auto open = [&]() -> QObject * {
      auto *button = w.find(QStringLiteral("home.menu"));
      if (!button) return nullptr;
      w.click(button);
      QObject *popup = nullptr;
      if (!QTest::qWaitFor([&] {
            popup = w.window->findChild<QObject *>(QStringLiteral("home.menu.popup"));
            return popup && popup->property("opened").toBool();
          }))
        return nullptr;
      return popup;
    };
    QObject *popup = open();
    QVERIFY(popup);
    for (const char *id : {"menu.lists", "menu.support", "exclusions.add"}) {
      auto *entry = popup->findChild<QQuickItem *>(QString::fromLatin1(id));
      QVERIFY2(entry && entry->isVisible(), id);
      QCOMPARE(entry->property("text").toString(), qtTrId(id));
    }
    // This shell has no tray here: start-at-login and quit are in the menu too.
    QVERIFY(!w.shell->trayAvailable());
    QVERIFY(popup->findChild<QQuickItem *>(QStringLiteral("menu.quit"))->isVisible());

    QVERIFY(QMetaObject::invokeMethod(popup->findChild<QObject *>(QStringLiteral("exclusions.add")), "triggered"));
    QTRY_VERIFY(w.content()->property("showingAdd").toBool());
    QVERIFY(QMetaObject::invokeMethod(popup->findChild<QObject *>(QStringLiteral("menu.lists")), "triggered"));
    QTRY_COMPARE(w.content()->property("screen").toString(), QStringLiteral("lists"));
    QCOMPARE(w.content()->property("path").toStringList(), QStringList{QStringLiteral("lists")});
  }
};

QTEST_MAIN(TestHomeScreen)
#include "tst_homescreen.moc"
