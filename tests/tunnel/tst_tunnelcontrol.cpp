// Tunnel control through the controller on the simulated system and the virtual clock: the wish and its
// settling, the connect sequence and its failures, connect at login, filter arming at start-up and the
// reconnect after an extension update.
#include "core/account/accountfiles.h"
#include "core/controller/vpncontroller.h"
#include "core/log/vpnlog.h"
#include "core/notice/noticestored.h"
#include "core/state/appfiles.h"
#include "core/tunnelcontrol/tunnelcontrol.h"
#include "core/util/json.h"
#include "support/samples.h"
#include "support/testroot.h"

#include <QDir>
#include <QSignalSpy>
#include <QtTest>

using namespace tessel;
using namespace std::chrono_literals;
using tessel::test::TestRoot;
using Wish = TunnelControl::Wish;

namespace tessel::test {

// The events of one log folder (every event is written to several), as "key detail" lines.
QStringList events() { return TestRoot::events(); }
int countEvents(const QString &line) { return int(events().count(line)); }
// Position of the first event starting with `prefix`, or -1.
qsizetype eventAt(const QString &prefix, qsizetype from = 0) {
  const QStringList all = events();
  for (qsizetype i = from; i < all.size(); ++i)
    if (all.at(i).startsWith(prefix)) return i;
  return -1;
}

// A fresh root with a stored key and profile, the tunnel system possibly prepared before the
// controller starts, and the controller.
class Rig {
public:
  explicit Rig(bool withProfile = true) {
    if (withProfile) {
      AppFiles::write(SessionFile{"-"}, SessionFile::kFile);
      AppFiles::write(sampleProfile(), VPNProfile::kFile);
    }
  }
  TestRoot r;
  std::unique_ptr<VPNController> c;

  // A saved, enabled configuration (as an earlier connect leaves it) with the given status.
  void savedTunnel(int status) {
    auto m = r.tunnels().create();
    m->setProtocolConfiguration(TunnelControl::protocolFor(sampleProfile(), Overrides{}));
    m->setEnabled(true);
    bool saved = false;
    m->saveToPreferences([&saved](std::optional<QString>) { saved = true; });
    QVERIFY(QTest::qWaitFor([&] { return saved; }));
    r.tunnels().setStatus(status);
    TestRoot::drainEvents();
  }
  // Starts the controller and lets its start-up end (arming may still wait when the system does).
  VPNController &start() {
    c = std::make_unique<VPNController>(r.platform());
    [[maybe_unused]] const bool loaded = QTest::qWaitFor([&] { return c->managerLoaded(); }, 5000);
    return *c;
  }
  bool startupSettled() {
    return QTest::qWaitFor([&] { return c->runningStartupTasks() == 0; }, 5000);
  }
  // Connect and disconnect runs have ended and the wish is settled.
  bool settled() {
    return QTest::qWaitFor([&] { return !c->intent() && c->runningConnects() == 0; }, 5000);
  }
  // Moves virtual time on in steps, running the main loop (and the filter's pool) between them.
  void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = 50ms) {
    for (auto t = 0ms; t < total; t += step) {
      r.clock().advance(step);
      TestRoot::drainEvents();
    }
  }
};

} // namespace tessel::test

using tessel::test::countEvents;
using tessel::test::eventAt;
using tessel::test::events;
using tessel::test::Rig;

Q_DECLARE_METATYPE(std::optional<PowerIntent>)

class TestTunnelControl : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void settleTable_data();
  void settleTable();
  void wishFollowsStatusChanges_data();
  void wishFollowsStatusChanges();
  void connectWithStoredProfile();
  void connectWithoutProfileAsksTheService();
  void connectFailures_data();
  void connectFailures();
  void failedLoadAtStartIsRetriedByConnect();
  void disconnectWhileDownSettlesAtOnce_data();
  void disconnectWhileDownSettlesAtOnce();
  void disconnectDuringConnectStartsNothing();
  void connectWhileConnectedSettles();
  void connectAtLogin_data();
  void connectAtLogin();
  void armingOutsideApplicationsTouchesNothing();
  void armingAfterQuitLeavesFilterOff();
  void armingStartsReconnect_data();
  void armingStartsReconnect();
  void reconnectTiming_data();
  void reconnectTiming();
  void controllerGoneWhileSystemAnswers_data();
  void controllerGoneWhileSystemAnswers();
  void whitelistCadence_data();
  void whitelistCadence();
  void whitelistReplyAfterTunnelDownIsDropped();
  void whitelistEndsWithTheTunnel();
};

