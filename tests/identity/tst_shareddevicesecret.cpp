// Shared device secret: folder and file trust, write-once saving through a temporary file and a hard
// link, and the self-check line.
#include "core/identity/secrettrust.h"
#include "secretfixture.h"
#include "support/nodac.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

using namespace tessel;
using namespace tessel::test;

namespace {
constexpr uid_t kUser = 12345;  // stands for the current ordinary user
constexpr uid_t kOther = 23456; // another ordinary user of the machine

enum class FolderSetup { Mode0777, GroupWritable, OtherWritable, Symlink, RegularFile, OtherUserOwns };
enum class FileSetup { Bytes300, Bytes257, Mode0666, GroupWritable, OtherUserOwns, Fifo, Directory, Symlink, NotUtf8 };

bool needsRoot(FolderSetup s) { return s == FolderSetup::OtherUserOwns; }
bool needsRoot(FileSetup s) { return s == FileSetup::OtherUserOwns; }

// An account other than root whose primary group exists: it stands for an administrator when the
// administrators setting names that group.
struct Account { uid_t uid; gid_t gid; QString group; };
std::optional<Account> someAccount() {
  for (const char *name : {"daemon", "bin", "sys", "nobody"}) {
    const passwd *pw = getpwnam(name);
    if (!pw || pw->pw_uid == 0) continue;
    if (const group *gr = getgrgid(pw->pw_gid)) return Account{pw->pw_uid, pw->pw_gid, QString::fromLocal8Bit(gr->gr_name)};
  }
  return std::nullopt;
}
} // namespace

Q_DECLARE_METATYPE(FolderSetup)
Q_DECLARE_METATYPE(FileSetup)

class TestSharedDeviceSecret : public QObject {
  Q_OBJECT
private slots:
  void initTestCase() { oldMask_ = umask(077); } // proves the modes are set explicitly
  void cleanupTestCase() { umask(oldMask_); }
  void cleanup();
  void noFolderReadsEmptyAndSaveCreatesIt();
  void readTrims_data();
  void readTrims();
  void missingSharedParent();
  void untrustedFolder_data();
  void untrustedFolder();
  void untrustedFile_data();
  void untrustedFile();
  void sizeLimitIs256Bytes();
  void ownerRules_data();
  void ownerRules();
  void existingSecretIsNeverReplaced();
  void rivalPublishedFirst_data();
  void rivalPublishedFirst();
  void linkFailure();
  void temporaryFileFailure();
  void valuesThatCannotBeReadBack_data();
  void valuesThatCannotBeReadBack();
  void selfCheck_data();
  void selfCheck();

private:
  mode_t oldMask_ = 0;
};

void TestSharedDeviceSecret::cleanup() {
  SecretTrust::testing::setCurrentUid(std::nullopt);
  SharedDeviceSecret::testing::setBeforeLink({});
  qunsetenv("TESSEL_ADMIN_GROUP");
}

void TestSharedDeviceSecret::noFolderReadsEmptyAndSaveCreatesIt() {
  TestRoot r;
  makeSharedParent();
  QCOMPARE(SharedDeviceSecret::read("device.key"), std::optional<QString>(""));
  QVERIFY(SharedDeviceSecret::save("S-1", "device.key"));
  QCOMPARE(modeOf(secretDir()), mode_t(S_IFDIR | 0755));
  QCOMPARE(modeOf(secretPath()), mode_t(S_IFREG | 0644));
  QCOMPARE(TestRoot::readFile(secretPath()), QByteArray("S-1"));
  QCOMPARE(secretEntries(), QStringList{"device.key"});
  QCOMPARE(SharedDeviceSecret::read("device.key"), std::optional<QString>("S-1"));
  QCOMPARE(events(r), QStringList());
}

void TestSharedDeviceSecret::readTrims_data() {
  QTest::addColumn<QByteArray>("content");
  QTest::addColumn<QString>("text");
  QTest::newRow("surrounding white space") << QByteArray(" \tS-1 \r\n") << "S-1";
  QTest::newRow("inner space kept") << QByteArray("a b\n") << "a b";
  QTest::newRow("empty file") << QByteArray() << "";
  QTest::newRow("utf-8") << QByteArray("секрет\n") << "секрет";
}

void TestSharedDeviceSecret::readTrims() {
  QFETCH(QByteArray, content);
  QFETCH(QString, text);
  TestRoot r;
  makeSecretDir();
  writeSecretFile(secretPath(), content);
  QCOMPARE(SharedDeviceSecret::read("device.key"), std::optional<QString>(text));
}

