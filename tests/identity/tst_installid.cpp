// Install identifier in the keychain: reading and trimming, update-else-add, and the migration from the
// older synchronizable item (sim keychain; the Secret Service backend has its own test).
#include "core/controller/vpncontroller.h"
#include "core/identity/keychaininstallid.h"
#include "support/testroot.h"

#include <QtTest>

using namespace tessel;
using tessel::test::TestRoot;

namespace {
using Opt = std::optional<QByteArray>;
// The argument of baseQuery is the synchronizable flag, so the two constants name two separate
// items: false for the one that save writes, true for the one the migration reads from.
const KeychainQuery kOwn = KeychainInstallID::baseQuery(false);
const KeychainQuery kOlder = KeychainInstallID::baseQuery(true);

// Reads past KeychainInstallID, so the tests see the raw bytes in the item and not its trimmed and
// decoded view.
Opt stored(Keychain &k, const KeychainQuery &q) { return k.read(q); }
// An empty optional stores nothing, which is how a data row says that the item is absent. Opt("")
// is different: it adds an item that holds no bytes. The item must not exist yet, since this adds
// and does not update.
void put(Keychain &k, const KeychainQuery &q, const Opt &v) {
  if (v) QCOMPARE(k.add(q, *v), Keychain::Status::Ok);
}

// Reads like the real keychain but refuses every write, as a locked or broken keychain would.
class WriteRefusingKeychain final : public Keychain {
public:
  // Takes over the keychain it wraps, so items stored before the swap stay readable through it.
  explicit WriteRefusingKeychain(std::unique_ptr<Keychain> inner) : inner_(std::move(inner)) {}
  std::optional<QByteArray> read(const KeychainQuery &q, Status *status) const override {
    return inner_->read(q, status);
  }
  // Both writes answer Failed and not NotFound, so neither the update nor the add that may follow
  // it can store a value.
  Status update(const KeychainQuery &, const QByteArray &) override { return Status::Failed; }
  Status add(const KeychainQuery &, const QByteArray &) override { return Status::Failed; }
  // Removal still works on purpose: if the migration dropped the older item after a failed save,
  // the item would really be gone and the test would notice.
  Status remove(const KeychainQuery &q) override { return inner_->remove(q); }

private:
  std::unique_ptr<Keychain> inner_;
};
} // namespace

// Each test method, and so each data row, builds its own TestRoot and seeds that root's keychain
// with put. The call under test goes through KeychainInstallID or the controller, and stored then
// shows what is left in the two items.
class TestInstallId : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void itemDecoding_data();
  void itemDecoding();
  void itemSilentOnKeychainFailure();
  void saveUpdatesElseAdds();
  void remembered_data();
  void remembered();
  void migrationKeepsOlderItemWhenSaveFails();
  void controllerRemembersMigratedId();
};

// An item counts as present only if text is left after trimming: " \tABC-123\r\n" gives "ABC-123",
// while an empty or blank item gives the same result as a missing one.
void TestInstallId::itemDecoding_data() {
  QTest::addColumn<Opt>("data");
  QTest::addColumn<std::optional<QString>>("item");
  QTest::newRow("missing") << Opt() << std::optional<QString>();
  QTest::newRow("plain") << Opt("ABC-123") << std::optional<QString>("ABC-123");
  QTest::newRow("trimmed") << Opt(" \tABC-123\r\n") << std::optional<QString>("ABC-123");
  QTest::newRow("utf-8") << Opt("идентификатор") << std::optional<QString>("идентификатор");
  QTest::newRow("empty") << Opt("") << std::optional<QString>();
  QTest::newRow("only white space") << Opt(" \n\t") << std::optional<QString>();
  // The bytes 0xff and 0xfe never occur in UTF-8. The whole item has to be refused, since decoding
  // it loosely would give an identifier with replacement characters in it.
  QTest::newRow("not utf-8") << Opt("ab\xff\xfe") << std::optional<QString>();
}

void TestInstallId::itemDecoding() {
  QFETCH(Opt, data);
  QFETCH(std::optional<QString>, item);
  TestRoot r;
  put(r.keychain(), kOwn, data);
  QCOMPARE(KeychainInstallID::item(r.keychain(), false), item);
  // The other flag's item is a different item.
  QCOMPARE(KeychainInstallID::item(r.keychain(), true), std::optional<QString>());
}

void TestInstallId::itemSilentOnKeychainFailure() {
  TestRoot r;
  put(r.keychain(), kOwn, QByteArray("ABC"));
  r.keychain().failAll = true;
  // The item exists but cannot be read, and item has no way to tell this from a missing one: both
  // give an empty optional.
  QCOMPARE(KeychainInstallID::item(r.keychain(), false), std::optional<QString>());
  KeychainInstallID::save(r.keychain(), QStringLiteral("NEW")); // no error surfaces
  // Switched off again so that the raw read below can show what the keychain holds.
  r.keychain().failAll = false;
  QCOMPARE(stored(r.keychain(), kOwn), Opt("ABC"));
}

