// Hardware device identifier: the derivation from the platform UUID, the machine-id backend, and
// computing once per process.
#include "core/identity/machardware.h"
#include "platform/linux/machineid.h"
#include "support/testroot.h"

#include <QRegularExpression>
#include <QtTest>

using namespace tessel;
using tessel::test::TestRoot;

// Checks the chain from a machine's UUID to its device identifier. MachineIdHardware goes through
// a list of files and has parse turn 32 hex digits into an upper-case UUID with dashes;
// MacHardware::derive hashes a UUID into "m-" and 32 hex digits; MacHardware::id asks the
// platform's hardware for the UUID and keeps the answer in the platform's caches. Because of that
// cache, a test has to set the UUID before its first call of id.
class TestMacHardware : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void derivation_data();
  void derivation();
  void idFromPlatform_data();
  void idFromPlatform();
  void computedOncePerProcess();
  void machineIdParse_data();
  void machineIdParse();
  void machineIdFiles();
};

void TestMacHardware::derivation_data() {
  QTest::addColumn<QString>("uuid");
  QTest::addColumn<QString>("id");
  // Expected values: sha256("varmovpn:" + lower-case UUID), first 16 bytes, computed independently.
  QTest::newRow("upper-case platform UUID") << "1D2F3A4B-5C6D-7E8F-9012-3456789ABCDE"
                                            << "m-8169f7a643ffc1e64514420d02aa3c20";
  // The same UUID as above in mixed case. Without the lower-casing step the two rows would hash to
  // different identifiers, and a mere change of letter case would look like another device.
  QTest::newRow("case does not matter") << "1d2f3a4b-5c6d-7E8F-9012-3456789abcde"
                                        << "m-8169f7a643ffc1e64514420d02aa3c20";
}

void TestMacHardware::derivation() {
  QFETCH(QString, uuid);
  QFETCH(QString, id);
  QCOMPARE(MacHardware::derive(uuid), id);
}

void TestMacHardware::idFromPlatform_data() {
  QTest::addColumn<std::optional<QString>>("uuid");
  QTest::addColumn<std::optional<QString>>("id");
  QTest::newRow("readable UUID") << std::optional<QString>("1D2F3A4B-5C6D-7E8F-9012-3456789ABCDE")
                                 << std::optional<QString>("m-8169f7a643ffc1e64514420d02aa3c20");
  // Without a UUID there must be no identifier at all, not the hash of the bare prefix.
  QTest::newRow("no UUID") << std::optional<QString>() << std::optional<QString>();
  // An empty string would still hash to a well-formed identifier, the same one on every machine
  // with an empty UUID, so it has to count as none.
  QTest::newRow("empty UUID") << std::optional<QString>("") << std::optional<QString>();
}

void TestMacHardware::idFromPlatform() {
  QFETCH(std::optional<QString>, uuid);
  QFETCH(std::optional<QString>, id);
  TestRoot r;
  r.hardware().setPlatformUUID(uuid);
  QCOMPARE(MacHardware::id(r.platform()), id);
  // The 16 bytes kept from the hash make 32 hex digits. The rows without an identifier have
  // nothing to match.
  if (id) QVERIFY(QRegularExpression("^m-[0-9a-f]{32}$").match(*id).hasMatch());
}

void TestMacHardware::computedOncePerProcess() {
  TestRoot r;
  r.hardware().setPlatformUUID(QStringLiteral("1D2F3A4B-5C6D-7E8F-9012-3456789ABCDE"));
  const auto first = MacHardware::id(r.platform());
  QVERIFY(first);
  // The result is kept in the platform object and not in a static variable, which is what lets a
  // second TestRoot below stand for another process.
  QVERIFY(r.platform().caches.hardwareId.has_value());
  r.hardware().setPlatformUUID(QStringLiteral("00000000-0000-0000-0000-000000000001"));
  QCOMPARE(MacHardware::id(r.platform()), first);
  // Losing the UUID is a case of its own next to changing it: an empty answer from the hardware
  // must not displace the cached identifier.
  r.hardware().setPlatformUUID(std::nullopt);
  QCOMPARE(MacHardware::id(r.platform()), first);
  // A fresh platform is a fresh process: it reads its own hardware.
  TestRoot fresh;
  fresh.hardware().setPlatformUUID(std::nullopt);
  QCOMPARE(MacHardware::id(fresh.platform()), std::optional<QString>());
  // The empty result of the fresh platform must not have reached the first one's cache.
  QCOMPARE(MacHardware::id(r.platform()), first);
}

