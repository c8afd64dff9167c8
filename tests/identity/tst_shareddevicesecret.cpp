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
// No account with these numbers has to exist: chown takes any number, and
// SecretTrust::testing::setCurrentUid makes the code take one for the current user.
constexpr uid_t kUser = 12345;  // stands for the current ordinary user
constexpr uid_t kOther = 23456; // another ordinary user of the machine

// Each value spoils the folder in one way.
enum class FolderSetup { Mode0777, GroupWritable, OtherWritable, Symlink, RegularFile, OtherUserOwns };
// Each value spoils the file in one way, inside a folder that is sound.
enum class FileSetup { Bytes300, Bytes257, Mode0666, GroupWritable, OtherUserOwns, Fifo, Directory, Symlink, NotUtf8 };

// Only root may give a file to another user, so just these cases are skipped in an ordinary run.
bool needsRoot(FolderSetup s) { return s == FolderSetup::OtherUserOwns; }
bool needsRoot(FileSetup s) { return s == FileSetup::OtherUserOwns; }

// An account other than root whose primary group exists: it stands for an administrator when the
// administrators setting names that group.
struct Account {
  uid_t uid;
  gid_t gid;
  QString group;
};
// Takes the first of four common system accounts that exists and whose primary group has an entry.
// Accounts with uid 0 are passed over, because root is trusted without any group and would prove
// nothing about the administrators setting.
std::optional<Account> someAccount() {
  for (const char *name : {"daemon", "bin", "sys", "nobody"}) {
    const passwd *pw = getpwnam(name);
    if (!pw || pw->pw_uid == 0) continue;
    if (const group *gr = getgrgid(pw->pw_gid))
      return Account{pw->pw_uid, pw->pw_gid, QString::fromLocal8Bit(gr->gr_name)};
  }
  return std::nullopt;
}
} // namespace

// Lets the enums be used as QTest data columns. The macro specialises a Qt template and so has to
// stand outside the unnamed namespace.
Q_DECLARE_METATYPE(FolderSetup)
Q_DECLARE_METATYPE(FileSetup)

class TestSharedDeviceSecret : public QObject {
  Q_OBJECT
private Q_SLOTS:
  // With this mask a plain create would give 0700 for a folder and 0600 for a file, so 0755 and
  // 0644 can only come from an explicit chmod.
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
  void folderSwappedForLinkDuringSave();
  void savedValueIsTrimmed_data();
  void savedValueIsTrimmed();
  void administrators_data();
  void administrators();
  void accountLookupGrowsItsBuffer();
  void selfCheck_data();
  void selfCheck();
  void selfCheckLeavesUntrustedFolderAlone_data();
  void selfCheckLeavesUntrustedFolderAlone();

private:
  mode_t oldMask_ = 0;
};

// Both settings hold for the whole process, so they are reset after every test and row, failed
// ones included. Some of the hooks refer to local variables of their test, which are gone once it
// returns.
void TestSharedDeviceSecret::cleanup() {
  SecretTrust::testing::setCurrentUid(std::nullopt);
  SharedDeviceSecret::testing::setBeforeLink({});
}

void TestSharedDeviceSecret::noFolderReadsEmptyAndSaveCreatesIt() {
  TestRoot r;
  makeSharedParent(r);
  // An empty string means that no secret is stored yet, while an empty optional means that there
  // is something that cannot be trusted or read. The tests below rely on this difference.
  QCOMPARE(SharedDeviceSecret::read(r.platform(), "device.key"), std::optional<QString>(""));
  QVERIFY(SharedDeviceSecret::save(r.platform(), "S-1", "device.key"));
  QCOMPARE(modeOf(secretDir(r)), mode_t(S_IFDIR | 0755));
  QCOMPARE(modeOf(secretPath(r)), mode_t(S_IFREG | 0644));
  QCOMPARE(TestRoot::readFile(secretPath(r)), QByteArray("S-1"));
  QCOMPARE(secretEntries(r), QStringList{"device.key"});
  QCOMPARE(SharedDeviceSecret::read(r.platform(), "device.key"), std::optional<QString>("S-1"));
  // A missing secret is the normal first state and leaves no event.
  QCOMPARE(events(r), QStringList());
}

void TestSharedDeviceSecret::readTrims_data() {
  QTest::addColumn<QByteArray>("content");
  QTest::addColumn<QString>("text");
  QTest::newRow("surrounding white space") << QByteArray(" \tS-1 \r\n") << "S-1";
  QTest::newRow("inner space kept") << QByteArray("a b\n") << "a b";
  // An empty file reads like a missing secret, as an empty string, and not as a failure.
  QTest::newRow("empty file") << QByteArray() << "";
  QTest::newRow("utf-8") << QByteArray("секрет\n") << "секрет";
}

