// Account preparation against a real HTTPS service stand-in: single flight, the update verdict, the
// device identifier, the records and lists it writes, and every failure leaving the old state in place.
#include "core/controller/vpncontroller.h"
#include "core/identity/keychaininstallid.h"
#include "core/identity/machardware.h"
#include "core/identity/shareddevicesecret.h"
#include "core/log/vpnlog.h"
#include "core/notice/noticestored.h"
#include "core/state/appfiles.h"
#include "net/servicefixture.h"
#include "support/testroot.h"

#include <QDir>
#include <QSignalSpy>
#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace tessel;
using namespace tessel::standin;
using namespace std::chrono_literals;
using tessel::test::ServiceFixture;
using tessel::test::TestRoot;

namespace {

Json entry(const std::string &ip, Json ports, int port = 443) {
  return Json{{"ip", ip},
              {"port", port},
              {"ports", std::move(ports)},
              {"api", 1},
              {"publicKey", "pk-" + ip},
              {"jc", 4},
              {"jmin", 40},
              {"jmax", 70},
              {"s1", 52},
              {"s2", 111},
              {"h1", 11},
              {"h2", 12},
              {"h3", 13},
              {"h4", 14}};
}

// The version in the body is what updateVerdict() sets against the build number. The result is
// text, ready to serve as a response body.
std::string directory(qint64 version, Json entries) {
  return Json{{"version", version}, {"entries", std::move(entries)}}.dump();
}

// Three ports over two entries, so the server list is longer than the directory and a server's
// position differs from its entry's index.
std::string twoEntries(qint64 version = 1) {
  return directory(version, Json::array({entry("203.0.113.1", {443, 8443}), entry("198.51.100.7", {51820})}));
}

// Without lists the two keys are absent from the body altogether, not present with empty arrays.
Json session(bool lists = true) {
  Json s{{"userId", "u-1"}, {"privateKey", "cHJpdmF0ZQ=="}, {"address", "10.97.0.2/32"}, {"message", "Привет"}};
  if (lists) {
    s["names"] = {"chatgpt.com", "claude.ai"};
    s["ranges"] = {"10.0.0.0/8", "172.16.0.0/12"};
  }
  return s;
}

// One prepared device with a service stand-in, and the previous state every failure must keep.
struct Fixture {
  // Declared before the service, so it is destroyed after it. A controller that a test creates
  // after its Fixture goes before both.
  TestRoot root;
  ServiceFixture service;
  Fixture() {
    QDir().mkpath(root.paths().usersShared);
    // The hex digits stand for owner, user, group and others, and 7 is read, write and execute, so
    // the shared folder is open to everyone whatever the umask made of mkpath().
    QFile::setPermissions(root.paths().usersShared, QFileDevice::Permissions(0x7777));
    service.apply(root.platform());
    // The default answers describe a run that succeeds. A test that needs another answer calls
    // on() again for the same method and path, before prepare() sends the request.
    service.server.on("GET", "/config.json", HttpResponse::json(200, twoEntries()));
    service.server.on("POST", "/api/session", HttpResponse::json(200, session().dump()));
    // Start-up downloads are not under test here.
    service.server.on("GET", "/api/domains", HttpResponse::empty(404));
    service.server.on("GET", "/api/addresses", HttpResponse::empty(404));
  }
  QString file(const QString &name) const { return root.container() + '/' + name; }
  std::vector<HttpRequest> sessions() const { return service.server.requests("POST", "/api/session"); }
  std::vector<HttpRequest> directories() const { return service.server.requests("GET", "/config.json"); }
  // at() throws when fewer than i + 1 sessions were requested and parse() throws on a body that
  // isn't JSON, so a request that was never sent can't pass for an empty one.
  Json sentBody(size_t i = 0) const { return Json::parse(sessions().at(i).body); }
  // Call this before creating the controller, so that the files are already there at start-up. The
  // profile and account texts are not valid JSON: they serve only for comparing bytes, where a
  // rewrite of any kind would show.
  void writePrevious() {
    TestRoot::writeFile(file("profile.json"), "previous-profile");
    TestRoot::writeFile(file("session.json"), R"({"accessKey":"old"})");
    TestRoot::writeFile(file("account.json"), "previous-account");
    TestRoot::writeFile(file("blocked.txt"), "old.example");
    TestRoot::writeFile(file("ranges.txt"), "192.0.2.0/24");
  }
};

// Runs the event loop until the coroutine has finished, so the caller can check files and requests
// straight away. A failed preparation shows in lastError(), which the tests look at themselves.
void prepare(VPNController &c) { QCoro::waitFor(c.ensureAccount()); }

// Lets the start-up work end first, so that it can't mix with the run under test. A failed check
// in here returns from this helper only: the test is marked as failed, but its body goes on.
void settle(VPNController &c) {
  // The signal comes once, so waiting for it after the tasks are done would run into the timeout.
  // No event loop runs between this check and the spy's creation.
  if (c.runningStartupTasks() > 0) {
    QSignalSpy settled(&c, &VPNController::startupSettled);
    QVERIFY(settled.wait(10000));
  }
}

} // namespace

