// The tray item's menu as a panel sees it: the app on its own X server and session bus with a stand-in
// status-notifier watcher; the menu read over com.canonical.dbusmenu and compared with `tesselctl menu`
// on the same root; its items clicked the way a panel clicks them. The app prepares its account at start
// (tesselctl menu does not), so it runs against the development service, where that succeeds and leaves
// no error of its own; one row runs without a service, so that the app's own error is the notice. A
// preparation that succeeds clears the error line (and a finished directory fetch replaces a stored update
// verdict with the service's), so the rows that show the tunnel's own error or a stored verdict run against
// a service that takes connections and never answers: the preparation stays in flight.
#include "headlessdesktop.h"
#include "support/cliprocess.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using tessel::test::AppProcess;
using tessel::test::DBusMenuEntry;
using tessel::test::HeadlessDesktop;
using tessel::test::Run;

namespace tessel::test {

// The entry with this label, or an entry with id 0.
DBusMenuEntry entryLabelled(const QList<DBusMenuEntry> &menu, const QString &label) {
  for (const DBusMenuEntry &e : menu)
    if (e.label == label) return e;
  return {};
}

} // namespace tessel::test

class TestTrayMenu : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void init();
  void cleanup();
  void menuMatchesTesselctl_data();
  void menuMatchesTesselctl();
  void menuFollowsTheTunnel();
  void itemShowsTheProduct();
  void openFromTheMenu();
  void startAtLoginFromTheMenu();
  void leftClickShowsTheMenu();

private:
  QProcessEnvironment env() const {
    QProcessEnvironment e = tessel::test::cliEnvironment(root_->path(), QStringLiteral("sim"));
    desktop_->addTo(e);
    if (devService_ && !offline_) devService_->addTo(e);
    if (stalled_)
      e.insert(QStringLiteral("TESSEL_SERVICE_ORIGIN"),
               QStringLiteral("https://127.0.0.1:%1").arg(stalled_->serverPort()));
    return e;
  }
  Run ctl(const QStringList &args) const { return tessel::test::runProcess(TESSELCTL_EXE, args, env(), 30000); }
  bool simSet(const QString &knob, const QString &json) const { return ctl({"sim", "set", knob, json}).code == 0; }
  // Starts the watcher and the app; the item's bus name once it has registered.
  QString startWithTray(const QStringList &args = {});
  QList<DBusMenuEntry> menu() const { return tessel::test::readMenu(desktop_->bus(), service_); }
  QStringList menuLines() const { return tessel::test::menuLines(menu()); }
  QStringList ctlMenuLines() const { return tessel::test::menuLines(ctl({"menu"}).out); }
  // Waits until the item's menu is what `tesselctl menu` lists (the start-up has read the tunnel).
  bool menuSettles() const;
  // Clicks the entry labelled with the text of `key` in `tesselctl menu`.
  bool click(const QString &key);

  std::unique_ptr<QTemporaryDir> root_;
  std::unique_ptr<HeadlessDesktop> desktop_;
  std::unique_ptr<AppProcess> app_;
  QString service_;
  std::unique_ptr<QTemporaryDir> serviceDir_;
  std::unique_ptr<tessel::test::DevService> devService_;
  // The app runs without a service (its account preparation fails).
  bool offline_ = false;
  // Listens and never accepts (the kernel completes the handshakes): the app's requests wait.
  std::unique_ptr<QTcpServer> stalled_;
};

void TestTrayMenu::init() {
  if (const QStringList missing = HeadlessDesktop::missingPrograms(); !missing.isEmpty())
    QSKIP(qPrintable(QStringLiteral("not installed: ") + missing.join(QStringLiteral(", "))));
  root_ = std::make_unique<QTemporaryDir>();
  QVERIFY(root_->isValid());
  desktop_ = std::make_unique<HeadlessDesktop>();
  QVERIFY2(desktop_->error().isEmpty(), qPrintable(desktop_->error()));
  app_ = std::make_unique<AppProcess>();
  service_.clear();
  offline_ = false;
  stalled_.reset();
  if (!devService_) {
    serviceDir_ = std::make_unique<QTemporaryDir>();
    devService_ = std::make_unique<tessel::test::DevService>(serviceDir_->path());
    QVERIFY2(!devService_->origin.isEmpty(), "the development service did not start");
  }
}

