// Installing through the spawned installer service with the real Linux backends, end to end: signed
// copies of the test bundle under a fresh root, tesselctl run from a copy's own Contents/MacOS, and the
// placeholder app as the running and the launched copies.
#include "copies.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessel::test;

namespace tessel::test {

// The SHA-256 of a file, remembered by inode and times: any write to a file moves its ctime, so a digest
// is taken again whenever the content may have changed (the bundle is large, the walks many).
QByteArray digestOf(const QString &path, const struct stat &st) {
  static QHash<QString, QByteArray> known;
  const QString key = QStringLiteral("%1:%2:%3:%4.%5:%6.%7")
                          .arg(st.st_dev)
                          .arg(st.st_ino)
                          .arg(st.st_size)
                          .arg(st.st_mtim.tv_sec)
                          .arg(st.st_mtim.tv_nsec)
                          .arg(st.st_ctim.tv_sec)
                          .arg(st.st_ctim.tv_nsec);
  auto it = known.find(key);
  if (it == known.end())
    it = known.insert(key, QCryptographicHash::hash(readAll(path), QCryptographicHash::Sha256).toHex());
  return *it;
}

// One line per entry under the tree, never following a link: path, type, mode, then size and SHA-256 of
// a file or the target of a link. Sorted, so two trees compare as lists. `Same` names each file by its
// inode and change time instead: two such walks are equal only when no file was replaced or written.
enum class Walk { Content, Same };
QStringList treeOf(const QString &top, Walk walk = Walk::Content) {
  namespace fs = std::filesystem;
  QStringList out;
  const fs::path base(QFile::encodeName(top).toStdString());
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const QString path = QFile::decodeName(QByteArray::fromStdString(it->path().string()));
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      out << path + " unreadable";
      continue;
    }
    QString line = QDir(top).relativeFilePath(path) + u' ' + QString::number(st.st_mode & 07777, 8) + u' ';
    if (S_ISLNK(st.st_mode)) {
      line += "link " + QFile::decodeName(QByteArray::fromStdString(fs::read_symlink(it->path(), ec).string()));
    } else if (S_ISDIR(st.st_mode)) {
      line += "dir";
    } else if (S_ISREG(st.st_mode)) {
      line += "file " + QString::number(st.st_size) + u' ' +
              (walk == Walk::Content
                   ? digestOf(path, st)
                   : QStringLiteral("%1 %2.%3").arg(st.st_ino).arg(st.st_ctim.tv_sec).arg(st.st_ctim.tv_nsec));
    } else {
      line += "special";
    }
    out << line;
  }
  if (ec) out << "walk failed: " + QString::fromStdString(ec.message());
  out.sort();
  return out;
}

// realpath of /proc/<pid>/exe; empty when the process is gone or not ours to look at.
QString exeOf(qint64 pid) { return canonical(QStringLiteral("/proc/%1/exe").arg(pid)); }

// The executable as the kernel names it, also once its file was deleted (the bundle removed under it).
QString exeNamed(qint64 pid) {
  char buf[4096];
  const ssize_t n = ::readlink(QFile::encodeName(QStringLiteral("/proc/%1/exe").arg(pid)).constData(), buf, sizeof buf);
  if (n <= 0 || size_t(n) >= sizeof buf) return {};
  QString exe = QFile::decodeName(QByteArray(buf, n));
  if (exe.endsWith(QLatin1String(" (deleted)"))) exe.chop(10);
  return exe;
}

bool alive(qint64 pid) {
  const char s = procState(pid_t(pid));
  return s != 0 && s != 'Z' && s != 'X';
}

} // namespace tessel::test

class TestInstallEnd2End : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void initTestCase();
  void init();
  void cleanup();
  void installFromOutside_data();
  void installFromOutside();
  void tamperedSourceIsRefused();
  void takeoverInstallsAndOpens();
  void openInstalled_data();
  void openInstalled();
  void twoAppsStartedTogetherLeaveOne();
  void aStartHandsOverToTheRunningCopy_data();
  void aStartHandsOverToTheRunningCopy();
  void aStartClosesAnOlderRunningCopy();
  void aStartEndsOnlyOnceTheOpenedCopyHoldsTheLock_data();
  void aStartEndsOnlyOnceTheOpenedCopyHoldsTheLock();

