// Clock::sleep(d, context): a loop that sleeps on its context unwinds as soon as the context is gone,
// on a later main-loop turn, and its coroutine frame is freed; each sleeper resumes exactly once.
#include "platform/realclock.h"
#include "platform/sim/virtualclock.h"

#include <QCoreApplication>
#include <QPointer>
#include <QtTest>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

using namespace tessel;
using namespace std::chrono_literals;

namespace {

// Lives in a coroutine frame: its destructor shows that the frame was freed.
struct Sentinel {
  bool *freed;
  ~Sentinel() { *freed = true; }
};

// A context that can tell how many connections watch its end.
class Context : public QObject {
public:
  int watchers() const { return receivers(SIGNAL(destroyed(QObject *))); }
};

// The shape of a periodic refresh: sleep, stop when the owner is gone, work, repeat.
QCoro::Task<> refreshLoop(Clock &clock, QObject *owner, int *turns, bool *freed) {
  Sentinel sentinel{freed};
  QPointer<QObject> self(owner);
  for (;;) {
    co_await clock.sleep(300s, owner);
    if (!self) co_return;
    ++*turns;
  }
}

QCoro::Task<> twoSleeps(Clock &clock, QObject *context, int *first, int *second) {
  co_await clock.sleep(300s, context);
  ++*first;
  co_await clock.sleep(10000s);
  ++*second;
}

QCoro::Task<> oneSleep(Clock &clock, QObject *context, std::chrono::milliseconds d, bool *woke) {
  co_await clock.sleep(d, context);
  *woke = true;
}

} // namespace

class TestClockSleep : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void loopEndsWhenItsContextDies_data();
  void loopEndsWhenItsContextDies();
  void contextThatLivesLeavesTheDelayAsItIs();
  void resumesExactlyOnce();
  void manySleepsKeepOneWatch();
};

void TestClockSleep::loopEndsWhenItsContextDies_data() {
  QTest::addColumn<bool>("virtualClock");
  QTest::newRow("virtual clock") << true;
  QTest::newRow("real clock") << false;
}

void TestClockSleep::loopEndsWhenItsContextDies() {
  QFETCH(bool, virtualClock);
  std::unique_ptr<Clock> clock;
  if (virtualClock) clock = std::make_unique<VirtualClock>();
  else clock = std::make_unique<RealClock>();
  auto owner = std::make_unique<QObject>();
  int turns = 0;
  bool freed = false;
  refreshLoop(*clock, owner.get(), &turns, &freed);
  if (virtualClock) {
    static_cast<VirtualClock &>(*clock).advance(600s);
    QCOMPARE(turns, 2);
  }
  const int before = turns;
  owner.reset();
  QVERIFY(!freed); // never inside the destructor
  QTRY_VERIFY(freed);
  QCOMPARE(turns, before);
}

void TestClockSleep::contextThatLivesLeavesTheDelayAsItIs() {
  VirtualClock clock;
  QObject context;
  bool woke = false;
  oneSleep(clock, &context, 300s, &woke);
  clock.advance(299s);
  QCoreApplication::processEvents();
  QVERIFY(!woke);
  clock.advance(1s);
  QVERIFY(woke);
}

void TestClockSleep::resumesExactlyOnce() {
  VirtualClock clock;
  auto context = std::make_unique<QObject>();
  int first = 0, second = 0;
  twoSleeps(clock, context.get(), &first, &second);
  context.reset();
  QTRY_COMPARE(first, 1);
  // The first sleep's own deadline passes while the coroutine waits in the second one.
  clock.advance(300s);
  QCoreApplication::processEvents();
  QCOMPARE(first, 1);
  QCOMPARE(second, 0);
  clock.advance(10000s);
  QCOMPARE(second, 1);
}

void TestClockSleep::manySleepsKeepOneWatch() {
  VirtualClock clock;
  auto owner = std::make_unique<Context>();
  int turns = 0;
  bool freed = false;
  refreshLoop(clock, owner.get(), &turns, &freed);
  for (int i = 0; i < 20; ++i) clock.advance(300s);
  QCOMPARE(turns, 20);
  QCOMPARE(owner->watchers(), 1);
  owner.reset();
  QTRY_VERIFY(freed);
}

QTEST_GUILESS_MAIN(TestClockSleep)
#include "tst_clocksleep.moc"
