// A disconnect asked while connect waits: at whichever wait it arrives, the connect goes no further (no
// activation, no guide step, no filter switch-on, no start) once that wait ends.
#include "core/account/accountfiles.h"
#include "core/controller/vpncontroller.h"
#include "core/state/appfiles.h"
#include "platform/mainthread.h"
#include "support/samples.h"
#include "support/testroot.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

using namespace tessel;
using namespace std::chrono_literals;
using tessel::test::TestRoot;

namespace {

int activationRequests(TestRoot &r) {
  int n = 0;
  for (const QJsonValue &v : r.extensions().requests())
    if (v.toObject().value("kind").toString() == QLatin1String("activate")) ++n;
  return n;
}

int eventsStarting(const QString &prefix) {
  int n = 0;
  for (const QString &line : TestRoot::events())
    if (line.startsWith(prefix)) ++n;
  return n;
}

// What the system and the user have seen of a connect so far.
struct Seen {
  int activations = 0;
  QStringList guideSteps;
  int guideOpens = 0;
  int filterEvents = 0;
  int forward = 0;
  int properties = 0;
};

} // namespace

class TestConnectStop : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void disconnectStopsConnectAtItsNextStep_data();
  void disconnectStopsConnectAtItsNextStep();
};

void TestConnectStop::disconnectStopsConnectAtItsNextStep_data() {
  QTest::addColumn<QString>("wait");
  // Whether the start-up's filter arming has ended before the connect (else it goes on after the
  // disconnect and leads the guide and the filter itself).
  QTest::addColumn<bool>("armed");
  QTest::newRow("account refresh pending") << "account" << true;
  QTest::newRow("filter arming pending") << "arming" << false;
  QTest::newRow("extension state pending") << "probe" << true;
  QTest::newRow("guide's first step shown") << "guide" << true;
  QTest::newRow("activation waits for approval") << "approval" << true;
  QTest::newRow("activation submitted, approval asked after") << "lateApproval" << true;
  QTest::newRow("filter switch-on pending") << "filter" << true;
  QTest::newRow("configuration being saved") << "install" << true;
}