class TestAccountPrep : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void writesEverythingFromOneSession();
  void concurrentCallersShareOneRun();
  void updateVerdict_data();
  void updateVerdict();
  void sessionWithoutLists();
  void entryWithoutPortsIsStillChosen();
  void endpointOfTheChosenEntry_data();
  void endpointOfTheChosenEntry();
  void identifier_data();
  void identifier();
  void differentStoredSecretIsKept();
  void failuresKeepPreviousState_data();
  void failuresKeepPreviousState();
  void unwritableListsAreIgnored();
};

void TestAccountPrep::writesEverythingFromOneSession() {
  Fixture f;
  // The clock is fixed before the controller exists, so that the account's `created` time can be
  // compared exactly further down.
  f.root.clock().setNow(QDateTime::fromSecsSinceEpoch(1767225600, QTimeZone::utc()));
  VPNController c(f.root.platform());
  settle(c);
  prepare(c);
  // value_or() keeps the message argument valid when there is no error to print.
  QVERIFY2(!c.lastError(), qPrintable(c.lastError().value_or("")));

  // Read back from disk and then compared with the published profile, so the checks that follow
  // hold for both.
  const auto profile = AppFiles::read<VPNProfile>("profile.json");
  QVERIFY(profile);
  QCOMPARE(*c.profile(), *profile);
  const QString base = f.service.url("/api/");
  QCOMPARE(profile->name, QString("ВармоVPN"));
  QCOMPARE(profile->privateKey, QString("cHJpdmF0ZQ=="));
  QCOMPARE(profile->address, QString("10.97.0.2/32"));
  QCOMPARE(profile->dns, QStringList{"10.97.0.53"});
  QCOMPARE(profile->mtu, 1280);
  QCOMPARE(profile->keepalive, 25);
  // The endpoint and the peer key come from the first directory entry.
  QCOMPARE(profile->endpoint, QString("203.0.113.1:443"));
  QCOMPARE(profile->peerPublicKey, QString("pk-203.0.113.1"));
  QCOMPARE(profile->listURL, base + "domains");
  QCOMPARE(profile->listToken, QString("u-1"));
  QCOMPARE(profile->listCertSHA256, QString(""));
  QCOMPARE(profile->apiURL, std::optional<QString>(base));
  // Neither the entry nor the session supplies an IPv6 address, and the field has to stay unset.
  QVERIFY(!profile->apiCertSHA256 && !profile->ipv6Address);
  QCOMPARE(profile->ranges, std::optional<QStringList>({"10.0.0.0/8", "172.16.0.0/12"}));
  QStringList ids;
  for (const auto &s : *profile->servers) ids << s.id;
  // An id is made of the entry's index in the directory and the port. Entry 0 with ports 443 and
  // 8443 gives two servers, entry 1 with port 51820 gives the third, in directory order.
  QCOMPARE(ids, QStringList({"entry-0-443", "entry-0-8443", "entry-1-51820"}));
  // The last server belongs to the second entry, so this shows that a server carries its own
  // entry's host, key and parameters and not those of the chosen endpoint.
  const VPNServer &last = profile->servers->back();
  QCOMPARE(last.host, QString("198.51.100.7"));
  QCOMPARE(last.transport, QString("awg"));
  QCOMPARE(last.publicKey, std::optional<QString>("pk-198.51.100.7"));
  QCOMPARE(last.h4, std::optional<qint64>(14));
  QVERIFY(!last.uuid && !last.sni);

  const auto account = AppFiles::read<AccountFile>("account.json");
  QVERIFY(account);
  QCOMPARE(account->userId, QString("u-1"));
  QCOMPARE(account->message, QString("Привет"));
  QCOMPARE(account->created, 1767225600.0);
  // The session answer holds no access key, so the placeholder is expected in its place in
  // account.json, in session.json and from the controller.
  QCOMPARE(account->token, kAccessKeyPlaceholder);
  QCOMPARE(account->installId, QString::fromStdString(f.sentBody()["id"].get<std::string>()));
  QCOMPARE(*c.account(), *account);
  QCOMPARE(kAccessKeyPlaceholder.size(), 1);
  QCOMPARE(AppFiles::read<SessionFile>("session.json")->accessKey, kAccessKeyPlaceholder);
  QCOMPARE(c.accessKey(), kAccessKeyPlaceholder);
  // Lines are joined with a newline between them and none after the last. The session's `names` go
  // to blocked.txt, its `ranges` to ranges.txt.
  QCOMPARE(TestRoot::readFile(f.file("blocked.txt")), QByteArray("chatgpt.com\nclaude.ai"));
  QCOMPARE(TestRoot::readFile(f.file("ranges.txt")), QByteArray("10.0.0.0/8\n172.16.0.0/12"));
  QCOMPARE(c.sharedNames(), QStringList({"chatgpt.com", "claude.ai"}));
  // The service's verdict for this build is stored as not required.
  QCOMPARE(TestRoot::readFile(f.file("notice.json")), QByteArray(R"({"updateRequired":false,"announced":false})"));
}