void TestTrayMenu::cleanup() {
  // The app goes first, while the bus and the display it uses are still there.
  if (app_) app_->stop();
  app_.reset();
  desktop_.reset();
  root_.reset();
}

QString TestTrayMenu::startWithTray(const QStringList &args) {
  if (!desktop_->startWatcher()) return {};
  if (!app_->start(env(), args)) return {};
  service_ = desktop_->itemService(20000);
  if (service_.isEmpty()) qWarning("no item registered:\n%s", app_->errors().constData());
  return service_;
}

bool TestTrayMenu::menuSettles() const {
  const QStringList expected = ctlMenuLines();
  QDeadlineTimer deadline(10000);
  while (menuLines() != expected) {
    if (deadline.hasExpired()) {
      qWarning("menu %s, listed %s", qPrintable(menuLines().join(" / ")), qPrintable(expected.join(" / ")));
      return false;
    }
    QTest::qWait(50);
  }
  return true;
}

bool TestTrayMenu::click(const QString &key) {
  const QJsonArray items = QJsonDocument::fromJson(ctl({"menu"}).out).array();
  for (const QJsonValue &v : items)
    if (v.toObject().value("key").toString() == key) {
      const DBusMenuEntry e = tessel::test::entryLabelled(menu(), v.toObject().value("text").toString());
      return e.id != 0 && tessel::test::clickMenu(desktop_->bus(), service_, e.id);
    }
  return false;
}

void TestTrayMenu::menuMatchesTesselctl_data() {
  QTest::addColumn<QStringList>("knobs");   // FILE.KEY, JSON pairs for `tesselctl sim set`
  QTest::addColumn<bool>("updateRequired"); // a stored update verdict
  QTest::addColumn<QStringList>("keys");    // what `tesselctl menu` must list
  QTest::addColumn<bool>("offline");        // the app without a service: its own error is the notice
  QTest::addColumn<bool>("stalled");        // the app's service never answers: no preparation ends
  const QStringList plain{"action.connect", "menu.open", "menu.autostart", "separator", "menu.quit"};
  QStringList disconnect = plain;
  disconnect[0] = "action.disconnect";
  const QStringList saved{"tunnel.saved", "true"};
  QTest::newRow("status 0: nothing saved") << QStringList{} << false << plain << false << false;
  QTest::newRow("status 1") << saved + QStringList{"tunnel.status", "1"} << false << plain << false << false;
  QTest::newRow("status 2") << saved + QStringList{"tunnel.status", "2"} << false << disconnect << false << false;
  QTest::newRow("status 3") << saved + QStringList{"tunnel.status", "3"} << false << disconnect << false << false;
  QTest::newRow("error: the notice") << QStringList{"tunnel.script.failLoadAll", R"("Configurations unreadable")"}
                                     << false << QStringList{"notice"} + plain << false << true;
  QTest::newRow("update and error: the update title")
      << QStringList{"tunnel.script.failLoadAll", R"("Configurations unreadable")"} << true
      << QStringList{"notice"} + plain << false << true;
  QTest::newRow("start at login off") << QStringList{"defaults.launchAtLogin", "false"} << false << plain << false
                                      << false;
  QTest::newRow("the app's own error (no service): a notice") << QStringList{} << false << plain << true << false;
}