private:
  QString root() const { return root_->path(); }
  QString apps() const { return root() + "/Applications"; }
  QString source() const { return root() + "/Volumes/img/TesselVPN.app"; }
  QString target() const { return apps() + QString::fromUtf8("/ВармоVPN.app"); }
  QString log() const { return QString::fromUtf8(readAll(root() + "/sim/installer.log")); }
  // A copy of the test bundle with its Info.plist edited, signed again with the build's key (signed once
  // per edit into a template, then copied: signing hashes the whole bundle).
  void makeCopy(const QString &at, const QString &build, const QString &id = "app.tesselvpn");
  // The placeholder of an installed copy, started by the test; its pid once it has recorded itself.
  pid_t startPlaceholder(const QString &bundle);
  // tesselctl of the given bundle, on the Linux backends under the root.
  Run tesselctl(const QString &bundle, const QStringList &args) const;
  // The lines of placeholder.jsonl.
  QList<QJsonObject> placeholders() const;
  // Processes whose executable lies under the root (the test's copies only).
  QList<qint64> processesUnderRoot() const;
  // The lines of placeholder-lock.jsonl: {"pid", "locked"} and {"pid", "shown"}.
  QList<QJsonObject> lockEvents() const;
  bool lockedBy(qint64 pid) const { return lockEvents().contains(QJsonObject{{"pid", pid}, {"locked", true}}); }
  // The pid the application lock's file names (0: none).
  qint64 lockNames() const {
    return readAll(root() + "/home/.local/state/app.tesselvpn/app.lock").trimmed().toLongLong();
  }

  std::unique_ptr<QTemporaryDir> root_;
  QTemporaryDir templates_;
  QList<pid_t> children_; // started here, so reaped here
  QString build_;
};

void TestInstallEnd2End::initTestCase() {
  if (QStringLiteral(TESSEL_SIGNING_PEM).isEmpty()) QSKIP("this build has no signing key to sign edited copies");
  const QString plist = QString::fromUtf8(readAll(builtBundle() + "/Contents/Info.plist"));
  build_ = QRegularExpression("<key>CFBundleVersion</key>\\s*<string>([^<]*)</string>").match(plist).captured(1);
  QVERIFY(!build_.isEmpty());
  QVERIFY(build_.toLongLong() > 7);
}

void TestInstallEnd2End::init() {
  root_ = std::make_unique<QTemporaryDir>();
  QVERIFY(root_->isValid());
  QVERIFY(copyTree(builtBundle(), source()));
  QVERIFY(QDir().mkpath(apps()));
}

void TestInstallEnd2End::cleanup() {
  // Every copy the test or the service started under this root, whatever the test got to.
  QList<qint64> pids;
  for (const QJsonObject &line : placeholders())
    if (line.contains("args")) pids << line.value("pid").toInteger();
  pids += processesUnderRoot();
  const QString under = canonical(root()) + '/';
  for (const qint64 pid : pids)
    if (alive(pid) && exeNamed(pid).startsWith(under)) ::kill(pid_t(pid), SIGKILL);
  // The test's own children are not reaped yet, so their pids are surely theirs.
  for (const pid_t pid : children_) {
    ::kill(pid, SIGKILL);
    waitExit(pid, 5000);
  }
  children_.clear();
  // Those the service launched are reaped by whoever adopted them.
  for (const qint64 pid : pids) QTRY_VERIFY_WITH_TIMEOUT(!alive(pid), 5000);
  root_.reset();
}

void TestInstallEnd2End::makeCopy(const QString &at, const QString &build, const QString &id) {
  QVERIFY(templates_.isValid());
  const QString made = templates_.path() + u'/' + id + u'-' + build + ".app";
  if (!QFileInfo::exists(made)) {
    const QString part = made + ".part";
    QVERIFY(copyTree(builtBundle(), part));
    QVERIFY(setInfo(part, "CFBundleVersion", build));
    if (id != "app.tesselvpn") QVERIFY(setInfo(part, "CFBundleIdentifier", id));
    QProcess p;
    p.start(TESSEL_CODESIGN_EXE, {"sign", "--key", TESSEL_SIGNING_PEM, "--pubkey", TESSEL_SIGNING_KEY_HEX, part});
    QVERIFY(p.waitForFinished(60000));
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, p.readAllStandardError().constData());
    QVERIFY(QDir().rename(part, made));
  }
  QVERIFY(copyTree(made, at));
}