// The first save finds no own item and has to add one, the second finds "FIRST" and has to update
// it. The older item is there from the start to show that save leaves it alone.
void TestInstallId::saveUpdatesElseAdds() {
  TestRoot r;
  put(r.keychain(), kOlder, QByteArray("OLDER"));
  KeychainInstallID::save(r.keychain(), QStringLiteral("FIRST"));
  QCOMPARE(stored(r.keychain(), kOwn), Opt("FIRST"));
  KeychainInstallID::save(r.keychain(), QStringLiteral("второй"));
  QCOMPARE(stored(r.keychain(), kOwn), Opt("второй"));
  QCOMPARE(stored(r.keychain(), kOlder), Opt("OLDER"));
}

// The columns are the two items before the call, the identifier returned, and the two items
// afterwards. An empty result string means that no identifier was found.
void TestInstallId::remembered_data() {
  QTest::addColumn<Opt>("own");
  QTest::addColumn<Opt>("older");
  QTest::addColumn<QString>("result");
  QTest::addColumn<Opt>("ownAfter");
  QTest::addColumn<Opt>("olderAfter");
  QTest::newRow("empty keychain") << Opt() << Opt() << "" << Opt() << Opt();
  QTest::newRow("own item") << Opt("OWN") << Opt() << "OWN" << Opt("OWN") << Opt();
  QTest::newRow("own item wins, older untouched") << Opt("OWN") << Opt("OLDER") << "OWN" << Opt("OWN") << Opt("OLDER");
  QTest::newRow("only older: migrated") << Opt() << Opt("OLDER") << "OLDER" << Opt("OLDER") << Opt();
  QTest::newRow("older trimmed when migrated") << Opt() << Opt(" OLDER\n") << "OLDER" << Opt("OLDER") << Opt();
  // The own item exists but is empty, so the migrated value has to land in an item that is already
  // there.
  QTest::newRow("empty own item, older migrated") << Opt("") << Opt("OLDER") << "OLDER" << Opt("OLDER") << Opt();
  // A blank older item is neither copied nor removed: the own item stays absent and the older one
  // keeps its single space.
  QTest::newRow("empty older item is nothing") << Opt() << Opt(" ") << "" << Opt() << Opt(" ");
}

void TestInstallId::remembered() {
  QFETCH(Opt, own);
  QFETCH(Opt, older);
  QFETCH(QString, result);
  QFETCH(Opt, ownAfter);
  QFETCH(Opt, olderAfter);
  TestRoot r;
  put(r.keychain(), kOwn, own);
  put(r.keychain(), kOlder, older);
  QCOMPARE(KeychainInstallID::remembered(r.keychain()), result);
  QCOMPARE(stored(r.keychain(), kOwn), ownAfter);
  QCOMPARE(stored(r.keychain(), kOlder), olderAfter);
  // A second call finds the same identifier and changes nothing more.
  QCOMPARE(KeychainInstallID::remembered(r.keychain()), result);
  // In the migrated rows the older item is already gone by now, so the second result can only have
  // come from the own item.
  QCOMPARE(stored(r.keychain(), kOwn), ownAfter);
  QCOMPARE(stored(r.keychain(), kOlder), olderAfter);
}

void TestInstallId::migrationKeepsOlderItemWhenSaveFails() {
  TestRoot r;
  put(r.keychain(), kOlder, QByteArray("OLDER"));
  // The old keychain is moved into the wrapper before the pointer is assigned, so it lives on
  // inside. From here on the test goes through platform().keychain to meet the wrapper.
  r.platform().keychain = std::make_unique<WriteRefusingKeychain>(std::move(r.platform().keychain));
  QCOMPARE(KeychainInstallID::remembered(*r.platform().keychain), QStringLiteral("OLDER"));
  QCOMPARE(r.platform().keychain->read(kOlder), Opt("OLDER"));
  // The identifier was returned without being saved, so the second call has to find it in the
  // older item again.
  QCOMPARE(KeychainInstallID::remembered(*r.platform().keychain), QStringLiteral("OLDER"));
}

// The older item is in place before the controller is built, so the test holds whether the
// migration runs in the constructor or in the call.
void TestInstallId::controllerRemembersMigratedId() {
  TestRoot r;
  put(r.keychain(), kOlder, QByteArray("OLDER"));
  VPNController c(r.platform());
  QCOMPARE(c.rememberedInstallId(), QStringLiteral("OLDER"));
  QCOMPARE(stored(r.keychain(), kOwn), Opt("OLDER"));
  QCOMPARE(stored(r.keychain(), kOlder), Opt());
}

QTEST_GUILESS_MAIN(TestInstallId)
#include "tst_installid.moc"
