// ProcApps: the running copies found in /proc, and the signals it sends, with placeholder copies
// started from bundle copies inside and outside a fresh root.
#include "copies.h"
#include "platform/linux/linuxworkspace.h"
#include "platform/linux/procapps.h"
#include "platform/linux/spawnservice.h"
#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessel::test;

class TestProcApps : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void init();
  void cleanup();
  void listsTheCopiesUnderTheRoot();
  void listsOnlyBundlesOfTheIdentifier_data();
  void listsOnlyBundlesOfTheIdentifier();
  void sigtermEndsACopy();
  void aCopyThatIgnoresSigtermDiesOnSigkill();
  void aZombieHasEnded();
  void aCopyWhoseExecutableWasReplaced_data();
  void aCopyWhoseExecutableWasReplaced();
  void neverSignalsAnythingElse();
  void theLinuxPlatformLooksUnderItsRoot();

private:
  QString root() const { return root_->path(); }
  QString app(const QString &name) const { return root() + "/Applications/" + name; }
  // A placeholder copy started from a bundle copy; the test is its parent.
  pid_t start(const QString &bundle);
  QList<qint64> pids(const QString &id = "app.tesselvpn") const;
  std::unique_ptr<QTemporaryDir> root_;
  std::unique_ptr<QTemporaryDir> outside_;
  std::unique_ptr<tessel::ProcApps> apps_;
  QList<pid_t> children_;
};

void TestProcApps::init() {
  root_ = std::make_unique<QTemporaryDir>();
  QVERIFY(root_->isValid());
  outside_ = std::make_unique<QTemporaryDir>();
  QVERIFY(outside_->isValid());
  QVERIFY(copyTree(builtBundle(), app("A.app")));
  apps_ = std::make_unique<tessel::ProcApps>(root());
}

void TestProcApps::cleanup() {
  for (const pid_t pid : children_) {
    ::kill(pid, SIGKILL);
    waitExit(pid);
  }
  children_.clear();
}

pid_t TestProcApps::start(const QString &bundle) {
  const pid_t pid = spawnWith({bundle + "/Contents/MacOS/TesselVPN"}, rootedEnv(root()));
  if (pid > 0) children_ << pid;
  return pid;
}

QList<qint64> TestProcApps::pids(const QString &id) const {
  QList<qint64> out;
  for (const auto &a : apps_->running(id))
    if (!a.terminated) out << a.pid;
  return out;
}

void TestProcApps::listsTheCopiesUnderTheRoot() {
  QVERIFY(copyTree(app("A.app"), app("B.app")));
  QVERIFY(copyTree(app("A.app"), outside_->path() + "/C.app"));
  const pid_t a = start(app("A.app"));
  const pid_t b = start(app("B.app"));
  const pid_t c = start(outside_->path() + "/C.app");
  QVERIFY(a > 0 && b > 0 && c > 0);
  QList<qint64> both{a, b};
  std::sort(both.begin(), both.end());
  QTRY_COMPARE(pids(), both);
  const auto listed = apps_->running("app.tesselvpn");
  QCOMPARE(listed.size(), size_t(2));
  QCOMPARE(listed[0].bundlePath, canonical(app(a < b ? "A.app" : "B.app")));
  // Without a root the copy outside is a copy too (the process's own view on an installed system).
  tessel::ProcApps anywhere;
  bool sawOutside = false;
  for (const auto &x : anywhere.running("app.tesselvpn")) sawOutside |= x.pid == c;
  QVERIFY(sawOutside);
  QVERIFY(pids("app.other").isEmpty());
  QCOMPARE(apps_->currentPid(), qint64(::getpid()));
}

void TestProcApps::listsOnlyBundlesOfTheIdentifier_data() {
  QTest::addColumn<QString>("change");
  QTest::newRow("another identifier") << "id";
  QTest::newRow("another executable name") << "exe";
  QTest::newRow("Info.plist over the cap") << "big";
  QTest::newRow("not a .app") << "name";
}

