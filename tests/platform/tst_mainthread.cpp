// postToMain: work handed to the main thread runs there on a later turn, in the order handed over, and
// is dropped when its context goes first; without an application it runs at once.
#include "platform/mainthread.h"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <QThread>
#include <QtTest>
#include <cstring>
#include <memory>

using namespace tessel;

// Checks what postToMain promises its callers by handing it small lambdas that record their run in
// local variables. The tests then let the event loop turn through the QTRY macros and look at
// those locals. Three tests share the QCoreApplication made in main(), while the fourth starts
// this same program again with --no-application and judges it by its output and exit code.
class TestMainThread : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void runsOnALaterTurnInOrder_data();
  void runsOnALaterTurnInOrder();
  void fromAWorkerRunsOnTheMainThread_data();
  void fromAWorkerRunsOnTheMainThread();
  void droppedWhenTheContextGoesFirst();
  void runsAtOnceWithoutAnApplication();
};

void TestMainThread::runsOnALaterTurnInOrder_data() {
  QTest::addColumn<bool>("withContext");
  QTest::newRow("application") << false;
  QTest::newRow("own context") << true;
}

void TestMainThread::runsOnALaterTurnInOrder() {
  QFETCH(bool, withContext);
  QObject context;
  QList<int> ran;
  for (int i = 0; i < 3; ++i) postToMain(withContext ? &context : nullptr, [&ran, i] { ran.append(i); });
  // The test is already on the main thread, yet nothing may have run, because the event loop has
  // not turned since the posts.
  QVERIFY(ran.isEmpty());
  QTRY_COMPARE(ran, (QList<int>{0, 1, 2}));
}

void TestMainThread::fromAWorkerRunsOnTheMainThread_data() { runsOnALaterTurnInOrder_data(); }

void TestMainThread::fromAWorkerRunsOnTheMainThread() {
  QFETCH(bool, withContext);
  QObject context;
  QThread *ranOn = nullptr;
  bool ran = false;
  std::unique_ptr<QThread> worker(QThread::create([&] {
    postToMain(withContext ? &context : nullptr, [&] {
      ranOn = QThread::currentThread();
      ran = true;
    });
  }));
  worker->start();
  QVERIFY(worker->wait(10000));
  // wait() does not turn the main thread's event loop, so the posted lambda runs only here, on the
  // thread that also reads the locals; they need no lock.
  QTRY_VERIFY(ran);
  QCOMPARE(ranOn, QCoreApplication::instance()->thread());
}

void TestMainThread::droppedWhenTheContextGoesFirst() {
  auto context = std::make_unique<QObject>();
  bool dropped = true, after = false;
  postToMain(context.get(), [&dropped] { dropped = false; });
  context.reset();
  // Posted last, so once after is set the first lambda would have had its turn too.
  postToMain(nullptr, [&after] { after = true; });
  QTRY_VERIFY(after);
  QVERIFY(dropped);
}

void TestMainThread::runsAtOnceWithoutAnApplication() {
  QProcess child;
  child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--no-application")});
  QVERIFY(child.waitForFinished(30000));
  QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray("ran inline"));
  QCOMPARE(child.exitCode(), 0);
}

int main(int argc, char **argv) {
  // Has to come before the QCoreApplication below, since the child is there to call postToMain
  // without one. No loop turns in this branch, so ran is true only if the lambda ran before the
  // call returned.
  if (argc == 2 && std::strcmp(argv[1], "--no-application") == 0) {
    bool ran = false;
    tessel::postToMain(nullptr, [&ran] { ran = true; });
    std::puts(ran ? "ran inline" : "not run");
    return 0;
  }
  QCoreApplication app(argc, argv);
  TestMainThread t;
  return QTest::qExec(&t, argc, argv);
}

#include "tst_mainthread.moc"
