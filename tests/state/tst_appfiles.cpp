// The write rule, the read rule, migration and block-list seeding across the two state folders.
#include "core/account/accountfiles.h"
#include "core/state/appfiles.h"
#include "support/nodac.h"
#include "support/testroot.h"

#include <QDir>
#include <QFile>
#include <QtTest>
#include <sys/stat.h>

using namespace tessel;
using tessel::test::TestRoot;

namespace {
const QString kName = QStringLiteral("session.json");
QByteArray session(const QString &key) { return json::encode(SessionFile{key}.toJson()); }
std::optional<QString> readKey() {
  auto s = AppFiles::read<SessionFile>(kName);
  return s ? std::optional<QString>(s->accessKey) : std::nullopt;
}
} // namespace

class TestAppFiles : public QObject {
  Q_OBJECT
private slots:
  void foldersInOrder_data();
  void foldersInOrder();
  void writeLandsInFirstAcceptingFolder_data();
  void writeLandsInFirstAcceptingFolder();
  void writeErrors_data();
  void writeErrors();
  void readRule_data();
  void readRule();
  void refusedContainerStillPreferredForReads();
  void migrate_data();
  void migrate();
  void migrateTwiceChangesNothing();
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
  QTest::newRow("both writable") << "" << "container";
  QTest::newRow("container refuses writes") << "readonly" << "support";
  QTest::newRow("container cannot be created") << "file-in-the-way" << "support";
  QTest::newRow("no container at all") << "absent" << "support";
  QTest::newRow("file name taken by a folder") << "folder-named-like-file" << "support";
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
  QTest::addColumn<bool>("noFolders");
  QTest::addColumn<int>("code");
  // Without folders the generic unknown-write error; otherwise the last folder's own error.
  QTest::newRow("no folders at all") << true << 512;
  QTest::newRow("every folder refuses") << false << 513;
}

void TestAppFiles::writeErrors() {
  QFETCH(bool, noFolders);
  QFETCH(int, code);
  TestRoot r;
  if (noFolders) {
    r.paths().groupContainer.reset();
    r.paths().privateSupport.reset();
  } else {
    TestRoot::writeFile(r.container(), "x");
    TestRoot::writeFile(r.privateSupport(), "x");
  }
  try {
    AppFiles::writeData("data", kName);
    QFAIL("write did not throw");
  } catch (const Error &e) {
    QCOMPARE(e.code(), code);
    QVERIFY(!e.description().isEmpty());
  }
  QCOMPARE(readKey(), std::nullopt);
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
  QCOMPARE(TestRoot::readFile(S + "/profile.json"), support ? QByteArray("support-profile") : QByteArray("legacy-profile"));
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

void TestAppFiles::shareBlockList_data() {
  QTest::addColumn<bool>("container");
  QTest::addColumn<QByteArray>("existing"); // null: no file in the container
  QTest::addColumn<QByteArray>("privateCopy"); // null: none
  QTest::addColumn<QByteArray>("resource"); // null: no resource
  QTest::addColumn<QByteArray>("expected"); // null: no file afterwards
  QTest::newRow("no container") << false << QByteArray() << QByteArray() << QByteArray("a.com") << QByteArray();
  QTest::newRow("existing empty file stays") << true << QByteArray("") << QByteArray("p.com") << QByteArray("a.com") << QByteArray("");
  QTest::newRow("private copy first") << true << QByteArray() << QByteArray("p.com") << QByteArray("a.com") << QByteArray("p.com");
  QTest::newRow("resource when no private copy") << true << QByteArray() << QByteArray() << QByteArray("a.com\nb.com") << QByteArray("a.com\nb.com");
  QTest::newRow("empty resource creates nothing") << true << QByteArray() << QByteArray() << QByteArray("") << QByteArray();
  QTest::newRow("no resource at all") << true << QByteArray() << QByteArray() << QByteArray() << QByteArray();
  QTest::newRow("empty private copy stops") << true << QByteArray() << QByteArray("") << QByteArray("a.com") << QByteArray();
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