void TestProcApps::listsOnlyBundlesOfTheIdentifier() {
  QFETCH(QString, change);
  QString bundle = app("B.app");
  if (change == "name") bundle = app("B.bundle");
  QVERIFY(copyTree(app("A.app"), bundle));
  if (change == "id") QVERIFY(setInfo(bundle, "CFBundleIdentifier", "app.other"));
  if (change == "exe") QVERIFY(setInfo(bundle, "CFBundleExecutable", "tesselctl"));
  if (change == "big") {
    QByteArray plist = readAll(bundle + "/Contents/Info.plist");
    plist.replace("</plist>", "<!--" + QByteArray(1100 * 1024, 'x') + "--></plist>");
    QVERIFY(writeFile(bundle + "/Contents/Info.plist", plist));
  }
  const pid_t a = start(app("A.app"));
  const pid_t b = start(bundle);
  QVERIFY(a > 0 && b > 0);
  // The good copy is the sentinel: once it is listed, the other would have been too.
  QTRY_VERIFY(pids().contains(a));
  QVERIFY(!pids().contains(b));
  QCOMPARE(apps_->signal(b, SIGTERM), ESRCH);
  QCOMPARE(procState(b) != 0 && procState(b) != 'Z', true);
}

void TestProcApps::sigtermEndsACopy() {
  const pid_t a = start(app("A.app"));
  QTRY_VERIFY(pids().contains(a));
  QCOMPARE(apps_->signal(a, 0), 0);
  QCOMPARE(apps_->signal(a, SIGTERM), 0);
  // Not reaped yet: a zombie, which reads as ended.
  QTRY_COMPARE(apps_->signal(a, 0), ESRCH);
  const auto status = waitExit(a);
  children_.removeAll(a);
  QVERIFY(status);
  QVERIFY(WIFEXITED(*status));
  QCOMPARE(WEXITSTATUS(*status), 0);
}