void TestSharedDeviceSecret::readTrims() {
  QFETCH(QByteArray, content);
  QFETCH(QString, text);
  TestRoot r;
  makeSecretDir(r);
  writeSecretFile(secretPath(r), content);
  QCOMPARE(SharedDeviceSecret::read(r.platform(), "device.key"), std::optional<QString>(text));
}

// The shared parent is left out on purpose. Reading still reports that there is no secret, but
// saving has to refuse and must not create the parent itself.
void TestSharedDeviceSecret::missingSharedParent() {
  TestRoot r;
  QCOMPARE(SharedDeviceSecret::read(r.platform(), "device.key"), std::optional<QString>(""));
  QVERIFY(!SharedDeviceSecret::save(r.platform(), "S-1", "device.key"));
  QCOMPARE(events(r), QStringList{"secret.dir.untrusted"});
  QVERIFY(!QFileInfo::exists(secretDir(r)));
}

void TestSharedDeviceSecret::untrustedFolder_data() {
  QTest::addColumn<FolderSetup>("setup");
  QTest::newRow("mode 0777") << FolderSetup::Mode0777;
  // Besides 0777, the write bits are tried one at a time: 0775 adds only the group's and 0757 only
  // the others', so a check that looked at just one of them would let a row through.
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
  makeSharedParent(r);
  const QString elsewhere = r.root() + "/elsewhere";
  switch (setup) {
  case FolderSetup::Mode0777: makeSecretDir(r, 0777); break;
  case FolderSetup::GroupWritable: makeSecretDir(r, 0775); break;
  case FolderSetup::OtherWritable: makeSecretDir(r, 0757); break;
  case FolderSetup::Symlink:
    // The target is a sound folder with a readable key in it, so the link itself is the only
    // reason left to refuse.
    QVERIFY(QDir().mkpath(elsewhere));
    QCOMPARE(chmod(native(elsewhere).constData(), 0755), 0);
    QVERIFY(QFile::link(elsewhere, secretDir(r)));
    break;
  case FolderSetup::RegularFile: writeSecretFile(secretDir(r), "x"); break;
  case FolderSetup::OtherUserOwns:
    makeSecretDir(r, 0755);
    QCOMPARE(chown(native(secretDir(r)).constData(), kOther, kOther), 0);
    break;
  }
  // A key with a good mode is planted wherever the folder can hold one, so an empty result must
  // come from the folder and not from a missing file.
  if (setup != FolderSetup::RegularFile && setup != FolderSetup::Symlink) writeSecretFile(secretPath(r), "PLANTED");
  if (setup == FolderSetup::Symlink) writeSecretFile(elsewhere + "/device.key", "PLANTED");

  QCOMPARE(SharedDeviceSecret::read(r.platform(), "device.key"), std::optional<QString>());
  QCOMPARE(events(r), QStringList()); // an untrusted folder is not worth a log line on every read
  QVERIFY(!SharedDeviceSecret::save(r.platform(), "S-1", "device.key"));
  QCOMPARE(events(r), QStringList{"secret.dir.untrusted"});
  // The name device.key may be taken by the planted file, which alone would make a save fail. This
  // name is free, so the refusal must come from the folder.
  QVERIFY(!SharedDeviceSecret::save(r.platform(), "S-1", "other.key"));
  QVERIFY(!QFileInfo::exists(secretPath(r, "other.key")));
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
  // ELOOP is what open reports when it is told not to follow a symbolic link. The refusal comes
  // from opening the path, so the event carries an errno and is not the one for an untrusted file.
  QTest::newRow("symbolic link to a sound file")
      << FileSetup::Symlink << QString("secret.read.fail errno=%1").arg(ELOOP);
  // No system call fails here, so the event has no errno.
  QTest::newRow("not utf-8") << FileSetup::NotUtf8 << "secret.read.fail";
}