// Single flight is shown by counting requests: three overlapping calls must cause one directory
// download and one session.
void TestAccountPrep::concurrentCallersShareOneRun() {
  Fixture f;
  f.service.server.on("GET", "/config.json", [](const HttpRequest &) {
    HttpResponse r = HttpResponse::json(200, twoEntries());
    r.delay = 150ms; // keeps the first run in flight while the others arrive
    return r;
  });
  VPNController c(f.root.platform());
  settle(c);
  auto all = [&]() -> QCoro::Task<> {
    // A QCoro task starts running when it is called, not when it is awaited, so all three calls
    // are made before the first co_await suspends this coroutine.
    auto a = c.ensureAccount();
    auto b = c.ensureAccount();
    auto d = c.ensureAccount();
    co_await std::move(a);
    co_await std::move(b);
    co_await std::move(d);
  };
  QCoro::waitFor(all());
  QCOMPARE(f.directories().size(), size_t(1));
  QCOMPARE(f.sessions().size(), size_t(1));
  QVERIFY(c.hasKey());
  // The shared task is dropped when the run ends. If it stayed, the next caller would join a
  // finished run instead of starting one.
  QVERIFY(!c.accountTask());
  // A caller after the run has finished starts a new one.
  prepare(c);
  QCOMPARE(f.directories().size(), size_t(2));
}

// The rule in the rows: an update is required when the directory's version is at least the build
// number, and a build that doesn't parse counts as 0. So build 100 with version 99 passes and with
// 100 is blocked, while "1.0b" with version 0 is blocked because 0 ≥ 0.
void TestAccountPrep::updateVerdict_data() {
  QTest::addColumn<QVariant>("build"); // invalid: no CFBundleVersion
  QTest::addColumn<qint64>("version");
  QTest::addColumn<bool>("required");
  QTest::newRow("directory older than the build") << QVariant("100") << qint64(99) << false;
  QTest::newRow("equal to the build") << QVariant("100") << qint64(100) << true;
  QTest::newRow("newer than the build") << QVariant("100") << qint64(101) << true;
  QTest::newRow("build not a number counts as 0") << QVariant("1.0b") << qint64(0) << true;
  QTest::newRow("no build counts as 0") << QVariant() << qint64(0) << true;
  QTest::newRow("negative directory version") << QVariant("abc") << qint64(-1) << false;
}

