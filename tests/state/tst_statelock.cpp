// AppFiles::exclusive: read-modify-writes of one state file from several processes and threads lose
// no update; the lock is reentrant on one thread, released on exceptions, and lives in every state
// folder that exists or can be created.
#include "core/state/appfiles.h"
#include "support/testroot.h"

#include <QProcess>
#include <QThread>
#include <QtTest>
#include <atomic>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

using namespace tessel;
using tessel::test::TestRoot;

namespace {
struct Counter {
  qint64 n = 0;
  static Counter fromJson(const Json &j) {
    json::requireObject(j);
    return Counter{json::req<qint64>(j, "n")};
  }
  Json toJson() const { return Json{{"n", n}}; }
};
const QString kCounter = QStringLiteral("counter.json");

qint64 counter() {
  auto c = AppFiles::read<Counter>(kCounter);
  return c ? c->n : -1;
}
void incrementOnce() {
  const auto c = AppFiles::read<Counter>(kCounter);
  AppFiles::write(Counter{(c ? c->n : 0) + 1}, kCounter);
}

// Whether another open file description could take the lock file's flock now.
bool lockFree(const QString &folder) {
  const int fd = ::open(QFile::encodeName(folder + '/' + AppFiles::kLockFileName).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}
} // namespace

class TestStateLock : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void processesLoseNoIncrement();
  void threadsLoseNoIncrement();
  void reentrantOnOneThread();
  void heldOnlyWhileRunningAndReleasedOnThrow();
  void lockFileInEveryUsableFolder();
};

void TestStateLock::processesLoseNoIncrement() {
  TestRoot r;
  constexpr int kProcesses = 8, kEach = 60;
  std::vector<std::unique_ptr<QProcess>> procs;
  for (int i = 0; i < kProcesses; ++i) {
    auto p = std::make_unique<QProcess>();
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(QStringLiteral(STATE_INCREMENT_PATH), {r.root(), QString::number(kEach)});
    QVERIFY(p->waitForStarted());
    procs.push_back(std::move(p));
  }
  // All are ready before any begins, so their increments overlap.
  for (auto &p : procs) {
    while (!p->canReadLine()) QVERIFY2(p->waitForReadyRead(30000), "helper did not get ready");
    QCOMPARE(p->readLine().trimmed(), QByteArray("ready"));
  }
  for (auto &p : procs) p->write("go\n");
  for (auto &p : procs) QVERIFY(p->waitForBytesWritten(30000));
  for (auto &p : procs) p->closeWriteChannel();
  for (auto &p : procs) {
    QVERIFY(p->waitForFinished(120000));
    QCOMPARE(p->exitStatus(), QProcess::NormalExit);
    QCOMPARE(p->exitCode(), 0);
  }
  QCOMPARE(counter(), qint64(kProcesses * kEach));
}

void TestStateLock::threadsLoseNoIncrement() {
  TestRoot r;
  constexpr int kThreads = 4, kEach = 150;
  std::vector<std::unique_ptr<QThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(QThread::create([] {
      for (int i = 0; i < kEach; ++i) AppFiles::exclusive(incrementOnce);
    }));
    threads.back()->start();
  }
  for (auto &t : threads) QVERIFY(t->wait(120000));
  QCOMPARE(counter(), qint64(kThreads * kEach));
}

void TestStateLock::reentrantOnOneThread() {
  TestRoot r;
  std::atomic<int> reached{0};
  std::unique_ptr<QThread> t(QThread::create([&] {
    AppFiles::exclusive([&] {
      AppFiles::Exclusive inner;
      const int v = AppFiles::exclusive([] { return 41; }) + 1;
      reached = v;
    });
  }));
  t->start();
  QTRY_COMPARE_WITH_TIMEOUT(reached.load(), 42, 10000);
  QVERIFY(t->wait(10000));
  // Fully released after the outermost.
  QVERIFY(lockFree(r.container()));
  QVERIFY(lockFree(r.privateSupport()));
}

void TestStateLock::heldOnlyWhileRunningAndReleasedOnThrow() {
  TestRoot r;
  bool heldInside = false;
  AppFiles::exclusive([&] { heldInside = !lockFree(r.container()) && !lockFree(r.privateSupport()); });
  QVERIFY(heldInside);
  QVERIFY(lockFree(r.container()));
  QVERIFY_THROWS_EXCEPTION(std::runtime_error, AppFiles::exclusive([]() -> int { throw std::runtime_error("x"); }));
  QVERIFY(lockFree(r.container()));
  QVERIFY(lockFree(r.privateSupport()));
  // Another thread can take it after the throw (the in-process mutex was released too).
  std::atomic<bool> took{false};
  std::unique_ptr<QThread> t(QThread::create([&] { AppFiles::exclusive([&] { took = true; }); }));
  t->start();
  QTRY_VERIFY_WITH_TIMEOUT(took.load(), 10000);
  QVERIFY(t->wait(10000));
}

void TestStateLock::lockFileInEveryUsableFolder() {
  TestRoot r;
  // The container cannot be created (a file stands at its path): only the second folder is locked.
  TestRoot::writeFile(r.container(), "not a folder");
  AppFiles::exclusive([&] {
    QVERIFY(!lockFree(r.privateSupport()));
    incrementOnce();
  });
  QVERIFY(QFileInfo(r.privateSupport()).isDir());
  QVERIFY(QFileInfo(r.privateSupport() + '/' + AppFiles::kLockFileName).isFile());
  QCOMPARE(counter(), qint64(1));
  // No folders at all: the function still runs.
  r.paths().groupContainer.reset();
  r.paths().privateSupport.reset();
  QCOMPARE(AppFiles::exclusive([] { return 7; }), 7);
}

QTEST_GUILESS_MAIN(TestStateLock)
#include "tst_statelock.moc"
