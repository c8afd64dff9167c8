// The approval guide on the simulated window: which window it keeps, when explain() goes on, where the
// window is moved and what its buttons do; without a window every step counts as seen at once.
#include "core/controller/vpncontroller.h"
#include "core/extension/guide.h"
#include "support/testroot.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

using namespace tessel;
using tessel::test::TestRoot;
using Step = ExtensionGuide::Step;

namespace tessel::test {

// A file that is missing or is not JSON gives an empty object, so the checks on its fields fail
// instead of crashing.
QJsonObject recordIn(const QString &file) { return QJsonDocument::fromJson(TestRoot::readFile(file)).object(); }

// A caller that awaits explain(), as activation does.
QCoro::Task<> explainThen(ExtensionGuide &guide, int *after) {
  // A QCoro task starts running when it is called, so explain() has already shown its step when
  // explainThen returns. The counter then tells whether explain() has finished. The guide and the
  // counter are not copied and must outlive the task.
  co_await guide.explain();
  ++*after;
}

// A sim root whose guide windows stay open until the test (as the user) or a caller closes them.
struct OpenRig {
  // The order of the members matters: the window reference and the guide are both built from the
  // root, and the guide is destroyed first, while the window it closes still exists.
  TestRoot root;
  SimGuideWindow &window = root.guideWindow();
  ExtensionGuide guide{root.platform()};
  // Set before any step is shown; otherwise each step would count as seen at once, as in the first
  // test.
  OpenRig() { window.setStaysOpen(true); }
};

} // namespace tessel::test

using namespace tessel::test;

class TestGuide : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void withoutWindowEveryStepIsSeenAtOnce();
  void recordAppendsAcrossProcesses();
  void withoutSimRootNothingIsWritten();
  void controllerGuideRecordsUnderSimFolder();
  void explainWaitsForTheUser_data();
  void explainWaitsForTheUser();
  void settingsDuringBeforeReusesTheWindow();
  void closingDuringAllowForgetsTheWindow();
  void nextWithoutPendingExplainDoesNothing();
  void closeThenShowKeepsTheNewWindow_data();
  void closeThenShowKeepsTheNewWindow();
  void secondExplainEndsTheFirst();
  void placementOnlyForTheWindowShown();
  void settingsButtonOpensTheSetting_data();
  void settingsButtonOpensTheSetting();
  void stepIsPublished();
  void callbacksAfterTheGuideIsGoneDoNothing();
};

// Here setStaysOpen is not called, so no window opens. Steps are still recorded, and explain()
// finishes within the call itself instead of holding activation up.
void TestGuide::withoutWindowEveryStepIsSeenAtOnce() {
  TestRoot root;
  ExtensionGuide guide(root.platform());
  QCOMPARE(guide.step(), Step::Before);
  int after = 0;
  auto task = explainThen(guide, &after);
  QCOMPARE(after, 1); // no main-loop turn needed
  QVERIFY(task.isReady());
  QVERIFY(!guide.windowOpen());
  guide.showSettings();
  QCOMPARE(guide.step(), Step::Settings);
  guide.next(); // harmless without a pending explain()
  guide.showAllow();
  guide.closeWindow();
  guide.showAllow(); // a step after closing is recorded as well
  TestRoot::drainEvents();
  QCOMPARE(guide.step(), Step::Allow);
  QVERIFY(!guide.windowOpen());
  SimGuideWindow &w = root.guideWindow();
  // The second allow is listed although the step did not change: the record keeps each showing,
  // whereas stepChanged reports only changes.
  QCOMPARE(w.steps(), (QStringList{"before", "settings", "allow", "allow"}));
  // The request to close is counted even though there was no window to close.
  QCOMPARE(w.closes(), 1);
  QCOMPARE(w.opens(), 0);
  QCOMPARE(w.placements(), QStringList());
  const QString file = root.simRoot() + QStringLiteral("/guide.json");
  QCOMPARE(recordIn(file).value("closes"), QJsonValue(1));
  // Private, like the rest of the sim folder.
  QCOMPARE(QFile::permissions(file) & 0x0077, QFileDevice::Permissions());
}

// Two window objects that share nothing but the sim folder stand for two processes. The second
// must add to what it finds in the file and not start over.
void TestGuide::recordAppendsAcrossProcesses() {
  TestRoot root;
  {
    SimGuideWindow first(root.simRoot());
    first.open(QStringLiteral("settings"));
  }
  SimGuideWindow second(root.simRoot());
  second.open(QStringLiteral("allow"));
  QCOMPARE(second.steps(), (QStringList{"settings", "allow"}));
  QCOMPARE(root.guideWindow().steps(), (QStringList{"settings", "allow"}));
}