void TestAccountPrep::updateVerdict() {
  QFETCH(QVariant, build);
  QFETCH(qint64, version);
  QFETCH(bool, required);
  Fixture f;
  if (build.isValid()) f.root.bundle().info()["CFBundleVersion"] = build;
  else f.root.bundle().info().remove("CFBundleVersion");
  f.service.server.on("GET", "/config.json", HttpResponse::json(200, twoEntries(version)));
  // A default profile in valid JSON, unlike the text writePrevious() leaves, so the controller can
  // load it at start-up and has something to withdraw.
  TestRoot::writeFile(f.file("profile.json"), json::encode(VPNProfile{}.toJson()));
  const QByteArray before = TestRoot::readFile(f.file("profile.json"));
  VPNController c(f.root.platform());
  settle(c);
  // Without this check, the missing key after a required update could just mean that no profile
  // had ever been loaded.
  QVERIFY(c.hasKey());
  prepare(c);
  QCOMPARE(c.updateRequired(), required);
  QCOMPARE(AppFiles::read<NoticeStored>("notice.json")->updateRequired, required);
  if (required) {
    // The published profile goes; the file and the rest stay; nothing is reported.
    QVERIFY(!c.hasKey());
    QCOMPARE(TestRoot::readFile(f.file("profile.json")), before);
    // The verdict falls between the directory and the session: a build that must be updated never
    // asks for a session.
    QCOMPARE(f.sessions().size(), size_t(0));
    QVERIFY(!c.lastError());
  } else {
    QCOMPARE(f.sessions().size(), size_t(1));
  }
}

// Lists left out of the answer don't preserve the old ones: what writePrevious() put into both
// files is replaced.
void TestAccountPrep::sessionWithoutLists() {
  Fixture f;
  f.writePrevious();
  f.service.server.on("POST", "/api/session", HttpResponse::json(200, session(false).dump()));
  VPNController c(f.root.platform());
  settle(c);
  prepare(c);
  QVERIFY(!c.lastError());
  QCOMPARE(TestRoot::readFile(f.file("blocked.txt")), QByteArray(""));
  QCOMPARE(TestRoot::readFile(f.file("ranges.txt")), QByteArray(""));
  // The optional is set and holds an empty list, which differs from an unset `ranges`.
  QCOMPARE(c.profile()->ranges, std::optional<QStringList>(QStringList{}));
  QCOMPARE(AppFiles::read<AccountFile>("account.json")->message, QString("Привет"));
}

void TestAccountPrep::entryWithoutPortsIsStillChosen() {
  Fixture f;
  // Json::array() makes a real empty list, where {} would make null.
  f.service.server.on("GET", "/config.json",
                      HttpResponse::json(200, directory(1, Json::array({entry("203.0.113.9", Json::array(), 0),
                                                                        entry("198.51.100.7", {51820})}))));
  VPNController c(f.root.platform());
  settle(c);
  prepare(c);
  QVERIFY(!c.lastError());
  QCOMPARE(c.profile()->endpoint, QString("203.0.113.9:0"));
  QCOMPARE(c.profile()->peerPublicKey, QString("pk-203.0.113.9"));
  QCOMPARE(c.profile()->servers->size(), size_t(1));
  QCOMPARE(c.profile()->servers->at(0).id, QString("entry-1-51820"));
}