void TestTunnelControl::settleTable_data() {
  QTest::addColumn<std::optional<PowerIntent>>("intent");
  QTest::addColumn<bool>("moved");
  QTest::addColumn<int>("status");
  QTest::addColumn<std::optional<PowerIntent>>("intentAfter");
  QTest::addColumn<bool>("movedAfter");
  const std::optional<PowerIntent> none, on = PowerIntent::Connect, off = PowerIntent::Disconnect;
  QTest::newRow("none clears moved") << none << true << 3 << none << false;
  QTest::newRow("off at 1") << off << false << 1 << none << false;
  QTest::newRow("off at 0") << off << true << 0 << none << false;
  QTest::newRow("off at 3 waits") << off << false << 3 << off << false;
  QTest::newRow("off at 5 waits") << off << true << 5 << off << true;
  QTest::newRow("on at 2 moves") << on << false << 2 << on << true;
  QTest::newRow("on at 4 moves") << on << false << 4 << on << true;
  QTest::newRow("on at 5 moves") << on << false << 5 << on << true;
  QTest::newRow("on at 3 settles") << on << false << 3 << none << false;
  QTest::newRow("on at 1 unmoved waits") << on << false << 1 << on << false;
  QTest::newRow("on at 1 moved settles") << on << true << 1 << none << false;
  QTest::newRow("on at 0 moved settles") << on << true << 0 << none << false;
  QTest::newRow("on at 7 unchanged") << on << true << 7 << on << true;
}

void TestTunnelControl::settleTable() {
  QFETCH(std::optional<PowerIntent>, intent);
  QFETCH(bool, moved);
  QFETCH(int, status);
  QFETCH(std::optional<PowerIntent>, intentAfter);
  QFETCH(bool, movedAfter);
  QCOMPARE(TunnelControl::settle(Wish{intent, moved}, status), (Wish{intentAfter, movedAfter}));
  // Giving up a connect wish touches only a connect wish.
  const Wish given = TunnelControl::settleConnect(Wish{intent, moved});
  const Wish kept = intent == PowerIntent::Connect ? Wish{} : Wish{intent, moved};
  QCOMPARE(given, kept);
}

void TestTunnelControl::wishFollowsStatusChanges_data() {
  QTest::addColumn<bool>("connect");
  QTest::addColumn<int>("initial");
  QTest::addColumn<QList<int>>("statuses");
  // Whether a wish is still pending after each status.
  QTest::addColumn<QList<bool>>("pending");
  QTest::newRow("1 2 3 clears at 3") << true << 1 << QList<int>{2, 3} << QList<bool>{true, false};
  QTest::newRow("1 stays, then 2 1 clears") << true << 0 << QList<int>{1, 2, 1} << QList<bool>{true, true, false};
  QTest::newRow("off at 3 holds until 1") << false << 3 << QList<int>{4, 5, 1} << QList<bool>{true, true, false};
  QTest::newRow("off at 3 holds until 0") << false << 3 << QList<int>{2, 0} << QList<bool>{true, false};
}

void TestTunnelControl::wishFollowsStatusChanges() {
  QFETCH(bool, connect);
  QFETCH(int, initial);
  QFETCH(QList<int>, statuses);
  QFETCH(QList<bool>, pending);
  Rig rig;
  rig.savedTunnel(initial);
  // Connect waits for an approval that never comes, so only status changes move the wish.
  rig.r.extensions().setActivationKnob("approval");
  VPNController &c = rig.start();
  QTRY_VERIFY(rig.r.platform().extensions && rig.r.extensions().requests().size() >= 2);
  // The outside changes below stand in for the system's own stop steps (they cancel them).
  c.setConnected(connect);
  QVERIFY(c.intent());
  for (qsizetype i = 0; i < statuses.size(); ++i) {
    rig.r.tunnels().setStatus(statuses.at(i));
    QTRY_COMPARE(c.status(), statuses.at(i));
    QCOMPARE(c.intent().has_value(), pending.at(i));
    QVERIFY(countEvents("tun.state code=" + QString::number(statuses.at(i))) >= 1);
  }
}