void TestSharedDeviceSecret::untrustedFile() {
  QFETCH(FileSetup, setup);
  QFETCH(QString, event);
  if (needsRoot(setup) && !isRoot()) QSKIP("needs root to give the file to another user");
  TestRoot r;
  makeSecretDir(r);
  const QString path = secretPath(r);
  const QString target = r.root() + "/target.key";
  switch (setup) {
  case FileSetup::Bytes300: writeSecretFile(path, QByteArray(300, 'a')); break;
  // One byte above the limit; sizeLimitIs256Bytes checks the other side of it.
  case FileSetup::Bytes257: writeSecretFile(path, QByteArray(257, 'a')); break;
  case FileSetup::Mode0666: writeSecretFile(path, "PLANTED", 0666); break;
  case FileSetup::GroupWritable: writeSecretFile(path, "PLANTED", 0664); break;
  case FileSetup::OtherUserOwns:
    writeSecretFile(path, "PLANTED");
    QCOMPARE(chown(native(path).constData(), kOther, kOther), 0);
    break;
  // Nothing opens the writing end, so an ordinary blocking open for reading would hang the test.
  case FileSetup::Fifo: QCOMPARE(mkfifo(native(path).constData(), 0644), 0); break;
  case FileSetup::Directory: QCOMPARE(mkdir(native(path).constData(), 0755), 0); break;
  case FileSetup::Symlink:
    writeSecretFile(target, "PLANTED");
    QVERIFY(QFile::link(target, path));
    break;
  case FileSetup::NotUtf8: writeSecretFile(path, "ab\xff\xfe"); break;
  }
  // Holds the type bits as well as the permissions, and for a link those of the link itself, so
  // the check after the save notices a path that was replaced.
  const mode_t before = modeOf(path);

  QCOMPARE(SharedDeviceSecret::read(r.platform(), "device.key"), std::optional<QString>());
  QCOMPARE(events(r), QStringList{event});
  // A file that cannot be trusted still keeps its name taken: save must neither overwrite nor
  // repair it.
  QVERIFY(!SharedDeviceSecret::save(r.platform(), "S-1", "device.key"));
  QCOMPARE(modeOf(path), before);
  if (setup == FileSetup::Symlink) QCOMPARE(TestRoot::readFile(target), QByteArray("PLANTED"));
  // Temporary files are called ".device.key." plus a varying part, so this finds one that was left
  // behind.
  QVERIFY(!secretEntries(r).join(',').contains(".device.key."));
}

void TestSharedDeviceSecret::sizeLimitIs256Bytes() {
  TestRoot r;
  makeSecretDir(r);
  const QByteArray full(256, 'k');
  writeSecretFile(secretPath(r), full);
  QCOMPARE(SharedDeviceSecret::read(r.platform(), "device.key"), std::optional<QString>(QString::fromLatin1(full)));
  QCOMPARE(events(r), QStringList());
}

// Folder and file owners are judged together. A file of root's is accepted in the user's folder,
// but the user's file in root's folder is not, and a third user is refused for either. The
// optional last rows need a real account, since group membership is looked up on the system.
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
    // The setting may also be the group's number written as text, so group id 1 would be given as
    // "1".
    QTest::newRow("administrator's folder (group by id)") << a->uid << a->uid << QString::number(a->gid) << true;
    // The same account as in the two rows before, so only the setting makes the difference.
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
  makeSecretDir(r);
  writeSecretFile(secretPath(r), "S-1");
  // A gid of -1 leaves the group as it is, so the rows differ in the owner alone.
  QCOMPARE(chown(native(secretPath(r)).constData(), fileOwner, gid_t(-1)), 0);
  QCOMPARE(chown(native(secretDir(r)).constData(), folderOwner, gid_t(-1)), 0);
  // An empty setting is replaced by a group that does not exist, so that the groups of the machine
  // running the test cannot make an owner trusted.
  r.platform().settings.adminGroup = adminSetting.isEmpty() ? QStringLiteral("tessel-no-such-group") : adminSetting;
  // The process stays root and only the uid used for judging owners changes.
  SecretTrust::testing::setCurrentUid(kUser);
  QCOMPARE(SharedDeviceSecret::read(r.platform(), "device.key"),
           trusted ? std::optional<QString>("S-1") : std::optional<QString>());
  // The value equals the stored one, so in a trusted place the save succeeds without writing. In
  // the other rows it has to fail for lack of trust.
  QCOMPARE(SharedDeviceSecret::save(r.platform(), "S-1", "device.key"), trusted);
}