pid_t TestInstallEnd2End::startPlaceholder(const QString &bundle) {
  const pid_t pid = spawnWith({bundle + "/Contents/MacOS/TesselVPN"}, rootedEnv(root()));
  if (pid < 0) return -1;
  children_ << pid;
  const auto recorded = [&] {
    for (const QJsonObject &line : placeholders())
      if (line.value("pid").toInteger() == pid) return true;
    return false;
  };
  QElapsedTimer t;
  t.start();
  while (!recorded() && t.elapsed() < 10000) QTest::qWait(10);
  return recorded() ? pid : -1;
}

Run TestInstallEnd2End::tesselctl(const QString &bundle, const QStringList &args) const {
  QProcessEnvironment env = cliEnvironment(root(), QStringLiteral("linux"));
  removeStartingWith(env, QStringLiteral("XDG_"));
  return runProcess(bundle + "/Contents/MacOS/tesselctl", args, env);
}

QList<QJsonObject> TestInstallEnd2End::placeholders() const {
  QList<QJsonObject> out;
  for (const QByteArray &line : readAll(root() + "/sim/placeholder.jsonl").split('\n'))
    if (!line.trimmed().isEmpty()) out << QJsonDocument::fromJson(line).object();
  return out;
}

QList<QJsonObject> TestInstallEnd2End::lockEvents() const {
  QList<QJsonObject> out;
  for (const QByteArray &line : readAll(root() + "/sim/placeholder-lock.jsonl").split('\n'))
    if (!line.trimmed().isEmpty()) out << QJsonDocument::fromJson(line).object();
  return out;
}

QList<qint64> TestInstallEnd2End::processesUnderRoot() const {
  QList<qint64> out;
  const QString under = canonical(root()) + '/';
  for (const QString &e : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool ok = false;
    const qint64 pid = e.toLongLong(&ok);
    if (ok && alive(pid) && exeNamed(pid).startsWith(under)) out << pid;
  }
  return out;
}

void TestInstallEnd2End::installFromOutside_data() {
  QTest::addColumn<bool>("ignoresTerm");
  QTest::newRow("the running copy ends on SIGTERM") << false;
  QTest::newRow("the running copy ignores SIGTERM") << true;
}