void TestGuide::withoutSimRootNothingIsWritten() {
  TestRoot root;
  SimGuideWindow memory{QString()};
  memory.setStaysOpen(true);
  // A number other than 0 means that a window is open.
  QVERIFY(memory.open(QStringLiteral("settings")) != 0);
  memory.place(GuideWindow::Placement::LeftEdge);
  QCOMPARE(memory.steps(), QStringList{"settings"});
  QCOMPARE(memory.placements(), QStringList{"leftEdge"});
  QVERIFY(!QFile::exists(root.simRoot() + QStringLiteral("/guide.json")));
}

// The record is read after the controller is gone. Since it holds just the settings step, neither
// creating nor destroying the controller shows a step.
void TestGuide::controllerGuideRecordsUnderSimFolder() {
  TestRoot root;
  {
    VPNController controller(root.platform(), Startup::ReadOnly);
    QVERIFY(!controller.guide().windowOpen());
    QCOMPARE(controller.guide().step(), Step::Before);
    controller.guide().showSettings();
    // as_const selects the const overload of guide(), which must lead to the same guide as the
    // other one.
    QCOMPARE(std::as_const(controller).guide().step(), Step::Settings);
  }
  QStringList steps;
  for (const auto &v : recordIn(root.simRoot() + QStringLiteral("/guide.json")).value("steps").toArray())
    steps << v.toString();
  QCOMPARE(steps, QStringList{"settings"});
}

void TestGuide::explainWaitsForTheUser_data() {
  QTest::addColumn<QString>("how");
  QTest::newRow("continue button") << "continue";
  QTest::newRow("window closed by the user") << "close";
  QTest::newRow("next() by a caller") << "next";
  QTest::newRow("closeWindow() by a caller") << "closeWindow";
}

// Covers the four ways to end a pending explain(). In each, the caller must first stay suspended
// through a full turn of the event loop and then go on once.
void TestGuide::explainWaitsForTheUser() {
  QFETCH(QString, how);
  OpenRig rig;
  int after = 0;
  auto task = explainThen(rig.guide, &after);
  TestRoot::drainEvents();
  QCOMPARE(after, 0);
  QVERIFY(rig.guide.windowOpen());
  QCOMPARE(rig.window.step(), QStringLiteral("before"));
  QCOMPARE(rig.window.placements(), QStringList{"center"});
  QVERIFY(!rig.window.pressSettings()); // the before step has no settings button
  if (how == "continue") QVERIFY(rig.window.pressContinue());
  if (how == "close") QVERIFY(rig.window.userClose());
  if (how == "next") rig.guide.next();
  if (how == "closeWindow") rig.guide.closeWindow();
  // Waits instead of comparing at once, because a close by the user is handled in a later turn of
  // the event loop.
  QTRY_COMPARE(after, 1);
  // Only a closing forgets the window.
  QCOMPARE(rig.guide.windowOpen(), how == "continue" || how == "next");
  QCOMPARE(rig.window.isOpen(), rig.guide.windowOpen());
  QCOMPARE(rig.guide.step(), Step::Before);
}

// Showing another step while explain() is pending changes the content of the same window, but does
// not count as the user having seen the explanation. The caller stays suspended until next().
void TestGuide::settingsDuringBeforeReusesTheWindow() {
  OpenRig rig;
  int after = 0;
  auto task = explainThen(rig.guide, &after);
  const quint64 first = rig.window.window();
  QVERIFY(first != 0);
  rig.guide.showSettings();
  QCOMPARE(rig.window.window(), first);
  QCOMPARE(rig.window.step(), QStringLiteral("settings"));
  // Moved on the next turn, once the window has its new size.
  QCOMPARE(rig.window.placements(), QStringList{"center"});
  TestRoot::drainEvents();
  QCOMPARE(rig.window.placements(), (QStringList{"center", "leftEdge"}));
  QCOMPARE(rig.window.opens(), 1);
  QCOMPARE(rig.window.steps(), (QStringList{"before", "settings"}));
  QCOMPARE(after, 0);
  QVERIFY(!rig.window.pressContinue()); // no continue button in the settings step
  TestRoot::drainEvents();
  QCOMPARE(after, 0);
  // next() resumes the waiting caller directly, so the counter is already 1 on the following line
  // with no event loop turn between.
  rig.guide.next();
  QCOMPARE(after, 1);
  QVERIFY(rig.guide.windowOpen());
}