void TestSharedDeviceSecret::existingSecretIsNeverReplaced() {
  TestRoot r;
  makeSharedParent(r);
  QVERIFY(SharedDeviceSecret::save(r.platform(), "FIRST", "device.key"));
  // Saving the stored value again reports success, since the secret is in place. A different value
  // is turned down without an event, because a taken name is an expected outcome and not an error.
  QVERIFY(SharedDeviceSecret::save(r.platform(), "FIRST", "device.key"));
  QVERIFY(!SharedDeviceSecret::save(r.platform(), "SECOND", "device.key"));
  QCOMPARE(TestRoot::readFile(secretPath(r)), QByteArray("FIRST"));
  QCOMPARE(secretEntries(r), QStringList{"device.key"});
  QCOMPARE(events(r), QStringList());
}

void TestSharedDeviceSecret::rivalPublishedFirst_data() {
  QTest::addColumn<QByteArray>("rival");
  QTest::addColumn<bool>("saved");
  QTest::newRow("rival with another value") << QByteArray("RIVAL") << false;
  // The rival's "MINE\n" equals "MINE" once trimmed, so the secret this save wanted is in place
  // and it may report success.
  QTest::newRow("rival with the same value") << QByteArray("MINE\n") << true;
}

void TestSharedDeviceSecret::rivalPublishedFirst() {
  QFETCH(QByteArray, rival);
  QFETCH(bool, saved);
  TestRoot r;
  makeSharedParent(r);
  // Another process links its file between this one's read and link.
  SharedDeviceSecret::testing::setBeforeLink([&] { writeSecretFile(secretPath(r), rival); });
  // The hook runs after save has found no secret and written its temporary file, so the link meets
  // a name that is now taken. The result then depends on what the rival's file holds.
  QCOMPARE(SharedDeviceSecret::save(r.platform(), "MINE", "device.key"), saved);
  // The rival's bytes stay as they are, the line feed included.
  QCOMPARE(TestRoot::readFile(secretPath(r)), rival);
  QCOMPARE(secretEntries(r), QStringList{"device.key"});
  QCOMPARE(events(r), QStringList());
}

// The hook deletes the temporary file, so the link has no source and fails with ENOENT. This has
// to be told apart from a taken name: there is no rival to compare with, so it is logged and the
// save fails.
void TestSharedDeviceSecret::linkFailure() {
  TestRoot r;
  makeSharedParent(r);
  SharedDeviceSecret::testing::setBeforeLink([&r] {
    for (const QString &e : secretEntries(r)) QFile::remove(secretDir(r) + '/' + e);
  });
  QVERIFY(!SharedDeviceSecret::save(r.platform(), "MINE", "device.key"));
  QCOMPARE(events(r), QStringList{QString("secret.link.fail errno=%1").arg(ENOENT)});
  QCOMPARE(secretEntries(r), QStringList());
}

void TestSharedDeviceSecret::temporaryFileFailure() {
  TestRoot r;
  // Nobody may write to a folder with mode 0555, its owner included. It has no write bit for group
  // or others, so it passes the trust check and the save gets as far as creating the temporary
  // file.
  makeSecretDir(r, 0555);
  // Root would get past the folder's mode, so that privilege is given up for the rest of the test.
  // Declared after the root, this object is destroyed first, and the root is cleaned up with the
  // privilege back.
  ScopedNoDacOverride noOverride;
  QVERIFY(!SharedDeviceSecret::save(r.platform(), "MINE", "device.key"));
  QCOMPARE(events(r), QStringList{QString("secret.tmp.fail errno=%1").arg(EACCES)});
}

void TestSharedDeviceSecret::folderSwappedForLinkDuringSave() {
  // Another user swaps the folder for a symbolic link to a folder of their own between the temporary
  // file and the link, and mirrors the temporary file's name there.
  TestRoot r;
  makeSecretDir(r);
  const QString moved = secretDir(r) + ".moved";
  const QString elsewhere = r.root() + "/elsewhere";
  QVERIFY(QDir().mkpath(elsewhere));
  QCOMPARE(chmod(native(elsewhere).constData(), 0755), 0);
  QString tmpName;
  SharedDeviceSecret::testing::setBeforeLink([&] {
    const QStringList entries = secretEntries(r);
    // The temporary file should be the only entry at this point. Otherwise the name stays empty
    // and the check on its prefix below fails.
    if (entries.size() == 1) tmpName = entries.first();
    // A rename moves the folder but keeps its identity. A save that holds the folder open goes on
    // in the moved one, while a save that used the path again would follow the link to the other
    // folder.
    QCOMPARE(::rename(native(secretDir(r)).constData(), native(moved).constData()), 0);
    QVERIFY(QFile::link(elsewhere, secretDir(r)));
    writeSecretFile(elsewhere + '/' + tmpName, "PLANTED");
  });
  // The secret was written, but not where the folder's path now leads, so the save must not claim
  // success.
  QVERIFY(!SharedDeviceSecret::save(r.platform(), "MINE", "device.key"));
  QVERIFY(tmpName.startsWith(".device.key."));
  // Nothing was linked, read or removed through the link.
  QVERIFY(!QFileInfo::exists(elsewhere + "/device.key"));
  // A cleanup by path would have removed this file, which has the temporary file's name.
  QCOMPARE(TestRoot::readFile(elsewhere + '/' + tmpName), QByteArray("PLANTED"));
  // The folder that was checked got the file, and its temporary file is gone.
  QCOMPARE(TestRoot::readFile(moved + "/device.key"), QByteArray("MINE"));
  QCOMPARE(QDir(moved).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"device.key"});
}