void TestInstallEnd2End::installFromOutside() {
  QFETCH(bool, ignoresTerm);
  makeCopy(target(), "7");
  makeCopy(apps() + "/Other.app", "7");
  makeCopy(apps() + "/Keep.app", QString::number(build_.toLongLong() + 1));
  makeCopy(apps() + "/Foreign.app", "1", "app.other");
  makeCopy(root() + "/elsewhere/Target.app", "7");
  QVERIFY(QFile::link(root() + "/elsewhere/Target.app", apps() + "/Linked.app"));
  const QStringList keep = treeOf(apps() + "/Keep.app", Walk::Same),
                    foreign = treeOf(apps() + "/Foreign.app", Walk::Same),
                    linkedTo = treeOf(root() + "/elsewhere/Target.app", Walk::Same);
  if (ignoresTerm) QVERIFY(writeFile(root() + "/sim/placeholder-ignore-term", {}));
  const pid_t old = startPlaceholder(target());
  QVERIFY(old > 0);

  QElapsedTimer took;
  took.start();
  const Run r = tesselctl(source(), {"installer", "install"});
  const qint64 elapsed = took.elapsed();
  QVERIFY2(r.code == 0, r.out + r.err);
  QCOMPARE(r.json().value("delivered").toBool(), true);
  QVERIFY2(r.json().value("text").isNull(), r.out.constData());
  QVERIFY(!log().contains("refused"));

  QCOMPARE(treeOf(target()), treeOf(source()));
  QCOMPARE(QDir(apps()).entryList({".ВармоVPN-*"}, QDir::AllEntries | QDir::Hidden | QDir::System), QStringList());
  QVERIFY(!QFileInfo::exists(apps() + "/Other.app"));
  QCOMPARE(treeOf(apps() + "/Keep.app", Walk::Same), keep);
  QCOMPARE(treeOf(apps() + "/Foreign.app", Walk::Same), foreign);
  QVERIFY(!QFileInfo(apps() + "/Linked.app").isSymLink());
  QVERIFY(!QFileInfo::exists(apps() + "/Linked.app"));
  QCOMPARE(treeOf(root() + "/elsewhere/Target.app", Walk::Same), linkedTo);

  // The older running copy was ended: by SIGTERM, or by SIGKILL once the wait for it ran out.
  const auto status = waitExit(old, 5000);
  QVERIFY(status);
  children_.removeAll(old);
  if (ignoresTerm) {
    QVERIFY(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    QVERIFY2(log().contains(QString("installer killed %1 gone=true").arg(old)), qPrintable(log()));
    QVERIFY2(elapsed >= 9000 && elapsed <= 30000, qPrintable(QString::number(elapsed)));
  } else {
    QVERIFY(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    QVERIFY(!log().contains("killed"));
  }

  // The installed copy was opened with the window shown.
  QList<QJsonObject> launched;
  QTRY_VERIFY_WITH_TIMEOUT((launched = placeholders()).size() >= 2, 10000);
  launched.removeIf([&](const QJsonObject &o) { return o.value("pid").toInteger() == old; });
  QCOMPARE(launched.size(), 1);
  QCOMPARE(launched.at(0).value("args").toArray(), QJsonArray{"-show-window"});
  const qint64 opened = launched.at(0).value("pid").toInteger();
  QVERIFY(alive(opened));
  QCOMPARE(exeOf(opened), canonical(target() + "/Contents/MacOS/TesselVPN"));
}

void TestInstallEnd2End::tamperedSourceIsRefused() {
  // A copy edited after signing is not a caller the service answers: its own bundle fails the check that
  // install uses, so nothing is closed, copied or replaced.
  makeCopy(target(), "7");
  makeCopy(apps() + "/Other.app", "7");
  const QStringList installed = treeOf(target()), other = treeOf(apps() + "/Other.app", Walk::Same);
  QVERIFY(tessel::test::flipByte(source() + "/Contents/Resources/blocked.txt"));
  const pid_t old = startPlaceholder(target());
  QVERIFY(old > 0);

  const Run r = tesselctl(source(), {"installer", "install"});
  QVERIFY2(r.code == 3, r.out + r.err);
  QCOMPARE(r.json().value("delivered").toBool(), false);
  QVERIFY2(log().contains(QRegularExpression("^installer refused peer \\d+ bundle .*: content differs: "
                                             "Contents/Resources/blocked.txt$",
                                             QRegularExpression::MultilineOption)),
           qPrintable(log()));

  QCOMPARE(treeOf(target()), installed);
  QCOMPARE(treeOf(apps() + "/Other.app", Walk::Same), other);
  QCOMPARE(QDir(apps()).entryList({".ВармоVPN-*"}, QDir::AllEntries | QDir::Hidden | QDir::System), QStringList());
  QVERIFY(alive(old));
  QCOMPARE(placeholders().size(), 1);
}

void TestInstallEnd2End::takeoverInstallsAndOpens() {
  const Run r = tesselctl(source(), {"start", "--answer", "first"});
  QVERIFY2(r.code == 0, r.out + r.err);
  const QJsonObject o = r.json();
  QCOMPARE(o.value("ended").toBool(), true);
  QCOMPARE(o.value("alerts").toArray(),
           (QJsonArray{QJsonObject{{"title", "install.title"},
                                   {"text", "install.text"},
                                   {"buttons", QJsonArray{"install.action", "install.cancel"}},
                                   {"chosen", 0}}}));
  const Run events = tesselctl(source(), {"log"});
  QCOMPARE(events.code, 0);
  QVERIFY2(events.out.contains("takeover.install build=" + build_.toUtf8() + " err=-"), events.out.constData());

  QCOMPARE(treeOf(target()), treeOf(source()));
  QList<QJsonObject> launched;
  QTRY_VERIFY_WITH_TIMEOUT(!(launched = placeholders()).isEmpty(), 10000);
  QCOMPARE(launched.size(), 1);
  QCOMPARE(launched.at(0).value("args").toArray(), QJsonArray{"-show-window"});
  QCOMPARE(exeOf(launched.at(0).value("pid").toInteger()), canonical(target() + "/Contents/MacOS/TesselVPN"));
}

void TestInstallEnd2End::openInstalled_data() {
  QTest::addColumn<bool>("genuine");
  QTest::newRow("a genuine copy") << true;
  QTest::newRow("an edited copy") << false;
}

void TestInstallEnd2End::openInstalled() {
  QFETCH(bool, genuine);
  makeCopy(target(), build_);
  const QString keep = apps() + "/Keep.app";
  makeCopy(keep, QString::number(build_.toLongLong() + 1));
  if (!genuine) QVERIFY(tessel::test::flipByte(keep + "/Contents/Resources/blocked.txt"));
  const QStringList installed = treeOf(target());

  const Run r = tesselctl(target(), {"installer", "open", keep});
  QCOMPARE(r.json().value("delivered").toBool(), true);
  if (!genuine) {
    QVERIFY2(r.code == 1, r.out + r.err);
    QCOMPARE(r.json().value("text").toString(), QString("not ours"));
    // Refused before anything was closed, deleted or opened; a launch would be running by now, since the
    // reply follows the spawn.
    QCOMPARE(treeOf(target()), installed);
    QCOMPARE(processesUnderRoot(), QList<qint64>());
    QCOMPARE(placeholders(), QList<QJsonObject>());
    return;
  }
  QVERIFY2(r.code == 0, r.out + r.err);
  QVERIFY(r.json().value("text").isNull());
  QList<QJsonObject> launched;
  QTRY_VERIFY_WITH_TIMEOUT(!(launched = placeholders()).isEmpty(), 10000);
  QCOMPARE(launched.size(), 1);
  QCOMPARE(launched.at(0).value("args").toArray(), QJsonArray{"-show-window"});
  QCOMPARE(exeOf(launched.at(0).value("pid").toInteger()), canonical(keep + "/Contents/MacOS/TesselVPN"));
  // The copy it was opened from is older than the one opened, but it is the caller's: it stays.
  QCOMPARE(treeOf(target()), installed);
}

// Two copies of the real app (the window front end, on the Linux backends, with no display) started
// together: each finds the other running, and without the one-application lock each had the service close
// the other, so none was left.
void TestInstallEnd2End::twoAppsStartedTogetherLeaveOne() {
  const QString app = apps() + "/TesselVPN.app";
  QVERIFY(copyTree(TESSEL_BUILT_BUNDLE, app));
  const QStringList env = rootedEnv(root(), {"TESSEL_PLATFORM=linux", "QT_QPA_PLATFORM=offscreen",
                                             "DBUS_SESSION_BUS_ADDRESS=unix:path=" + root() + "/no-bus",
                                             "TESSEL_SERVICE_ORIGIN=https://127.0.0.1:9"});
  QStringList quiet;
  for (const QString &e : env)
    if (!e.startsWith("DISPLAY=") && !e.startsWith("WAYLAND_DISPLAY=") && !e.startsWith("XDG_")) quiet << e;
  const pid_t a = spawnWith({app + "/Contents/MacOS/TesselVPN"}, quiet);
  const pid_t b = spawnWith({app + "/Contents/MacOS/TesselVPN"}, quiet);
  QVERIFY(a > 0 && b > 0);
  children_ << a << b;
  const auto left = [&] { return int(alive(a)) + int(alive(b)); };
  // Settled: one of them holds the lock and the other has ended (closed, or handed over).
  QTRY_VERIFY_WITH_TIMEOUT(left() < 2 && (lockNames() == a || lockNames() == b), 60000);
  QTest::qWait(3000);
  QCOMPARE(left(), 1);
  const pid_t survivor = alive(a) ? a : b;
  QCOMPARE(lockNames(), qint64(survivor));
  // The other one ended by itself (it handed over, or ended on the SIGTERM of the closing while it waited
  // for its turn), never left to be killed.
  QVERIFY(waitExit(survivor == a ? b : a, 5000));
  children_.removeAll(survivor == a ? b : a);
  QVERIFY2(!log().contains("killed"), qPrintable(log()));
}

void TestInstallEnd2End::aStartHandsOverToTheRunningCopy_data() {
  QTest::addColumn<int>("holderAhead"); // the running copy's build against this one's
  QTest::newRow("the same build runs") << 0;
  QTest::newRow("a newer build runs") << 1;
}

void TestInstallEnd2End::aStartHandsOverToTheRunningCopy() {
  QFETCH(int, holderAhead);
  const QString held = QString::number(build_.toLongLong() + holderAhead);
  makeCopy(target(), held);
  makeCopy(apps() + "/TesselVPN.app", build_);
  const pid_t holder = startPlaceholder(target());
  QVERIFY(holder > 0);
  QTRY_VERIFY(lockedBy(holder));

  const Run r = tesselctl(apps() + "/TesselVPN.app", {"start"});
  QVERIFY2(r.code == 0, r.out + r.err);
  QCOMPARE(r.json().value("ended").toBool(), true);
  QCOMPARE(r.json().value("exitStatus").toInt(-1), 0);
  QCOMPARE(r.json().value("locked").toBool(), false);
  const Run events = tesselctl(apps() + "/TesselVPN.app", {"log"});
  QVERIFY2(events.out.contains("takeover.handover build=" + held.toUtf8()), events.out.constData());
  // Its window was asked forward; nothing was closed or opened.
  QTRY_VERIFY(lockEvents().contains(QJsonObject{{"pid", holder}, {"shown", true}}));
  QVERIFY(alive(holder));
  QCOMPARE(lockNames(), qint64(holder));
  QCOMPARE(placeholders().size(), 1);
  QVERIFY(!log().contains("killed"));
}

void TestInstallEnd2End::aStartClosesAnOlderRunningCopy() {
  makeCopy(target(), "7");
  makeCopy(apps() + "/TesselVPN.app", build_);
  const pid_t holder = startPlaceholder(target());
  QVERIFY(holder > 0);
  QTRY_VERIFY(lockedBy(holder));

  const Run r = tesselctl(apps() + "/TesselVPN.app", {"start"});
  QVERIFY2(r.code == 0, r.out + r.err);
  QCOMPARE(r.json().value("ended").toBool(), false);
  QCOMPARE(r.json().value("tookOver").toBool(), true);
  // The older copy was closed, and this start took the lock in its place.
  QCOMPARE(r.json().value("locked").toBool(), true);
  const auto status = waitExit(holder, 5000);
  children_.removeAll(holder);
  QVERIFY(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const Run events = tesselctl(apps() + "/TesselVPN.app", {"log"});
  QVERIFY2(events.out.contains("takeover.close"), events.out.constData());
  QVERIFY(!lockEvents().contains(QJsonObject{{"pid", holder}, {"shown", true}}));
}

void TestInstallEnd2End::aStartEndsOnlyOnceTheOpenedCopyHoldsTheLock_data() {
  QTest::addColumn<bool>("diesAtOnce");
  QTest::newRow("the opened copy runs") << false;
  QTest::newRow("the opened copy dies at once") << true;
}

// A newer installed copy is opened in this one's place (another, older copy runs): this start ends only
// once the opened copy holds the lock; one that dies at once leaves this start running.
void TestInstallEnd2End::aStartEndsOnlyOnceTheOpenedCopyHoldsTheLock() {
  QFETCH(bool, diesAtOnce);
  const QString newer = QString::number(build_.toLongLong() + 1);
  makeCopy(target(), "7");
  makeCopy(apps() + "/TesselVPN.app", build_);
  makeCopy(apps() + "/Newer.app", newer);
  const pid_t old = startPlaceholder(target());
  QVERIFY(old > 0);
  QTRY_VERIFY(lockedBy(old));
  if (diesAtOnce) QVERIFY(writeFile(root() + "/sim/placeholder-exit-at-once", {}));

  // The service deletes the copies older than the one it opens, this one's bundle among them, so only
  // the closing of older copies is looked at here, not the install offer that would follow.
  const Run r = tesselctl(apps() + "/TesselVPN.app", {"start", "-no-install"});
  QVERIFY2(r.code == 0, r.out + r.err);
  const Run events = tesselctl(apps() + "/Newer.app", {"log"});
  QVERIFY2(events.out.contains("takeover.newer build=" + newer.toUtf8()), events.out.constData());
  // The service closed the older copy and opened the newer one.
  QVERIFY(waitExit(old, 5000));
  children_.removeAll(old);
  QList<QJsonObject> launched;
  QTRY_VERIFY_WITH_TIMEOUT((launched = placeholders()).size() >= 2, 10000);
  const qint64 opened = launched.last().value("pid").toInteger();
  QCOMPARE(launched.last().value("args").toArray(), QJsonArray{"-show-window"});
  if (!diesAtOnce) {
    QCOMPARE(r.json().value("ended").toBool(), true);
    QVERIFY(lockedBy(opened));
    QCOMPARE(lockNames(), opened);
    return;
  }
  QVERIFY2(!r.json().value("ended").toBool(), events.out + r.out);
  QCOMPARE(r.json().value("locked").toBool(), true);
  QVERIFY(!alive(opened));
  QVERIFY2(events.out.contains("takeover.lock err=not taken by the opened copy"), events.out.constData());
}

QTEST_GUILESS_MAIN(TestInstallEnd2End)
#include "tst_installend2end.moc"