void TestSharedDeviceSecret::missingSharedParent() {
  TestRoot r;
  QCOMPARE(SharedDeviceSecret::read("device.key"), std::optional<QString>(""));
  QVERIFY(!SharedDeviceSecret::save("S-1", "device.key"));
  QCOMPARE(events(r), QStringList{"secret.dir.untrusted"});
  QVERIFY(!QFileInfo::exists(secretDir()));
}

void TestSharedDeviceSecret::untrustedFolder_data() {
  QTest::addColumn<FolderSetup>("setup");
  QTest::newRow("mode 0777") << FolderSetup::Mode0777;
  QTest::newRow("group-writable 0775") << FolderSetup::GroupWritable;
  QTest::newRow("other-writable 0757") << FolderSetup::OtherWritable;
  QTest::newRow("symbolic link to a sound folder") << FolderSetup::Symlink;
  QTest::newRow("a regular file") << FolderSetup::RegularFile;
  QTest::newRow("owned by another ordinary user") << FolderSetup::OtherUserOwns;
}

void TestSharedDeviceSecret::untrustedFolder() {
  QFETCH(FolderSetup, setup);
  if (needsRoot(setup) && !isRoot()) QSKIP("needs root to give the folder to another user");
  TestRoot r;
  makeSharedParent();
  const QString elsewhere = r.root() + "/elsewhere";
  switch (setup) {
  case FolderSetup::Mode0777: makeSecretDir(0777); break;
  case FolderSetup::GroupWritable: makeSecretDir(0775); break;
  case FolderSetup::OtherWritable: makeSecretDir(0757); break;
  case FolderSetup::Symlink:
    QVERIFY(QDir().mkpath(elsewhere));
    QCOMPARE(chmod(native(elsewhere).constData(), 0755), 0);
    QVERIFY(QFile::link(elsewhere, secretDir()));
    break;
  case FolderSetup::RegularFile: writeSecretFile(secretDir(), "x"); break;
  case FolderSetup::OtherUserOwns:
    makeSecretDir(0755);
    QCOMPARE(chown(native(secretDir()).constData(), kOther, kOther), 0);
    break;
  }
  if (setup != FolderSetup::RegularFile && setup != FolderSetup::Symlink) writeSecretFile(secretPath(), "PLANTED");
  if (setup == FolderSetup::Symlink) writeSecretFile(elsewhere + "/device.key", "PLANTED");

  QCOMPARE(SharedDeviceSecret::read("device.key"), std::optional<QString>());
  QCOMPARE(events(r), QStringList()); // an untrusted folder is not worth a log line on every read
  QVERIFY(!SharedDeviceSecret::save("S-1", "device.key"));
  QCOMPARE(events(r), QStringList{"secret.dir.untrusted"});
  QVERIFY(!SharedDeviceSecret::save("S-1", "other.key"));
  QVERIFY(!QFileInfo::exists(secretPath("other.key")));
  QVERIFY(!QFileInfo::exists(elsewhere + "/other.key"));
}

void TestSharedDeviceSecret::untrustedFile_data() {
  QTest::addColumn<FileSetup>("setup");
  QTest::addColumn<QString>("event");
  QTest::newRow("300 bytes") << FileSetup::Bytes300 << "secret.read.untrusted";
  QTest::newRow("257 bytes") << FileSetup::Bytes257 << "secret.read.untrusted";
  QTest::newRow("mode 0666") << FileSetup::Mode0666 << "secret.read.untrusted";
  QTest::newRow("group-writable 0664") << FileSetup::GroupWritable << "secret.read.untrusted";
  QTest::newRow("owned by another ordinary user") << FileSetup::OtherUserOwns << "secret.read.untrusted";
  QTest::newRow("named pipe, read without blocking") << FileSetup::Fifo << "secret.read.untrusted";
  QTest::newRow("directory") << FileSetup::Directory << "secret.read.untrusted";
  QTest::newRow("symbolic link to a sound file") << FileSetup::Symlink << QString("secret.read.fail errno=%1").arg(ELOOP);
  QTest::newRow("not utf-8") << FileSetup::NotUtf8 << "secret.read.fail";
}

