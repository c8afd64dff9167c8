// The no-follow file operations on real files: a link is removed and copied as a link and never
// followed, special files are refused, set-uid, set-gid and sticky bits never reach a copy, listings
// are sorted by their bytes with hidden names, and the fault hook fails an operation before it
// touches anything (as root, permission failures cannot be provoked otherwise). A private folder is
// ours alone and reached through its descriptor; an exchange swaps two names in one step.
#include "bundles.h"
#include "shared/fileops.h"

#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessel;
using namespace tessel::test;

namespace tessel::test {

int modeOf(const QString &path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return int(st.st_mode);
}

bool isLink(const QString &path) {
  const int m = modeOf(path);
  return m >= 0 && S_ISLNK(mode_t(m));
}

struct HookGuard {
  ~HookGuard() { files::setFaultHook({}); }
};

} // namespace tessel::test

class TestFileOps : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void init();
  void removeTreeOfALinkKeepsItsTarget();
  void removeTreeDoesNotFollowLinksInside();
  void removeTreeOfNothingSucceeds();
  void copyTreeRefusesSpecialFiles();
  void copyDropsSpecialModeBits_data();
  void copyDropsSpecialModeBits();
  void copyKeepsLinksAsLinks();
  void copyIntoSomethingThatExistsFails();
  void moveRenames();
  void existsSeesDanglingLinks();
  void listIsSortedByBytes();
  void listOfNoFolderIsNone();
  void faultHookFailsBeforeTouching_data();
  void faultHookFailsBeforeTouching();
  void readSmallTakesOnlySmallRegularFiles();
  void writeAtomic_data();
  void writeAtomic();
  void temporaryNames_data();
  void temporaryNames();
  void privateFolderIsOursAlone();
  void privateFolderIsReachedByItsDescriptor();
  void exchangeSwapsTwoNames();
  void exchangeUnsupportedIsTheFileSystemsRefusal_data();
  void exchangeUnsupportedIsTheFileSystemsRefusal();

private:
  std::unique_ptr<QTemporaryDir> tmp_;
  QString d_;
};

void TestFileOps::init() {
  tmp_ = std::make_unique<QTemporaryDir>();
  d_ = tmp_->path();
}

void TestFileOps::removeTreeOfALinkKeepsItsTarget() {
  makeBundle(d_ + "/target/X.app", "7");
  const auto before = fingerprint(d_ + "/target");
  QVERIFY(QFile::link(d_ + "/target/X.app", d_ + "/X.app"));
  QCOMPARE(files::removeTree(d_ + "/X.app"), std::nullopt);
  QVERIFY(!files::exists(d_ + "/X.app"));
  QCOMPARE(fingerprint(d_ + "/target"), before);
  // A trailing slash names the link too, never the folder it points at.
  QVERIFY(QFile::link(d_ + "/target/X.app", d_ + "/Y.app"));
  QCOMPARE(files::removeTree(d_ + "/Y.app/"), std::nullopt);
  QVERIFY(!files::exists(d_ + "/Y.app"));
  QCOMPARE(fingerprint(d_ + "/target"), before);
}

void TestFileOps::removeTreeDoesNotFollowLinksInside() {
  makeBundle(d_ + "/keep/K.app", "1");
  const auto before = fingerprint(d_ + "/keep");
  makeBundle(d_ + "/gone/G.app", "1");
  QVERIFY(QFile::link(d_ + "/keep/K.app", d_ + "/gone/G.app/Contents/inner"));
  QVERIFY(QFile::link(d_ + "/keep/K.app/Contents/Info.plist", d_ + "/gone/G.app/plist"));
  QCOMPARE(files::removeTree(d_ + "/gone"), std::nullopt);
  QVERIFY(!files::exists(d_ + "/gone"));
  QCOMPARE(fingerprint(d_ + "/keep"), before);
}

void TestFileOps::removeTreeOfNothingSucceeds() {
  QCOMPARE(files::removeTree(d_ + "/none"), std::nullopt);
  QCOMPARE(files::removeTree(d_ + "/no/such/folder"), std::nullopt);
}

void TestFileOps::copyTreeRefusesSpecialFiles() {
  makeBundle(d_ + "/src.app", "1");
  QCOMPARE(::mkfifo(QFile::encodeName(d_ + "/src.app/Contents/pipe").constData(), 0600), 0);
  const files::Result r = files::copyTree(d_ + "/src.app", d_ + "/dst.app");
  QVERIFY(r);
  QCOMPARE(r->domain, QStringLiteral("NSPOSIXErrorDomain"));
  QCOMPARE(r->code, EINVAL);
  QVERIFY2(r->printed().contains(d_ + "/src.app/Contents/pipe"), qPrintable(r->printed()));
  QVERIFY(!files::exists(d_ + "/dst.app/Contents/pipe"));
  // A fifo given as the tree itself is refused as well, without waiting for a writer.
  QVERIFY(files::copyTree(d_ + "/src.app/Contents/pipe", d_ + "/pipe2"));
  QVERIFY(!files::exists(d_ + "/pipe2"));
}