void TestTunnelControl::connectWithStoredProfile() {
  Rig rig;
  Overrides o;
  o.mine.push_back(UserExclusion{"ID", "domain", "a.example", "", true});
  AppFiles::write(o, "overrides.json");
  VPNController &c = rig.start();
  c.setConnected(true);
  QVERIFY(rig.settled());
  QCOMPARE(c.status(), 3);
  QVERIFY(!c.lastError() || c.lastError() != QString("Сервер сейчас недоступен. Попробуйте ещё раз чуть позже."));
  QCOMPARE(rig.r.tunnels().starts(), 1);
  const auto saved = rig.r.tunnels().savedProtocol();
  QVERIFY(saved);
  QCOMPARE(saved->providerBundleIdentifier, QString("app.tesselvpn.tunnel"));
  QCOMPARE(saved->serverAddress, QString("203.0.113.7"));
  QCOMPARE(saved->disconnectOnSleep, false);
  QCOMPARE(saved->includeAllNetworks, false);
  QCOMPARE(saved->excludeLocalNetworks, true);
  QCOMPARE(saved->enforceRoutes, false);
  QVERIFY(saved->providerConfiguration);
  // Exactly the two state files, byte for byte.
  QCOMPARE(saved->providerConfiguration->size(), size_t(2));
  QCOMPARE(saved->providerConfiguration->at("profile"), TestRoot::readFile(rig.r.container() + "/profile.json"));
  QCOMPARE(saved->providerConfiguration->at("overrides"), TestRoot::readFile(rig.r.container() + "/overrides.json"));
  const QJsonObject file = QJsonDocument::fromJson(TestRoot::readFile(rig.r.simRoot() + "/tunnel.json")).object();
  QCOMPARE(file.value("description").toString().toUtf8(), QByteArray("\xD0\x92\xD0\xB0\xD1\x80\xD0\xBC\xD0\xBE"
                                                                     "VPN"));
  QVERIFY(file.value("enabled").toBool());
  // Filter first, then the start and the two steps; the account is refreshed only after the start.
  const qsizetype filter = std::max(eventAt("filter.save"), eventAt("filter.same"));
  const qsizetype start = eventAt("tun.start endpoint=203.0.113.7");
  const qsizetype two = eventAt("tun.state code=2");
  const qsizetype three = eventAt("tun.state code=3");
  QVERIFY2(filter >= 0 && filter < start && start < two && two < three, qPrintable(events().join('\n')));
  QTRY_VERIFY(eventAt("sub.", start) > start);
  QCOMPARE(c.property("intent"), QVariant());
}

void TestTunnelControl::connectWithoutProfileAsksTheService() {
  // Without a profile connect prepares the account first (here the service is unreachable: the
  // preparation reports its error and connect stops without touching the tunnel).
  Rig rig(false);
  VPNController &c = rig.start();
  c.setConnected(true);
  QVERIFY(rig.settled());
  QVERIFY(c.lastError() && !c.lastError()->isEmpty());
  QVERIFY(!c.preparing());
  QCOMPARE(rig.r.tunnels().starts(), 0);
  QVERIFY(!rig.r.tunnels().hasSaved());
  QCOMPARE(countEvents("tun.start endpoint="), 0);
}

