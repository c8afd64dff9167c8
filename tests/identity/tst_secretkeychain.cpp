// The Secret Service keychain backend against a real service (run by with-keyring.sh inside a private
// session bus with gnome-keyring): the port's contract and the install-identifier migration.
#include "core/identity/keychaininstallid.h"
#include "platform/linux/secretkeychain.h"
#include "support/testroot.h"

#include <QProcess>
#include <QtTest>

using namespace tessel;
using tessel::test::TestRoot;

namespace {
using Status = Keychain::Status;
// Each of the next two queries differs from this one in a single attribute, the flag or the
// account, so a search that ignored either would mix the items up. The service name keeps them
// apart from the install identifier's items.
const KeychainQuery kOwn{"tessel.test.service", "device", false};
const KeychainQuery kOlder{"tessel.test.service", "device", true};
const KeychainQuery kOtherAccount{"tessel.test.service", "other", false};

// What an independent Secret Service client sees for the install identifier's items.
QString searchWithSecretTool() {
  QProcess p;
  // With --all the tool lists every match and not just one, so an item left behind by the
  // migration would show up in the count.
  p.start("secret-tool", {"search", "--all", "--unlock", "service", KeychainInstallID::kService});
  // The wait also fails when the program could not be started, so "timeout" covers that too. The
  // callers' checks on the text then fail and show it.
  if (!p.waitForFinished(20000)) return "timeout";
  // Both streams are joined, so the checks do not depend on which of them carries the attributes
  // and which the secret.
  return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}
} // namespace

// The tests share one real keyring, and what one of them stores would still be there for the next.
// So init clears every item the tests use before each test and each data row, and no test has to
// tidy up after itself.
class TestSecretKeychain : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void initTestCase();
  void init();
  void itemLifecycle_data();
  void itemLifecycle();
  void itemsAreTellApartByEveryAttribute();
  void migrationLeavesOnlyTheOwnItem();
  void noSessionBusFailsQuietly();

private:
  SecretKeychain k_;
};

// A skip here skips every test in the class, and with them init and its removals.
void TestSecretKeychain::initTestCase() {
  // It removes the install identifier's items: never against the keyring of the session it runs in.
  if (qEnvironmentVariableIsEmpty("TESSEL_KEYRING_INNER")) QSKIP("run through with-keyring.sh (ctest does)");
}

// NotFound is as good as Ok here, since either way the item is gone. Only Failed stops the test,
// because the starting state would then be unknown.
void TestSecretKeychain::init() {
  for (const KeychainQuery &q :
       {kOwn, kOlder, kOtherAccount, KeychainInstallID::baseQuery(false), KeychainInstallID::baseQuery(true)})
    QVERIFY(k_.remove(q) != Status::Failed);
}

void TestSecretKeychain::itemLifecycle_data() {
  QTest::addColumn<QByteArray>("first");
  QTest::addColumn<QByteArray>("second");
  QTest::newRow("text") << QByteArray("INSTALL-1") << QByteArray("идентификатор-2");
  // The lengths are given because the first value starts with a zero byte, at which a plain C
  // string would end and leave nothing. The row shows that values are stored as bytes and not as
  // text.
  QTest::newRow("bytes") << QByteArray("\x00\xff\x01", 3) << QByteArray("\xfe", 1);
}

