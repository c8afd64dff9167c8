// The Linux system-signal backend: posts through files in a shared folder reach observers in this and
// in other processes; the folder and its files are never followed through links. The other process is
// this test program started again with a child mode argument.
#include "platform/linux/filesignals.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessel;

namespace {

const QString kUpdate = QStringLiteral("app.tesselvpn.update");
const QString kWhitelist = QStringLiteral("app.tesselvpn.whitelist");

mode_t modeOf(const QString &path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode;
}

QByteArray readAll(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Child: observe the given names in `folder`, say "ready", print the first name that fires and exit.
int childObserve(const QString &folder, const QStringList &names) {
  FileSignals signals_(folder);
  if (!signals_.shared()) return 4;
  for (const QString &n : names)
    signals_.observe(n, nullptr, [n] {
      std::printf("fired %s\n", qPrintable(n));
      std::fflush(stdout);
      QCoreApplication::exit(0);
    });
  std::printf("ready\n");
  std::fflush(stdout);
  QTimer::singleShot(20000, [] { QCoreApplication::exit(3); });
  return QCoreApplication::exec();
}

// Child: post one name in `folder` and exit.
int childPost(const QString &folder, const QString &name) {
  FileSignals signals_(folder);
  if (!signals_.shared()) return 4;
  signals_.post(name);
  return 0;
}

} // namespace

class TestFileSignals : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void init();
  void createsStickyFolderAndOpenFiles();
  void postReachesObserversOfThatNameOnTheMainThread();
  void stoppedAndDeadObserversAreSkipped();
  void otherProcessSeesThePost();
  void postFromOtherProcessArrives();
  void unsafeFolderIsRefused_data();
  void unsafeFolderIsRefused();
  void signalFileIsNeverFollowed_data();
  void signalFileIsNeverFollowed();
  void namesCannotLeaveTheFolder();
  void linuxPlatformUsesIt();

private:
  std::unique_ptr<QTemporaryDir> tmp_;
  QString folder_;
};

void TestFileSignals::init() {
  tmp_ = std::make_unique<QTemporaryDir>();
  folder_ = tmp_->path() + "/run/app.tesselvpn";
}

void TestFileSignals::createsStickyFolderAndOpenFiles() {
  FileSignals s(folder_);
  QVERIFY(s.shared());
  QCOMPARE(modeOf(folder_) & 07777, mode_t(S_ISVTX | 0777));
  QVERIFY(S_ISDIR(modeOf(folder_)));
  s.post(kUpdate);
  const QString file = folder_ + '/' + kUpdate;
  QCOMPARE(modeOf(file) & 07777, mode_t(0666));
  QCOMPARE(QFileInfo(file).size(), 1);
  // Later posts change the file without growing it.
  s.post(kUpdate);
  s.post(kUpdate);
  QCOMPARE(QFileInfo(file).size(), 1);
}

void TestFileSignals::postReachesObserversOfThatNameOnTheMainThread() {
  FileSignals s(folder_);
  QVERIFY(s.shared());
  int updates = 0, whitelists = 0;
  bool offMain = false;
  auto count = [&](int &n) {
    return [&] {
      offMain = offMain || QThread::currentThread() != QCoreApplication::instance()->thread();
      ++n;
    };
  };
  s.observe(kUpdate, nullptr, count(updates));
  s.observe(kUpdate, nullptr, count(updates));
  s.observe(kWhitelist, nullptr, count(whitelists));
  // A later post of a third name, once delivered, shows that everything posted before it was too.
  int sentinel = 0;
  s.observe(QStringLiteral("app.tesselvpn.sentinel"), nullptr, [&] { ++sentinel; });
  std::thread poster([&] {
    s.post(kUpdate);
    s.post(QStringLiteral("app.tesselvpn.sentinel"));
  });
  poster.join();
  QTRY_COMPARE(updates, 2);
  QTRY_COMPARE(sentinel, 1);
  QCOMPARE(whitelists, 0);
  QVERIFY(!offMain);
}

void TestFileSignals::stoppedAndDeadObserversAreSkipped() {
  FileSignals s(folder_);
  int live = 0, stopped = 0, dead = 0;
  auto context = std::make_unique<QObject>();
  s.observe(kUpdate, nullptr, [&] { ++live; });
  const auto t = s.observe(kUpdate, nullptr, [&] { ++stopped; });
  s.observe(kUpdate, context.get(), [&] { ++dead; });
  s.stopObserving(t);
  context.reset();
  s.post(kUpdate);
  QTRY_COMPARE(live, 1);
  QCOMPARE(stopped, 0);
  QCOMPARE(dead, 0);
}

void TestFileSignals::otherProcessSeesThePost() {
  FileSignals s(folder_);
  QVERIFY(s.shared());
  QProcess child;
  child.start(QCoreApplication::applicationFilePath(), {"--child-observe", folder_, kWhitelist, kUpdate});
  QVERIFY(child.waitForStarted());
  QByteArray said;
  while (!said.contains("ready\n") && child.waitForReadyRead(10000)) said += child.readAllStandardOutput();
  QVERIFY2(said.contains("ready\n"), said.constData());
  s.post(kUpdate);
  QVERIFY(child.waitForFinished(20000));
  said += child.readAllStandardOutput();
  QCOMPARE(child.exitStatus(), QProcess::NormalExit);
  QCOMPARE(child.exitCode(), 0);
  QVERIFY2(said.endsWith("fired " + kUpdate.toUtf8() + '\n'), said.constData());
}