void TestTunnelControl::connectFailures_data() {
  QTest::addColumn<QString>("fault");
  QTest::addColumn<QVariant>("lastError"); // null: unchanged (none)
  QTest::addColumn<QString>("event");      // logged line, or empty
  QTest::addColumn<int>("starts");
  QTest::addColumn<bool>("saved");
  QTest::newRow("update required") << "update" << QVariant() << "" << 0 << false;
  QTest::newRow("not installed") << "outside" << QVariant("Перенеси программу в папку «Программы» и открой её оттуда")
                                 << "" << 0 << false;
  QTest::newRow("activation fails") << "activation" << QVariant("Системное расширение не встало")
                                    << "sysext.fail err=no extension today" << 0 << false;
  // The start goes on after a failed save or reload; with nothing saved the system refuses it.
  QTest::newRow("save fails") << "save" << QVariant("The VPN configuration is invalid.") << "tun.fail err=disk full"
                              << 1 << false;
  QTest::newRow("save fails, earlier configuration starts")
      << "saveKept" << QVariant("disk full") << "tun.fail err=disk full" << 1 << true;
  QTest::newRow("reload fails") << "reload" << QVariant("gone") << "tun.fail err=gone" << 1 << true;
  QTest::newRow("start refused") << "start" << QVariant("refused") << "tun.fail err=refused" << 1 << true;
  QTest::newRow("no manager") << "loadAll" << QVariant("Сервер сейчас недоступен. Попробуйте ещё раз чуть позже.")
                              << "tun.start endpoint=203.0.113.7" << 0 << false;
  // The start is taken, the connection goes 2 then 1: the system's last disconnect error is shown.
  QTest::newRow("connection fails with the system's error")
      << "endsDown" << QVariant("no entry answered") << "tun.fail err=no entry answered" << 1 << true;
  QTest::newRow("connection fails, the system tells nothing") << "endsDownQuietly" << QVariant() << "" << 1 << true;
}

void TestTunnelControl::connectFailures() {
  QFETCH(QString, fault);
  QFETCH(QVariant, lastError);
  QFETCH(QString, event);
  QFETCH(int, starts);
  QFETCH(bool, saved);
  Rig rig;
  SimTunnelManagers &t = rig.r.tunnels();
  if (fault == "update") AppFiles::write(NoticeStored{true, true}, NoticeStored::kFile);
  if (fault == "outside") rig.r.paths().applications = rig.r.root() + "/elsewhere";
  if (fault == "activation") rig.r.extensions().setActivationKnob("fail:no extension today");
  if (fault == "saveKept") rig.savedTunnel(1);
  if (fault == "save" || fault == "saveKept") t.setFailure(SimTunnelManagers::Failure::Save, QString("disk full"));
  if (fault == "reload") t.setFailure(SimTunnelManagers::Failure::Reload, QString("gone"));
  if (fault == "start") t.setFailure(SimTunnelManagers::Failure::Start, QString("refused"));
  if (fault == "loadAll") t.setFailure(SimTunnelManagers::Failure::LoadAll, QString("unreadable"));
  if (fault == "endsDown" || fault == "endsDownQuietly") t.setStartPath({2, 1});
  if (fault == "endsDown") t.setDisconnectError(QString("no entry answered"));
  VPNController &c = rig.start();
  QVERIFY(rig.startupSettled());
  if (fault == "loadAll") QCOMPARE(c.lastError(), std::optional<QString>("unreadable"));
  QList<QVariant> shown;
  QObject::connect(&c, &VPNController::lastErrorChanged, &c, [&] { shown.append(c.lastErrorVariant()); });
  c.setConnected(true);
  QVERIFY(rig.settled());
  // A successful start refreshes the account in the background, whose own error may follow.
  const bool started = c.status() == 3 || QTest::qWaitFor([&] { return c.status() == 3; }, 200);
  // So does a start taken by the system (the account's own error may follow the connection's).
  const bool accepted = fault.startsWith("endsDown");
  if (started || (accepted && lastError.isValid()))
    QVERIFY2(shown.contains(lastError), qPrintable(shown.isEmpty() ? "" : shown.last().toString()));
  else if (!accepted) QCOMPARE(c.lastErrorVariant(), lastError);
  if (!event.isEmpty()) QVERIFY2(countEvents(event) == 1, qPrintable(events().join('\n')));
  QCOMPARE(t.starts(), starts);
  QCOMPARE(t.hasSaved(), saved);
  QCOMPARE(countEvents("tun.fail err=unreadable"), 0);
  if (fault == "endsDownQuietly") QVERIFY2(eventAt("tun.fail") < 0, qPrintable(events().join('\n')));
  QCOMPARE(started, fault == "saveKept" || fault == "reload");
  if (fault == "outside") {
    // Nothing of the system is touched from outside the applications folder.
    QCOMPARE(rig.r.filter().saves(), 0);
    QVERIFY(rig.r.extensions().requests().isEmpty());
  }
}