void TestProcApps::aCopyThatIgnoresSigtermDiesOnSigkill() {
  QVERIFY(writeFile(root() + "/sim/placeholder-ignore-term", {}));
  const pid_t a = start(app("A.app"));
  QTRY_VERIFY(pids().contains(a));
  QCOMPARE(apps_->signal(a, SIGTERM), 0);
  const auto ignored = [&] {
    for (const QByteArray &line : readAll(root() + "/sim/placeholder.jsonl").split('\n')) {
      const QJsonObject o = QJsonDocument::fromJson(line).object();
      if (o.value("pid").toInt() == a && o.value("ignored").toString() == "SIGTERM") return true;
    }
    return false;
  };
  QTRY_VERIFY(ignored());
  QCOMPARE(apps_->signal(a, 0), 0);
  QCOMPARE(apps_->signal(a, SIGKILL), 0);
  QTRY_COMPARE(apps_->signal(a, 0), ESRCH);
  const auto status = waitExit(a);
  children_.removeAll(a);
  QVERIFY(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

void TestProcApps::aZombieHasEnded() {
  const pid_t a = start(app("A.app"));
  QTRY_VERIFY(pids().contains(a));
  // Ended by the test itself and left unreaped.
  QCOMPARE(::kill(a, SIGKILL), 0);
  QTRY_COMPARE(procState(a), 'Z');
  QCOMPARE(apps_->signal(a, 0), ESRCH);
  QCOMPARE(apps_->signal(a, SIGTERM), ESRCH);
  QVERIFY(!pids().contains(a));
  QCOMPARE(procState(a), 'Z');
}

void TestProcApps::aCopyWhoseExecutableWasReplaced_data() {
  QTest::addColumn<QString>("bundleNow"); // what the bundle is once the executable was replaced
  QTest::addColumn<bool>("found");
  QTest::newRow("still ours: found and closed") << "ours" << true;
  QTest::newRow("now of another identifier") << "other id" << false;
  QTest::newRow("its bundle removed") << "removed" << false;
}

void TestProcApps::aCopyWhoseExecutableWasReplaced() {
  QFETCH(QString, bundleNow);
  QFETCH(bool, found);
  const pid_t a = start(app("A.app"));
  QTRY_VERIFY(pids().contains(a));
  // As an update does: a new file written beside the old one and renamed over it, the old one unlinked.
  const QString exe = app("A.app") + "/Contents/MacOS/TesselVPN";
  QVERIFY(QFile::copy(exe, exe + ".new"));
  QVERIFY(QFile::setPermissions(exe + ".new", QFile::permissions(exe)));
  QVERIFY(::rename(QFile::encodeName(exe + ".new").constData(), QFile::encodeName(exe).constData()) == 0);
  char link[4096];
  const ssize_t n = ::readlink(QFile::encodeName(QString("/proc/%1/exe").arg(a)).constData(), link, sizeof link);
  QVERIFY(n > 0);
  QVERIFY2(QByteArray(link, n).endsWith(" (deleted)"), QByteArray(link, n).constData());
  if (bundleNow == "other id") QVERIFY(setInfo(app("A.app"), "CFBundleIdentifier", "app.other"));
  if (bundleNow == "removed") QVERIFY(QDir(app("A.app")).removeRecursively());

  tessel::ProcApps fresh(root());
  QList<qint64> listed;
  for (const auto &x : fresh.running("app.tesselvpn")) listed << x.pid;
  if (!found) {
    QCOMPARE(listed, QList<qint64>());
    QCOMPARE(fresh.signal(a, SIGTERM), ESRCH);
    QVERIFY(procState(a) != 0 && procState(a) != 'Z');
    return;
  }
  QCOMPARE(listed, QList<qint64>{a});
  QCOMPARE(fresh.running("app.tesselvpn").front().bundlePath, canonical(app("A.app")));
  QCOMPARE(fresh.signal(a, SIGTERM), 0);
  const auto status = waitExit(a);
  children_.removeAll(a);
  QVERIFY(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

void TestProcApps::neverSignalsAnythingElse() {
  // The test process itself, a process that is not a copy, nonsense pids, and a copy outside the root.
  QCOMPARE(apps_->signal(::getpid(), SIGTERM), ESRCH);
  QCOMPARE(apps_->signal(0, SIGTERM), ESRCH);
  QCOMPARE(apps_->signal(-1, SIGTERM), ESRCH);
  QCOMPARE(apps_->signal(qint64(1) << 40, SIGTERM), ESRCH);
  const pid_t sleeper = spawnWith({"/bin/sleep", "600"}, rootedEnv(root()));
  QVERIFY(sleeper > 0);
  children_ << sleeper;
  QVERIFY(copyTree(app("A.app"), outside_->path() + "/C.app"));
  const pid_t c = start(outside_->path() + "/C.app");
  const pid_t a = start(app("A.app"));
  QTRY_VERIFY(pids().contains(a));
  QCOMPARE(apps_->signal(sleeper, SIGTERM), ESRCH);
  QCOMPARE(apps_->signal(c, SIGTERM), ESRCH);
  // A listed copy whose pid came back as another process: gone, and never signalled again.
  QCOMPARE(::kill(a, SIGKILL), 0);
  QVERIFY(waitExit(a));
  children_.removeAll(a);
  QCOMPARE(apps_->signal(a, SIGTERM), ESRCH);
  QVERIFY(procState(sleeper) != 0 && procState(sleeper) != 'Z');
  QVERIFY(procState(c) != 0 && procState(c) != 'Z');
}

void TestProcApps::theLinuxPlatformLooksUnderItsRoot() {
  QProcessEnvironment env;
  env.insert("TESSEL_PLATFORM", "linux");
  env.insert("TESSEL_ROOT", root());
  const auto p = tessel::makePlatform(env, {});
  QVERIFY(dynamic_cast<tessel::ProcApps *>(p->runningApps.get()));
  QVERIFY(dynamic_cast<tessel::LinuxWorkspace *>(p->workspace.get()));
  QVERIFY(dynamic_cast<tessel::SpawnServiceConnection *>(p->services.get()));
  QVERIFY(copyTree(app("A.app"), outside_->path() + "/C.app"));
  const pid_t c = start(outside_->path() + "/C.app");
  const pid_t a = start(app("A.app"));
  QVERIFY(a > 0 && c > 0);
  const auto listed = [&] {
    QList<qint64> out;
    for (const auto &x : p->runningApps->running("app.tesselvpn")) out << x.pid;
    return out;
  };
  QTRY_COMPARE(listed(), QList<qint64>{a});
}

QTEST_GUILESS_MAIN(TestProcApps)
#include "tst_procapps.moc"