void TestTrayMenu::menuMatchesTesselctl() {
  QFETCH(QStringList, knobs);
  QFETCH(bool, updateRequired);
  QFETCH(QStringList, keys);
  QFETCH(bool, offline);
  QFETCH(bool, stalled);
  offline_ = offline;
  if (stalled) {
    stalled_ = std::make_unique<QTcpServer>();
    stalled_->setMaxPendingConnections(0);
    QVERIFY(stalled_->listen(QHostAddress::LocalHost));
    stalled_->pauseAccepting();
  }
  for (qsizetype i = 0; i + 1 < knobs.size(); i += 2) QVERIFY(simSet(knobs.at(i), knobs.at(i + 1)));
  if (updateRequired) {
    const QString container = root_->path() + "/home/.local/share/R4T8WQ2MZN.group.app.tesselvpn";
    QVERIFY(QDir().mkpath(container));
    QFile notice(container + "/notice.json");
    QVERIFY(notice.open(QIODevice::WriteOnly));
    notice.write(R"({"updateRequired":true,"announced":true})");
  }
  const Run listed = ctl({"menu"});
  QCOMPARE(listed.code, 0);
  const QJsonArray items = QJsonDocument::fromJson(listed.out).array();
  QStringList listedKeys;
  for (const QJsonValue &v : items) listedKeys << v.toObject().value("key").toString();
  QCOMPARE(listedKeys, keys);
  if (keys.first() == "notice") {
    const QString notice = items.first().toObject().value("text").toString();
    QCOMPARE(notice,
             updateRequired ? QString::fromUtf8("Доступна новая версия") : QString("Configurations unreadable"));
  }
  const QStringList expected = tessel::test::menuLines(listed.out);
  QVERIFY(!startWithTray().isEmpty());
  if (offline) {
    // The failed preparation's text comes first, disabled; the rest is the plain menu.
    QTRY_COMPARE_WITH_TIMEOUT(menuLines().size(), expected.size() + 1, 20000);
    const QStringList lines = menuLines();
    QVERIFY2(lines.first().endsWith(" disabled") && lines.first().size() > 9, qPrintable(lines.first()));
    QCOMPARE(lines.mid(1), expected);
    return;
  }
  // The menu is built at once and again as the controller's start-up reads the tunnel.
  QTRY_COMPARE_WITH_TIMEOUT(menuLines(), expected, 10000);
}

void TestTrayMenu::menuFollowsTheTunnel() {
  QVERIFY(simSet("tunnel.saved", "true"));
  QVERIFY(simSet("tunnel.status", "1"));
  QVERIFY(!startWithTray().isEmpty());
  const QStringList down = ctlMenuLines();
  QVERIFY(down.value(0).startsWith(QString::fromUtf8("Подключить")));
  QTRY_COMPARE_WITH_TIMEOUT(menuLines(), down, 10000);
  // The system brings the tunnel up from outside: the menu offers to disconnect.
  QVERIFY(simSet("tunnel.status", "3"));
  const QStringList up = ctlMenuLines();
  QVERIFY(up.value(0).startsWith(QString::fromUtf8("Отключить")));
  QTRY_COMPARE_WITH_TIMEOUT(menuLines(), up, 10000);
}

void TestTrayMenu::itemShowsTheProduct() {
  QVERIFY(!startWithTray().isEmpty());
  const QString product = QString::fromUtf8("ВармоVPN");
  QCOMPARE(tessel::test::itemProperty(desktop_->bus(), service_, "Title").toString(), product);
  // ToolTip: (icon name, icon pixmaps, title, text).
  const QDBusArgument tip =
      qvariant_cast<QDBusArgument>(tessel::test::itemProperty(desktop_->bus(), service_, "ToolTip"));
  QString iconName, title, text;
  tip.beginStructure();
  tip >> iconName;
  tip.beginArray();
  while (!tip.atEnd()) {
    int w = 0, h = 0;
    QByteArray bytes;
    tip.beginStructure();
    tip >> w >> h >> bytes;
    tip.endStructure();
  }
  tip.endArray();
  tip >> title >> text;
  tip.endStructure();
  QCOMPARE(title, product);
  // The icon in every size a panel asks for: (width, height, ARGB bytes).
  const QDBusArgument pixmaps =
      qvariant_cast<QDBusArgument>(tessel::test::itemProperty(desktop_->bus(), service_, "IconPixmap"));
  QList<int> sizes;
  pixmaps.beginArray();
  while (!pixmaps.atEnd()) {
    int w = 0, h = 0;
    QByteArray bytes;
    pixmaps.beginStructure();
    pixmaps >> w >> h >> bytes;
    pixmaps.endStructure();
    QCOMPARE(w, h);
    QCOMPARE(bytes.size(), w * h * 4);
    sizes << w;
  }
  pixmaps.endArray();
  std::sort(sizes.begin(), sizes.end());
  QCOMPARE(sizes, (QList<int>{16, 22, 24, 32, 48}));
}

