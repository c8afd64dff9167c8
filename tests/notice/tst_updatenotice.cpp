// Update notices: the stored verdict, one notification per verdict, the signal, and the controller's
// `updateRequired` following the verdict through its update watch.
#include "core/controller/vpncontroller.h"
#include "core/notice/updatenotice.h"
#include "support/testroot.h"

#include <QSignalSpy>
#include <QtTest>

using namespace tessel;
using tessel::test::TestRoot;
using Authorization = UserNotifications::Authorization;

namespace {

std::optional<NoticeStored> stored() { return UpdateNotice::stored(); }
// Counts all update signals posted in this root since it was made, so tests with several verdicts
// compare a running total.
int updateSignals(TestRoot &root) {
  return int(root.signals_().posted().count(QStringLiteral("app.tesselvpn.update")));
}

} // namespace

// Each test makes its own TestRoot, so files, notifications and signal counts start afresh. Work
// set off by apply() and allow() is finished by drainEvents(), which therefore stands before the
// checks.
class TestUpdateNotice : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void absentHeaderChangesNothing();
  void verdictText_data();
  void verdictText();
  void requiredTwiceAnnouncesOnceThenClears();
  void notPermittedIsAnnouncedAfterAllow();
  void quickVerdictsDoNotAnnounceStale();
  void quickRepeatAnnouncesOnce();
  void startReadsNotice_data();
  void startReadsNotice();
};

// No value means the response had no header, which differs from an empty one: verdictText() shows
// that "" is stored and signalled as not required, while here nothing is written or posted.
void TestUpdateNotice::absentHeaderChangesNothing() {
  TestRoot root;
  UpdateNotice::apply(root.platform(), std::nullopt);
  TestRoot::drainEvents();
  QVERIFY(!QFile::exists(root.container() + "/notice.json"));
  QVERIFY(!QFile::exists(root.privateSupport() + "/notice.json"));
  QCOMPARE(updateSignals(root), 0);
  QCOMPARE(root.notifications().addCount(), 0);
}

// Only the exact text "1" means required. Nothing is trimmed or read as a number, so " 1 " and
// "01" count as not required.
void TestUpdateNotice::verdictText_data() {
  QTest::addColumn<QString>("header");
  QTest::addColumn<bool>("required");
  QTest::newRow("1") << "1" << true;
  QTest::newRow("0") << "0" << false;
  QTest::newRow("word") << "yes" << false;
  QTest::newRow("leading zero") << "01" << false;
  QTest::newRow("spaces") << " 1 " << false;
  QTest::newRow("empty") << "" << false;
}

void TestUpdateNotice::verdictText() {
  QFETCH(QString, header);
  QFETCH(bool, required);
  TestRoot root;
  root.notifications().setAuthorization(Authorization::Authorized);
  UpdateNotice::apply(root.platform(), header);
  TestRoot::drainEvents();
  // The second member says whether the verdict was announced. With permission given, it follows
  // the first: "1" stores {true, true} and any other text {false, false}.
  QCOMPARE(stored(), (NoticeStored{required, required}));
  QCOMPARE(root.notifications().addCount(), required ? 1 : 0);
  // The signal is posted for "not required" as well, even though there was no earlier verdict to
  // change.
  QCOMPARE(updateSignals(root), 1);
}

// Takes one controller through the verdicts 1, 1, 0, 1, to show that a repeat stays quiet and that
// a cleared notice can be announced again.
void TestUpdateNotice::requiredTwiceAnnouncesOnceThenClears() {
  TestRoot root;
  VPNController c(root.platform());
  // Lets the controller's start-up work finish first, so that what is counted below comes from the
  // verdicts alone.
  TestRoot::drainEvents();
  QVERIFY(!c.updateRequired());

  UpdateNotice::apply(root.platform(), QStringLiteral("1"));
  TestRoot::drainEvents();
  QVERIFY(c.updateRequired());
  UpdateNotice::apply(root.platform(), QStringLiteral("1"));
  TestRoot::drainEvents();
  QCOMPARE(root.notifications().addCount(), 1);
  auto shown = root.notifications().delivered();
  // Has to hold before shown[0] is used; a failed check leaves the test.
  QCOMPARE(shown.size(), size_t(1));
  QCOMPARE(shown[0].identifier, QStringLiteral("tesselvpn.update"));
  // The string table's texts, not their keys.
  QCOMPARE(shown[0].title, qtTrId("home.update.title"));
  QCOMPARE(shown[0].body, qtTrId("home.update.text"));
  // qtTrId() returns the key itself when no translation is loaded. The two comparisons above would
  // then pass with bare keys, and these two catch that.
  QVERIFY(shown[0].title != QStringLiteral("home.update.title"));
  QVERIFY(shown[0].body != QStringLiteral("home.update.text"));
  QCOMPARE(stored(), (NoticeStored{true, true}));

  // Takes back the notification on show and resets the announced mark. Without the reset, the next
  // "1" would look like a repeat and stay silent.
  UpdateNotice::apply(root.platform(), QStringLiteral("0"));
  TestRoot::drainEvents();
  QVERIFY(root.notifications().delivered().empty());
  QCOMPARE(stored(), (NoticeStored{false, false}));
  QVERIFY(!c.updateRequired()); // through the update watch, not read by hand

  UpdateNotice::apply(root.platform(), QStringLiteral("1"));
  TestRoot::drainEvents();
  // addCount() is a total and reaches 2, while delivered() lists what is on show now and holds
  // one, as the first was withdrawn.
  QCOMPARE(root.notifications().addCount(), 2);
  QCOMPARE(root.notifications().delivered().size(), size_t(1));
  QVERIFY(c.updateRequired());
  // One signal for each of the four verdicts, the repeated "1" included.
  QCOMPARE(updateSignals(root), 4);
}