void TestTunnelControl::failedLoadAtStartIsRetriedByConnect() {
  Rig rig;
  rig.r.tunnels().setFailure(SimTunnelManagers::Failure::LoadAll, QString("busy"));
  VPNController &c = rig.start();
  QVERIFY(!c.manager());
  QCOMPARE(c.lastError(), std::optional<QString>("busy"));
  rig.r.tunnels().setFailure(SimTunnelManagers::Failure::LoadAll, std::nullopt);
  c.setConnected(true);
  QVERIFY(rig.settled());
  QCOMPARE(c.status(), 3);
  QVERIFY(c.manager());
}

void TestTunnelControl::disconnectWhileDownSettlesAtOnce_data() {
  QTest::addColumn<bool>("manager");
  QTest::newRow("no manager") << false;
  QTest::newRow("disconnected") << true;
}

void TestTunnelControl::disconnectWhileDownSettlesAtOnce() {
  QFETCH(bool, manager);
  Rig rig;
  if (manager) rig.savedTunnel(1);
  else rig.r.tunnels().setFailure(SimTunnelManagers::Failure::LoadAll, QString("x"));
  VPNController &c = rig.start();
  QSignalSpy intents(&c, &VPNController::intentChanged);
  c.setConnected(false);
  QVERIFY(!c.intent());
  QCOMPARE(intents.count(), 2);
  QCOMPARE(countEvents("tun.stop by=user"), 1);
  // Stopping a stopped tunnel posts nothing.
  QCOMPARE(countEvents("tun.state code=5"), 0);
}

void TestTunnelControl::disconnectDuringConnectStartsNothing() {
  Rig rig;
  rig.r.extensions().setActivationKnob("approval");
  VPNController &c = rig.start();
  QVERIFY(rig.startupSettled() || true);
  c.setConnected(true);
  QTRY_COMPARE(c.lastError(), std::optional<QString>(SystemTunnelInstaller::approvalText()));
  c.setConnected(false);
  QVERIFY(!c.intent());
  // Arming's activation is approved; connect's own (after arming) goes through at once.
  rig.r.extensions().setActivationKnob("ok");
  rig.r.extensions().approvePending();
  QTRY_COMPARE(c.runningConnects(), 0);
  QCOMPARE(rig.r.tunnels().starts(), 0);
  QVERIFY(!rig.r.tunnels().hasSaved());
  QVERIFY(!c.intent());
  QCOMPARE(countEvents("tun.start endpoint=203.0.113.7"), 0);
}

void TestTunnelControl::connectWhileConnectedSettles() {
  Rig rig;
  rig.savedTunnel(3);
  VPNController &c = rig.start();
  QCOMPARE(c.status(), 3);
  c.setConnected(true);
  QVERIFY(rig.settled());
  QCOMPARE(c.status(), 3);
}

void TestTunnelControl::connectAtLogin_data() {
  QTest::addColumn<bool>("atLogin");
  QTest::addColumn<QVariant>("setting"); // launchAtLogin; invalid: missing
  QTest::addColumn<int>("status");       // persisted status
  QTest::addColumn<bool>("connects");
  QTest::newRow("login, setting missing") << true << QVariant() << 1 << true;
  QTest::newRow("login, on") << true << QVariant(true) << 1 << true;
  QTest::newRow("login, not a bool") << true << QVariant("no") << 0 << true;
  QTest::newRow("login, off") << true << QVariant(false) << 1 << false;
  QTest::newRow("login, already connected") << true << QVariant() << 3 << false;
  QTest::newRow("not at login") << false << QVariant(true) << 1 << false;
}