void TestFileOps::copyDropsSpecialModeBits_data() {
  QTest::addColumn<bool>("folder");
  QTest::addColumn<int>("mode");
  QTest::addColumn<int>("copied");
  QTest::newRow("set-uid file") << false << 04755 << 0755;
  QTest::newRow("set-gid file") << false << 02750 << 0750;
  QTest::newRow("all three on a file") << false << 07777 << 0777;
  QTest::newRow("plain file") << false << 0640 << 0640;
  QTest::newRow("sticky set-gid folder") << true << 03775 << 0775;
  QTest::newRow("plain folder") << true << 0700 << 0700;
}

void TestFileOps::copyDropsSpecialModeBits() {
  QFETCH(bool, folder);
  QFETCH(int, mode);
  QFETCH(int, copied);
  const QString src = d_ + "/src/item";
  if (folder) QDir().mkpath(src);
  else writeBytes(src, "payload");
  QCOMPARE(::chmod(QFile::encodeName(src).constData(), mode_t(mode)), 0);
  QCOMPARE(modeOf(src) & 07777, mode);
  QCOMPARE(files::copyTree(d_ + "/src", d_ + "/dst"), std::nullopt);
  QCOMPARE(modeOf(d_ + "/dst/item") & 07777, copied);
  if (!folder) QCOMPARE(QFile(d_ + "/dst/item").size(), 7);
}

void TestFileOps::copyKeepsLinksAsLinks() {
  makeBundle(d_ + "/outside/O.app", "1");
  makeBundle(d_ + "/src.app", "1");
  QVERIFY(QFile::link("Info.plist", d_ + "/src.app/Contents/relative"));
  QVERIFY(QFile::link(d_ + "/outside/O.app", d_ + "/src.app/Contents/absolute"));
  QVERIFY(QFile::link("no-such-file", d_ + "/src.app/Contents/dangling"));
  QCOMPARE(files::copyTree(d_ + "/src.app", d_ + "/dst.app"), std::nullopt);
  QCOMPARE(fingerprint(d_ + "/dst.app"), fingerprint(d_ + "/src.app"));
  for (const char *n : {"relative", "absolute", "dangling"}) QVERIFY2(isLink(d_ + "/dst.app/Contents/" + n), n);
  // The linked folder was not copied into the tree.
  QVERIFY(!QFileInfo(d_ + "/dst.app/Contents/absolute/Contents").isSymLink());
  QCOMPARE(QFileInfo(d_ + "/dst.app/Contents/absolute").symLinkTarget(), d_ + "/outside/O.app");
  // A link given as the tree is copied as that link.
  QVERIFY(QFile::link(d_ + "/outside/O.app", d_ + "/L.app"));
  QCOMPARE(files::copyTree(d_ + "/L.app", d_ + "/L2.app"), std::nullopt);
  QVERIFY(isLink(d_ + "/L2.app"));
}

void TestFileOps::copyIntoSomethingThatExistsFails() {
  makeBundle(d_ + "/src.app", "1");
  QDir().mkpath(d_ + "/dst.app");
  const files::Result r = files::copyTree(d_ + "/src.app", d_ + "/dst.app");
  QVERIFY(r);
  QCOMPARE(r->code, EEXIST);
}

void TestFileOps::moveRenames() {
  makeBundle(d_ + "/a.app", "1");
  const auto before = fingerprint(d_ + "/a.app");
  QCOMPARE(files::move(d_ + "/a.app", d_ + "/b.app"), std::nullopt);
  QVERIFY(!files::exists(d_ + "/a.app"));
  QCOMPARE(fingerprint(d_ + "/b.app"), before);
  makeBundle(d_ + "/c.app", "2");
  const files::Result r = files::move(d_ + "/c.app", d_ + "/b.app"); // onto a folder that is not empty
  QVERIFY(r);
  QCOMPARE(fingerprint(d_ + "/b.app"), before);
  QVERIFY(r->printed().contains(QStringLiteral("operation=move")));
}