void TestAccountPrep::endpointOfTheChosenEntry_data() {
  QTest::addColumn<QString>("ip");
  QTest::addColumn<QString>("endpoint");
  QTest::addColumn<QString>("host"); // what the tunnel configuration and the filter take from it
  QTest::newRow("IPv4 as it is") << "203.0.113.7"
                                 << "203.0.113.7:443"
                                 << "203.0.113.7";
  QTest::newRow("IPv6 in brackets") << "2001:db8::7"
                                    << "[2001:db8::7]:443"
                                    << "2001:db8::7";
  QTest::newRow("IPv6 with an IPv4 tail") << "::ffff:203.0.113.7"
                                          << "[::ffff:203.0.113.7]:443"
                                          << "::ffff:203.0.113.7";
  QTest::newRow("name as it is") << "entry.example"
                                 << "entry.example:443"
                                 << "entry.example";
}

void TestAccountPrep::endpointOfTheChosenEntry() {
  QFETCH(QString, ip);
  QFETCH(QString, endpoint);
  QFETCH(QString, host);
  Fixture f;
  f.service.server.on("GET", "/config.json",
                      HttpResponse::json(200, directory(1, Json::array({entry(ip.toStdString(), {443, 8443})}))));
  VPNController c(f.root.platform());
  settle(c);
  prepare(c);
  QVERIFY2(!c.lastError(), qPrintable(c.lastError().value_or("")));
  const auto stored = AppFiles::read<VPNProfile>("profile.json");
  QVERIFY(stored);
  QCOMPARE(stored->endpoint, endpoint);
  QCOMPARE(stored->endpointHost(), host);
  // The servers' hosts are addresses alone, never bracketed.
  for (const VPNServer &s : *stored->servers) QCOMPARE(s.host, ip);
}

// The rows walk down the sources in order of preference: hardware, the device's own keychain item,
// the older synchronizable item, and a newly made identifier when none of them is available. The
// first row also has a stored item, to show that the hardware wins over it.
void TestAccountPrep::identifier_data() {
  QTest::addColumn<QString>("platformUUID"); // empty: unreadable
  QTest::addColumn<QString>("stored");       // own keychain item before
  QTest::addColumn<QString>("olderSynced");  // synchronizable item before
  QTest::addColumn<QString>("sent");         // "hardware", "stored", "synced" or "fresh"
  QTest::newRow("hardware identifier wins") << "00000000-1111-2222-3333-444444444444"
                                            << "OLD-RANDOM"
                                            << ""
                                            << "hardware";
  QTest::newRow("keychain when no hardware id") << ""
                                                << "OLD-RANDOM"
                                                << ""
                                                << "stored";
  QTest::newRow("older synchronizable item") << ""
                                             << ""
                                             << "SYNCED-ID"
                                             << "synced";
  QTest::newRow("fresh identifier") << ""
                                    << ""
                                    << ""
                                    << "fresh";
}

void TestAccountPrep::identifier() {
  QFETCH(QString, platformUUID);
  QFETCH(QString, stored);
  QFETCH(QString, olderSynced);
  QFETCH(QString, sent);
  Fixture f;
  // Each source is set up only if its column has a value, and before the controller is created.
  if (!platformUUID.isEmpty()) f.root.hardware().setPlatformUUID(platformUUID);
  if (!stored.isEmpty()) KeychainInstallID::save(f.root.keychain(), stored);
  // Added with the synchronizable query directly, because save() is what the row above uses for
  // the device's own item.
  if (!olderSynced.isEmpty()) f.root.keychain().add(KeychainInstallID::baseQuery(true), olderSynced.toUtf8());
  // Filled in by the handler while the request is being answered. A look at the keychain after the
  // run couldn't tell whether the identifier was saved before or after it was sent.
  QString idAtRequest;
  f.service.server.on("POST", "/api/session", [&](const HttpRequest &) {
    // The identifier must already be remembered when a fresh one is sent.
    idAtRequest = KeychainInstallID::item(f.root.keychain(), false).value_or(QString());
    return HttpResponse::json(200, session().dump());
  });
  VPNController c(f.root.platform());
  settle(c);
  prepare(c);
  QVERIFY(!c.lastError());
  const QString id = QString::fromStdString(f.sentBody()["id"].get<std::string>());
  // Compared with what MacHardware derives from the same platform, not with the UUID in the row,
  // so this test doesn't depend on the form of the derived identifier.
  if (sent == "hardware") QCOMPARE(id, *MacHardware::id(f.root.platform()));
  if (sent == "stored") QCOMPARE(id, stored);
  if (sent == "synced") QCOMPARE(id, olderSynced);
  if (sent == "fresh") {
    // fromString() gives a null UUID for malformed text, so this checks the format of an
    // identifier whose value can't be known beforehand.
    QVERIFY(!QUuid::fromString(id).isNull());
    QCOMPARE(idAtRequest, id);
  }
  // After a successful session the identifier used is the remembered one.
  QCOMPARE(c.rememberedInstallId(), id);
  QCOMPARE(c.account()->installId, id);
}

