// Controller construction on the virtual clock: first start, files read at start, the connect argument,
// the reports watcher and saving a new key and profile.
#include "core/controller/statejson.h"
#include "core/controller/vpncontroller.h"
#include "core/log/vpnlog.h"
#include "core/state/appfiles.h"
#include "support/samples.h"
#include "support/testroot.h"

#include <QDir>
#include <QSignalSpy>
#include <QtTest>

using namespace tessel;
using namespace std::chrono_literals;
using tessel::test::TestRoot;

namespace {
VPNProfile profile(const QString &name) { return test::sampleProfile(name); }
QString logText() { return VPNLog::exportText(); }
} // namespace

class TestController : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void firstStartWithNoFiles();
  void readsStateFilesAtStart();
  void noticeAtStart_data();
  void noticeAtStart();
  void connectArgument_data();
  void connectArgument();
  void reportsSignalKeepsOverridesWhenUnreadable();
  void storeWithUnwritableSessionFile();
  void storeWithUnwritableProfileFile();
  void startupTasksSettle();
  void stateCarriesEveryPublishedField();
  void storedListDropsCoveredExclusionAtStart();
  void trustOverridesAreRecordedOnce_data();
  void trustOverridesAreRecordedOnce();
  void readOnlyStartupStartsNoTasks_data();
  void readOnlyStartupStartsNoTasks();
};

void TestController::firstStartWithNoFiles() {
  TestRoot r;
  VPNController c(r.platform());
  TestRoot::drainEvents();
  const Json s = stateJson(c);
  QCOMPARE(QByteArray::fromStdString(s["accessKey"].dump()), QByteArray("\"\""));
  QVERIFY(s["profile"].is_null() && s["account"].is_null() && s["lastError"].is_null() && s["intent"].is_null());
  QCOMPARE(s["overrides"].dump(), std::string(R"({"mine":[]})"));
  QCOMPARE(s["reports"].dump(), std::string("[]"));
  QCOMPARE(s["hasKey"].get<bool>(), false);
  QCOMPARE(s["updateRequired"].get<bool>(), false);
  QCOMPARE(s["status"].get<int>(), 0);
  QCOMPARE(s["build"].get<qint64>(), qint64(100));
  // The container is seeded with the bundle's own list.
  const QByteArray shipped = TestRoot::readFile(test::sourceDir() + "/resources/blocked.txt");
  QVERIFY(!shipped.isEmpty());
  QCOMPARE(TestRoot::readFile(r.container() + "/blocked.txt"), shipped);
  // Start-up is not allowed to claim any work it did not do.
  QVERIFY(!QFile::exists(r.container() + "/profile.json"));
}

void TestController::readsStateFilesAtStart() {
  TestRoot r;
  AppFiles::write(SessionFile{"-"}, "session.json");
  AppFiles::write(profile("p1"), "profile.json");
  AppFiles::write(AccountFile{"m-1", "u1", "-", "hi", 1.5}, "account.json");
  Overrides o;
  o.mine.push_back(UserExclusion{"ID", "domain", "a.example", "", true});
  AppFiles::write(o, "overrides.json");
  TestRoot::writeFile(r.container() + "/reports.json", R"([{"id":"r1","text":"slow"}])");
  VPNController c(r.platform());
  QCOMPARE(c.accessKey(), QString("-"));
  QVERIFY(c.hasKey());
  QCOMPARE(c.profile()->name, QString("p1"));
  QCOMPARE(c.account()->userId, QString("u1"));
  QCOMPARE(c.overrides(), o);
  QCOMPARE(c.reports().size(), size_t(1));
  QCOMPARE(c.reports()[0].pending, false);
  QCOMPARE(c.property("hasKey").toBool(), true);
  QCOMPARE(c.property("profile").toMap().value("name").toString(), QString("p1"));
}

void TestController::noticeAtStart_data() {
  QTest::addColumn<QByteArray>("notice");
  QTest::addColumn<bool>("required");
  QTest::newRow("undecodable") << QByteArray("{\"updateRequired\":tru") << false;
  QTest::newRow("missing announced key") << QByteArray(R"({"updateRequired":true})") << false;
  QTest::newRow("required") << QByteArray(R"({"updateRequired":true,"announced":false})") << true;
  QTest::newRow("not required") << QByteArray(R"({"updateRequired":false,"announced":true})") << false;
}

void TestController::noticeAtStart() {
  QFETCH(QByteArray, notice);
  QFETCH(bool, required);
  TestRoot r;
  TestRoot::writeFile(r.container() + "/notice.json", notice);
  VPNController c(r.platform());
  QCOMPARE(c.updateRequired(), required);
}

void TestController::connectArgument_data() {
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<bool>("connects");
  QTest::newRow("exact") << QStringList{"TesselVPN", "--connect"} << true;
  QTest::newRow("among others") << QStringList{"TesselVPN", "-show-window", "--connect"} << true;
  QTest::newRow("single dash") << QStringList{"TesselVPN", "-connect"} << false;
  QTest::newRow("appended value") << QStringList{"TesselVPN", "--connect=1"} << false;
  QTest::newRow("longer word") << QStringList{"TesselVPN", "--connectx"} << false;
  QTest::newRow("none") << QStringList{"TesselVPN"} << false;
}