void TestFileOps::writeAtomic_data() {
  QTest::addColumn<QString>("there"); // what is at the path before: none, file, link, folder
  QTest::addColumn<int>("mode");      // asked for
  QTest::addColumn<int>("failsWith"); // errno; 0: written
  QTest::newRow("new file, private") << "none" << 0600 << 0;
  QTest::newRow("new file, readable by all") << "none" << 0644 << 0;
  QTest::newRow("over a file of another mode") << "file" << 0600 << 0;
  QTest::newRow("over a link: the link is replaced, its target kept") << "link" << 0600 << 0;
  QTest::newRow("over a folder") << "folder" << 0600 << EISDIR;
}

// The file is replaced whole with the asked mode whatever the umask; a reader of the old file keeps it
// whole; no temporary stays behind, also when the write fails.
void TestFileOps::writeAtomic() {
  QFETCH(QString, there);
  QFETCH(int, mode);
  QFETCH(int, failsWith);
  const QString path = d_ + "/f/state.json", target = d_ + "/target";
  QVERIFY(QDir().mkpath(d_ + "/f"));
  QFile old(path);
  if (there == "file") {
    writeBytes(path, "old");
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0666) == 0);
    QVERIFY(old.open(QIODevice::ReadOnly));
  } else if (there == "link") {
    writeBytes(target, "target");
    QVERIFY(QFile::link(target, path));
  } else if (there == "folder") {
    QVERIFY(QDir().mkpath(path));
  }
  const mode_t saved = ::umask(077);
  const files::Result r = files::writeAtomic(path, "new", unsigned(mode));
  ::umask(saved);
  QCOMPARE(QDir(d_ + "/f").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
           QStringList{"state.json"});
  if (failsWith) {
    QVERIFY(r);
    QCOMPARE(int(r->code), failsWith);
    QVERIFY(r->printed().contains(QStringLiteral("operation=write")));
    return;
  }
  QCOMPARE(r, std::nullopt);
  QCOMPARE(modeOf(path), int(S_IFREG) | mode);
  QFile now(path);
  QVERIFY(now.open(QIODevice::ReadOnly));
  QCOMPARE(now.readAll(), QByteArray("new"));
  if (there == "file") QCOMPARE(old.readAll(), QByteArray("old"));
  if (there == "link") {
    QFile t(target);
    QVERIFY(t.open(QIODevice::ReadOnly));
    QCOMPARE(t.readAll(), QByteArray("target"));
  }
}

void TestFileOps::temporaryNames_data() {
  QTest::addColumn<QString>("entry");
  QTest::addColumn<QString>("name"); // of which file; empty: any
  QTest::addColumn<bool>("temporary");
  QTest::newRow("of the file") << ".a.json.tmp-Ab3dE9"
                               << "a.json" << true;
  QTest::newRow("of any file") << ".a.json.tmp-Ab3dE9"
                               << "" << true;
  QTest::newRow("of another file") << ".a.json.tmp-Ab3dE9"
                                   << "b.json" << false;
  QTest::newRow("no leading dot") << "a.json.tmp-Ab3dE9"
                                  << "" << false;
  QTest::newRow("five characters") << ".a.json.tmp-Ab3dE"
                                   << "" << false;
  QTest::newRow("seven characters") << ".a.json.tmp-Ab3dE90"
                                    << "" << false;
  QTest::newRow("not a letter or digit") << ".a.json.tmp-Ab3d-9"
                                         << "" << false;
  QTest::newRow("the state lock") << ".state.lock"
                                  << "" << false;
  QTest::newRow("a staged bundle") << ".ВармоVPN-0F1E2D3C.app"
                                   << "" << false;
}

void TestFileOps::temporaryNames() {
  QFETCH(QString, entry);
  QFETCH(QString, name);
  QFETCH(bool, temporary);
  QCOMPARE(files::isTemporaryName(entry, name), temporary);
  // Only temporaries go, and only when no writer holds them.
  const QString folder = d_ + "/t";
  writeBytes(folder + '/' + entry, "x");
  writeBytes(folder + "/.live.json.tmp-live01", "x");
  const int live = ::open(QFile::encodeName(folder + "/.live.json.tmp-live01").constData(), O_RDONLY | O_CLOEXEC);
  QVERIFY(live >= 0);
  QVERIFY(::flock(live, LOCK_EX) == 0);
  files::removeLeftovers(folder, name);
  ::close(live);
  QCOMPARE(QFileInfo::exists(folder + '/' + entry), !temporary);
  QVERIFY(QFileInfo::exists(folder + "/.live.json.tmp-live01"));
}

void TestFileOps::existsSeesDanglingLinks() {
  QVERIFY(!files::exists(d_ + "/none"));
  QVERIFY(QFile::link(d_ + "/none", d_ + "/dangling"));
  QVERIFY(files::exists(d_ + "/dangling"));
  QVERIFY(!QFileInfo::exists(d_ + "/dangling")); // what a following look would say
}

