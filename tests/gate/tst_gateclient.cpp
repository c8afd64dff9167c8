// The gateway client against a real HTTPS server: the directory, the session request and its body,
// refusals, and the walk over the entries.
#include "core/gate/gateclient.h"
#include "core/identity/shareddevicesecret.h"
#include "core/net/urlerror.h"
#include "core/util/textcap.h"
#include "net/servicefixture.h"
#include "support/testroot.h"

#include <QDir>
#include <QFile>
#include <QtTest>
#include <qcoro/qcorotask.h>
#include <sys/stat.h>

using namespace tessel;
using namespace tessel::standin;
using tessel::test::ServiceFixture;

namespace {

Json entryJson(const std::string &ip) {
  return Json{{"ip", ip},
              {"port", 443},
              {"ports", {443, 8443}},
              {"api", 1},
              {"publicKey", "pk-" + ip},
              {"jc", 4},
              {"jmin", 40},
              {"jmax", 70},
              {"s1", 52},
              {"s2", 111},
              {"h1", 1},
              {"h2", 2},
              {"h3", 3},
              {"h4", 4}};
}

GateObject directoryOf(int entries) {
  GateObject d;
  d.version = 1;
  for (int i = 0; i < entries; ++i)
    d.entries.push_back(GateEntry::fromJson(entryJson("203.0.113." + std::to_string(i + 1))));
  return d;
}

const std::string kSession =
    R"({"userId":"u-1","privateKey":"cHJpdmF0ZQ==","address":"10.97.0.2/32","names":["a.test"],"ranges":["10.0.0.0/8"],"message":"hi","secret":"s-1"})";

template <class T> struct Outcome {
  std::optional<T> value;
  std::optional<Error> error;
  std::optional<GateError::Kind> gate;
};

// QCoro::waitFor never returns when the awaited task throws, so the error is caught inside a task.
template <class T> QCoro::Task<Outcome<T>> capture(QCoro::Task<T> task) {
  Outcome<T> out;
  try {
    out.value = co_await std::move(task);
  } catch (const GateError &e) {
    out.error = e;
    out.gate = e.kind();
  } catch (const Error &e) {
    out.error = e;
  }
  co_return out;
}

template <class T> Outcome<T> run(QCoro::Task<T> task) { return QCoro::waitFor(capture(std::move(task))); }

QString secretFolder(test::TestRoot &root) { return root.paths().usersShared + "/" + SharedDeviceSecret::kFolderName; }

bool hasEvent(test::TestRoot &root, const QString &line) {
  for (const QString &l : root.systemLog().lines())
    if (l.endsWith(' ' + line)) return true;
  return false;
}

} // namespace

class TestGateClient : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void load_data();
  void load();
  void sessionRequest();
  void sessionSecret_data();
  void sessionSecret();
  void refusal_data();
  void refusal();
  void everyEntryFails();
  void laterEntryChosen_data();
  void laterEntryChosen();
  void transportErrorOnEveryEntry();
  void noEntries();
  void undecodableSession();
};

void TestGateClient::load_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<QString>("expect"); // "ok:<entries>", "down", "decode", "cap"

  Json two{{"version", 250}, {"entries", {entryJson("203.0.113.1"), entryJson("203.0.113.2")}}};
  Json top = entryJson("198.51.100.7");
  top["version"] = 250;
  Json topEmpty = top;
  topEmpty["entries"] = Json::array();
  Json missing = two;
  missing["entries"][1].erase("h4");
  auto bytes = [](const Json &j) { return QByteArray::fromStdString(j.dump()); };

  QTest::newRow("two entries") << 200 << bytes(two) << "ok:2";
  QTest::newRow("entries absent, entry at the top") << 200 << bytes(top) << "ok:1";
  QTest::newRow("entries empty, entry at the top") << 200 << bytes(topEmpty) << "ok:1";
  QTest::newRow("entries empty, nothing at the top")
      << 200 << QByteArray(R"({"version":250,"entries":[]})") << "decode";
  QTest::newRow("an entry without h4") << 200 << bytes(missing) << "decode";
  QTest::newRow("not JSON") << 200 << QByteArray("<html>portal</html>") << "decode";
  QTest::newRow("500 with a valid directory") << 500 << bytes(two) << "down";
  QTest::newRow("404") << 404 << QByteArray() << "down";
  Json longKey = two;
  longKey["entries"][0]["publicKey"] = std::string(std::size_t(TextCap::kShort) + 1, 'k');
  QTest::newRow("a public key over its length cap") << 200 << bytes(longKey) << "decode";
  Json longIp = two;
  longIp["entries"][1]["ip"] = std::string(std::size_t(TextCap::kShort) + 1, '1');
  QTest::newRow("an address over its length cap") << 200 << bytes(longIp) << "decode";
  Json padded = two;
  padded["padding"] = std::string(std::size_t(GateClient::kDirectoryCap), ' ');
  QTest::newRow("a directory over the answer cap") << 200 << bytes(padded) << "cap";
  QTest::newRow("500 over the answer cap") << 500 << bytes(padded) << "cap";
}