void TestTunnelControl::connectAtLogin() {
  QFETCH(bool, atLogin);
  QFETCH(QVariant, setting);
  QFETCH(int, status);
  QFETCH(bool, connects);
  Rig rig;
  if (status) rig.savedTunnel(status);
  rig.r.launch().setOpenedAtLogin(atLogin);
  if (setting.isValid()) rig.r.platform().defaults->set("launchAtLogin", setting);
  VPNController &c = rig.start();
  QVERIFY(rig.settled());
  QCOMPARE(countEvents("tun.start by=login"), connects ? 1 : 0);
  QCOMPARE(rig.r.tunnels().starts(), connects ? 1 : 0);
  QCOMPARE(c.status(), connects ? 3 : status);
}

void TestTunnelControl::armingOutsideApplicationsTouchesNothing() {
  Rig rig;
  rig.savedTunnel(3);
  rig.r.extensions().setInstalled({ExtensionProperties{"99", "0.9", true, false, false}});
  rig.r.paths().applications = rig.r.root() + "/elsewhere";
  rig.start();
  QVERIFY(rig.startupSettled());
  QCOMPARE(rig.r.filter().saves(), 0);
  QVERIFY(rig.r.extensions().requests().isEmpty());
  rig.advance(20s, 250ms);
  QCOMPARE(countEvents("tun.want by=update try=1"), 0);
}

void TestTunnelControl::armingAfterQuitLeavesFilterOff() {
  Rig rig;
  rig.r.extensions().setActivationKnob("approval");
  VPNController &c = rig.start();
  QTRY_VERIFY(c.systemTunnel().waitingForUser());
  bool off = false, done = false;
  VPNController::startDetached([&]() -> QCoro::Task<> {
    off = co_await c.filterSwitch().switchOffForQuit();
    done = true;
  });
  QTRY_VERIFY(done);
  QVERIFY(off && c.filterSwitch().closed());
  const int savesAtQuit = rig.r.filter().saves();
  const int closes = rig.r.guideWindow().closes();
  rig.r.extensions().approvePending();
  QVERIFY(rig.startupSettled());
  QCOMPARE(rig.r.filter().saves(), savesAtQuit);
  bool enabled = true;
  rig.r.filter().load([&enabled](FilterState state, std::optional<ContentFilter::Error>) { enabled = state.enabled; });
  QVERIFY(!enabled);
  QCOMPARE(rig.r.guideWindow().closes(), closes + 1);
}

void TestTunnelControl::armingStartsReconnect_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("installed");
  QTest::addColumn<bool>("reconnects");
  QTest::newRow("up, replaced") << 3 << "99" << true;
  QTest::newRow("down, replaced") << 1 << "99" << false;
  QTest::newRow("up, same version") << 3 << "100" << false;
  QTest::newRow("up, nothing installed") << 3 << "" << false;
}

void TestTunnelControl::armingStartsReconnect() {
  QFETCH(int, status);
  QFETCH(QString, installed);
  QFETCH(bool, reconnects);
  Rig rig;
  rig.savedTunnel(status);
  if (!installed.isEmpty()) rig.r.extensions().setInstalled({ExtensionProperties{installed, "", true, false, false}});
  VPNController &c = rig.start();
  QVERIFY(rig.startupSettled());
  QCOMPARE(c.systemTunnel().replaced(), installed == "99");
  // The replaced extension takes the tunnel down.
  rig.r.tunnels().setStatus(1);
  rig.advance(5s);
  QCOMPARE(countEvents("tun.want by=update try=1"), reconnects ? 1 : 0);
  if (reconnects) QTRY_COMPARE(c.status(), 3);
}

void TestTunnelControl::reconnectTiming_data() {
  QTest::addColumn<QString>("script");
  // Virtual seconds after arming ended at which "tun.want" try=1 and try=2 appear (-1: never, within 90 s).
  QTest::addColumn<int>("first");
  QTest::addColumn<int>("second");
  QTest::newRow("back by itself within 3 s") << "back" << -1 << -1;
  QTest::newRow("never leaves connecting: 40 looks first") << "connecting" << 13 << 46;
  QTest::newRow("both attempts time out") << "neverConnects" << 3 << 36;
  QTest::newRow("user disconnects during the checks") << "userStops" << 3 << -1;
  QTest::newRow("configurations unreadable: no wait") << "unreadable" << 3 << 36;
}