void TestGuide::closingDuringAllowForgetsTheWindow() {
  OpenRig rig;
  rig.guide.showAllow();
  TestRoot::drainEvents();
  QCOMPARE(rig.window.placements(), QStringList{"bottom"});
  const quint64 first = rig.window.window();
  QVERIFY(rig.window.userClose());
  // The guide learns of the user's close later, through the event loop, so its state is polled
  // here.
  QTRY_VERIFY(!rig.guide.windowOpen());
  QCOMPARE(rig.guide.step(), Step::Allow); // kept while no window exists
  rig.guide.showAllow();
  QVERIFY(rig.guide.windowOpen());
  // The numbers tell windows apart: a new one shows that the step was not sent to the closed
  // window.
  QVERIFY(rig.window.window() != first);
  QCOMPARE(rig.window.opens(), 2);
  QCOMPARE(rig.window.userCloses(), 1);
  TestRoot::drainEvents();
  QCOMPARE(rig.window.placements(), (QStringList{"bottom", "bottom"}));
}

// next() with nobody waiting must not be remembered. If it were, the explain() further down would
// finish at once and the user would not get to read the step.
void TestGuide::nextWithoutPendingExplainDoesNothing() {
  OpenRig rig;
  QSignalSpy steps(&rig.guide, &ExtensionGuide::stepChanged);
  rig.guide.showSettings();
  rig.guide.next();
  rig.guide.next();
  TestRoot::drainEvents();
  QVERIFY(rig.guide.windowOpen());
  QCOMPARE(rig.guide.step(), Step::Settings);
  QCOMPARE(steps.count(), 1);
  QCOMPARE(rig.window.closes(), 0);
  // An explain() after it still waits: nothing was completed in advance.
  int after = 0;
  auto task = explainThen(rig.guide, &after);
  TestRoot::drainEvents();
  QCOMPARE(after, 0);
  rig.guide.next();
  QCOMPARE(after, 1);
}

void TestGuide::closeThenShowKeepsTheNewWindow_data() {
  QTest::addColumn<bool>("byUser");
  QTest::newRow("closed by the user, shown before the close is handled") << true;
  QTest::newRow("closed by a caller, shown at once") << false;
}

// A close that is handled late may arrive when a newer window is already up. The guide must forget
// a window only if the closed one is still its current one, or the new window would stay on screen
// with nobody able to close it.
void TestGuide::closeThenShowKeepsTheNewWindow() {
  QFETCH(bool, byUser);
  OpenRig rig;
  rig.guide.showSettings();
  TestRoot::drainEvents();
  const quint64 old = rig.window.window();
  if (byUser) QVERIFY(rig.window.userClose());
  else rig.guide.closeWindow();
  // No events are processed between the close and this call, which creates the very overlap under
  // test.
  rig.guide.showAllow();
  const quint64 shown = rig.window.window();
  QVERIFY(shown != 0 && shown != old);
  // The old window's close handling runs now and must leave the new one alone.
  TestRoot::drainEvents();
  QVERIFY(rig.guide.windowOpen());
  QCOMPARE(rig.window.window(), shown);
  // Two moves in total, one for each window, so the late handling did not move the new window
  // again.
  QCOMPARE(rig.window.placements(), (QStringList{"leftEdge", "bottom"}));
  // So the caller's closing at the end of the guidance reaches it.
  rig.guide.closeWindow();
  QVERIFY(!rig.window.isOpen());
  QVERIFY(!rig.guide.windowOpen());
}

// At most one explain() can be pending. A new call releases the earlier caller at once, which
// would otherwise wait for good, and both share one window.
void TestGuide::secondExplainEndsTheFirst() {
  OpenRig rig;
  int first = 0, second = 0;
  auto a = explainThen(rig.guide, &first);
  QCOMPARE(first, 0);
  auto b = explainThen(rig.guide, &second);
  QCOMPARE(first, 1);
  QCOMPARE(second, 0);
  QCOMPARE(rig.window.opens(), 1);
  QVERIFY(rig.window.pressContinue());
  // The button now completes the second call, and the check below shows that the first is not
  // resumed twice.
  QCOMPARE(second, 1);
  QCOMPARE(first, 1);
}