void TestGateClient::load() {
  QFETCH(int, status);
  QFETCH(QByteArray, body);
  QFETCH(QString, expect);
  test::TestRoot root;
  ServiceFixture service;
  service.apply(root.platform());
  QVERIFY(service.started);
  service.server.on("GET", "/config.json", HttpResponse::json(status, body.toStdString()));

  const auto out = run(GateClient::load(root.platform()));
  const auto seen = service.server.requests("GET", "/config.json");
  QCOMPARE(seen.size(), std::size_t(1));
  QCOMPARE(seen[0].header("X-Tessel-Build"), std::string("100"));
  if (expect.startsWith("ok:")) {
    QVERIFY2(out.value, out.error ? qPrintable(out.error->description()) : "");
    QCOMPARE(out.value->version, qint64(250));
    QCOMPARE(int(out.value->entries.size()), expect.mid(3).toInt());
  } else if (expect == "down") {
    QCOMPARE(out.gate, std::optional(GateError::Kind::down));
    QCOMPARE(out.error->description(), qtTrId("key.down"));
  } else if (expect == "cap") {
    QVERIFY(out.error);
    QVERIFY(!out.gate);
    QCOMPARE(out.error->code(), int(URLError::dataLengthExceedsMaximum));
  } else {
    QVERIFY(out.error);
    QVERIFY(!out.gate);
    QCOMPARE(out.error->code(), GateClient::decodeError().code());
  }
}

void TestGateClient::sessionRequest() {
  test::TestRoot root;
  ServiceFixture service;
  service.apply(root.platform());
  QVERIFY(service.started);
  service.server.on("POST", "/api/session", HttpResponse::json(200, kSession));

  const auto out = run(GateClient::post(root.platform(), directoryOf(1).entries[0], QStringLiteral("m-ABC")));
  QVERIFY2(out.value, out.error ? qPrintable(out.error->description()) : "");
  QCOMPARE(out.value->userId, QStringLiteral("u-1"));
  QCOMPARE(out.value->names, QStringList{"a.test"});
  QCOMPARE(out.value->secret, QStringLiteral("s-1"));

  const auto seen = service.server.requests();
  QCOMPARE(seen.size(), std::size_t(1));
  QCOMPARE(seen[0].method, std::string("POST"));
  QCOMPARE(seen[0].path, std::string("/api/session"));
  QCOMPARE(seen[0].header("Content-Type"), std::string("application/json"));
  QVERIFY(!seen[0].headers.has("X-Tessel-Build"));
  QVERIFY(!seen[0].headers.has("X-Tessel-Key"));
  const Json body = Json::parse(seen[0].body);
  QCOMPARE(body.value("id", std::string()), std::string("m-ABC"));
}

void TestGateClient::sessionSecret_data() {
  QTest::addColumn<QString>("folder"); // "none", "file", "untrusted"
  QTest::addColumn<std::optional<std::string>>("secret");
  QTest::newRow("no device.key yet") << "none" << std::optional<std::string>("");
  QTest::newRow("device.key stored") << "file" << std::optional<std::string>("dev-secret-1");
  QTest::newRow("folder writable by anyone") << "untrusted" << std::optional<std::string>();
}