void TestFileOps::listIsSortedByBytes() {
  const QStringList names{"b", ".a", "B", "а", "A.app", ".ВармоVPN-X.app", "ВармоVPN.app", "a", "_", "~", "Я"};
  for (const QString &n : names) writeBytes(d_ + "/f/" + n, "x");
  QDir().mkpath(d_ + "/f/.hidden-folder");
  const auto listed = files::list(d_ + "/f");
  QVERIFY(listed);
  QStringList expected = names;
  expected << ".hidden-folder";
  std::sort(expected.begin(), expected.end(),
            [](const QString &x, const QString &y) { return QFile::encodeName(x) < QFile::encodeName(y); });
  QCOMPARE(*listed, expected);
  QCOMPARE(listed->first(), QStringLiteral(".a"));
  QCOMPARE(listed->last(), QStringLiteral("а")); // d0 b0, after "В" (d0 92) and "Я" (d0 af)
}

void TestFileOps::listOfNoFolderIsNone() {
  QCOMPARE(files::list(d_ + "/none"), std::nullopt);
  writeBytes(d_ + "/file", "x");
  QCOMPARE(files::list(d_ + "/file"), std::nullopt);
}

void TestFileOps::faultHookFailsBeforeTouching_data() {
  QTest::addColumn<QString>("operation");
  QTest::newRow("copy") << "copy";
  QTest::newRow("move") << "move";
  QTest::newRow("remove") << "remove";
  QTest::newRow("exchange") << "exchange";
}

void TestFileOps::faultHookFailsBeforeTouching() {
  QFETCH(QString, operation);
  HookGuard guard;
  makeBundle(d_ + "/a.app", "1");
  makeBundle(d_ + "/c.app", "3");
  const auto before = fingerprint(d_);
  QStringList asked;
  files::setFaultHook([&](const char *op, const QString &path) {
    asked << QString::fromLatin1(op) + u' ' + path;
    return QLatin1String(op) == operation ? EACCES : 0;
  });
  files::Result r;
  if (operation == QLatin1String("copy")) r = files::copyTree(d_ + "/a.app", d_ + "/b.app");
  else if (operation == QLatin1String("move")) r = files::move(d_ + "/a.app", d_ + "/b.app");
  else if (operation == QLatin1String("exchange")) r = files::exchange(d_ + "/a.app", d_ + "/c.app");
  else r = files::removeTree(d_ + "/a.app");
  QVERIFY(r);
  QCOMPARE(r->code, EACCES);
  QVERIFY(r->printed().contains(QStringLiteral("NSFilePath=") + d_ + "/a.app"));
  QCOMPARE(asked, QStringList{operation + u' ' + d_ + "/a.app"});
  QCOMPARE(fingerprint(d_), before);
  // Cleared, the operation goes through.
  files::setFaultHook({});
  if (operation == QLatin1String("copy")) r = files::copyTree(d_ + "/a.app", d_ + "/b.app");
  else if (operation == QLatin1String("move")) r = files::move(d_ + "/a.app", d_ + "/b.app");
  else if (operation == QLatin1String("exchange")) r = files::exchange(d_ + "/a.app", d_ + "/c.app");
  else r = files::removeTree(d_ + "/a.app");
  QCOMPARE(r, std::nullopt);
}

// Up to the cap a regular file is read whole; one byte more, a folder, a fifo (at once, no writer
// needed), a missing file: nothing. A link to a small regular file is read.
void TestFileOps::readSmallTakesOnlySmallRegularFiles() {
  const auto write = [&](const QString &name, const QByteArray &bytes) {
    QFile f(d_ + '/' + name);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
  };
  QVERIFY(write("fits", QByteArray(100, 'a')));
  QVERIFY(write("over", QByteArray(101, 'a')));
  QVERIFY(write("empty", QByteArray()));
  QCOMPARE(::mkfifo(QFile::encodeName(d_ + "/pipe").constData(), 0600), 0);
  QCOMPARE(::symlink("fits", QFile::encodeName(d_ + "/link").constData()), 0);
  QCOMPARE(files::readSmall(d_ + "/fits", 100), std::optional<QByteArray>(QByteArray(100, 'a')));
  QCOMPARE(files::readSmall(d_ + "/link", 100), std::optional<QByteArray>(QByteArray(100, 'a')));
  QCOMPARE(files::readSmall(d_ + "/empty", 100), std::optional<QByteArray>(QByteArray()));
  QVERIFY(!files::readSmall(d_ + "/over", 100));
  QVERIFY(!files::readSmall(d_, 100));
  QVERIFY(!files::readSmall(d_ + "/pipe", 100));
  QVERIFY(!files::readSmall(d_ + "/missing", 100));
}