// A verdict that could not be shown is stored as required but not announced, {true, false}. That
// mark is what lets a later allow() catch up.
void TestUpdateNotice::notPermittedIsAnnouncedAfterAllow() {
  TestRoot root;
  root.notifications().setAuthorization(Authorization::Denied);
  UpdateNotice::apply(root.platform(), QStringLiteral("1"));
  TestRoot::drainEvents();
  QCOMPARE(root.notifications().addCount(), 0);
  QCOMPARE(stored(), (NoticeStored{true, false}));
  // Still denied at the next start: nothing yet.
  UpdateNotice::allow(root.platform());
  TestRoot::drainEvents();
  QCOMPARE(root.notifications().addCount(), 0);
  // The user allows notifications; the next start announces it, once.
  root.notifications().setAuthorization(Authorization::Authorized);
  UpdateNotice::allow(root.platform());
  TestRoot::drainEvents();
  QCOMPARE(root.notifications().addCount(), 1);
  QCOMPARE(stored(), (NoticeStored{true, true}));
  // The stored notice is now marked as announced, so a further start adds nothing.
  UpdateNotice::allow(root.platform());
  TestRoot::drainEvents();
  QCOMPARE(root.notifications().addCount(), 1);
}

void TestUpdateNotice::quickVerdictsDoNotAnnounceStale() {
  // "1" then "0" before the permission answer arrives: the late answer must not bring back a
  // required, announced notice over the newer verdict.
  TestRoot root;
  root.notifications().setAuthorization(Authorization::Authorized);
  UpdateNotice::apply(root.platform(), QStringLiteral("1"));
  // No events are drained between the two calls, so the first verdict's permission answer is still
  // on its way when the second is stored.
  UpdateNotice::apply(root.platform(), QStringLiteral("0"));
  TestRoot::drainEvents();
  QCOMPARE(root.notifications().addCount(), 0);
  QCOMPARE(stored(), (NoticeStored{false, false}));
}

// Three calls are under way before any permission answer is handled. The check for "already
// announced" must also hold when the answers arrive, or each call could add a notification of its
// own.
void TestUpdateNotice::quickRepeatAnnouncesOnce() {
  TestRoot root;
  root.notifications().setAuthorization(Authorization::Authorized);
  UpdateNotice::apply(root.platform(), QStringLiteral("1"));
  UpdateNotice::apply(root.platform(), QStringLiteral("1"));
  UpdateNotice::allow(root.platform());
  TestRoot::drainEvents();
  QCOMPARE(root.notifications().addCount(), 1);
  QCOMPARE(stored(), (NoticeStored{true, true}));
}

// A file is taken whole or not at all. The row "missing member" says true for updateRequired, yet
// without "announced" it counts as no verdict.
void TestUpdateNotice::startReadsNotice_data() {
  QTest::addColumn<QByteArray>("file");
  QTest::addColumn<bool>("required");
  QTest::newRow("required") << QByteArray(R"({"updateRequired":true,"announced":false})") << true;
  QTest::newRow("not required") << QByteArray(R"({"updateRequired":false,"announced":false})") << false;
  QTest::newRow("missing member") << QByteArray(R"({"updateRequired":true})") << false;
  QTest::newRow("wrong type") << QByteArray(R"({"updateRequired":1,"announced":false})") << false;
  QTest::newRow("not json") << QByteArray("{") << false;
}

void TestUpdateNotice::startReadsNotice() {
  QFETCH(QByteArray, file);
  QFETCH(bool, required);
  TestRoot root;
  // Written before the controller is made, because the stored verdict is read during construction:
  // updateRequired() is checked before any event is handled.
  TestRoot::writeFile(root.container() + "/notice.json", file);
  VPNController c(root.platform());
  QCOMPARE(c.updateRequired(), required);
  TestRoot::drainEvents();
  // allow() at start announces a stored, unannounced verdict.
  QCOMPARE(root.notifications().authorizationRequests(), 1);
  // Permission is asked for once in every row, but only a stored, required verdict leads to a
  // notification.
  QCOMPARE(root.notifications().addCount(), required ? 1 : 0);
}

QTEST_GUILESS_MAIN(TestUpdateNotice)
#include "tst_updatenotice.moc"