void TestFileSignals::postFromOtherProcessArrives() {
  FileSignals s(folder_);
  int updates = 0, whitelists = 0;
  s.observe(kUpdate, nullptr, [&] { ++updates; });
  s.observe(kWhitelist, nullptr, [&] { ++whitelists; });
  QCOMPARE(QProcess::execute(QCoreApplication::applicationFilePath(), {"--child-post", folder_, kWhitelist}), 0);
  QTRY_COMPARE(whitelists, 1);
  QCOMPARE(updates, 0);
}

void TestFileSignals::unsafeFolderIsRefused_data() {
  QTest::addColumn<QString>("shape");
  QTest::newRow("symlink to a folder") << "symlink";
  QTest::newRow("writable by others, not sticky") << "open";
  QTest::newRow("a plain file") << "file";
}

void TestFileSignals::unsafeFolderIsRefused() {
  QFETCH(QString, shape);
  const QString target = tmp_->path() + "/elsewhere";
  QVERIFY(QDir().mkpath(target));
  QVERIFY(QDir().mkpath(tmp_->path() + "/run"));
  if (shape == "symlink") QVERIFY(QFile::link(target, folder_));
  if (shape == "open") {
    QVERIFY(QDir().mkpath(folder_));
    QVERIFY(::chmod(QFile::encodeName(folder_).constData(), 0777) == 0);
  }
  if (shape == "file") {
    QFile f(folder_);
    QVERIFY(f.open(QIODevice::WriteOnly));
  }
  FileSignals s(folder_);
  QVERIFY(!s.shared());
  int updates = 0;
  s.observe(kUpdate, nullptr, [&] { ++updates; });
  s.post(kUpdate);
  // Nothing is written through the refused folder; the post still reaches this process.
  QVERIFY(QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty());
  QVERIFY(!QFileInfo(folder_ + '/' + kUpdate).exists());
  QTRY_COMPARE(updates, 1);
}

void TestFileSignals::signalFileIsNeverFollowed_data() {
  QTest::addColumn<QString>("shape");
  QTest::newRow("symlink to a victim") << "symlink";
  QTest::newRow("hard link to a victim") << "hardlink";
  QTest::newRow("fifo") << "fifo";
}

void TestFileSignals::signalFileIsNeverFollowed() {
  QFETCH(QString, shape);
  FileSignals s(folder_);
  QVERIFY(s.shared());
  const QString victim = tmp_->path() + "/victim";
  {
    QFile f(victim);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("precious");
  }
  const QByteArray file = QFile::encodeName(folder_ + '/' + kUpdate);
  if (shape == "symlink") QVERIFY(::symlink(QFile::encodeName(victim).constData(), file.constData()) == 0);
  if (shape == "hardlink") QVERIFY(::link(QFile::encodeName(victim).constData(), file.constData()) == 0);
  if (shape == "fifo") QVERIFY(::mkfifo(file.constData(), 0666) == 0);
  int updates = 0;
  s.observe(kUpdate, nullptr, [&] { ++updates; });
  s.post(kUpdate); // must not block on the fifo either
  QCOMPARE(readAll(victim), QByteArray("precious"));
  QTRY_COMPARE(updates, 1);
}

void TestFileSignals::namesCannotLeaveTheFolder() {
  FileSignals s(folder_);
  int fired = 0;
  for (const QString &bad :
       {QStringLiteral("../escape"), QStringLiteral("a/b"), QStringLiteral(".hidden"), QString()}) {
    s.observe(bad, nullptr, [&] { ++fired; });
    s.post(bad);
  }
  // The good name posted after the bad ones is the sentinel: once it arrives, they would have too.
  int sentinel = 0;
  s.observe(kUpdate, nullptr, [&] { ++sentinel; });
  s.post(kUpdate);
  QTRY_COMPARE(sentinel, 1);
  QCOMPARE(fired, 0);
  QCOMPARE(QDir(folder_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
           QStringList{kUpdate});
  QVERIFY(!QFileInfo(tmp_->path() + "/run/escape").exists());
}

void TestFileSignals::linuxPlatformUsesIt() {
  QProcessEnvironment env;
  env.insert("TESSEL_PLATFORM", "linux");
  env.insert("TESSEL_ROOT", tmp_->path());
  auto p = makePlatform(env, {});
  auto *fs = dynamic_cast<FileSignals *>(p->signals_.get());
  QVERIFY(fs);
  QVERIFY(fs->shared());
  QCOMPARE(p->paths->runtimeShared(), tmp_->path() + "/run");
  QVERIFY(S_ISDIR(modeOf(p->paths->runtimeShared())));
}

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() >= 3 && args.at(1) == QLatin1String("--child-observe")) return childObserve(args.at(2), args.mid(3));
  if (args.size() == 4 && args.at(1) == QLatin1String("--child-post")) return childPost(args.at(2), args.at(3));
  TestFileSignals t;
  return QTest::qExec(&t, argc, argv);
}

#include "tst_filesignals.moc"