// The service answers with another secret than the one on disk. The stored one is sent and stays,
// the failed save is only logged, and the preparation still succeeds.
void TestAccountPrep::differentStoredSecretIsKept() {
  Fixture f;
  const QString folder = SharedDeviceSecret::folder(f.root.platform());
  QVERIFY(QDir().mkpath(folder));
  // Full access for the owner, read and execute without write for group and others.
  QFile::setPermissions(folder, QFileDevice::Permissions(0x7755));
  TestRoot::writeFile(folder + "/device.key", "old-secret");
  Json s = session();
  s["secret"] = "new-secret";
  f.service.server.on("POST", "/api/session", HttpResponse::json(200, s.dump()));
  VPNController c(f.root.platform());
  settle(c);
  prepare(c);
  QVERIFY(!c.lastError());
  QVERIFY(c.hasKey());
  QCOMPARE(f.sentBody()["secret"].get<std::string>(), std::string("old-secret"));
  QCOMPARE(TestRoot::readFile(folder + "/device.key"), QByteArray("old-secret"));
  // The leading space and the newline tie the search to a whole event name at the end of a log
  // line.
  QVERIFY(VPNLog::exportText().contains(" secret.save.fail\n"));
  QVERIFY(!VPNLog::exportText().contains(" secret.saved\n"));
}

// One row per stage at which a run can fail: fetching the directory, asking for the session, and
// writing the two record files.
void TestAccountPrep::failuresKeepPreviousState_data() {
  QTest::addColumn<QString>("failure");
  QTest::addColumn<QString>("message"); // expected lastError; "*" = any non-empty text
  QTest::newRow("directory 500") << "directory-500"
                                 << "Сервер сейчас недоступен. Попробуйте ещё раз чуть позже.";
  QTest::newRow("directory not JSON") << "directory-garbage"
                                      << "*";
  QTest::newRow("no service") << "closed"
                              << "*";
  // This body has no error text to show, so the translated fallback is expected. The 429 row has
  // one in its JSON, and that text must come through unchanged.
  QTest::newRow("session 403 without JSON") << "403" << qtTrId("gate.refused.fallback");
  QTest::newRow("session 429 with a text") << "429"
                                           << "Слишком много устройств";
  QTest::newRow("every entry 500") << "session-500"
                                   << "Сервер сейчас недоступен. Попробуйте ещё раз чуть позже.";
  QTest::newRow("account.json unwritable") << "account-file"
                                           << "*";
  QTest::newRow("session.json unwritable") << "session-file"
                                           << "*";
}

