// One run at a time: callers during a run wait for it and start nothing; the run may outlive its owner.
#include "core/util/singleflight.h"

#include <QPromise>
#include <QtTest>
#include <qcoro/qcorofuture.h>

using tessel::SingleFlight;

class TestSingleFlight : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void callersShareTheRunInFlight();
};

namespace {

// A run that waits for `gate`, counting its starts.
std::function<QCoro::Task<>()> gatedRun(int &starts, QFuture<void> gate) {
  return [&starts, gate]() -> QCoro::Task<> {
    ++starts;
    return [](QFuture<void> g) -> QCoro::Task<> { co_await g; }(gate);
  };
}

} // namespace

void TestSingleFlight::callersShareTheRunInFlight() {
  int starts = 0;
  QPromise<void> gate;
  gate.start();
  auto flight = std::make_unique<SingleFlight>();
  QCoro::Task<> first = flight->run(gatedRun(starts, gate.future()));
  QCoro::Task<> second = flight->run(gatedRun(starts, gate.future()));
  QCOMPARE(starts, 1);
  QVERIFY(flight->inFlight());
  const QFuture<void> running = *flight->inFlight();
  // The owner goes while the run waits: both callers still see it end.
  flight.reset();
  gate.finish();
  QCoro::waitFor(std::move(first));
  QCoro::waitFor(std::move(second));
  QTRY_VERIFY(running.isFinished());

  // A caller after the end starts a new run.
  SingleFlight again;
  QPromise<void> open;
  open.start();
  open.finish();
  QCoro::waitFor(again.run(gatedRun(starts, open.future())));
  QCOMPARE(starts, 2);
  QVERIFY(!again.inFlight());
  QCoro::waitFor(again.run(gatedRun(starts, open.future())));
  QCOMPARE(starts, 3);
}

QTEST_GUILESS_MAIN(TestSingleFlight)
#include "tst_singleflight.moc"