void TestGateClient::sessionSecret() {
  QFETCH(QString, folder);
  QFETCH(std::optional<std::string>, secret);
  test::TestRoot root;
  const QString dir = secretFolder(root);
  if (folder != "none") {
    QVERIFY(QDir().mkpath(dir));
    test::TestRoot::writeFile(dir + "/device.key", "dev-secret-1\n");
    QVERIFY(::chmod(QFile::encodeName(dir).constData(), folder == "untrusted" ? 0777 : 0755) == 0);
    QVERIFY(::chmod(QFile::encodeName(dir + "/device.key").constData(), 0644) == 0);
  }
  ServiceFixture service;
  service.apply(root.platform());
  QVERIFY(service.started);
  service.server.on("POST", "/api/session", HttpResponse::json(200, kSession));

  QVERIFY(run(GateClient::post(root.platform(), directoryOf(1).entries[0], QStringLiteral("m-1"))).value);
  const auto seen = service.server.requests();
  QCOMPARE(seen.size(), std::size_t(1));
  const Json body = Json::parse(seen[0].body);
  QCOMPARE(body.size(), secret ? std::size_t(2) : std::size_t(1));
  if (secret) QCOMPARE(body.at("secret").get<std::string>(), *secret);
  else QVERIFY(!body.contains("secret"));
}

void TestGateClient::refusal_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<QString>("text");
  const QString fallback = qtTrId("gate.refused.fallback");
  QTest::newRow("403, not JSON") << 403 << QByteArray("Forbidden") << fallback;
  QTest::newRow("403 with an error text")
      << 403 << QByteArray(R"({"error":"Учётка заблокирована"})") << QStringLiteral("Учётка заблокирована");
  QTest::newRow("429 with an error text")
      << 429 << QByteArray(R"({"error":"Слишком много попыток"})") << QStringLiteral("Слишком много попыток");
  QTest::newRow("403, error not a text") << 403 << QByteArray(R"({"error":5})") << fallback;
  QTest::newRow("429, empty error text") << 429 << QByteArray(R"({"error":""})") << fallback;
  QTest::newRow("403, a JSON list") << 403 << QByteArray(R"(["error"])") << fallback;
}

void TestGateClient::refusal() {
  QFETCH(int, status);
  QFETCH(QByteArray, body);
  QFETCH(QString, text);
  test::TestRoot root;
  ServiceFixture service;
  service.apply(root.platform());
  QVERIFY(service.started);
  service.server.on("POST", "/api/session", HttpResponse::json(status, body.toStdString()));

  const auto out = run(GateClient::session(root.platform(), directoryOf(3), QStringLiteral("m-1")));
  QCOMPARE(out.gate, std::optional(GateError::Kind::refused));
  QCOMPARE(out.error->description(), text);
  // A refusal is the service's answer for this device: no other entry is asked.
  QCOMPARE(service.server.requests("POST", "/api/session").size(), std::size_t(1));
  QVERIFY(hasEvent(root, QStringLiteral("session.refused http=%1").arg(status)));
}

void TestGateClient::everyEntryFails() {
  test::TestRoot root;
  ServiceFixture service;
  service.apply(root.platform());
  QVERIFY(service.started);
  service.server.on("POST", "/api/session", HttpResponse::json(500, "{}"));

  const auto out = run(GateClient::session(root.platform(), directoryOf(3), QStringLiteral("m-1")));
  QCOMPARE(out.gate, std::optional(GateError::Kind::down));
  QCOMPARE(out.error->description(), qtTrId("key.down"));
  QCOMPARE(service.server.requests("POST", "/api/session").size(), std::size_t(3));
  QVERIFY(!hasEvent(root, QStringLiteral("session.refused http=500")));
}

void TestGateClient::laterEntryChosen_data() {
  QTest::addColumn<QString>("first"); // how the first entry's attempt fails
  QTest::newRow("502") << "502";
  QTest::newRow("404") << "404";
  QTest::newRow("500 whose body reads like a refusal") << "500-error-text";
  QTest::newRow("200 with a body that is not a session") << "undecodable";
  QTest::newRow("connection dropped before the answer") << "dropped";
  QTest::newRow("answer over the cap") << "over the cap";
  QTest::newRow("a domain name over its length cap") << "long name";
}