// The move is put off until the next turn of the event loop, so the window may be gone by then. A
// move still pending must be dropped after a close by the caller and equally after one by the
// user.
void TestGuide::placementOnlyForTheWindowShown() {
  OpenRig rig;
  rig.guide.showSettings();
  rig.guide.closeWindow(); // before the move's turn
  TestRoot::drainEvents();
  QCOMPARE(rig.window.placements(), QStringList());
  rig.guide.showAllow();
  QVERIFY(rig.window.userClose()); // before the move's turn: nothing moves
  TestRoot::drainEvents();
  QCOMPARE(rig.window.placements(), QStringList());
  QVERIFY(!rig.guide.windowOpen());
}

// Opening depends on the kind of address: a file, or a web address that names a host. The last row
// has a permitted scheme but an empty host between its slashes, so the scheme alone is not enough.
void TestGuide::settingsButtonOpensTheSetting_data() {
  QTest::addColumn<QString>("url");
  QTest::addColumn<bool>("opened");
  QTest::newRow("https") << "https://help.example.org/approval" << true;
  QTest::newRow("file") << "file:///opt/Applications/TesselVPN.app/Contents/Resources/approval.html" << true;
  QTest::newRow("not set: nothing is opened") << "" << false;
  QTest::newRow("javascript: refused") << "javascript:alert(1)" << false;
  QTest::newRow("macOS settings: refused")
      << "x-apple.systempreferences:com.apple.LoginItems-Settings.extension" << false;
  QTest::newRow("web without a host: refused") << "https:///approval" << false;
}

void TestGuide::settingsButtonOpensTheSetting() {
  QFETCH(QString, url);
  QFETCH(bool, opened);
  OpenRig rig;
  // Changed after the guide was built, so the guide has to read the setting when it is needed and
  // not keep a copy from its construction.
  rig.root.platform().settings.approvalSettingsUrl = url;
  QCOMPARE(rig.guide.settingsUrl(), url);
  rig.guide.showSettings();
  // The press itself succeeds in every row; a refused address shows only in the workspace, where
  // nothing was opened.
  QVERIFY(rig.window.pressSettings());
  QCOMPARE(rig.root.workspace().opened(), opened ? QStringList{url} : QStringList());
  QVERIFY(rig.window.pressSettings()); // each press opens it again
  QCOMPARE(rig.root.workspace().opened().size(), opened ? 2 : 0);
  QVERIFY(rig.guide.windowOpen()); // the window stays
}

// Signals report changes, not calls. Before to settings is one, settings again is none, and allow
// is the second. The window signal comes once for opening, stays silent while steps reuse the
// window, and comes again on closing.
void TestGuide::stepIsPublished() {
  OpenRig rig;
  QSignalSpy spy(&rig.guide, &ExtensionGuide::stepChanged);
  QSignalSpy open(&rig.guide, &ExtensionGuide::windowOpenChanged);
  QCOMPARE(rig.guide.property("step").value<Step>(), Step::Before);
  rig.guide.showSettings();
  rig.guide.showSettings();
  rig.guide.showAllow();
  QCOMPARE(spy.count(), 2);
  QCOMPARE(rig.guide.property("step").value<Step>(), Step::Allow);
  QCOMPARE(open.count(), 1);
  rig.guide.closeWindow();
  QCOMPARE(open.count(), 2);
  QCOMPARE(rig.guide.property("windowOpen").toBool(), false);
}

// The window outlives the guide, so callbacks the guide left in it could run on a destroyed
// object. Opening and closing the window afterwards would trigger such a leftover.
void TestGuide::callbacksAfterTheGuideIsGoneDoNothing() {
  TestRoot root;
  root.guideWindow().setStaysOpen(true);
  {
    // The inner scope ends the guide's life while its window is still open, which makes its
    // destructor do the closing.
    ExtensionGuide guide(root.platform());
    guide.showSettings();
    QVERIFY(root.guideWindow().isOpen());
  }
  // The guide closed its window as it went; a window opened after it reports to nobody.
  QVERIFY(!root.guideWindow().isOpen());
  QVERIFY(root.guideWindow().open(QStringLiteral("allow")) != 0);
  QVERIFY(root.guideWindow().userClose());
  TestRoot::drainEvents();
  QCOMPARE(root.workspace().opened(), QStringList());
}

QTEST_GUILESS_MAIN(TestGuide)
#include "tst_guide.moc"