void TestConnectStop::disconnectStopsConnectAtItsNextStep() {
  QFETCH(QString, wait);
  QFETCH(bool, armed);
  TestRoot r;
  VPNProfile p = test::sampleProfile();
  // Without ranges connect refreshes the account once more before the activation.
  if (wait == "account") p.ranges.reset();
  AppFiles::write(SessionFile{"-"}, SessionFile::kFile);
  AppFiles::write(p, VPNProfile::kFile);
  // Arming's activation either waits for the user (the connect then waits for arming) or fails, so the
  // extension is still missing when the connect asks.
  const bool missing = wait == "probe" || wait == "guide" || wait == "approval";
  if (wait == "arming") r.extensions().setActivationKnob("approval");
  if (missing) r.extensions().setActivationKnob("fail:not yet");

  VPNController c(r.platform());
  bool posted = false;
  int forward = 0;
  c.setBringForward([&forward] { ++forward; });
  QVERIFY(QTest::qWaitFor([&] { return c.managerLoaded(); }, 5000));
  if (armed) {
    QVERIFY(QTest::qWaitFor([&] { return c.runningStartupTasks() == 0; }, 5000));
    TestRoot::drainEvents();
  }
  if (missing) r.extensions().setActivationKnob(wait == "approval" ? "approval" : "ok");
  const qsizetype stepsAtConnect = r.guideWindow().steps().size();
  if (wait == "lateApproval") {
    // Arming activated the extension and left the guide at its allow step; the copy is gone again.
    r.extensions().setInstalled({});
    r.extensions().setActivationKnob("approval");
    // The first step comes right before the activation is submitted: the disconnect arrives before
    // the system asks for approval.
    QObject::connect(&c.guide(), &ExtensionGuide::stepChanged, &c, [&] {
      if (posted || c.guide().step() != ExtensionGuide::Step::Before) return;
      posted = true;
      postToMain(&c, [&c] { c.setConnected(false); });
    });
  }
  if (wait == "probe") r.extensions().setPropertiesKnob("silent");
  if (wait == "guide") r.guideWindow().setStaysOpen(true);
  if (wait == "filter") {
    // The filter is off again (as another process could leave it), and the system never answers.
    r.filter().setSaved(FilterState{});
    r.filter().setHang(true);
  }
  if (wait == "install") {
    // The allow step comes right before the configuration is saved: the disconnect arrives while the
    // save is under way.
    r.guideWindow().setStaysOpen(true);
    QObject::connect(&c.guide(), &ExtensionGuide::windowOpenChanged, &c, [&] {
      if (posted || c.guide().step() != ExtensionGuide::Step::Allow) return;
      posted = true;
      postToMain(&c, [&c] { c.setConnected(false); });
    });
  }
  const int propertiesBefore = int(r.extensions().requests().size()) - activationRequests(r);
  const int filterSavesBefore = r.filter().saves();

  c.setConnected(true);
  // Let the connect reach the wait of this row.
  if (wait == "account") QVERIFY(c.accountTask());
  if (wait == "arming") QVERIFY(QTest::qWaitFor([&] { return c.systemTunnel().waitingForUser(); }, 5000));
  if (wait == "probe")
    QVERIFY(QTest::qWaitFor(
        [&] { return int(r.extensions().requests().size()) - activationRequests(r) > propertiesBefore; }, 5000));
  if (wait == "guide") QVERIFY(QTest::qWaitFor([&] { return r.guideWindow().step() == "before"; }, 5000));
  if (wait == "approval")
    QVERIFY(QTest::qWaitFor([&] { return c.lastError() == SystemTunnelInstaller::approvalText(); }, 5000));
  if (wait == "filter") QVERIFY(QTest::qWaitFor([&] { return r.filter().saves() > filterSavesBefore; }, 5000));
  QCOMPARE(c.runningConnects(), 1);

  Seen before;
  if (wait == "install" || wait == "lateApproval") {
    QVERIFY(QTest::qWaitFor([&] { return posted && c.intent() != PowerIntent::Connect; }, 5000));
  } else {
    c.setConnected(false);
  }
  before.activations = activationRequests(r);
  before.guideSteps = r.guideWindow().steps();
  before.guideOpens = r.guideWindow().opens();
  before.filterEvents = eventsStarting("filter.");
  before.forward = forward;
  before.properties = int(r.extensions().requests().size()) - before.activations;

  // The wait ends.
  if (wait == "lateApproval") {
    // The system asks for approval; the user gives it in the system settings.
    QVERIFY(QTest::qWaitFor([&] { return c.systemTunnel().waitingForUser(); }, 5000));
    TestRoot::drainEvents();
    QCOMPARE(r.guideWindow().steps().mid(stepsAtConnect), QStringList{"before"});
    QVERIFY(c.lastError() != SystemTunnelInstaller::approvalText());
  }
  if (wait == "arming" || wait == "approval" || wait == "lateApproval") r.extensions().approvePending();
  if (wait == "probe" || wait == "filter")
    for (int i = 0; i < 160; ++i) {
      r.clock().advance(50ms);
      TestRoot::drainEvents();
    }
  if (wait == "guide") QVERIFY(r.guideWindow().pressContinue());
  QVERIFY(QTest::qWaitFor([&] { return c.runningConnects() == 0; }, 5000));
  QVERIFY(QTest::qWaitFor([&] { return c.runningStartupTasks() == 0; }, 5000));
  TestRoot::drainEvents();

  // Nothing of the connect happened after the disconnect.
  QCOMPARE(activationRequests(r), before.activations);
  QCOMPARE(r.tunnels().starts(), 0);
  QCOMPARE(eventsStarting("tun.start endpoint="), 0);
  // The configuration was being written when the disconnect came; otherwise none is.
  QCOMPARE(r.tunnels().hasSaved(), wait == "install");
  QCOMPARE(forward, before.forward);
  if (armed) {
    QCOMPARE(r.guideWindow().steps(), before.guideSteps);
    QCOMPARE(r.guideWindow().opens(), before.guideOpens);
    QCOMPARE(int(r.extensions().requests().size()) - activationRequests(r), before.properties);
    // A write under way may still record its time-out; no new one is made.
    if (wait == "filter") QCOMPARE(r.filter().saves(), filterSavesBefore + 1);
    else QCOMPARE(eventsStarting("filter."), before.filterEvents);
  }
  // A step shown before the stop is not left on screen.
  QVERIFY(!c.guide().windowOpen());
  QVERIFY(!r.guideWindow().isOpen());
  QVERIFY(c.intent() != PowerIntent::Connect);
}

QTEST_GUILESS_MAIN(TestConnectStop)
#include "tst_connectstop.moc"
