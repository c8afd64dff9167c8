// The quit rules on the simulated system: the confirmation through the alerts port, the filter
// switched off before the process may end, a quit under way refusing a second one, the reasons that
// skip the confirmation, a failed switch-off that keeps the application without asking again, and the
// 7 s budget held while patient switch-ons wait on the system.
#include "core/controller/vpncontroller.h"
#include "core/filter/filterswitch.h"
#include "core/shell/quitrules.h"
#include "core/state/appfiles.h"
#include "support/samples.h"
#include "support/testroot.h"

#include <QtTest>

using namespace tessel;
using tessel::test::TestRoot;

namespace tessel::test {

bool filterEnabled(ContentFilter &filter) {
  bool on = false;
  filter.load([&on](FilterState s, const std::optional<ContentFilter::Error> &) { on = s.enabled; });
  return on;
}

// One application's quit rules over a fresh sim with the filter switched on.
struct QuitFixture {
  TestRoot root;
  FilterSwitch filter{root.platform()};
  int quits = 0;
  QuitRules rules{root.platform(), filter, [this] { ++quits; }};

  QuitFixture() { root.filter().setSaved(TestRoot::switchedOnFilter()); }
  SimAlerts &alerts() { return static_cast<SimAlerts &>(*root.platform().alerts); }
  qsizetype dialogs() { return qsizetype(alerts().shown().size()); }
};

} // namespace tessel::test

using tessel::test::QuitFixture;
using Reason = QuitRules::Reason;

Q_DECLARE_METATYPE(QuitRules::Reason)

class TestQuitRules : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void outcomes_data();
  void outcomes();
  void theDialogAsItIsShown();
  void secondQuitWhileSwitchingOffIsRefused();
  void failedSwitchOffKeepsRunningAndAsksNoMore_data();
  void failedSwitchOffKeepsRunningAndAsksNoMore();
  void closedFilterQuitsAtOnce();
  void budgetHoldsWhilePatientSwitchOnsHang();
};

void TestQuitRules::outcomes_data() {
  QTest::addColumn<Reason>("reason");
  QTest::addColumn<QList<int>>("answers");
  QTest::addColumn<int>("dialogs");
  QTest::addColumn<bool>("quits");
  QTest::newRow("cancel keeps running") << Reason::User << QList<int>{0} << 1 << false;
  QTest::newRow("dismissed keeps running") << Reason::User << QList<int>{} << 1 << false;
  QTest::newRow("close quits after the filter is off") << Reason::User << QList<int>{1} << 1 << true;
  QTest::newRow("session end skips the dialog") << Reason::SessionEnd << QList<int>{0} << 0 << true;
  QTest::newRow("SIGTERM skips the dialog") << Reason::Terminate << QList<int>{0} << 0 << true;
}

void TestQuitRules::outcomes() {
  QFETCH(Reason, reason);
  QFETCH(QList<int>, answers);
  QFETCH(int, dialogs);
  QFETCH(bool, quits);
  QuitFixture f;
  f.alerts().setAnswers(answers);
  QSignalSpy ended(&f.rules, &QuitRules::switchOffEnded);
  QCOMPARE(f.rules.request(reason), QuitRules::Answer::Cancel);
  QCOMPARE(f.dialogs(), dialogs);
  if (quits) {
    QTRY_COMPARE(f.quits, 1);
    QVERIFY(f.filter.closed());
    QVERIFY(!tessel::test::filterEnabled(*f.root.platform().filter));
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended.at(0).at(0).toBool(), true);
    QVERIFY(f.rules.confirmed());
  } else {
    QVERIFY(!f.rules.quitting());
    QVERIFY(!f.rules.confirmed());
    TestRoot::drainEvents();
    QCOMPARE(f.quits, 0);
    QCOMPARE(f.root.filter().saves(), 0);
    QVERIFY(tessel::test::filterEnabled(*f.root.platform().filter));
    // Asked again next time: nothing was agreed.
    f.alerts().setAnswers({0});
    f.rules.request(Reason::User);
    QCOMPARE(f.dialogs(), 2);
  }
}

void TestQuitRules::theDialogAsItIsShown() {
  QuitFixture f;
  f.alerts().setAnswers({0});
  f.rules.request(Reason::User);
  const auto shown = f.alerts().shown();
  QCOMPARE(shown.size(), size_t(1));
  QCOMPARE(shown[0].title, QStringLiteral("Закрыть ВармоVPN?"));
  QCOMPARE(shown[0].text, QStringLiteral("Без программы ChatGPT, Claude и другие сервисы из списка не защищены: если "
                                         "туннель выключен или оборвётся, они пойдут напрямую с вашего адреса.\n\n"
                                         "Закройте их перед выходом."));
  QCOMPARE(shown[0].buttons, (QStringList{QStringLiteral("Отмена"), QStringLiteral("Закрыть")}));
}