void TestController::connectArgument() {
  QFETCH(QStringList, args);
  QFETCH(bool, connects);
  TestRoot r;
  r.platform().arguments = args;
  VPNController c(r.platform());
  QList<QVariant> intents;
  QObject::connect(&c, &VPNController::intentChanged, &c, [&] { intents.append(c.property("intent")); });
  TestRoot::drainEvents();
  r.clock().advance(1499ms);
  TestRoot::drainEvents();
  QVERIFY(intents.isEmpty());
  r.clock().advance(1ms);
  TestRoot::drainEvents();
  QCOMPARE(logText().contains(" tun.want by=arg\n"), connects);
  // The wish is made, then the connect it starts runs (here it stops early: no account can be made).
  QCOMPARE(intents.value(0), connects ? QVariant(QString("connect")) : QVariant());
  if (connects) QVERIFY(!c.connectMoved());
}

void TestController::reportsSignalKeepsOverridesWhenUnreadable() {
  TestRoot r;
  Overrides o;
  o.mine.push_back(UserExclusion{"ID", "domain", "a.example", "", true});
  AppFiles::write(o, "overrides.json");
  VPNController c(r.platform());
  TestRoot::writeFile(r.container() + "/overrides.json", "{\"mine\":[{\"id\":1}]}");
  TestRoot::writeFile(r.container() + "/reports.json", R"([{"id":"r1","text":"t","pending":true}])");
  QSignalSpy reports(&c, &VPNController::reportsChanged);
  r.platform().signals_->post("app.tesselvpn.reports");
  QTRY_COMPARE(reports.count(), 1);
  QCOMPARE(c.reports().at(0).id, QString("r1"));
  QCOMPARE(c.overrides(), o);
  // A readable file replaces the exclusions.
  TestRoot::writeFile(r.container() + "/overrides.json", R"({})");
  r.platform().signals_->post("app.tesselvpn.reports");
  QTRY_COMPARE(reports.count(), 2);
  QVERIFY(c.overrides().mine.empty());
}

void TestController::storeWithUnwritableSessionFile() {
  TestRoot r;
  AppFiles::write(profile("old"), "profile.json");
  AppFiles::write(SessionFile{"old"}, "session.json");
  VPNController c(r.platform());
  const QByteArray before = TestRoot::readFile(r.container() + "/profile.json");
  // A folder where the file should be makes the write fail in both state folders.
  QFile::remove(r.container() + "/session.json");
  QVERIFY(QDir().mkpath(r.container() + "/session.json"));
  QVERIFY(QDir().mkpath(r.privateSupport() + "/session.json"));
  QSignalSpy profiles(&c, &VPNController::profileChanged);
  QVERIFY_THROWS_EXCEPTION(Error, c.store("new", profile("new")));
  QCOMPARE(TestRoot::readFile(r.container() + "/profile.json"), before);
  QCOMPARE(c.profile()->name, QString("old"));
  QCOMPARE(c.accessKey(), QString("old"));
  QCOMPARE(profiles.count(), 0);
}

void TestController::storeWithUnwritableProfileFile() {
  TestRoot r;
  VPNController c(r.platform());
  QVERIFY(QDir().mkpath(r.container() + "/profile.json"));
  QVERIFY(QDir().mkpath(r.privateSupport() + "/profile.json"));
  QVERIFY_THROWS_EXCEPTION(Error, c.store("new", profile("new")));
  // The key is already saved; the published fields are unchanged.
  QCOMPARE(AppFiles::read<SessionFile>("session.json")->accessKey, QString("new"));
  QVERIFY(!c.profile());
  QCOMPARE(c.accessKey(), QString());
}

void TestController::startupTasksSettle() {
  TestRoot r;
  VPNController c(r.platform());
  QVERIFY(c.runningStartupTasks() > 0);
  QSignalSpy settled(&c, &VPNController::startupSettled);
  QTRY_COMPARE(settled.count(), 1);
  QCOMPARE(c.runningStartupTasks(), 0);
  // The long-lived loops wait on the clock: the whitelist poll and the 300-second address refresh.
  QVERIFY(r.clock().pending() >= 2);
}