// Trimming comes first and the limit of 256 applies to what is left. The rows show it at the edge:
// 256 letters and a line feed are 257 bytes but are saved as 256.
void TestSharedDeviceSecret::savedValueIsTrimmed_data() {
  QTest::addColumn<QString>("value");
  QTest::addColumn<QByteArray>("stored"); // null: refused, nothing written
  QTest::newRow("empty") << "" << QByteArray();
  QTest::newRow("only white space") << " \n\t " << QByteArray();
  QTest::newRow("surrounding space") << " S-1" << QByteArray("S-1");
  QTest::newRow("trailing line feed") << "S-1\r\n" << QByteArray("S-1");
  QTest::newRow("inner space kept") << "\ta b " << QByteArray("a b");
  QTest::newRow("257 bytes") << QString(257, 'v') << QByteArray();
  // The limit counts UTF-8 bytes and not characters: 129 letters of two bytes each make 258.
  QTest::newRow("129 two-byte letters (258 bytes)") << QString(129, QChar(0x0436)) << QByteArray();
  QTest::newRow("256 bytes") << QString(256, 'v') << QByteArray(256, 'v');
  QTest::newRow("256 bytes and a line feed") << QString(256, 'v') + '\n' << QByteArray(256, 'v');
}

void TestSharedDeviceSecret::savedValueIsTrimmed() {
  QFETCH(QString, value);
  QFETCH(QByteArray, stored);
  TestRoot r;
  makeSharedParent(r);
  // The test is for null and not for empty, since null is the mark for a refused value.
  QCOMPARE(SharedDeviceSecret::save(r.platform(), value, "device.key"), !stored.isNull());
  QCOMPARE(QFileInfo::exists(secretPath(r)), !stored.isNull());
  if (stored.isNull()) {
    // A refused value leaves the name free for the real secret.
    QVERIFY(SharedDeviceSecret::save(r.platform(), "S-1", "device.key"));
    // The rest compares with a stored value, which a refused row does not have.
    return;
  }
  QCOMPARE(TestRoot::readFile(secretPath(r)), stored);
  QCOMPARE(SharedDeviceSecret::read(r.platform(), "device.key"), std::optional<QString>(QString::fromUtf8(stored)));
  // The same secret handed out again, padded or not, is the one already stored.
  QVERIFY(SharedDeviceSecret::save(r.platform(), value, "device.key"));
  QVERIFY(SharedDeviceSecret::save(r.platform(), QString::fromUtf8(stored), "device.key"));
  QCOMPARE(secretEntries(r), QStringList{"device.key"});
}

void TestSharedDeviceSecret::administrators_data() {
  QTest::addColumn<QString>("setting");
  QTest::addColumn<bool>("administrator");
  const auto a = someAccount();
  // A skip in the data function skips the test itself, so administrators can use the account
  // without checking that there is one.
  if (!a) QSKIP("no account with a primary group on this system");
  QTest::newRow("group by name") << a->group << true;
  QTest::newRow("group by id") << QString::number(a->gid) << true;
  QTest::newRow("a group that does not exist") << "tessel-no-such-group" << false;
}

// Asks about membership directly, without files or changes of owner, so unlike ownerRules it also
// runs without root.
void TestSharedDeviceSecret::administrators() {
  QFETCH(QString, setting);
  QFETCH(bool, administrator);
  const auto a = someAccount();
  QCOMPARE(SecretTrust::isAdministrator(a->uid, setting), administrator);
}