void TestAccountPrep::failuresKeepPreviousState() {
  QFETCH(QString, failure);
  QFETCH(QString, message);
  Fixture f;
  f.writePrevious();
  auto &server = f.service.server;
  if (failure == "directory-500") server.on("GET", "/config.json", HttpResponse::empty(500));
  if (failure == "directory-garbage") server.on("GET", "/config.json", HttpResponse::text(200, "<html>"));
  if (failure == "403") server.on("POST", "/api/session", HttpResponse::text(403, "Forbidden"));
  if (failure == "429")
    server.on("POST", "/api/session", HttpResponse::json(429, R"({"error":"Слишком много устройств"})"));
  if (failure == "session-500") server.on("POST", "/api/session", HttpResponse::empty(500));
  const QStringList blockedNames = {"account-file", "session-file"};
  // A directory under the file's name makes the write fail, since it can't be opened as a file.
  // The old file has to go first, or mkpath() couldn't create the directory. Both the container
  // and the private support folder get one, so neither location can take the record.
  if (failure == "account-file") {
    QFile::remove(f.file("account.json"));
    QDir().mkpath(f.file("account.json"));
    QDir().mkpath(f.root.privateSupport() + "/account.json");
  }
  // The same block one step later: account.json can still be written, session.json can't.
  if (failure == "session-file") {
    QFile::remove(f.file("session.json"));
    QDir().mkpath(f.file("session.json"));
    QDir().mkpath(f.root.privateSupport() + "/session.json");
  }
  VPNController c(f.root.platform());
  settle(c);
  // Stopped only after the start-up tasks have settled, so the lost connection hits the account
  // run and not them.
  if (failure == "closed") server.stop();
  prepare(c);

  // Comes first because the checks below dereference the optional.
  QVERIFY(c.lastError());
  if (message == "*") QVERIFY(!c.lastError()->isEmpty());
  else QCOMPARE(*c.lastError(), message);
  // The text shown to the user is also the one in the log, so the expected line is built from
  // lastError() itself.
  QVERIFY2(VPNLog::exportText().contains(" sub.down err=" + *c.lastError() + "\n"), qPrintable(VPNLog::exportText()));
  if (failure == "403" || failure == "429") {
    QVERIFY(VPNLog::exportText().contains(" session.refused http=" + failure + "\n"));
    QCOMPARE(f.sessions().size(), size_t(1)); // a refusal stops at the first entry
  }
  // A server error, unlike a refusal, moves on to the next entry: two entries, two requests.
  if (failure == "session-500") QCOMPARE(f.sessions().size(), size_t(2));
  // The profile and the lists stay as they were.
  QCOMPARE(TestRoot::readFile(f.file("profile.json")), QByteArray("previous-profile"));
  // This holds for the rows with an unwritable record too, where the session itself had succeeded.
  QCOMPARE(TestRoot::readFile(f.file("blocked.txt")), QByteArray("old.example"));
  QCOMPARE(TestRoot::readFile(f.file("ranges.txt")), QByteArray("192.0.2.0/24"));
  if (failure == "session-file") {
    // The account record was written before the failing step and is published.
    QCOMPARE(AppFiles::read<AccountFile>("account.json")->userId, QString("u-1"));
    QCOMPARE(c.account()->userId, QString("u-1"));
  } else if (failure != "account-file") {
    // The account-file row is left out because a directory now stands where account.json was, so
    // there are no old bytes to compare.
    QCOMPARE(TestRoot::readFile(f.file("account.json")), QByteArray("previous-account"));
    QCOMPARE(TestRoot::readFile(f.file("session.json")), QByteArray(R"({"accessKey":"old"})"));
    // The old account.json can't be parsed, and a failed run must not publish an account of its
    // own.
    QVERIFY(!c.account());
  }
}

// The lists are secondary: when one can't be written, the run still counts as successful and the
// profile is usable.
void TestAccountPrep::unwritableListsAreIgnored() {
  Fixture f;
  // Only ranges.txt is blocked, in both folders, so the check on blocked.txt shows that one failed
  // list doesn't stop the other.
  QDir().mkpath(f.file("ranges.txt"));
  QDir().mkpath(f.root.privateSupport() + "/ranges.txt");
  VPNController c(f.root.platform());
  settle(c);
  prepare(c);
  QVERIFY(!c.lastError());
  QVERIFY(c.hasKey());
  QCOMPARE(TestRoot::readFile(f.file("blocked.txt")), QByteArray("chatgpt.com\nclaude.ai"));
}

// A QCoreApplication is enough: the tests need an event loop for the coroutines and signal spies,
// but no windows.
QTEST_GUILESS_MAIN(TestAccountPrep)
#include "tst_accountprep.moc"