void TestController::stateCarriesEveryPublishedField() {
  TestRoot r;
  AppFiles::write(profile("p"), "profile.json");
  VPNController c(r.platform());
  const Json s = stateJson(c);
  // The published fields are declared by the view interface the controller implements.
  const QMetaObject &meta = ControllerView::staticMetaObject;
  QVERIFY(VPNController::staticMetaObject.inherits(&meta));
  QStringList published;
  for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i)
    published.append(QString::fromLatin1(meta.property(i).name()));
  const QStringList expected{"status",      "profile",  "accessKey", "overrides",       "sharedNames", "lastError",
                             "preparing",   "intent",   "account",   "updateRequired",  "reports",     "reportSlots",
                             "reportError", "received", "sent",      "whitelistActive", "hasKey"};
  QCOMPARE(published, expected);
  for (const QString &name : published) {
    QVERIFY2(s.contains(name.toStdString()), qPrintable(name));
    QVERIFY2(meta.property(meta.indexOfProperty(name.toLatin1())).hasNotifySignal(), qPrintable(name));
  }
  // The key is set, but only as a placeholder on the way out.
  QCOMPARE(s["profile"]["privateKey"].get<std::string>(), std::string("…"));
  QCOMPARE(c.profile()->privateKey, QString("k"));
  // So is the list key, which is a credential as well.
  QCOMPARE(s["profile"]["listToken"].get<std::string>(), std::string("…"));
  QCOMPARE(c.profile()->listToken, QString("u"));
  QCOMPARE(s["hasKey"].get<bool>(), true);
}

void TestController::storedListDropsCoveredExclusionAtStart() {
  TestRoot r;
  TestRoot::writeFile(r.container() + "/blocked.txt", "example.com\n");
  Overrides o;
  o.mine.push_back(UserExclusion{"A", "domain", "mail.example.com", "", true});
  o.mine.push_back(UserExclusion{"B", "domain", "example.org", "", true});
  o.mine.push_back(UserExclusion{"C", "cidr", "10.0.0.0/8", "", true});
  AppFiles::write(o, "overrides.json");
  VPNController c(r.platform());
  QCOMPARE(c.overrides().mine.size(), size_t(2));
  QCOMPARE(c.overrides().mine[0].id, QString("B"));
  QCOMPARE(c.overrides().mine[1].id, QString("C"));
  QCOMPARE(*AppFiles::read<Overrides>("overrides.json"), c.overrides());
  // The names reach the lists model as well as the published list.
  QCOMPARE(c.sharedNames(), QStringList{"example.com"});
  QCOMPARE(c.sharedNamesModel()->rowCount(), 1);
  QCOMPARE(c.sharedNamesModel()->data(c.sharedNamesModel()->index(0)).toString(), QString("example.com"));
}

void TestController::trustOverridesAreRecordedOnce_data() {
  QTest::addColumn<QString>("origin");
  QTest::addColumn<QString>("ca");
  QTest::addColumn<QString>("admin");
  QTest::addColumn<QString>("logged"); // "" = no record
  QTest::newRow("none") << ""
                        << ""
                        << ""
                        << "";
  QTest::newRow("origin") << "https://127.0.0.1:9"
                          << ""
                          << ""
                          << " net.override origin=https://127.0.0.1:9\n";
  QTest::newRow("all three") << "https://127.0.0.1:9"
                             << "/tmp/ca.pem"
                             << "wheel"
                             << " net.override origin=https://127.0.0.1:9 ca=/tmp/ca.pem admin=wheel\n";
  QTest::newRow("ca only") << ""
                           << "/tmp/ca.pem"
                           << ""
                           << " net.override ca=/tmp/ca.pem\n";
}

void TestController::trustOverridesAreRecordedOnce() {
  QFETCH(QString, origin);
  QFETCH(QString, ca);
  QFETCH(QString, admin);
  QFETCH(QString, logged);
  TestRoot r;
  r.platform().settings = RunSettings{origin, ca, admin};
  { VPNController c(r.platform(), Startup::ReadOnly); }
  // Every event goes to each log folder; one folder's files hold each event once.
  QString text;
  const QDir folder(VPNLog::folders().value(0));
  for (const QString &f : folder.entryList({"vpn-*.log"}, QDir::Files)) text += TestRoot::readFile(folder.filePath(f));
  QCOMPARE(int(text.count(" net.override")), logged.isEmpty() ? 0 : 1);
  if (!logged.isEmpty()) QVERIFY2(text.contains(logged), qPrintable(text));
}

void TestController::readOnlyStartupStartsNoTasks_data() {
  QTest::addColumn<int>("startup");
  QTest::addColumn<int>("tasks");
  QTest::newRow("read only") << int(Startup::ReadOnly) << 0;
  QTest::newRow("local changes: the tunnel configuration") << int(Startup::LocalChanges) << 1;
}

void TestController::readOnlyStartupStartsNoTasks() {
  QFETCH(int, startup);
  QFETCH(int, tasks);
  TestRoot r;
  r.platform().arguments = QStringList{"TesselVPN", "--connect"};
  AppFiles::write(profile("p"), "profile.json");
  VPNController c(r.platform(), Startup(startup));
  // The files are read as in a full start.
  QVERIFY(c.hasKey());
  QCOMPARE(c.runningStartupTasks(), tasks);
  TestRoot::drainEvents();
  r.clock().advance(3600s);
  TestRoot::drainEvents();
  // No loops wait on the clock, no connect, no permission request, no download.
  QCOMPARE(r.clock().pending(), size_t(0));
  QVERIFY(!c.intent());
  QCOMPARE(r.notifications().authorizationRequests(), 0);
  QVERIFY(!logText().contains("list."));
  QVERIFY(!c.filterTask());
}

QTEST_GUILESS_MAIN(TestController)
#include "tst_controller.moc"