void TestSecretKeychain::itemLifecycle() {
  QFETCH(QByteArray, first);
  QFETCH(QByteArray, second);
  // Starts as Ok, so the NotFound below must have been written by read.
  Status st = Status::Ok;
  QCOMPARE(k_.read(kOwn, &st), std::optional<QByteArray>());
  QCOMPARE(st, Status::NotFound);
  // An update must not create the item. A caller that updates first and adds otherwise relies on
  // getting NotFound here, and not Failed.
  QCOMPARE(k_.update(kOwn, first), Status::NotFound);
  QCOMPARE(k_.add(kOwn, first), Status::Ok);
  QCOMPARE(k_.read(kOwn, &st), std::optional<QByteArray>(first));
  QCOMPARE(st, Status::Ok);
  QCOMPARE(k_.add(kOwn, second), Status::Failed); // a duplicate item
  // The refused add must not have changed the stored value.
  QCOMPARE(k_.read(kOwn), std::optional<QByteArray>(first));
  QCOMPARE(k_.update(kOwn, second), Status::Ok);
  QCOMPARE(k_.read(kOwn), std::optional<QByteArray>(second));
  QCOMPARE(k_.remove(kOwn), Status::Ok);
  QCOMPARE(k_.read(kOwn, &st), std::optional<QByteArray>());
  QCOMPARE(st, Status::NotFound);
  QCOMPARE(k_.remove(kOwn), Status::NotFound);
}

void TestSecretKeychain::itemsAreTellApartByEveryAttribute() {
  QCOMPARE(k_.add(kOlder, "OLDER"), Status::Ok);
  // Only the synchronizable item exists at this point, so a read that ignored the flag would
  // return "OLDER".
  QCOMPARE(k_.read(kOwn), std::optional<QByteArray>());
  QCOMPARE(k_.add(kOwn, "OWN"), Status::Ok);
  QCOMPARE(k_.add(kOtherAccount, "OTHER"), Status::Ok);
  QCOMPARE(k_.update(kOwn, "OWN-2"), Status::Ok);
  QCOMPARE(k_.read(kOlder), std::optional<QByteArray>("OLDER"));
  QCOMPARE(k_.read(kOwn), std::optional<QByteArray>("OWN-2"));
  QCOMPARE(k_.read(kOtherAccount), std::optional<QByteArray>("OTHER"));
  QCOMPARE(k_.remove(kOlder), Status::Ok);
  QCOMPARE(k_.read(kOwn), std::optional<QByteArray>("OWN-2"));
}

void TestSecretKeychain::migrationLeavesOnlyTheOwnItem() {
  TestRoot r;
  // Puts the real backend in place of the root's own keychain, so the whole migration runs against
  // the service.
  r.platform().keychain = std::make_unique<SecretKeychain>();
  QCOMPARE(r.platform().keychain->add(KeychainInstallID::baseQuery(true), " OLDER-ID\n"), Status::Ok);
  QCOMPARE(KeychainInstallID::remembered(*r.platform().keychain), QStringLiteral("OLDER-ID"));
  QCOMPARE(KeychainInstallID::item(*r.platform().keychain, false), std::optional<QString>("OLDER-ID"));
  QCOMPARE(KeychainInstallID::item(*r.platform().keychain, true), std::optional<QString>());
  const QString seen = searchWithSecretTool();
  // Exactly one match shows both that the older item is gone and that the save made a single new
  // one. The two checks after it show that this is the own item and that it holds the trimmed
  // value.
  QCOMPARE(seen.count("attribute.service = app.tesselvpn.install"), 1);
  QVERIFY2(seen.contains("attribute.synchronizable = false"), qPrintable(seen));
  QVERIFY2(seen.contains("secret = OLDER-ID"), qPrintable(seen));
  QCOMPARE(KeychainInstallID::remembered(*r.platform().keychain), QStringLiteral("OLDER-ID"));
}

// The unusable bus address is given to a child process, so this process keeps its working
// connection for the other tests.
void TestSecretKeychain::noSessionBusFailsQuietly() {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessel-bus");
  // D-Bus may also find or start a session bus through the X display, so that way is closed as
  // well.
  env.remove("DISPLAY");
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(TESSEL_IDENTITY_HELPER), {"keychain-read"});
  QVERIFY(p.waitForFinished(60000));
  // No bus has to count as a failure and not as a missing item, and the helper has to end by
  // itself and not hang or crash.
  QCOMPARE(p.readAllStandardOutput(), QByteArray("failed\n"));
}

QTEST_GUILESS_MAIN(TestSecretKeychain)
#include "tst_secretkeychain.moc"