void TestGateClient::laterEntryChosen() {
  QFETCH(QString, first);
  test::TestRoot root;
  ServiceFixture service;
  service.apply(root.platform());
  QVERIFY(service.started);
  HttpResponse failure = HttpResponse::json(200, R"({"userId":"u-1"})"); // "undecodable"
  if (first == "502") failure = HttpResponse::json(502, "{}");
  if (first == "404") failure = HttpResponse::empty(404);
  if (first == "500-error-text") failure = HttpResponse::json(500, R"({"error":"Учётка заблокирована"})");
  if (first == "dropped") failure = HttpResponse::dropped();
  Json session = Json::parse(kSession);
  if (first == "long name") {
    session["names"] = Json::array({"a.test", std::string(std::size_t(TextCap::kShort) + 1, 'a') + ".test"});
    failure = HttpResponse::json(200, session.dump());
  }
  if (first == "over the cap") {
    session["padding"] = std::string(std::size_t(GateClient::kSessionCap), ' ');
    failure = HttpResponse::json(200, session.dump());
    failure.closeDelimited = true;
  }
  service.server.on("POST", "/api/session", TestHttpsServer::sequence({failure, HttpResponse::json(200, kSession)}));

  const GateObject directory = directoryOf(3);
  const auto out = run(GateClient::session(root.platform(), directory, QStringLiteral("m-1")));
  QVERIFY2(out.value, out.error ? qPrintable(out.error->description()) : "");
  QCOMPARE(out.value->entry, directory.entries[1]);
  QCOMPARE(out.value->entries,
           (std::vector<GateEntry>{directory.entries[1], directory.entries[0], directory.entries[2]}));
  QCOMPARE(out.value->session.userId, QStringLiteral("u-1"));
  // One attempt per entry until one succeeds: the failed one and the successful one.
  QCOMPARE(service.server.requests("POST", "/api/session").size(), std::size_t(2));
  for (const QString &line : root.systemLog().lines()) QVERIFY2(!line.contains("session.refused"), qPrintable(line));
}

void TestGateClient::transportErrorOnEveryEntry() {
  test::TestRoot root;
  ServiceFixture service;
  service.apply(root.platform());
  QVERIFY(service.started);
  service.server.on("POST", "/api/session", HttpResponse::dropped());

  const auto out = run(GateClient::session(root.platform(), directoryOf(2), QStringLiteral("m-1")));
  QVERIFY(out.error);
  QVERIFY(!out.gate);
  QCOMPARE(out.error->domain(), QStringLiteral("NSURLErrorDomain"));
  QCOMPARE(out.error->code(), int(URLError::networkConnectionLost));
  // One attempt per entry; none is sent again by the transport.
  QCOMPARE(service.server.requests("POST", "/api/session").size(), std::size_t(2));
}

void TestGateClient::noEntries() {
  test::TestRoot root;
  ServiceFixture service;
  service.apply(root.platform());
  QVERIFY(service.started);
  const auto out = run(GateClient::session(root.platform(), GateObject{}, QStringLiteral("m-1")));
  QCOMPARE(out.gate, std::optional(GateError::Kind::down));
  QCOMPARE(service.server.requestCount(), std::size_t(0));
}

void TestGateClient::undecodableSession() {
  test::TestRoot root;
  ServiceFixture service;
  service.apply(root.platform());
  QVERIFY(service.started);
  service.server.on("POST", "/api/session", HttpResponse::json(200, R"({"userId":"u-1","address":"10.97.0.2/32"})"));
  const auto out = run(GateClient::post(root.platform(), directoryOf(1).entries[0], QStringLiteral("m-1")));
  QVERIFY(out.error);
  QVERIFY(!out.gate);
  QCOMPARE(out.error->code(), GateClient::decodeError().code());
}

QTEST_GUILESS_MAIN(TestGateClient)
#include "tst_gateclient.moc"
