// A re-rooted run (TESSEL_ROOT) on an empty folder finds what an installed system always has: the
// applications folder and the folder every local user shares, world-writable and sticky whatever the
// umask, so that the device secret can be stored there at once.
#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessel;

namespace {

// The mode bits of a path, not following a link; -1 when it does not exist.
int modeOf(const QString &path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return int(st.st_mode);
}

std::unique_ptr<Platform> platformAt(const QString &root, const QString &kind) {
  QProcessEnvironment env;
  env.insert(QStringLiteral("TESSEL_ROOT"), root);
  env.insert(QStringLiteral("TESSEL_PLATFORM"), kind);
  return makePlatform(env, {});
}

// Sets the process umask for one scope.
class Umask {
public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

private:
  mode_t old_;
};

} // namespace

class TestFreshRoot : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void init();
  void laysOutTheSystemFolders_data();
  void laysOutTheSystemFolders();
  void existingFolderIsLeftAsItIs();
  void linkInPlaceIsNotFollowed();
  void unrootedRunCreatesNothing();
  void tesselctlStoresTheSecretOnAFreshRoot();

private:
  std::unique_ptr<QTemporaryDir> tmp_;
  QString root_;
};

void TestFreshRoot::init() {
  tmp_ = std::make_unique<QTemporaryDir>();
  QVERIFY(tmp_->isValid());
  root_ = tmp_->path() + QStringLiteral("/root");
}

void TestFreshRoot::laysOutTheSystemFolders_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<int>("umask");
  QTest::newRow("sim, umask 022") << QStringLiteral("sim") << 022;
  QTest::newRow("sim, umask 077") << QStringLiteral("sim") << 077;
  QTest::newRow("linux, umask 027") << QStringLiteral("linux") << 027;
}

void TestFreshRoot::laysOutTheSystemFolders() {
  QFETCH(QString, kind);
  QFETCH(int, umask);
  std::unique_ptr<Platform> p;
  {
    const Umask scoped(mode_t(umask & 0777));
    p = platformAt(root_, kind);
  }
  QCOMPARE(p->paths->usersShared(), root_ + QStringLiteral("/Users/Shared"));
  const int shared = modeOf(p->paths->usersShared());
  QVERIFY(shared != -1);
  QVERIFY(S_ISDIR(shared));
  QCOMPARE(shared & 07777, 01777);
  QCOMPARE(p->paths->applications(), root_ + QStringLiteral("/Applications"));
  QVERIFY(QFileInfo(p->paths->applications()).isDir());
  QVERIFY(S_ISDIR(modeOf(p->paths->applications())));
}

void TestFreshRoot::existingFolderIsLeftAsItIs() {
  const QString shared = root_ + QStringLiteral("/Users/Shared");
  QVERIFY(QDir().mkpath(shared));
  QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 0750), 0);
  platformAt(root_, QStringLiteral("sim"));
  QCOMPARE(modeOf(shared) & 07777, 0750);
}

void TestFreshRoot::linkInPlaceIsNotFollowed() {
  const QString elsewhere = tmp_->path() + QStringLiteral("/elsewhere");
  QVERIFY(QDir().mkpath(root_ + QStringLiteral("/Users")));
  QVERIFY(QFile::link(elsewhere, root_ + QStringLiteral("/Users/Shared")));
  platformAt(root_, QStringLiteral("sim"));
  QVERIFY(!QFileInfo::exists(elsewhere));
  QVERIFY(QFileInfo(root_ + QStringLiteral("/Users/Shared")).isSymLink());
}

void TestFreshRoot::unrootedRunCreatesNothing() {
  // The system folders of an unrooted run belong to the installation; the platform never makes them.
  QProcessEnvironment env;
  env.insert(QStringLiteral("TESSEL_USERS_SHARED"), root_ + QStringLiteral("/shared"));
  env.insert(QStringLiteral("TESSEL_APPLICATIONS"), root_ + QStringLiteral("/apps"));
  env.insert(QStringLiteral("XDG_DATA_HOME"), root_ + QStringLiteral("/data"));
  env.insert(QStringLiteral("XDG_CACHE_HOME"), root_ + QStringLiteral("/cache"));
  auto p = makePlatform(env, {});
  QCOMPARE(p->paths->usersShared(), root_ + QStringLiteral("/shared"));
  QVERIFY(!QFileInfo::exists(root_ + QStringLiteral("/shared")));
  QVERIFY(!QFileInfo::exists(root_ + QStringLiteral("/apps")));
}

void TestFreshRoot::tesselctlStoresTheSecretOnAFreshRoot() {
  QProcess ctl;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("TESSEL_ROOT"), root_);
  // No name lookups of the built-in host: requests go to a closed local port.
  env.insert(QStringLiteral("TESSEL_SERVICE_ORIGIN"), QStringLiteral("https://127.0.0.1:9"));
  env.remove(QStringLiteral("TESSEL_CA_FILE"));
  ctl.setProcessEnvironment(env);
  ctl.start(QStringLiteral(TESSELCTL_EXE), {QStringLiteral("secret-check")});
  QVERIFY(ctl.waitForFinished(60000));
  const QByteArray out = ctl.readAllStandardOutput();
  QCOMPARE(ctl.exitCode(), 0);
  QVERIFY2(out.startsWith("secret.check saved=true again=true"), out.constData());
}

QTEST_GUILESS_MAIN(TestFreshRoot)
#include "tst_freshroot.moc"
