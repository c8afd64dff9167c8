// The write rule, the read rule, migration and block-list seeding across the two state folders.
#include "core/account/accountfiles.h"
#include "core/controller/vpncontroller.h"
#include "core/state/appfiles.h"
#include "support/nodac.h"
#include "support/testroot.h"

#include "core/log/vpnlog.h"
#include "platform/sim/simstore.h"

#include <QDir>
#include <QFile>
#include <QThread>
#include <QtTest>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tessel;
using tessel::test::TestRoot;

namespace {
const QString kName = QStringLiteral("session.json");
QByteArray session(const QString &key) { return json::encode(SessionFile{key}.toJson()); }
std::optional<QString> readKey() {
  auto s = AppFiles::read<SessionFile>(kName);
  return s ? std::optional<QString>(s->accessKey) : std::nullopt;
}

int modeOf(const QString &path) {
  struct stat st;
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

// The text a write failure shows: the id's text with the file name.
QString textOf(const char *id, const QString &name) {
  const QString t = qtTrId(id);
  return t.contains("%1") ? t.arg(name) : t;
}

// Sets the umask for one scope.
class ScopedUmask {
public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

private:
  mode_t old_;
};

// Runs fn on its own thread and reports whether it ended within a few seconds. A FIFO left blocking it
// is opened from the other side so the thread can end either way.
bool endsWithoutBlocking(const std::function<void()> &fn, const QStringList &fifos) {
  std::atomic<bool> done{false};
  std::unique_ptr<QThread> t(QThread::create([&] {
    fn();
    done = true;
  }));
  t->start();
  bool ended = false;
  for (int i = 0; i < 500 && !(ended = done.load()); ++i) QThread::msleep(10);
  while (!t->wait(50)) {
    for (const QString &f : fifos) {
      const QByteArray p = QFile::encodeName(f);
      int fd = ::open(p.constData(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      fd = ::open(p.constData(), O_RDONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  return ended;
}

void makeFifo(const QString &path) {
  QDir().mkpath(QFileInfo(path).path());
  QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0644) == 0);
}
} // namespace

class TestAppFiles : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void foldersInOrder_data();
  void foldersInOrder();
  void writeLandsInFirstAcceptingFolder_data();
  void writeLandsInFirstAcceptingFolder();
  void writeErrors_data();
  void writeErrors();
  void errnoToWriteError_data();
  void errnoToWriteError();
  void privateModes_data();
  void privateModes();
  void simStoreModes();
  void specialFilesNeverBlock();
  void readRule_data();
  void readRule();
  void writeReplacesTheWholeFile();
  void leftoversRemovedAtStart();
  void linksNeverFollowed_data();
  void linksNeverFollowed();
  void refusedContainerStillPreferredForReads();
  void migrate_data();
  void migrate();
  void migrateTwiceChangesNothing();
  void migrateSpecialEntries_data();
  void migrateSpecialEntries();
  void shareBlockList_data();
  void shareBlockList();
};

void TestAppFiles::foldersInOrder_data() {
  QTest::addColumn<bool>("container");
  QTest::addColumn<bool>("support");
  QTest::newRow("both") << true << true;
  QTest::newRow("no container") << false << true;
  QTest::newRow("no support") << true << false;
  QTest::newRow("none") << false << false;
}

void TestAppFiles::foldersInOrder() {
  QFETCH(bool, container);
  QFETCH(bool, support);
  TestRoot r;
  QStringList want;
  if (container) want << r.container();
  else r.paths().groupContainer.reset();
  if (support) want << r.privateSupport();
  else r.paths().privateSupport.reset();
  QCOMPARE(AppFiles::folders(), want);
  QCOMPARE(AppGroup::container().has_value(), container);
}

// Which folder receives the write: "container" or "support".
void TestAppFiles::writeLandsInFirstAcceptingFolder_data() {
  QTest::addColumn<QString>("obstacle");
  QTest::addColumn<QString>("expected");
  QTest::newRow("both writable") << ""
                                 << "container";
  QTest::newRow("container refuses writes") << "readonly"
                                            << "support";
  QTest::newRow("container cannot be created") << "file-in-the-way"
                                               << "support";
  QTest::newRow("no container at all") << "absent"
                                       << "support";
  QTest::newRow("file name taken by a folder") << "folder-named-like-file"
                                               << "support";
}

void TestAppFiles::writeLandsInFirstAcceptingFolder() {
  QFETCH(QString, obstacle);
  QFETCH(QString, expected);
  TestRoot r;
  const QString c = r.container();
  if (obstacle == "readonly") {
    QVERIFY(QDir().mkpath(c));
    QVERIFY(QFile::setPermissions(c, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup));
  } else if (obstacle == "file-in-the-way") {
    TestRoot::writeFile(c, "not a folder");
  } else if (obstacle == "absent") {
    r.paths().groupContainer.reset();
  } else if (obstacle == "folder-named-like-file") {
    QVERIFY(QDir().mkpath(c + '/' + kName));
  }
  {
    test::ScopedNoDacOverride asUser;
    AppFiles::write(SessionFile{"k1"}, kName);
  }
  const QString inContainer = c + '/' + kName, inSupport = r.privateSupport() + '/' + kName;
  if (expected == "container") {
    QCOMPARE(TestRoot::readFile(inContainer), session("k1"));
    QVERIFY(!QFile::exists(inSupport));
  } else {
    QCOMPARE(TestRoot::readFile(inSupport), session("k1"));
    if (QFileInfo(inContainer).isFile()) QVERIFY(TestRoot::readFile(inContainer) != session("k1"));
  }
  QFile::setPermissions(c, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void TestAppFiles::writeErrors_data() {
  QTest::addColumn<QString>("cause");
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("textId");
  QTest::addColumn<int>("sysErrno");   // its English system text must not show; 0: none
  QTest::addColumn<QString>("oldKey"); // a copy in the container before the write; empty: none
  // Without folders the generic unknown-write error; otherwise the last folder's own error.
  QTest::newRow("no folders at all") << "none" << 512 << "file.write.unknown" << 0 << QString();
  QTest::newRow("folder paths are files") << "files" << 4 << "file.write.nofolder" << ENOTDIR << QString();
  QTest::newRow("a path component is a file") << "component" << 4 << "file.write.nofolder" << ENOTDIR << QString();
  QTest::newRow("parent refuses the folder")
      << "parent-readonly" << 513 << "file.write.noperm.folder" << EACCES << QString();
  QTest::newRow("folders refuse the file") << "folders-readonly" << 513 << "file.write.noperm" << EACCES << QString();
  QTest::newRow("name too long") << "long-name" << 514 << "file.write.badname" << ENAMETOOLONG << QString();
  // The size limit lets the first bytes through: the write itself fails part-way.
  QTest::newRow("write fails part-way") << "file-size-limit" << 512 << "file.write.unknown" << EFBIG << QString();
  // The old copy stays whole: the new bytes go to a temporary file that replaces it only once complete.
  QTest::newRow("write fails part-way over an old copy")
      << "file-size-limit" << 512 << "file.write.unknown" << EFBIG << "old";
}

void TestAppFiles::writeErrors() {
  QFETCH(QString, cause);
  QFETCH(int, code);
  QFETCH(QString, textId);
  QFETCH(int, sysErrno);
  QFETCH(QString, oldKey);
  TestRoot r;
  QString name = kName;
  if (!oldKey.isEmpty()) AppFiles::write(SessionFile{oldKey}, kName);
  const QString shared = QFileInfo(r.container()).path();
  if (cause == "none") {
    r.paths().groupContainer.reset();
    r.paths().privateSupport.reset();
  } else if (cause == "files") {
    TestRoot::writeFile(r.container(), "x");
    TestRoot::writeFile(r.privateSupport(), "x");
  } else if (cause == "component") {
    TestRoot::writeFile(r.root() + "/blocker", "x");
    r.paths().groupContainer = r.root() + "/blocker/container";
    r.paths().privateSupport = r.root() + "/blocker/support";
  } else if (cause == "parent-readonly") {
    QVERIFY(QDir().mkpath(shared));
    QVERIFY(QFile::setPermissions(shared, QFile::ReadOwner | QFile::ExeOwner));
  } else if (cause == "folders-readonly") {
    for (const QString &f : AppFiles::folders()) {
      QVERIFY(QDir().mkpath(f));
      QVERIFY(QFile::setPermissions(f, QFile::ReadOwner | QFile::ExeOwner));
    }
  } else if (cause == "long-name") {
    name = QString(300, 'n') + ".json";
  }
  std::optional<Error> caught;
  {
    test::ScopedNoDacOverride asUser;
    struct rlimit saved;
    ::getrlimit(RLIMIT_FSIZE, &saved);
    auto *oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (cause == "file-size-limit") {
      struct rlimit small = saved;
      small.rlim_cur = 4;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    try {
      AppFiles::writeData("data that does not fit", name);
    } catch (const Error &e) {
      caught = e;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
  }
  QFile::setPermissions(shared, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  for (const QString &f : AppFiles::folders())
    if (QFileInfo(f).isDir()) QFile::setPermissions(f, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QVERIFY2(caught, "write did not throw");
  QCOMPARE(caught->domain(), QString("NSCocoaErrorDomain"));
  QCOMPARE(caught->code(), code);
  QCOMPARE(caught->description(), textOf(qPrintable(textId), name));
  if (sysErrno)
    QVERIFY2(!caught->description().contains(QString::fromLocal8Bit(std::strerror(sysErrno))),
             qPrintable(caught->description()));
  QCOMPARE(readKey(), oldKey.isEmpty() ? std::nullopt : std::optional<QString>(oldKey));
  // Nothing half-written is left beside it.
  for (const QString &f : AppFiles::folders())
    QCOMPARE(QDir(f).entryList({".*.tmp-*"}, QDir::Files | QDir::Hidden), QStringList{});
}

void TestAppFiles::errnoToWriteError_data() {
  QTest::addColumn<int>("err");
  QTest::addColumn<bool>("folder");
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("textId");
  QTest::newRow("EACCES folder") << EACCES << true << 513 << "file.write.noperm.folder";
  QTest::newRow("EPERM folder") << EPERM << true << 513 << "file.write.noperm.folder";
  QTest::newRow("EACCES file") << EACCES << false << 513 << "file.write.noperm";
  QTest::newRow("EPERM file") << EPERM << false << 513 << "file.write.noperm";
  QTest::newRow("ENOSPC") << ENOSPC << false << 640 << "file.write.nospace";
  QTest::newRow("EDQUOT folder") << EDQUOT << true << 640 << "file.write.nospace";
  QTest::newRow("EROFS") << EROFS << true << 642 << "file.write.readonly";
  QTest::newRow("ENAMETOOLONG") << ENAMETOOLONG << false << 514 << "file.write.badname";
  QTest::newRow("ENOENT") << ENOENT << true << 4 << "file.write.nofolder";
  QTest::newRow("ENOTDIR") << ENOTDIR << false << 4 << "file.write.nofolder";
  QTest::newRow("EIO") << EIO << false << 512 << "file.write.unknown";
  QTest::newRow("EISDIR") << EISDIR << false << 512 << "file.write.unknown";
  QTest::newRow("EFBIG") << EFBIG << false << 512 << "file.write.unknown";
}

void TestAppFiles::errnoToWriteError() {
  QFETCH(int, err);
  QFETCH(bool, folder);
  QFETCH(int, code);
  QFETCH(QString, textId);
  const Error e = AppFiles::writeErrorFor(err, kName, folder);
  QCOMPARE(e.domain(), QString("NSCocoaErrorDomain"));
  QCOMPARE(e.code(), code);
  QCOMPARE(e.description(), textOf(qPrintable(textId), kName));
}

void TestAppFiles::privateModes_data() {
  QTest::addColumn<int>("mask");
  QTest::newRow("umask 022") << 022;
  QTest::newRow("umask 000") << 0;
  QTest::newRow("umask 002") << 02;
}

void TestAppFiles::privateModes() {
  QFETCH(int, mask);
  TestRoot r;
  ScopedUmask um(mode_t(mask & 0777));
  const QString c = r.container(), s = r.privateSupport(), shared = QFileInfo(c).path();
  // The event log is first to need the container: the container is private, the log folder is not.
  VPNLog::event("first.event");
  QCOMPARE(modeOf(c), 0700);
  QCOMPARE(modeOf(c + "/log"), 0777 & ~mask);
  QCOMPARE(modeOf(AppFiles::support() + "/log"), 0777 & ~mask);
  QCOMPARE(modeOf(shared), 0777 & ~mask); // parents are not state folders

  AppFiles::write(SessionFile{"k"}, kName);
  QCOMPARE(modeOf(c + '/' + kName), 0600);
  // An existing, readable copy is tightened when written.
  TestRoot::writeFile(c + "/profile.json", "old");
  QVERIFY(::chmod(QFile::encodeName(c + "/profile.json").constData(), 0644) == 0);
  AppFiles::writeData("{}", "profile.json");
  QCOMPARE(modeOf(c + "/profile.json"), 0600);
  QCOMPARE(TestRoot::readFile(c + "/profile.json"), QByteArray("{}"));

  // The second folder, created by a write that the container refuses; an existing folder keeps its mode.
  QVERIFY(::chmod(QFile::encodeName(c).constData(), 0755) == 0);
  QVERIFY(QDir().mkpath(c + "/account.json"));
  AppFiles::writeData("{}", "account.json");
  QCOMPARE(modeOf(s), 0700);
  QCOMPARE(modeOf(s + "/account.json"), 0600);
  QCOMPARE(modeOf(c), 0755);

  // The lock file in every state folder.
  { AppFiles::Exclusive held; }
  QCOMPARE(modeOf(c + '/' + AppFiles::kLockFileName), 0600);
  QCOMPARE(modeOf(s + '/' + AppFiles::kLockFileName), 0600);

  // Seeding and carrying over.
  TestRoot other(false);
  TestRoot::writeFile(other.bundle().bundlePath() + "/Contents/Resources/blocked.txt", "a.com");
  TestRoot::writeFile(AppFiles::legacy() + "/profile.json", "legacy");
  QVERIFY(::chmod(QFile::encodeName(AppFiles::legacy() + "/profile.json").constData(), 0644) == 0);
  AppFiles::migrate();
  AppFiles::shareBlockList();
  QCOMPARE(modeOf(other.container()), 0700);
  QCOMPARE(modeOf(other.container() + "/blocked.txt"), 0600);
  QCOMPARE(modeOf(AppFiles::support() + "/profile.json"), 0600);
}

void TestAppFiles::simStoreModes() {
  QTemporaryDir dir;
  const QString root = dir.path() + "/sim";
  ScopedUmask um(0);
  SimStore(root, "keychain").save(QJsonObject{{"k", 1}});
  QCOMPARE(modeOf(root), 0700);
  QCOMPARE(modeOf(root + "/keychain.json"), 0600);
  QCOMPARE(SimStore(root, "keychain").load().value("k").toInt(), 1);
  // Left by an older version: both tightened by the next save.
  QVERIFY(::chmod(QFile::encodeName(root).constData(), 0755) == 0);
  QVERIFY(::chmod(QFile::encodeName(root + "/keychain.json").constData(), 0644) == 0);
  SimStore(root, "keychain").save(QJsonObject{{"k", 2}});
  QCOMPARE(modeOf(root), 0700);
  QCOMPARE(modeOf(root + "/keychain.json"), 0600);
  QCOMPARE(SimStore(root, "keychain").load().value("k").toInt(), 2);
  QCOMPARE(QDir(root).entryList(QDir::Files | QDir::Hidden), QStringList{"keychain.json"});
}

// A FIFO named like a state file is neither read nor written: the rules go on to the next folder.
void TestAppFiles::specialFilesNeverBlock() {
  TestRoot r;
  const QString fifo = r.container() + '/' + kName;
  makeFifo(fifo);
  TestRoot::writeFile(r.privateSupport() + '/' + kName, session("s"));
  std::optional<QString> key;
  QVERIFY(endsWithoutBlocking([&] { key = readKey(); }, {fifo}));
  QCOMPARE(key, std::optional<QString>("s"));
  QVERIFY(endsWithoutBlocking([&] { AppFiles::write(SessionFile{"new"}, kName); }, {fifo}));
  QCOMPARE(TestRoot::readFile(r.privateSupport() + '/' + kName), session("new"));
  QVERIFY(QFileInfo(fifo).exists() && !QFileInfo(fifo).isFile());
}

void TestAppFiles::readRule_data() {
  QTest::addColumn<QByteArray>("inContainer"); // empty: no file
  QTest::addColumn<QByteArray>("inSupport");
  QTest::addColumn<QString>("expected"); // empty: none
  QTest::newRow("same file in both") << session("c") << session("s") << "c";
  QTest::newRow("truncated container copy") << session("c").left(9) << session("s") << "s";
  QTest::newRow("container copy of another type") << QByteArray("[1,2]") << session("s") << "s";
  QTest::newRow("wrong-typed key") << QByteArray("{\"accessKey\":5}") << QByteArray() << "";
  QTest::newRow("unknown keys ignored") << QByteArray("{\"accessKey\":\"c\",\"x\":1}") << QByteArray() << "c";
  QTest::newRow("only support") << QByteArray() << session("s") << "s";
  QTest::newRow("neither decodes") << QByteArray("{") << QByteArray("") << "";
  QTest::newRow("no files") << QByteArray() << QByteArray() << "";
  // A record is a few hundred bytes; one past its 1 MiB cap counts as undecodable.
  QTest::newRow("container copy over its cap")
      << QByteArray("{\"accessKey\":\"c\",\"pad\":\"" + QByteArray(1 << 20, 'x') + "\"}") << session("s") << "s";
  QTest::newRow("container copy just within its cap")
      << QByteArray("{\"accessKey\":\"c\",\"pad\":\"" + QByteArray((1 << 20) - 32, 'x') + "\"}") << session("s") << "c";
}

void TestAppFiles::readRule() {
  QFETCH(QByteArray, inContainer);
  QFETCH(QByteArray, inSupport);
  QFETCH(QString, expected);
  TestRoot r;
  if (!inContainer.isNull()) TestRoot::writeFile(r.container() + '/' + kName, inContainer);
  if (!inSupport.isNull()) TestRoot::writeFile(r.privateSupport() + '/' + kName, inSupport);
  QCOMPARE(readKey(), expected.isEmpty() ? std::nullopt : std::optional<QString>(expected));
  if (!inContainer.isNull() && !inSupport.isNull() && expected == "c") {
    // A write updates only the container's copy; the other copy stays as it was.
    AppFiles::write(SessionFile{"new"}, kName);
    QCOMPARE(TestRoot::readFile(r.container() + '/' + kName), session("new"));
    QCOMPARE(TestRoot::readFile(r.privateSupport() + '/' + kName), inSupport);
  }
}

// A write never changes the old file in place: a reader that has it open reads the old bytes whole, and
// no temporary file is left beside the new one.
void TestAppFiles::writeReplacesTheWholeFile() {
  TestRoot r;
  AppFiles::write(SessionFile{"old"}, kName);
  const QString path = r.container() + '/' + kName;
  QFile before(path);
  QVERIFY(before.open(QIODevice::ReadOnly));
  AppFiles::write(SessionFile{"new"}, kName);
  QCOMPARE(before.readAll(), session("old"));
  QCOMPARE(TestRoot::readFile(path), session("new"));
  QCOMPARE(modeOf(path), 0600);
  QCOMPARE(QDir(r.container()).entryList(QDir::Files | QDir::Hidden), (QStringList{kName}));
}

// Temporaries of killed writes are never read and go at the next start; one a live writer holds stays,
// and nothing else is touched.
void TestAppFiles::leftoversRemovedAtStart() {
  TestRoot r;
  const QString c = r.container(), s = r.privateSupport();
  TestRoot::writeFile(c + '/' + kName, session("c"));
  const QStringList dead{c + "/.session.json.tmp-Ab3dE9", c + "/.overrides.json.tmp-000000",
                         s + "/.reports.json.tmp-zzzzzz"};
  for (const QString &d : dead) TestRoot::writeFile(d, "{\"accessKey\":");
  const QStringList kept{c + "/.session.json.tmp-live01", c + "/.session.json.tmp-toolong",
                         c + "/session.json.tmp-abcdef", c + "/.hidden", s + "/notes.txt"};
  for (const QString &k : kept) TestRoot::writeFile(k, "x");
  const int live = ::open(QFile::encodeName(kept[0]).constData(), O_RDONLY | O_CLOEXEC);
  QVERIFY(live >= 0);
  QVERIFY(::flock(live, LOCK_EX) == 0);
  QCOMPARE(readKey(), std::optional<QString>("c"));
  { VPNController controller(r.platform(), Startup::ReadOnly); }
  ::close(live);
  for (const QString &d : dead) QVERIFY2(!QFile::exists(d), qPrintable(d));
  for (const QString &k : kept) QVERIFY2(QFile::exists(k), qPrintable(k));
  QCOMPARE(readKey(), std::optional<QString>("c"));
}

void TestAppFiles::linksNeverFollowed_data() {
  QTest::addColumn<QString>("target"); // what the container's state file links to
  QTest::newRow("a session file elsewhere") << "file";
  QTest::newRow("/dev/zero") << "/dev/zero";
  QTest::newRow("a missing file") << "missing";
}

// A state file that is a link is neither read nor written through: the rules go on to the next folder,
// and the link and what it points to stay as they are.
void TestAppFiles::linksNeverFollowed() {
  QFETCH(QString, target);
  TestRoot r;
  const QString elsewhere = r.root() + "/elsewhere.json";
  if (target == "file") TestRoot::writeFile(elsewhere, session("linked"));
  const QString to = target == "/dev/zero" ? target : elsewhere;
  const QString link = r.container() + '/' + kName;
  QVERIFY(QDir().mkpath(r.container()));
  QVERIFY(::symlink(QFile::encodeName(to).constData(), QFile::encodeName(link).constData()) == 0);
  TestRoot::writeFile(r.privateSupport() + '/' + kName, session("s"));
  std::optional<QString> key;
  QVERIFY(endsWithoutBlocking([&] { key = readKey(); }, {}));
  QCOMPARE(key, std::optional<QString>("s"));
  AppFiles::write(SessionFile{"new"}, kName);
  QCOMPARE(TestRoot::readFile(r.privateSupport() + '/' + kName), session("new"));
  QVERIFY(QFileInfo(link).isSymLink());
  QCOMPARE(QFileInfo(link).symLinkTarget(), QFileInfo(to).absoluteFilePath());
  if (target == "file") QCOMPARE(TestRoot::readFile(elsewhere), session("linked"));
  if (target == "missing") QVERIFY(!QFileInfo::exists(elsewhere));
}

void TestAppFiles::refusedContainerStillPreferredForReads() {
  TestRoot r;
  TestRoot::writeFile(r.container() + '/' + kName, session("old"));
  QVERIFY(QFile::setPermissions(r.container(), QFile::ReadOwner | QFile::ExeOwner));
  QFile::setPermissions(r.container() + '/' + kName, QFile::ReadOwner);
  {
    test::ScopedNoDacOverride asUser;
    AppFiles::write(SessionFile{"new"}, kName);
    QCOMPARE(readKey(), std::optional<QString>("old"));
  }
  QCOMPARE(TestRoot::readFile(r.privateSupport() + '/' + kName), session("new"));
  QFile::setPermissions(r.container(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void TestAppFiles::migrate_data() {
  QTest::addColumn<bool>("legacy");
  QTest::addColumn<bool>("support");
  QTest::newRow("no legacy folder") << false << true;
  QTest::newRow("support missing: whole copy") << true << false;
  QTest::newRow("both: only missing names") << true << true;
}

void TestAppFiles::migrate() {
  QFETCH(bool, legacy);
  QFETCH(bool, support);
  TestRoot r;
  const QString L = AppFiles::legacy(), S = AppFiles::support();
  if (legacy) {
    TestRoot::writeFile(L + "/profile.json", "legacy-profile");
    TestRoot::writeFile(L + "/only-legacy.txt", "legacy-only");
    TestRoot::writeFile(L + "/log/vpn-2024-05-01.log", "line\n");
  }
  if (support) TestRoot::writeFile(S + "/profile.json", "support-profile");
  AppFiles::migrate();
  if (!legacy) {
    QCOMPARE(QDir(S).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"profile.json"});
    return;
  }
  QCOMPARE(TestRoot::readFile(S + "/profile.json"),
           support ? QByteArray("support-profile") : QByteArray("legacy-profile"));
  QCOMPARE(TestRoot::readFile(S + "/only-legacy.txt"), QByteArray("legacy-only"));
  QCOMPARE(TestRoot::readFile(S + "/log/vpn-2024-05-01.log"), QByteArray("line\n"));
  // The legacy folder is never changed.
  QCOMPARE(TestRoot::readFile(L + "/profile.json"), QByteArray("legacy-profile"));
}

void TestAppFiles::migrateTwiceChangesNothing() {
  TestRoot r;
  const QString L = AppFiles::legacy(), S = AppFiles::support();
  TestRoot::writeFile(L + "/a.json", "a");
  AppFiles::migrate();
  TestRoot::writeFile(S + "/a.json", "changed");
  QFile::remove(L + "/a.json");
  TestRoot::writeFile(L + "/a.json", "a2");
  AppFiles::migrate();
  QCOMPARE(TestRoot::readFile(S + "/a.json"), QByteArray("changed"));
}

void TestAppFiles::migrateSpecialEntries_data() {
  QTest::addColumn<bool>("support");
  QTest::newRow("support missing: whole copy") << false;
  QTest::newRow("both: only missing names") << true;
}

// FIFOs and sockets are skipped (a FIFO used to block start-up for good), links stay links, and files
// keep their modification times, which log pruning goes by.
void TestAppFiles::migrateSpecialEntries() {
  QFETCH(bool, support);
  TestRoot r;
  const QString L = AppFiles::legacy(), S = AppFiles::support();
  const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-8);
  auto setOld = [&](const QString &p) {
    const struct timespec ts[2] = {{time_t(old.toSecsSinceEpoch()), 0}, {time_t(old.toSecsSinceEpoch()), 0}};
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(p).constData(), ts, AT_SYMLINK_NOFOLLOW) == 0);
  };
  TestRoot::writeFile(L + "/profile.json", "legacy-profile");
  TestRoot::writeFile(L + "/log/vpn-2024-05-01.log", "line\n");
  setOld(L + "/profile.json");
  setOld(L + "/log/vpn-2024-05-01.log");
  makeFifo(L + "/pipe");
  makeFifo(L + "/log/pipe");
  QVERIFY(QFile::link("profile.json", L + "/relative-link"));
  QVERIFY(::symlink("/nowhere/target", QFile::encodeName(L + "/dangling").constData()) == 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  QVERIFY(sock >= 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray sockPath = QFile::encodeName(L + "/sock");
  QVERIFY(size_t(sockPath.size()) < sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.constData(), size_t(sockPath.size()));
  QVERIFY(::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0);
  if (support) TestRoot::writeFile(S + "/other.json", "support");

  QVERIFY(endsWithoutBlocking([] { AppFiles::migrate(); }, {L + "/pipe", L + "/log/pipe"}));
  ::close(sock);

  QCOMPARE(TestRoot::readFile(S + "/profile.json"), QByteArray("legacy-profile"));
  QCOMPARE(QFileInfo(S + "/profile.json").lastModified().toSecsSinceEpoch(), old.toSecsSinceEpoch());
  QCOMPARE(TestRoot::readFile(S + "/log/vpn-2024-05-01.log"), QByteArray("line\n"));
  QCOMPARE(QFileInfo(S + "/log/vpn-2024-05-01.log").lastModified().toSecsSinceEpoch(), old.toSecsSinceEpoch());
  QVERIFY(QFileInfo(S + "/relative-link").isSymLink());
  QCOMPARE(QFile::symLinkTarget(S + "/relative-link"), QFileInfo(S + "/profile.json").absoluteFilePath());
  char target[64] = {};
  QVERIFY(::readlink(QFile::encodeName(S + "/dangling").constData(), target, sizeof target - 1) > 0);
  QCOMPARE(QByteArray(target), QByteArray("/nowhere/target"));
  for (const QString &skipped : {S + "/pipe", S + "/log/pipe", S + "/sock"}) {
    struct stat st;
    QVERIFY2(::lstat(QFile::encodeName(skipped).constData(), &st) != 0, qPrintable(skipped));
  }
  if (support) QCOMPARE(TestRoot::readFile(S + "/other.json"), QByteArray("support"));
}

void TestAppFiles::shareBlockList_data() {
  QTest::addColumn<bool>("container");
  QTest::addColumn<QByteArray>("existing");    // null: no file in the container
  QTest::addColumn<QByteArray>("privateCopy"); // null: none
  QTest::addColumn<QByteArray>("resource");    // null: no resource
  QTest::addColumn<QByteArray>("expected");    // null: no file afterwards
  QTest::newRow("no container") << false << QByteArray() << QByteArray() << QByteArray("a.com") << QByteArray();
  QTest::newRow("existing empty file stays")
      << true << QByteArray("") << QByteArray("p.com") << QByteArray("a.com") << QByteArray("");
  QTest::newRow("private copy first") << true << QByteArray() << QByteArray("p.com") << QByteArray("a.com")
                                      << QByteArray("p.com");
  QTest::newRow("resource when no private copy")
      << true << QByteArray() << QByteArray() << QByteArray("a.com\nb.com") << QByteArray("a.com\nb.com");
  QTest::newRow("empty resource creates nothing")
      << true << QByteArray() << QByteArray() << QByteArray("") << QByteArray();
  QTest::newRow("no resource at all") << true << QByteArray() << QByteArray() << QByteArray() << QByteArray();
  QTest::newRow("empty private copy stops")
      << true << QByteArray() << QByteArray("") << QByteArray("a.com") << QByteArray();
}

void TestAppFiles::shareBlockList() {
  QFETCH(bool, container);
  QFETCH(QByteArray, existing);
  QFETCH(QByteArray, privateCopy);
  QFETCH(QByteArray, resource);
  QFETCH(QByteArray, expected);
  TestRoot r(false);
  const QString target = r.container() + "/blocked.txt";
  if (!container) r.paths().groupContainer.reset();
  if (!existing.isNull()) TestRoot::writeFile(target, existing);
  if (!privateCopy.isNull()) TestRoot::writeFile(r.privateSupport() + "/blocked.txt", privateCopy);
  if (!resource.isNull()) TestRoot::writeFile(r.bundle().bundlePath() + "/Contents/Resources/blocked.txt", resource);
  AppFiles::shareBlockList();
  QCOMPARE(QFile::exists(target), !expected.isNull());
  if (!expected.isNull()) QCOMPARE(TestRoot::readFile(target), expected);
}

QTEST_GUILESS_MAIN(TestAppFiles)
#include "tst_appfiles.moc"