void TestTrayMenu::openFromTheMenu() {
  QVERIFY(!startWithTray().isEmpty());
  QVERIFY(menuSettles());
  const QString product = QString::fromUtf8("ВармоVPN");
  // The tray is up, so the start has opened nothing.
  QCOMPARE(desktop_->mainWindows(product).size(), 0);
  QVERIFY(click("menu.open"));
  QTRY_COMPARE_WITH_TIMEOUT(desktop_->mainWindows(product).size(), 1, 30000);
  QCOMPARE(desktop_->mainWindows(product).first().geometry.width(), 480);
}

void TestTrayMenu::startAtLoginFromTheMenu() {
  QVERIFY(!startWithTray().isEmpty());
  QVERIFY(menuSettles());
  const QString label = QString::fromUtf8("Запускать при входе");
  const DBusMenuEntry before = tessel::test::entryLabelled(menu(), label);
  QCOMPARE(before.toggleState, 1);
  QVERIFY(click("menu.autostart"));
  const auto setting = [this] {
    return ctl({"sim", "show"}).json().value("defaults").toObject().value("launchAtLogin");
  };
  QTRY_COMPARE_WITH_TIMEOUT(setting(), QJsonValue(false), 10000);
  QTRY_VERIFY_WITH_TIMEOUT(ctl({"log"}).out.contains("login.status"), 10000);
  // The item is unchecked in place: a panel that read the menu before clicks the same entry again.
  QTRY_COMPARE_WITH_TIMEOUT(tessel::test::entryLabelled(menu(), label).toggleState, 0, 10000);
  QVERIFY(menuSettles());
  QCOMPARE(tessel::test::entryLabelled(menu(), label).id, before.id);
  QVERIFY(tessel::test::clickMenu(desktop_->bus(), service_, before.id));
  QTRY_COMPARE_WITH_TIMEOUT(setting(), QJsonValue(true), 10000);
  QTRY_COMPARE_WITH_TIMEOUT(tessel::test::entryLabelled(menu(), label).toggleState, 1, 10000);
}

void TestTrayMenu::leftClickShowsTheMenu() {
  if (QStandardPaths::findExecutable("xdotool").isEmpty()) QSKIP("not installed: xdotool");
  QVERIFY(!startWithTray().isEmpty());
  QVERIFY(menuSettles());
  bool moved = false;
  desktop_->runX("xdotool", {"mousemove", "300", "200"}, &moved);
  QVERIFY(moved);
  const auto popups = [this] {
    QList<QRect> out;
    for (const tessel::test::XWindow &w : desktop_->windows())
      if (w.viewable && w.overrideRedirect) out << w.geometry;
    return out;
  };
  QCOMPARE(popups().size(), 0);
  // A panel sends a left click on an item that is not a menu as Activate(x, y).
  QDBusMessage activate =
      QDBusMessage::createMethodCall(service_, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate");
  activate << 300 << 200;
  QCOMPARE(desktop_->bus().call(activate, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
  QTRY_COMPARE_WITH_TIMEOUT(popups().size(), 1, 30000);
  QCOMPARE(popups().first().topLeft(), QPoint(300, 200));
  // No main window came with it.
  QCOMPARE(desktop_->mainWindows(QString::fromUtf8("ВармоVPN")).size(), 0);
}

QTEST_GUILESS_MAIN(TestTrayMenu)
#include "tst_traymenu.moc"