void TestQuitRules::secondQuitWhileSwitchingOffIsRefused() {
  QuitFixture f;
  f.root.filter().setHang(true);
  f.alerts().setAnswers({1, 1});
  QSignalSpy ended(&f.rules, &QuitRules::switchOffEnded);
  f.rules.request(Reason::User);
  QVERIFY(f.rules.quitting());
  QTRY_COMPARE(f.root.filter().saves(), 1);
  for (Reason again : {Reason::User, Reason::Terminate, Reason::SessionEnd})
    QCOMPARE(f.rules.request(again), QuitRules::Answer::Cancel);
  QCOMPARE(f.dialogs(), 1);
  QCOMPARE(f.root.filter().saves(), 1);
  // The bound ends the attempt; nothing quits.
  f.root.clock().advance(FilterSwitch::kWait);
  QTRY_COMPARE(ended.size(), 1);
  QCOMPARE(ended.at(0).at(0).toBool(), false);
  QVERIFY(!f.rules.quitting());
  QCOMPARE(f.quits, 0);
}

void TestQuitRules::failedSwitchOffKeepsRunningAndAsksNoMore_data() {
  QTest::addColumn<bool>("load"); // the load fails, else the save
  QTest::newRow("the save fails") << false;
  // The filter's state is unknown: not a switch-off.
  QTest::newRow("the load fails") << true;
}

void TestQuitRules::failedSwitchOffKeepsRunningAndAsksNoMore() {
  QFETCH(bool, load);
  QuitFixture f;
  const ContentFilter::Error busy{QString::fromLatin1(ContentFilter::kErrorDomain), 5, "busy"};
  if (load) f.root.filter().setFailLoad(busy);
  else f.root.filter().setFailSave(busy);
  f.alerts().setAnswers({1, 1});
  QSignalSpy ended(&f.rules, &QuitRules::switchOffEnded);
  f.rules.request(Reason::User);
  QTRY_COMPARE(ended.size(), 1);
  QCOMPARE(ended.at(0).at(0).toBool(), false);
  QVERIFY(!f.rules.quitting());
  QVERIFY(f.rules.confirmed());
  QVERIFY(!f.filter.closed());
  // Still on; without a load nothing was saved either.
  QCOMPARE(f.root.filter().saves(), load ? 0 : 1);
  f.root.filter().setFailLoad(std::nullopt);
  QVERIFY(tessel::test::filterEnabled(*f.root.platform().filter));
  TestRoot::drainEvents();
  QCOMPARE(f.quits, 0);
  // The system recovers: the next quit asks nothing and ends once the filter is off.
  f.root.filter().setFailSave(std::nullopt);
  f.rules.request(Reason::User);
  QTRY_COMPARE(f.quits, 1);
  QCOMPARE(f.dialogs(), 1);
  QVERIFY(!tessel::test::filterEnabled(*f.root.platform().filter));
}

void TestQuitRules::closedFilterQuitsAtOnce() {
  QuitFixture f;
  bool off = false;
  [](FilterSwitch &filter, bool &out) -> QCoro::Task<> { out = co_await filter.switchOffForQuit(); }(f.filter, off);
  QTRY_VERIFY(f.filter.closed());
  const int saves = f.root.filter().saves();
  QCOMPARE(f.rules.request(Reason::User), QuitRules::Answer::Now);
  QCOMPARE(f.quits, 1);
  QCOMPARE(f.dialogs(), 0);
  QCOMPARE(f.root.filter().saves(), saves);
}

void TestQuitRules::budgetHoldsWhilePatientSwitchOnsHang() {
  QuitFixture f;
  AppFiles::write(tessel::test::sampleProfile(), VPNProfile::kFile);
  f.root.filter().setHang(true);
  // Two patient switch-ons the system never answers (300 s each): the filter's pool is full.
  for (int i = 0; i < 2; ++i) VPNController::startDetached([&f]() -> QCoro::Task<> { co_await f.filter.enable(true); });
  QTRY_COMPARE(f.root.filter().saves(), 1);
  QSignalSpy ended(&f.rules, &QuitRules::switchOffEnded);
  f.rules.request(Reason::Terminate);
  TestRoot::drainEvents();
  f.root.clock().advance(FilterSwitch::kWait - std::chrono::milliseconds(1));
  TestRoot::drainEvents();
  QCOMPARE(ended.size(), 0);
  // 7 s after the quit, not 300: the attempt is abandoned, and may be made again.
  f.root.clock().advance(std::chrono::milliseconds(1));
  QTRY_COMPARE(ended.size(), 1);
  QCOMPARE(ended.at(0).at(0).toBool(), false);
  QVERIFY(!f.rules.quitting());
  QCOMPARE(f.quits, 0);
  QCOMPARE(f.rules.request(Reason::Terminate), QuitRules::Answer::Cancel);
  QVERIFY(f.rules.quitting());
  f.root.clock().advance(FilterSwitch::kWait);
  QTRY_COMPARE(ended.size(), 2);
  // The switch-ons end at their own time-out; then a quit goes through.
  f.root.clock().advance(FilterSwitch::kPatientWait);
  TestRoot::drainEvents();
  f.root.filter().setHang(false);
  f.rules.request(Reason::Terminate);
  QTRY_COMPARE(f.quits, 1);
  QVERIFY(!tessel::test::filterEnabled(*f.root.platform().filter));
}

QTEST_GUILESS_MAIN(TestQuitRules)
#include "tst_quitrules.moc"