void TestSharedDeviceSecret::untrustedFile() {
  QFETCH(FileSetup, setup);
  QFETCH(QString, event);
  if (needsRoot(setup) && !isRoot()) QSKIP("needs root to give the file to another user");
  TestRoot r;
  makeSecretDir();
  const QString path = secretPath();
  const QString target = r.root() + "/target.key";
  switch (setup) {
  case FileSetup::Bytes300: writeSecretFile(path, QByteArray(300, 'a')); break;
  case FileSetup::Bytes257: writeSecretFile(path, QByteArray(257, 'a')); break;
  case FileSetup::Mode0666: writeSecretFile(path, "PLANTED", 0666); break;
  case FileSetup::GroupWritable: writeSecretFile(path, "PLANTED", 0664); break;
  case FileSetup::OtherUserOwns:
    writeSecretFile(path, "PLANTED");
    QCOMPARE(chown(native(path).constData(), kOther, kOther), 0);
    break;
  case FileSetup::Fifo: QCOMPARE(mkfifo(native(path).constData(), 0644), 0); break;
  case FileSetup::Directory: QCOMPARE(mkdir(native(path).constData(), 0755), 0); break;
  case FileSetup::Symlink:
    writeSecretFile(target, "PLANTED");
    QVERIFY(QFile::link(target, path));
    break;
  case FileSetup::NotUtf8: writeSecretFile(path, "ab\xff\xfe"); break;
  }
  const mode_t before = modeOf(path);

  QCOMPARE(SharedDeviceSecret::read("device.key"), std::optional<QString>());
  QCOMPARE(events(r), QStringList{event});
  QVERIFY(!SharedDeviceSecret::save("S-1", "device.key"));
  QCOMPARE(modeOf(path), before);
  if (setup == FileSetup::Symlink) QCOMPARE(TestRoot::readFile(target), QByteArray("PLANTED"));
  QVERIFY(!secretEntries().join(',').contains(".device.key."));
}

void TestSharedDeviceSecret::sizeLimitIs256Bytes() {
  TestRoot r;
  makeSecretDir();
  const QByteArray full(256, 'k');
  writeSecretFile(secretPath(), full);
  QCOMPARE(SharedDeviceSecret::read("device.key"), std::optional<QString>(QString::fromLatin1(full)));
  QCOMPARE(events(r), QStringList());
}

void TestSharedDeviceSecret::ownerRules_data() {
  QTest::addColumn<uid_t>("folderOwner");
  QTest::addColumn<uid_t>("fileOwner");
  QTest::addColumn<QString>("adminSetting");
  QTest::addColumn<bool>("trusted");
  QTest::newRow("current user's folder and file") << kUser << kUser << "" << true;
  QTest::newRow("root's folder and file") << uid_t(0) << uid_t(0) << "" << true;
  QTest::newRow("root's file in the user's folder") << kUser << uid_t(0) << "" << true;
  QTest::newRow("user's file in root's folder") << uid_t(0) << kUser << "" << false;
  QTest::newRow("other user's file in the user's folder") << kUser << kOther << "" << false;
  QTest::newRow("other user's folder") << kOther << kOther << "" << false;
  if (const auto a = someAccount()) {
    QTest::newRow("administrator's folder (group by name)") << a->uid << a->uid << a->group << true;
    QTest::newRow("administrator's folder (group by id)") << a->uid << a->uid << QString::number(a->gid) << true;
    QTest::newRow("account outside the administrators group") << a->uid << a->uid << "tessel-no-such-group" << false;
  }
}

void TestSharedDeviceSecret::ownerRules() {
  QFETCH(uid_t, folderOwner);
  QFETCH(uid_t, fileOwner);
  QFETCH(QString, adminSetting);
  QFETCH(bool, trusted);
  if (!isRoot()) QSKIP("needs root to hand folders and files to other users");
  TestRoot r;
  makeSecretDir();
  writeSecretFile(secretPath(), "S-1");
  QCOMPARE(chown(native(secretPath()).constData(), fileOwner, gid_t(-1)), 0);
  QCOMPARE(chown(native(secretDir()).constData(), folderOwner, gid_t(-1)), 0);
  qputenv("TESSEL_ADMIN_GROUP", adminSetting.isEmpty() ? QByteArray("tessel-no-such-group") : adminSetting.toUtf8());
  SecretTrust::testing::setCurrentUid(kUser);
  QCOMPARE(SharedDeviceSecret::read("device.key"), trusted ? std::optional<QString>("S-1") : std::optional<QString>());
  QCOMPARE(SharedDeviceSecret::save("S-1", "device.key"), trusted);
}

void TestSharedDeviceSecret::existingSecretIsNeverReplaced() {
  TestRoot r;
  makeSharedParent();
  QVERIFY(SharedDeviceSecret::save("FIRST", "device.key"));
  QVERIFY(SharedDeviceSecret::save("FIRST", "device.key"));
  QVERIFY(!SharedDeviceSecret::save("SECOND", "device.key"));
  QCOMPARE(TestRoot::readFile(secretPath()), QByteArray("FIRST"));
  QCOMPARE(secretEntries(), QStringList{"device.key"});
  QCOMPARE(events(r), QStringList());
}