// Made 0700 whatever the umask, owned by us, and never over something that is there (a link included).
void TestFileOps::privateFolderIsOursAlone() {
  const mode_t mask = ::umask(0);
  files::HeldFolder held;
  const files::Result made = files::makePrivateFolder(d_ + "/stage", &held);
  ::umask(mask);
  QCOMPARE(made, std::nullopt);
  QVERIFY(held.isOpen());
  QCOMPARE(held.path(), d_ + "/stage");
  QCOMPARE(modeOf(d_ + "/stage") & 07777, 0700);
  struct stat st {};
  QCOMPARE(::lstat(QFile::encodeName(d_ + "/stage").constData(), &st), 0);
  QCOMPARE(st.st_uid, ::geteuid());
  QVERIFY(held.stillAtPath());

  QVERIFY(QDir().mkpath(d_ + "/elsewhere"));
  QVERIFY(QFile::link(d_ + "/elsewhere", d_ + "/linked"));
  files::HeldFolder other;
  for (const QString &taken : {QString(d_ + "/stage"), QString(d_ + "/linked")}) {
    const files::Result r = files::makePrivateFolder(taken, &other);
    QVERIFY(r);
    QCOMPARE(r->code, EEXIST);
    QVERIFY(!other.isOpen());
  }
}

// Work through at() follows the folder, not its name: renamed and replaced, the held one is still used,
// and removing it takes nothing of what took its name.
void TestFileOps::privateFolderIsReachedByItsDescriptor() {
  files::HeldFolder held;
  QCOMPARE(files::makePrivateFolder(d_ + "/stage", &held), std::nullopt);
  makeBundle(d_ + "/a.app", "1");
  QCOMPARE(files::copyTree(d_ + "/a.app", held.at("a.app")), std::nullopt);
  QVERIFY(QDir().rename(d_ + "/stage", d_ + "/moved"));
  makeBundle(d_ + "/stage/a.app", "2");
  QVERIFY(!held.stillAtPath());
  QCOMPARE(fingerprint(held.at("a.app")), fingerprint(d_ + "/a.app"));
  QCOMPARE(files::identityOf(held.at("a.app")), files::identityOf(d_ + "/moved/a.app"));
  QVERIFY(files::identityOf(held.at("a.app")) != files::identityOf(d_ + "/stage/a.app"));
  const auto planted = fingerprint(d_ + "/stage");
  QCOMPARE(files::removeFolder(held), std::nullopt);
  QVERIFY(!held.isOpen());
  QCOMPARE(fingerprint(d_ + "/stage"), planted);
  QCOMPARE(entries(d_ + "/moved"), QStringList());
}

void TestFileOps::exchangeSwapsTwoNames() {
  makeBundle(d_ + "/a.app", "1");
  makeBundle(d_ + "/b.app", "2");
  const auto a = fingerprint(d_ + "/a.app"), b = fingerprint(d_ + "/b.app");
  QCOMPARE(files::exchange(d_ + "/a.app", d_ + "/b.app"), std::nullopt);
  QCOMPARE(fingerprint(d_ + "/a.app"), b);
  QCOMPARE(fingerprint(d_ + "/b.app"), a);
  // Both must exist.
  const files::Result r = files::exchange(d_ + "/a.app", d_ + "/none.app");
  QVERIFY(r);
  QCOMPARE(r->code, ENOENT);
  QVERIFY(!files::exchangeUnsupported(*r));
}

void TestFileOps::exchangeUnsupportedIsTheFileSystemsRefusal_data() {
  QTest::addColumn<int>("code");
  QTest::addColumn<bool>("unsupported");
  QTest::newRow("EINVAL") << EINVAL << true;
  QTest::newRow("ENOSYS") << ENOSYS << true;
  QTest::newRow("EOPNOTSUPP") << EOPNOTSUPP << true;
  QTest::newRow("EXDEV") << EXDEV << false;
  QTest::newRow("EACCES") << EACCES << false;
}

void TestFileOps::exchangeUnsupportedIsTheFileSystemsRefusal() {
  QFETCH(int, code);
  QFETCH(bool, unsupported);
  QCOMPARE(files::exchangeUnsupported(PrintedError::posix(code, "exchange", "/x")), unsupported);
  QVERIFY(!files::exchangeUnsupported(PrintedError{QStringLiteral("NSCocoaErrorDomain"), code, {}, {}}));
}

QTEST_GUILESS_MAIN(TestFileOps)
#include "tst_fileops.moc"