void TestSharedDeviceSecret::accountLookupGrowsItsBuffer() {
  // A first buffer too small for the entry makes getpwuid_r report ERANGE; the lookup must grow it
  // instead of taking the owner for someone without an account.
  const passwd *root = getpwuid(0);
  QVERIFY(root);
  const QByteArray name(root->pw_name);
  // Sizes 1 and 16 are too small for the entry and have to grow. Size 0 is the special one:
  // doubling alone would leave it at 0 forever, so the growth needs a lower bound.
  for (std::size_t first : {std::size_t(1), std::size_t(16), std::size_t(0)}) {
    const auto found = SecretTrust::account(0, first);
    QVERIFY2(found, qPrintable(QString::number(first)));
    QCOMPARE(found->name, name);
    QCOMPARE(found->primaryGroup, root->pw_gid);
  }
  // A uid without an account has to end in an empty result, even from a tiny buffer, and must not
  // keep the buffer growing.
  QCOMPARE(SecretTrust::account(uid_t(3999999999u), 1).has_value(), false);
}

// The line reports on a probe secret of the check's own and then on the state of device.key. In a
// sound folder the expected answers are those of a write-once file: the same value is accepted
// again, another one is refused, and the secret can be read back.
void TestSharedDeviceSecret::selfCheck_data() {
  QTest::addColumn<QByteArray>("deviceKey"); // null: no file
  QTest::addColumn<mode_t>("folderMode");
  QTest::addColumn<QString>("line");
  QTest::newRow("healthy, no device secret")
      << QByteArray() << mode_t(0755) << "secret.check saved=true again=true other=false read=true device=none";
  QTest::newRow("healthy, device secret present")
      << QByteArray("S-1") << mode_t(0755) << "secret.check saved=true again=true other=false read=true device=present";
  // The probe has its own file name, so a bad device.key changes only the last field.
  QTest::newRow("oversized device secret")
      << QByteArray(300, 'a') << mode_t(0755)
      << "secret.check saved=true again=true other=false read=true device=untrusted";
  // There is no device.key here, yet the state is untrusted and not none, because the folder
  // already fails the read.
  QTest::newRow("folder writable by everyone")
      << QByteArray() << mode_t(0777) << "secret.check saved=false again=false other=false read=false device=untrusted";
}

void TestSharedDeviceSecret::selfCheck() {
  QFETCH(QByteArray, deviceKey);
  QFETCH(mode_t, folderMode);
  QFETCH(QString, line);
  TestRoot r;
  makeSecretDir(r, folderMode);
  if (!deviceKey.isNull()) writeSecretFile(secretPath(r), deviceKey);
  const QStringList before = secretEntries(r);
  QCOMPARE(SharedDeviceSecret::selfCheck(r.platform()), line);
  // The line is also written to the log. Other events may stand beside it, so the test only asks
  // whether it is there.
  QVERIFY(events(r).contains(line));
  QCOMPARE(secretEntries(r), before); // the probe file is gone
}

void TestSharedDeviceSecret::selfCheckLeavesUntrustedFolderAlone_data() {
  QTest::addColumn<QString>("folder"); // "symlink": a link to a sound folder; "open": mode 0777
  QTest::newRow("symbolic link to a sound folder") << "symlink";
  QTest::newRow("folder writable by everyone") << "open";
}

void TestSharedDeviceSecret::selfCheckLeavesUntrustedFolderAlone() {
  QFETCH(QString, folder);
  TestRoot r;
  makeSharedParent(r);
  // A file of the probe's name where the untrusted folder leads: the check wrote nothing there, so it
  // must not remove anything there either.
  const QString probeName = QString("check-%1.key").arg(SecretTrust::currentUid());
  QString planted;
  if (folder == "symlink") {
    const QString elsewhere = r.root() + "/elsewhere";
    QVERIFY(QDir().mkpath(elsewhere));
    QCOMPARE(chmod(native(elsewhere).constData(), 0755), 0);
    QVERIFY(QFile::link(elsewhere, secretDir(r)));
    planted = elsewhere + '/' + probeName;
  } else {
    // Here the folder is a real one and only its mode is wrong, so the file is planted in it
    // directly.
    makeSecretDir(r, 0777);
    planted = secretPath(r, probeName);
  }
  writeSecretFile(planted, "NOT-THE-PROBE");
  QCOMPARE(SharedDeviceSecret::selfCheck(r.platform()),
           QStringLiteral("secret.check saved=false again=false other=false read=false device=untrusted"));
  // The content is compared and not just the file's existence, so overwriting the planted file
  // would show up as well as removing it.
  QCOMPARE(TestRoot::readFile(planted), QByteArray("NOT-THE-PROBE"));
}

QTEST_GUILESS_MAIN(TestSharedDeviceSecret)
#include "tst_shareddevicesecret.moc"