void TestSharedDeviceSecret::rivalPublishedFirst_data() {
  QTest::addColumn<QByteArray>("rival");
  QTest::addColumn<bool>("saved");
  QTest::newRow("rival with another value") << QByteArray("RIVAL") << false;
  QTest::newRow("rival with the same value") << QByteArray("MINE\n") << true;
}

void TestSharedDeviceSecret::rivalPublishedFirst() {
  QFETCH(QByteArray, rival);
  QFETCH(bool, saved);
  TestRoot r;
  makeSharedParent();
  // Another process links its file between this one's read and link.
  SharedDeviceSecret::testing::setBeforeLink([&] { writeSecretFile(secretPath(), rival); });
  QCOMPARE(SharedDeviceSecret::save("MINE", "device.key"), saved);
  QCOMPARE(TestRoot::readFile(secretPath()), rival);
  QCOMPARE(secretEntries(), QStringList{"device.key"});
  QCOMPARE(events(r), QStringList());
}

void TestSharedDeviceSecret::linkFailure() {
  TestRoot r;
  makeSharedParent();
  SharedDeviceSecret::testing::setBeforeLink([] {
    for (const QString &e : secretEntries()) QFile::remove(secretDir() + '/' + e);
  });
  QVERIFY(!SharedDeviceSecret::save("MINE", "device.key"));
  QCOMPARE(events(r), QStringList{QString("secret.link.fail errno=%1").arg(ENOENT)});
  QCOMPARE(secretEntries(), QStringList());
}

void TestSharedDeviceSecret::temporaryFileFailure() {
  TestRoot r;
  makeSecretDir(0555);
  ScopedNoDacOverride noOverride;
  QVERIFY(!SharedDeviceSecret::save("MINE", "device.key"));
  QCOMPARE(events(r), QStringList{QString("secret.tmp.fail errno=%1").arg(EACCES)});
}

void TestSharedDeviceSecret::valuesThatCannotBeReadBack_data() {
  QTest::addColumn<QString>("value");
  QTest::addColumn<bool>("saved");
  QTest::newRow("empty") << "" << false;
  QTest::newRow("surrounding space") << " S-1" << false;
  QTest::newRow("trailing line feed") << "S-1\n" << false;
  QTest::newRow("257 bytes") << QString(257, 'v') << false;
  QTest::newRow("129 two-byte letters (258 bytes)") << QString(129, QChar(0x0436)) << false;
  QTest::newRow("256 bytes") << QString(256, 'v') << true;
}

void TestSharedDeviceSecret::valuesThatCannotBeReadBack() {
  QFETCH(QString, value);
  QFETCH(bool, saved);
  TestRoot r;
  makeSharedParent();
  QCOMPARE(SharedDeviceSecret::save(value, "device.key"), saved);
  QCOMPARE(QFileInfo::exists(secretPath()), saved);
  // A refused value leaves the name free for the real secret.
  if (!saved) QVERIFY(SharedDeviceSecret::save("S-1", "device.key"));
}

void TestSharedDeviceSecret::selfCheck_data() {
  QTest::addColumn<QByteArray>("deviceKey"); // null: no file
  QTest::addColumn<mode_t>("folderMode");
  QTest::addColumn<QString>("line");
  QTest::newRow("healthy, no device secret")
      << QByteArray() << mode_t(0755) << "secret.check saved=true again=true other=false read=true device=none";
  QTest::newRow("healthy, device secret present")
      << QByteArray("S-1") << mode_t(0755) << "secret.check saved=true again=true other=false read=true device=present";
  QTest::newRow("oversized device secret")
      << QByteArray(300, 'a') << mode_t(0755) << "secret.check saved=true again=true other=false read=true device=untrusted";
  QTest::newRow("folder writable by everyone")
      << QByteArray() << mode_t(0777) << "secret.check saved=false again=false other=false read=false device=untrusted";
}

void TestSharedDeviceSecret::selfCheck() {
  QFETCH(QByteArray, deviceKey);
  QFETCH(mode_t, folderMode);
  QFETCH(QString, line);
  TestRoot r;
  makeSecretDir(folderMode);
  if (!deviceKey.isNull()) writeSecretFile(secretPath(), deviceKey);
  const QStringList before = secretEntries();
  QCOMPARE(SharedDeviceSecret::selfCheck(), line);
  QVERIFY(events(r).contains(line));
  QCOMPARE(secretEntries(), before); // the probe file is gone
}

QTEST_GUILESS_MAIN(TestSharedDeviceSecret)
#include "tst_shareddevicesecret.moc"