// An accepted ID is cut into groups of 8, 4, 4, 4 and 12 digits and put in upper case: 3d1219c7
// c4c5 404a a1f6 d2a48adfda4e becomes 3D1219C7-C4C5-404A-A1F6-D2A48ADFDA4E. One line feed at the
// end is allowed.
void TestMacHardware::machineIdParse_data() {
  QTest::addColumn<QByteArray>("content");
  QTest::addColumn<std::optional<QString>>("uuid");
  const std::optional<QString> none;
  const std::optional<QString> uuid("3D1219C7-C4C5-404A-A1F6-D2A48ADFDA4E");
  QTest::newRow("with line feed") << QByteArray("3d1219c7c4c5404aa1f6d2a48adfda4e\n") << uuid;
  QTest::newRow("without line feed") << QByteArray("3d1219c7c4c5404aa1f6d2a48adfda4e") << uuid;
  QTest::newRow("upper-case hex") << QByteArray("3D1219C7C4C5404AA1F6D2A48ADFDA4E\n") << uuid;
  QTest::newRow("empty") << QByteArray("") << none;
  QTest::newRow("first boot placeholder") << QByteArray("uninitialized\n") << none;
  // One digit too few, and one too many in the next row: the length has to be exactly 32, with no
  // padding or cutting.
  QTest::newRow("31 digits") << QByteArray("3d1219c7c4c5404aa1f6d2a48adfda4\n") << none;
  QTest::newRow("33 digits") << QByteArray("3d1219c7c4c5404aa1f6d2a48adfda4e0\n") << none;
  // The length is right here, so only the check of each digit can refuse the X.
  QTest::newRow("not hex") << QByteArray("3d1219c7c4c5404aa1f6d2a48adfdaXe\n") << none;
  // With its four dashes this is 36 characters long, so it is refused although the digits are the
  // same.
  QTest::newRow("already UUID text") << QByteArray("3d1219c7-c4c5-404a-a1f6-d2a48adfda4e\n") << none;
  // This passes both the length and the digit check, so it needs a refusal of its own.
  QTest::newRow("all zero") << QByteArray("00000000000000000000000000000000\n") << none;
}

void TestMacHardware::machineIdParse() {
  QFETCH(QByteArray, content);
  QFETCH(std::optional<QString>, uuid);
  QCOMPARE(MachineIdHardware::parse(content), uuid);
}

void TestMacHardware::machineIdFiles() {
  QTemporaryDir dir;
  const QString bad = dir.filePath("etc-machine-id");
  const QString good = dir.filePath("dbus-machine-id");
  TestRoot::writeFile(bad, "uninitialized\n");
  TestRoot::writeFile(good, "3d1219c7c4c5404aa1f6d2a48adfda4e\n");
  // The files are tried in the order given. Neither a missing file nor one with unusable content
  // ends the search, so the third one supplies the UUID.
  QCOMPARE(MachineIdHardware({dir.filePath("missing"), bad, good}).platformUUID(),
           std::optional<QString>("3D1219C7-C4C5-404A-A1F6-D2A48ADFDA4E"));
  // With no usable file left, the result is empty and not the placeholder text of the last file
  // read.
  QCOMPARE(MachineIdHardware({dir.filePath("missing"), bad}).platformUUID(), std::optional<QString>());
  // On the machine itself: either no ID or one that gives a well-formed identifier.
  if (auto here = MachineIdHardware().platformUUID())
    QVERIFY(QRegularExpression("^m-[0-9a-f]{32}$").match(MacHardware::derive(*here)).hasMatch());
}

QTEST_GUILESS_MAIN(TestMacHardware)
#include "tst_machardware.moc"