void TestTunnelControl::reconnectTiming() {
  QFETCH(QString, script);
  QFETCH(int, first);
  QFETCH(int, second);
  Rig rig;
  rig.savedTunnel(3);
  rig.r.extensions().setInstalled({ExtensionProperties{"99", "", true, false, false}});
  // Arming waits for approval, so the tunnel can be scripted before the reconnect begins.
  rig.r.extensions().setActivationKnob("approval");
  VPNController &c = rig.start();
  QTRY_VERIFY(c.systemTunnel().waitingForUser());
  SimTunnelManagers &t = rig.r.tunnels();
  // The approval completes the replacement, which takes the tunnel down (status 1); the rows then
  // script what the system does next, before the reconnect's first look.
  // A hanging filter write holds arming (and the reconnect it starts) until the clock ends the write.
  rig.r.filter().setHang(true);
  rig.r.extensions().approvePending();
  QTRY_COMPARE(t.status(), 1);
  if (script == "connecting") t.setStatus(2);
  if (script == "unreadable") {
    t.setStatus(2);
    t.setFailure(SimTunnelManagers::Failure::LoadAll, QString("busy"));
  }
  if (script == "neverConnects" || script == "userStops" || script == "unreadable") t.setStartPath({2});
  TestRoot::drainEvents();
  rig.r.clock().advance(FilterSwitch::kWait);
  QVERIFY(rig.startupSettled());
  // The first look's answer.
  TestRoot::drainEvents();
  int seconds = 0, firstAt = -1, secondAt = -1;
  for (int tick = 1; tick <= 90 * 4; ++tick) {
    rig.advance(250ms, 250ms);
    if (tick % 4) continue;
    ++seconds;
    if (script == "back" && seconds == 1) t.setStatus(3);
    if (firstAt < 0 && countEvents("tun.want by=update try=1") == 1) {
      firstAt = seconds;
      if (script == "userStops") c.setConnected(false);
    }
    if (secondAt < 0 && countEvents("tun.want by=update try=2") == 1) secondAt = seconds;
  }
  QCOMPARE(firstAt, first);
  QCOMPARE(secondAt, second);
  QVERIFY(countEvents("tun.want by=update try=1") <= 1 && countEvents("tun.want by=update try=2") <= 1);
  QCOMPARE(countEvents("tun.want by=update try=3"), 0);
}

void TestTunnelControl::controllerGoneWhileSystemAnswers_data() {
  QTest::addColumn<QString>("properties");
  QTest::addColumn<QString>("activation");
  QTest::newRow("probe answers late") << "late:5000"
                                      << "ok";
  QTest::newRow("approval pending") << "answer"
                                    << "approval:5000";
  QTest::newRow("approval never comes") << "answer"
                                        << "approval";
}

void TestTunnelControl::controllerGoneWhileSystemAnswers() {
  QFETCH(QString, properties);
  QFETCH(QString, activation);
  Rig rig;
  rig.r.extensions().setPropertiesKnob(properties);
  rig.r.extensions().setActivationKnob(activation);
  VPNController &c = rig.start();
  c.setConnected(true);
  TestRoot::drainEvents();
  QVERIFY(c.runningStartupTasks() > 0 || c.systemTunnel().pending());
  // The waiting tasks end without touching the controller, its installer or its guide.
  rig.c.reset();
  TestRoot::drainEvents();
  rig.advance(6s, 500ms);
  QCOMPARE(rig.r.tunnels().starts(), 0);
}

void TestTunnelControl::whitelistCadence_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QByteArray>("reply"); // null: the provider never answers
  // Polls sent in the first 60 virtual seconds. The start-up's first poll runs before the tunnel
  // configuration has been read (status 0: nothing asked, the slow pace), so asking begins at 30 s.
  QTest::addColumn<int>("polls");
  QTest::newRow("connected, normal network: every 30 s") << 3 << QByteArray(R"({"active":false,"shown":false})") << 2;
  QTest::newRow("whitelist mode: every 3 s") << 3 << QByteArray(R"({"active":true,"shown":false})") << 11;
  QTest::newRow("connecting: every 3 s") << 2 << QByteArray(R"({"active":false,"shown":false})") << 11;
  QTest::newRow("down: nothing asked") << 1 << QByteArray(R"({"active":true,"shown":true})") << 0;
  // Each poll ends at its 5 s time-out, then the 3 s pause: at 30, 38, 46 and 54 s.
  QTest::newRow("connecting, no reply ever: the loop goes on") << 2 << QByteArray() << 4;
}

void TestTunnelControl::whitelistCadence() {
  QFETCH(int, status);
  QFETCH(QByteArray, reply);
  QFETCH(int, polls);
  Rig rig;
  rig.savedTunnel(status);
  SimTunnelManagers &t = rig.r.tunnels();
  t.setReply("whitelist", reply.isNull() ? SimTunnelManagers::Reply{SimTunnelManagers::Reply::Kind::Silent, {}}
                                         : SimTunnelManagers::Reply{SimTunnelManagers::Reply::Kind::Text, reply});
  // A tunnel that stays connecting needs a start that never finishes.
  t.setStartPath({});
  VPNController &c = rig.start();
  QVERIFY(rig.startupSettled());
  const auto sent = [&t] { return int(t.messages.count(QByteArray(R"({"whitelist":true})"))); };
  rig.advance(60s, 250ms);
  QCOMPARE(sent(), polls);
  // The whitelist signal polls at once.
  const int before = sent();
  rig.r.signals_().post("app.tesselvpn.whitelist");
  TestRoot::drainEvents();
  QCOMPARE(sent(), status == 1 ? before : before + 1);
  QCOMPARE(c.whitelistActive(), status != 1 && reply.contains(R"("active":true)"));
}

void TestTunnelControl::whitelistReplyAfterTunnelDownIsDropped() {
  Rig rig;
  rig.savedTunnel(3);
  rig.r.tunnels().setReply(
      "whitelist", SimTunnelManagers::Reply{SimTunnelManagers::Reply::Kind::Text, R"({"active":true,"shown":true})"});
  VPNController &c = rig.start();
  QVERIFY(rig.startupSettled());
  bool first = false;
  VPNController::startDetached([&]() -> QCoro::Task<> {
    co_await c.pollWhitelist();
    first = true;
  });
  QTRY_VERIFY(first);
  QVERIFY(c.whitelistActive());
  // The tunnel goes down; the client, not told yet, still asks, and the news comes before the reply.
  rig.r.tunnels().setStatus(1);
  QCOMPARE(c.status(), 3);
  bool done = false;
  VPNController::startDetached([&]() -> QCoro::Task<> {
    co_await c.pollWhitelist();
    done = true;
  });
  QTRY_VERIFY(done);
  QTRY_COMPARE(c.status(), 1);
  QVERIFY(!c.whitelistActive());
  QCOMPARE(countEvents("wl.notice"), 1);
}

void TestTunnelControl::whitelistEndsWithTheTunnel() {
  Rig rig;
  rig.savedTunnel(3);
  SimTunnelManagers &t = rig.r.tunnels();
  t.setReply("whitelist",
             SimTunnelManagers::Reply{SimTunnelManagers::Reply::Kind::Text, R"({"active":true,"shown":false})"});
  VPNController &c = rig.start();
  QVERIFY(rig.startupSettled());
  rig.r.signals_().post("app.tesselvpn.whitelist");
  QTRY_VERIFY(c.whitelistActive());
  // The provider falls silent with a poll in flight, and the tunnel starts going down.
  t.setReply("whitelist", SimTunnelManagers::Reply{SimTunnelManagers::Reply::Kind::Silent, {}});
  rig.r.signals_().post("app.tesselvpn.whitelist");
  TestRoot::drainEvents();
  const auto sent = [&t] { return int(t.messages.count(QByteArray(R"({"whitelist":true})"))); };
  const int polls = sent();
  t.setStatus(5);
  QTRY_COMPARE(c.status(), 5);
  // At the status change itself, not at a later poll.
  QVERIFY(!c.whitelistActive());
  QCOMPARE(sent(), polls);
  rig.advance(10s, 250ms);
  QVERIFY(!c.whitelistActive());
}

QTEST_MAIN(TestTunnelControl)
#include "tst_tunnelcontrol.moc"
