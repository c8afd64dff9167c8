// The service transport against a real HTTPS server: pinning, ordinary validation with the extra CA,
// answers passed through whatever their status, the build header, and the failures callers see.
#include "core/net/api.h"
#include "core/net/clientbuild.h"
#include "core/net/serviceorigin.h"
#include "core/net/urlerror.h"
#include "servicefixture.h"
#include "support/testroot.h"

#include <QThread>
#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace tessel;
using namespace tessel::standin;
using tessel::test::ServiceFixture;

namespace {

// What a finished send leaves behind: result when the task returned, error when it threw a
// tessel::Error. Since capture() fills one or the other, a test that finds no result can read the
// error, and must not touch the error when there is a result.
struct Outcome {
  std::optional<API::Result> result;
  std::optional<Error> error;
};

// QCoro::waitFor never returns when the awaited task throws, so the error is caught inside a task.
QCoro::Task<Outcome> capture(QCoro::Task<API::Result> task) {
  Outcome out;
  try {
    out.result = co_await std::move(task);
  } catch (const Error &e) {
    out.error = e;
  }
  co_return out;
}

// Sends the request and blocks until it has ended. QCoro::waitFor runs an event loop meanwhile, so
// network events and timers go on, and a test can look at the server's records right after the
// call. Without a pin the server's certificate has to pass ordinary validation.
Outcome run(API::Request request, std::optional<QString> pin = std::nullopt) {
  return QCoro::waitFor(capture(API::send(std::move(request), std::move(pin))));
}

API::Request get(const ServiceFixture &service, const QString &path) { return service.request(path); }

QString qs(const std::string &s) { return QString::fromStdString(s); }

// The leaf a test server presents: "local" (signed by the fixture's CA), "other" (self-signed for
// another host) or "expired" (signed by the CA, expired yesterday).
TestCert leafNamed(const ServiceFixture &service, const QString &name) {
  // A name that is neither "other" nor "expired" falls through to the valid local leaf, so a
  // misspelt name in a data row would quietly test the wrong certificate.
  if (name == "other") return service.certs.other();
  if (name == "expired")
    return service.certs.issue({.commonName = "127.0.0.1",
                                .ipAddresses = {"127.0.0.1"},
                                .notBefore = -std::chrono::hours(48),
                                .notAfter = -std::chrono::hours(24)});
  return service.certs.local();
}

// Whether the client offers HTTP/2 (ALPN "h2"). The test server answers only HTTP/1.1 (it selects
// "http/1.1" from the client's offer), so the rows with HTTP/2 show what a client that asks for it
// does against such a server; a server that would speak HTTP/2 is not part of these tests.
void allowHttp2(API::Request &request, bool allowed) {
  // The attribute is written for false as well as for true, because Qt 6 allows HTTP/2 unless told
  // otherwise. Leaving it unset would make the "HTTP/1.1 only" rows the same as the others.
  request.http.setAttribute(QNetworkRequest::Http2AllowedAttribute, allowed);
}

// The pin is stored exactly as given, white space included, because the trimming belongs to
// API::pin(), which is what pinChoice() tests.
VPNProfile profileWithPin(std::optional<QString> pin) {
  VPNProfile p;
  p.apiCertSHA256 = std::move(pin);
  return p;
}

} // namespace

// Tests of the client's transport. Qt Test calls each _data slot first and then runs the slot of
// the same name once per row. The tests that talk to a server build their own TestRoot and
// ServiceFixture, register the server's answers, send, and then compare what the caller got with
// what the server saw. TestRoot is declared before the fixture, so that it is destroyed after it
// and still exists while the fixture's destructor processes events and closes connections.
class TestApi : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void pinChoice_data();
  void pinChoice();
  void pinnedLeafAccepted_data();
  void pinnedLeafAccepted();
  void pinMismatchSendsNothing_data();
  void pinMismatchSendsNothing();
  void pinnedRedirectStaysPinned();
  void ordinaryValidation_data();
  void ordinaryValidation();
  void answersPassThrough_data();
  void answersPassThrough();
  void requestAsBuilt();
  void headerValueWithLineBreakIsNotSent();
  void buildHeader_data();
  void buildHeader();
  void transportFailures_data();
  void transportFailures();
  void endedBeforeAnswer_data();
  void endedBeforeAnswer();
  void droppedPostIsSentOnce_data();
  void droppedPostIsSentOnce();
  void postRedirectKeepsItsBody_data();
  void postRedirectKeepsItsBody();
  void bodyCap_data();
  void bodyCap();
  void ownConnectionFramings_data();
  void ownConnectionFramings();
  void heldRequest_data();
  void heldRequest();
  void failureCodes_data();
  void failureCodes();
  void deliverFromAnotherThread();
};

void TestApi::pinChoice_data() {
  QTest::addColumn<bool>("hasProfile");
  QTest::addColumn<std::optional<QString>>("stored");
  QTest::addColumn<QString>("url");
  QTest::addColumn<std::optional<QString>>("expected");

  const QString url = QStringLiteral("https://api.example.test/api/domains");
  QTest::newRow("no profile") << false << std::optional<QString>() << url << std::optional<QString>();
  QTest::newRow("absent") << true << std::optional<QString>() << url << std::optional<QString>();
  // A pin that trims to nothing is expected to come back as absent, not as an empty text. The two
  // differ for the caller: an absent pin leads to ordinary validation.
  QTest::newRow("white space only") << true << std::optional<QString>(" \t\n ") << url << std::optional<QString>();
  // Only the ends are trimmed here. Letter case is left alone at this stage and must not matter
  // later, when the digest is compared; the upper-case rows of pinnedLeafAccepted() cover that.
  QTest::newRow("trimmed, case kept") << true << std::optional<QString>("  ABcd01\n") << url
                                      << std::optional<QString>("ABcd01");
  // "domains" alone parses as a relative URL with an empty host, and the stored pin is then not
  // used.
  QTest::newRow("URL without host") << true << std::optional<QString>("abcd") << QStringLiteral("domains")
                                    << std::optional<QString>();
}

void TestApi::pinChoice() {
  QFETCH(bool, hasProfile);
  QFETCH(std::optional<QString>, stored);
  QFETCH(QString, url);
  QFETCH(std::optional<QString>, expected);
  // No profile and a profile without a pin are separate inputs, so the rows "no profile" and
  // "absent" reach API::pin() as an empty optional and as a filled one.
  const auto profile = hasProfile ? std::optional<VPNProfile>(profileWithPin(stored)) : std::nullopt;
  QCOMPARE(API::pin(API::Request(QUrl(url)), profile), expected);
}

void TestApi::pinnedLeafAccepted_data() {
  QTest::addColumn<QString>("leaf");
  QTest::addColumn<bool>("upperCase");
  QTest::addColumn<bool>("http2");
  // Each of the four cases runs once per protocol setting, eight rows in all. The leaves "other"
  // and "expired" would fail ordinary validation, so their acceptance can only come from the pin,
  // while "local" shows that a pin does no harm to a valid chain.
  for (const bool http2 : {false, true}) {
    const char *protocol = http2 ? "HTTP/2 allowed" : "HTTP/1.1 only";
    QTest::addRow("self-signed for another host, %s", protocol) << "other" << false << http2;
    QTest::addRow("expired, %s", protocol) << "expired" << false << http2;
    QTest::addRow("pin given in upper case, %s", protocol) << "other" << true << http2;
    QTest::addRow("valid chain, matching leaf, %s", protocol) << "local" << false << http2;
  }
}

void TestApi::pinnedLeafAccepted() {
  QFETCH(QString, leaf);
  QFETCH(bool, upperCase);
  QFETCH(bool, http2);
  test::TestRoot root;
  ServiceFixture service;
  // One certificate object serves both the server and the digest below, so that the pin surely
  // belongs to the leaf that is presented.
  const TestCert cert = leafNamed(service, leaf);
  // The fixture's constructor has already started the server with the local leaf. The swap has to
  // come before the first request, since a connection keeps the certificate of its handshake.
  QVERIFY(service.server.setCertificate(cert));
  QVERIFY(service.started);
  service.server.on("GET", "/api/domains", HttpResponse::text(200, "a.test\n"));

  QString pin = qs(cert.sha256);
  // The same digest in the other letter case must still match, which shows that the comparison
  // ignores case.
  if (upperCase) pin = pin.toUpper();
  API::Request request = get(service, "/api/domains");
  allowHttp2(request, http2);
  const Outcome out = run(std::move(request), pin);
  QVERIFY2(out.result, out.error ? qPrintable(out.error->description()) : "");
  QCOMPARE(out.result->response.status, 200);
  QCOMPARE(out.result->body, QByteArray("a.test\n"));
}

void TestApi::pinMismatchSendsNothing_data() {
  QTest::addColumn<QString>("leaf");
  QTest::addColumn<bool>("http2");
  // The self-signed leaf fails ordinary validation too; the CA-signed one passes it (the CA is
  // trusted), so only the pin can refuse it.
  for (const bool http2 : {false, true}) {
    const char *protocol = http2 ? "HTTP/2 allowed" : "HTTP/1.1 only";
    QTest::addRow("self-signed leaf, other digest, %s", protocol) << "other" << http2;
    QTest::addRow("chain valid for the system, other digest, %s", protocol) << "local" << http2;
  }
}

void TestApi::pinMismatchSendsNothing() {
  QFETCH(QString, leaf);
  QFETCH(bool, http2);
  test::TestRoot root;
  ServiceFixture service;
  // The two certificates are used crosswise: when the server presents "other", the pin is the
  // digest of "local", and the reverse. The pin is thus a well-formed digest of a real
  // certificate, and the refusal cannot come from a malformed pin.
  const TestCert &cert = leaf == "other" ? service.certs.other() : service.certs.local();
  const TestCert &wrong = leaf == "other" ? service.certs.local() : service.certs.other();
  QVERIFY(service.server.setCertificate(cert));
  QVERIFY(service.started);
  service.server.on("GET", "/api/domains", HttpResponse::text(200, "a.test\n"));

  API::Request request = get(service, "/api/domains");
  allowHttp2(request, http2);
  const Outcome out = run(std::move(request), qs(wrong.sha256));
  QVERIFY(!out.result);
  QVERIFY(out.error);
  QCOMPARE(out.error->domain(), QStringLiteral("NSURLErrorDomain"));
  QCOMPARE(out.error->code(), int(URLError::serverCertificateUntrusted));
  // The connections have to be closed before their byte counts are read, or a request written a
  // moment later would go unnoticed.
  QTRY_COMPARE(service.server.openConnectionCount(), std::size_t(0));
  const auto connections = service.server.connections();
  // Without this check the loop below would pass on an empty list, for instance if the client had
  // never connected at all.
  QVERIFY(!connections.empty());
  // Bytes are checked as well as whole requests, because a request that was cut off on its way
  // might not be counted as one.
  for (const auto &c : connections) QCOMPARE(c.requestBytes, std::size_t(0));
  QCOMPARE(service.server.requestCount(), std::size_t(0));
}

void TestApi::pinnedRedirectStaysPinned() {
  // A pinned server that sends the client on to another server (valid for the system) must not lead
  // to a request on a connection whose leaf was never checked against the pin.
  test::TestRoot root;
  ServiceFixture service;
  TestHttpsServer pinned(service.certs.other());
  QVERIFY(pinned.start());
  QVERIFY(service.started);
  service.server.on("GET", "/api/domains", HttpResponse::text(200, "elsewhere.test\n"));
  HttpResponse redirect = HttpResponse::empty(302);
  redirect.headers.add("Location", service.server.url() + "/api/domains");
  pinned.on("GET", "/api/domains", redirect);

  // The redirect target's chain is valid for ordinary validation (its CA is trusted): only the pin can
  // refuse it.
  API::Request request(QUrl(qs(pinned.url()) + "/api/domains"));
  request.caFile = service.caFile;
  const Outcome out = run(std::move(request), qs(service.certs.other().sha256));
  QVERIFY(out.error);
  QCOMPARE(out.error->code(), int(URLError::serverCertificateUntrusted));
  // Proves that the first server was reached and gave its redirect, so that the error above comes
  // from the target and not from the pinned server itself.
  QVERIFY(pinned.requestCount() >= 1);
  QCOMPARE(service.server.requestCount(), std::size_t(0));
  QTRY_COMPARE(service.server.openConnectionCount(), std::size_t(0));
  // Unlike in pinMismatchSendsNothing(), an empty list is fine here. The client may give up before
  // it connects to the target or after the handshake; what counts is that no request byte arrives.
  for (const auto &c : service.server.connections()) QCOMPARE(c.requestBytes, std::size_t(0));
}

void TestApi::ordinaryValidation_data() {
  QTest::addColumn<QString>("leaf");
  QTest::addColumn<bool>("trustCa");
  QTest::addColumn<int>("code"); // 0: accepted
  QTest::addColumn<bool>("ephemeral");
  for (const bool ephemeral : {false, true}) {
    const char *on = ephemeral ? ", a connection of its own" : "";
    QTest::addRow("signed by the extra CA file's CA%s", on) << "local" << true << 0 << ephemeral;
    // With trustCa false, apply() leaves the CA file empty, and the test CA is unknown to the
    // system's own store. The server and its leaf are the same as in the row above, so the setting
    // alone makes the difference.
    QTest::addRow("same server, CA not configured%s", on)
        << "local" << false << int(URLError::serverCertificateUntrusted) << ephemeral;
    QTest::addRow("self-signed%s", on) << "other" << true << int(URLError::serverCertificateUntrusted) << ephemeral;
    // The CA is trusted here, so the date is the only fault of the chain, and it has a code of its
    // own instead of the general "untrusted" one.
    QTest::addRow("expired%s", on) << "expired" << true << int(URLError::serverCertificateHasBadDate) << ephemeral;
  }
}

void TestApi::ordinaryValidation() {
  QFETCH(QString, leaf);
  QFETCH(bool, trustCa);
  QFETCH(int, code);
  QFETCH(bool, ephemeral);
  test::TestRoot root;
  ServiceFixture service(trustCa);
  // The settings have to be filled before TesselAPI is built from them, or its requests would not
  // go to the test server.
  service.apply(root.platform());
  const TesselAPI api(root.platform().settings);
  if (leaf == "other") {
    QVERIFY(service.server.setCertificate(service.certs.other()));
  } else if (leaf == "expired") {
    QVERIFY(service.server.setCertificate(leafNamed(service, "expired")));
  }
  QVERIFY(service.started);
  service.server.on("GET", "/config.json", HttpResponse::json(200, "{}"));

  // The request is built by TesselAPI and not by get(), because the fixture's requests name the
  // test CA whatever trustCa says, and the row without the CA would then be accepted.
  API::Request request = api.request(api.config());
  request.ephemeral = ephemeral;
  const Outcome out = run(std::move(request));
  if (code == 0) {
    QVERIFY2(out.result, out.error ? qPrintable(out.error->description()) : "");
    QCOMPARE(out.result->body, QByteArray("{}"));
    return;
  }
  QVERIFY(out.error);
  QCOMPARE(out.error->code(), code);
  QVERIFY(!out.error->description().isEmpty());
  // The refusal falls within the handshake, so the server must not have seen a request, only a
  // connection.
  QCOMPARE(service.server.requestCount(), std::size_t(0));
}

void TestApi::answersPassThrough_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<bool>("ephemeral");
  for (const bool ephemeral : {false, true}) {
    const char *on = ephemeral ? ", a connection of its own" : "";
    QTest::addRow("500, empty body%s", on) << 500 << QByteArray() << ephemeral;
    QTest::addRow("404 with a body%s", on) << 404 << QByteArray("not here") << ephemeral;
    QTest::addRow("403 with JSON%s", on) << 403 << QByteArray(R"({"error":"нет"})") << ephemeral;
    // The answer carries no WWW-Authenticate header. It still has to arrive as a plain 401 with
    // its body, not as an authentication failure.
    QTest::addRow("401 without a challenge%s", on) << 401 << QByteArray("key?") << ephemeral;
    QTest::addRow("200 with an empty body%s", on) << 200 << QByteArray() << ephemeral;
  }
  // The answer names no Location, so there is nothing to follow, and the 300 is expected to reach
  // the caller like other answers.
  QTest::newRow("300, a connection of its own") << 300 << QByteArray("choose") << true;
}

void TestApi::answersPassThrough() {
  QFETCH(int, status);
  QFETCH(QByteArray, body);
  QFETCH(bool, ephemeral);
  test::TestRoot root;
  ServiceFixture service;
  service.apply(root.platform());
  const TesselAPI api(root.platform().settings);
  QVERIFY(service.started);
  HttpResponse answer = HttpResponse::text(status, body.toStdString());
  answer.headers.add("X-Tessel-Update", "1");
  service.server.on("GET", "/api/domains", answer);

  API::Request request = api.request(api.at("domains"));
  request.ephemeral = ephemeral;
  const Outcome out = run(std::move(request));
  QVERIFY2(out.result, out.error ? qPrintable(out.error->description()) : "");
  QCOMPARE(out.result->response.status, status);
  QCOMPARE(out.result->body, body);
  // The server sent the name as X-Tessel-Update and the lookup uses lower case: header names match
  // without regard to case. The next check expects a missing header to be an empty optional, which
  // keeps it apart from a header with an empty value.
  QCOMPARE(out.result->response.header("x-tessel-update"), std::optional<QByteArray>("1"));
  QCOMPARE(out.result->response.header("X-Missing"), std::optional<QByteArray>());
}

void TestApi::requestAsBuilt() {
  test::TestRoot root;
  ServiceFixture service;
  service.apply(root.platform());
  const TesselAPI api(root.platform().settings);
  QVERIFY(service.started);
  service.server.on("POST", "/api/reports/ack", HttpResponse::json(200, "{}"));

  API::Request request = api.request(api.at("reports/ack"), "POST", R"({"id":"r1"})");
  request.setTimeout(std::chrono::seconds(12))
      .setHeader("Content-Type", "application/json")
      .setHeader("X-Tessel-Key", "k-1");
  QVERIFY(run(std::move(request)).result);

  const auto seen = service.server.requests();
  // The count is checked before the element is used: with no request recorded, seen[0] would be
  // out of range, and QCOMPARE leaves the test at this point.
  QCOMPARE(seen.size(), std::size_t(1));
  QCOMPARE(seen[0].method, std::string("POST"));
  QCOMPARE(seen[0].path, std::string("/api/reports/ack"));
  QCOMPARE(seen[0].body, std::string(R"({"id":"r1"})"));
  QCOMPARE(seen[0].header("Content-Type"), std::string("application/json"));
  QCOMPARE(seen[0].header("X-Tessel-Key"), std::string("k-1"));
}

void TestApi::headerValueWithLineBreakIsNotSent() {
  test::TestRoot root;
  ServiceFixture service;
  service.apply(root.platform());
  const TesselAPI api(root.platform().settings);
  QVERIFY(service.started);
  service.server.on("GET", "/api/domains", HttpResponse::text(200, "a.test"));
  API::Request request = api.request(api.at("domains"));
  // Written as it stands, the second value would become two header lines, "X-Tessel-Key: u-1" and
  // "X-Injected: 1". The client is expected to drop the header altogether: the earlier value "k-1"
  // must not survive either, because the caller had replaced it. The request itself still goes out
  // and succeeds.
  request.setHeader("X-Tessel-Key", "k-1").setHeader("X-Tessel-Key", "u-1\r\nX-Injected: 1");
  QVERIFY(run(std::move(request)).result);
  const auto seen = service.server.requests();
  QCOMPARE(seen.size(), std::size_t(1));
  QVERIFY(!seen[0].headers.has("X-Injected"));
  QVERIFY(!seen[0].headers.has("X-Tessel-Key"));
}

void TestApi::buildHeader_data() {
  QTest::addColumn<QVariant>("version"); // invalid: no key at all
  QTest::addColumn<std::optional<std::string>>("header");
  QTest::newRow("build text") << QVariant(QStringLiteral("217")) << std::optional<std::string>("217");
  QTest::newRow("no CFBundleVersion") << QVariant() << std::optional<std::string>();
  // A QVariant that holds an empty QString is still valid, so this row inserts the key with an
  // empty text, while the row above it removes the key.
  QTest::newRow("empty CFBundleVersion") << QVariant(QString()) << std::optional<std::string>();
  // QVariant(217) would convert to the text "217" if asked, but the row expects no header, so the
  // stored type decides and not what it could be converted to.
  QTest::newRow("not a text") << QVariant(217) << std::optional<std::string>();
}

void TestApi::buildHeader() {
  QFETCH(QVariant, version);
  QFETCH(std::optional<std::string>, header);
  test::TestRoot root;
  // The key is removed explicitly for the row without a version, so that the result does not
  // depend on what TestRoot puts into its bundle.
  if (version.isValid()) root.bundle().info().insert("CFBundleVersion", version);
  else root.bundle().info().remove("CFBundleVersion");
  ServiceFixture service;
  service.apply(root.platform());
  const TesselAPI api(root.platform().settings);
  QVERIFY(service.started);
  service.server.on("GET", "/config.json", HttpResponse::json(200, "{}"));

  API::Request request = api.request(api.config());
  // A value is set and then cleared before the stamp. The stamp comes last, so it has to write the
  // header again when there is a version, and leave it out when there is none.
  request.setHeader(ClientBuild::header, "stale");
  request.http.setRawHeader(ClientBuild::header, QByteArray()); // a header cleared by the caller
  ClientBuild::stamp(root.bundle(), request.http);
  QVERIFY(run(std::move(request)).result);
  const auto seen = service.server.requests();
  QCOMPARE(seen.size(), std::size_t(1));
  // get() is compared as an optional, so a header sent with an empty value would fail the rows
  // that expect none.
  QCOMPARE(seen[0].headers.get("X-Tessel-Build"), header);
}

void TestApi::transportFailures_data() {
  QTest::addColumn<QString>("situation");
  QTest::addColumn<int>("code");
  QTest::addColumn<bool>("ephemeral");
  for (const bool ephemeral : {false, true}) {
    const char *on = ephemeral ? ", a connection of its own" : "";
    // The text of the situation is also the path that is requested, "/slow" for "slow", and it
    // selects the special steps in transportFailures().
    QTest::addRow("nobody listens%s", on) << "refused" << int(URLError::cannotConnectToHost) << ephemeral;
    QTest::addRow("no answer within the time-out%s", on) << "slow" << int(URLError::timedOut) << ephemeral;
    QTest::addRow("connection dropped%s", on) << "dropped" << int(URLError::networkConnectionLost) << ephemeral;
    QTest::addRow("plain http%s", on) << "http" << int(URLError::appTransportSecurityRequiresSecureConnection)
                                      << ephemeral;
  }
  QTest::newRow("cut short, a connection of its own") << "cut" << int(URLError::networkConnectionLost) << true;
  QTest::newRow("not HTTP, a connection of its own") << "garbage" << int(URLError::badServerResponse) << true;
}

void TestApi::transportFailures() {
  QFETCH(QString, situation);
  QFETCH(int, code);
  QFETCH(bool, ephemeral);
  test::TestRoot root;
  ServiceFixture service;
  service.apply(root.platform());
  const TesselAPI api(root.platform().settings);
  QVERIFY(service.started);
  // Chunks the connection's end cuts short; a head that is not HTTP.
  HttpResponse cut = HttpResponse::text(200, "a\r\nhello");
  // The body opens a chunk of size "a", which is 10 bytes in hexadecimal, but only the 5 bytes of
  // "hello" follow before the connection closes. The client must report a lost connection rather
  // than hand over the part it has.
  cut.closeDelimited = true;
  cut.headers.add("Transfer-Encoding", "chunked");
  service.server.on("GET", "/cut", cut);
  service.server.on("GET", "/garbage", [](const HttpRequest &) {
    HttpResponse r = HttpResponse::text(200, "");
    // The line break inside the value puts a line without a colon, "broken line", into the
    // answer's head, which is why the head cannot be parsed.
    r.headers.add("X", "no colon\r\nbroken line");
    return r;
  });
  HttpResponse slow = HttpResponse::text(200, "late");
  // The answer comes after 5000 ms, the request's time-out is 400 ms: the wide gap keeps the row
  // from depending on the speed of the machine.
  slow.delay = std::chrono::milliseconds(5000);
  service.server.on("GET", "/slow", slow);
  service.server.on("GET", "/dropped", HttpResponse::dropped());

  // The URL is taken before the server is stopped, so that in the "refused" row it names a port on
  // which nobody listens any more.
  QString url = service.url("/" + situation);
  if (situation == "refused") service.server.stop();
  if (situation == "http") url.replace("https://", "http://");
  API::Request request = api.request(QUrl(url));
  request.setTimeout(std::chrono::milliseconds(400));
  request.ephemeral = ephemeral;
  const Outcome out = run(std::move(request));
  QVERIFY(out.error);
  QCOMPARE(out.error->domain(), QStringLiteral("NSURLErrorDomain"));
  QCOMPARE(out.error->code(), code);
  QVERIFY(!out.error->description().isEmpty());
  // Plain http has to be refused before a connection is opened. The error code alone would not
  // show that, since a connection might have been made first.
  if (situation == "http") QCOMPARE(service.server.connections().size(), std::size_t(0));
}

void TestApi::endedBeforeAnswer_data() {
  QTest::addColumn<QString>("end"); // "timeout": the request's own time-out; "abort": aborted
  QTest::addColumn<bool>("pinned");
  QTest::addColumn<int>("code");
  QTest::newRow("own time-out") << "timeout" << false << int(URLError::timedOut);
  QTest::newRow("own time-out, pinned") << "timeout" << true << int(URLError::timedOut);
  QTest::newRow("aborted while waiting") << "abort" << false << int(URLError::cancelled);
}

void TestApi::endedBeforeAnswer() {
  // A server that takes the request and never answers (within the test): only the request's own
  // time-out is a time-out; any other end of the transfer is a cancellation.
  QFETCH(QString, end);
  QFETCH(bool, pinned);
  QFETCH(int, code);
  test::TestRoot root;
  ServiceFixture service;
  QVERIFY(service.started);
  HttpResponse never = HttpResponse::text(200, "late");
  never.delay = std::chrono::milliseconds(60000); // stop() interrupts it
  service.server.on("GET", "/api/domains", never);

  API::Request request = get(service, "/api/domains");
  // In the abort row the time-out is 30 seconds, longer than the 10 seconds the test waits for
  // completion. If the abort did nothing, the test would fail instead of passing through a
  // time-out.
  request.setTimeout(end == "timeout" ? std::chrono::milliseconds(400) : std::chrono::milliseconds(30000));
  std::optional<Error> error;
  bool completed = false;
  // deliver() returns at once and reports through the callback, which leaves the test free to act
  // while the request is under way; run() would block until the end. The callback writes to local
  // variables by reference, so the test has to wait for completed before it leaves.
  API::deliver(std::move(request), pinned ? std::optional<QString>(qs(service.certs.local().sha256)) : std::nullopt,
               [&](std::optional<QByteArray>, std::optional<API::Response>, std::optional<Error> e) {
                 error = std::move(e);
                 completed = true;
               });
  // The request must have reached the server before the abort, or the row would test a transfer
  // that had not been sent yet.
  QTRY_COMPARE(service.server.requestCount(), std::size_t(1));
  // The return value is the number of transfers aborted. Exactly one is expected: the request
  // above.
  if (end == "abort") QCOMPARE(API::testing::abortSharedTransfers(), 1);
  QTRY_VERIFY_WITH_TIMEOUT(completed, 10000);
  QVERIFY(error);
  QCOMPARE(error->domain(), QStringLiteral("NSURLErrorDomain"));
  QCOMPARE(error->code(), code);
  QCOMPARE(error->description(), URLError::describe(code));
  // The client has hung up; the server's delayed answer need not be waited for.
  service.server.stop();
}

void TestApi::droppedPostIsSentOnce_data() {
  QTest::addColumn<QString>("method");
  QTest::addColumn<QString>("connection"); // "shared", "pinned" or "ephemeral"
  for (const char *method : {"POST", "PATCH"}) {
    QTest::addRow("%s, shared connections", method) << method << "shared";
    QTest::addRow("%s, pinned", method) << method << "pinned";
    QTest::addRow("%s, ephemeral", method) << method << "ephemeral";
  }
  // This row sends over a connection that has already served a request. That case deserves its own
  // row because HTTP clients commonly retry when a reused connection turns out to be closed.
  QTest::newRow("POST after a kept-alive GET") << "POST"
                                               << "reused";
}

void TestApi::droppedPostIsSentOnce() {
  // The server reads the whole request and hangs up without an answer: the request may well have been
  // acted on, so it is never sent again behind the caller's back; the caller sees the failure.
  QFETCH(QString, method);
  QFETCH(QString, connection);
  test::TestRoot root;
  ServiceFixture service;
  QVERIFY(service.started);
  // The method "*" covers POST and PATCH alike, so one registration serves the rows of both
  // methods.
  service.server.on("*", "/api/reports", HttpResponse::dropped());
  service.server.on("GET", "/api/domains", HttpResponse::text(200, "a.example.com\n"));
  if (connection == "reused") {
    // Leaves an idle kept-alive connection to the server for the POST to use. Its GET goes to
    // another path, so it does not enter the count of sent reports below.
    const Outcome warm = run(get(service, "/api/domains"));
    QVERIFY(warm.result);
  }

  API::Request request = service.request("/api/reports", method.toLatin1(), R"({"text":"Сайт"})");
  request.setHeader("Content-Type", "application/json");
  request.ephemeral = connection == "ephemeral";
  const auto pin = connection == "pinned" ? std::optional<QString>(qs(service.certs.local().sha256)) : std::nullopt;
  const Outcome out = run(std::move(request), pin);
  QVERIFY(out.error);
  QCOMPARE(out.error->domain(), QStringLiteral("NSURLErrorDomain"));
  QCOMPARE(out.error->code(), int(URLError::networkConnectionLost));
  const auto sent = service.server.requests(method.toStdString(), "/api/reports");
  QCOMPARE(sent.size(), std::size_t(1));
  QCOMPARE(sent.front().body, std::string(R"({"text":"Сайт"})"));
  // Nothing goes out late either.
  QTest::qWait(300);
  // The count is taken a second time after a pause, because a repeat could also be sent after the
  // caller has already been given the error.
  QCOMPARE(service.server.requests(method.toStdString(), "/api/reports").size(), std::size_t(1));
}

void TestApi::postRedirectKeepsItsBody_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<bool>("pinned");
  // 307 and 308 oblige the client to repeat the method and the body, whereas after a 302 it may
  // turn a POST into a GET.
  QTest::newRow("307") << 307 << false;
  QTest::newRow("308") << 308 << false;
  QTest::newRow("307, pinned") << 307 << true;
}

void TestApi::postRedirectKeepsItsBody() {
  // A redirect that keeps method and body is the server's own request: the POST goes to the new
  // address once, with its body.
  QFETCH(int, status);
  QFETCH(bool, pinned);
  test::TestRoot root;
  ServiceFixture service;
  QVERIFY(service.started);
  HttpResponse redirect = HttpResponse::empty(status);
  // The address is relative, so it is resolved against the request's URL and stays on the same
  // server. In the pinned row the target therefore presents the pinned leaf again and is accepted,
  // unlike the target in pinnedRedirectStaysPinned().
  redirect.headers.add("Location", "/api/reports/moved");
  service.server.on("POST", "/api/reports", redirect);
  // The handler wraps the body it received into its answer: {"id":"r1"} comes back as
  // {"got":{"id":"r1"}}. A body lost on the way would show in the result.
  service.server.on("POST", "/api/reports/moved",
                    [](const HttpRequest &r) { return HttpResponse::json(200, "{\"got\":" + r.body + "}"); });
  const auto pin = pinned ? std::optional<QString>(qs(service.certs.local().sha256)) : std::nullopt;
  const Outcome out = run(service.request("/api/reports", "POST", R"({"id":"r1"})"), pin);
  QVERIFY2(out.result, out.error ? qPrintable(out.error->description()) : "");
  QCOMPARE(out.result->response.status, 200);
  QCOMPARE(out.result->body, QByteArray(R"({"got":{"id":"r1"}})"));
  // The response names the address that finally answered, not the one the caller asked for.
  QCOMPARE(out.result->response.url.path(), QStringLiteral("/api/reports/moved"));
  QCOMPARE(service.server.requests("POST", "/api/reports").size(), std::size_t(1));
  QCOMPARE(service.server.requests("POST", "/api/reports/moved").size(), std::size_t(1));
}

void TestApi::bodyCap_data() {
  QTest::addColumn<qint64>("cap");
  QTest::addColumn<qint64>("size");
  QTest::addColumn<bool>("announced"); // with Content-Length, else the body ends with the connection
  QTest::addColumn<bool>("pinned");
  QTest::addColumn<bool>("ephemeral");
  // 1 << 20 is 1048576 bytes. The rows around the limit use 1048576, which must pass, and 1048577,
  // which must fail, so the cap itself is still allowed.
  const qint64 mib = 1 << 20;
  QTest::newRow("announced over the cap") << mib << 48 * mib << true << false << false;
  QTest::newRow("announced over the cap, pinned") << mib << 48 * mib << true << true << false;
  QTest::newRow("unannounced, over the cap while it streams") << mib << 48 * mib << false << false << false;
  QTest::newRow("one byte over") << mib << mib + 1 << true << false << false;
  QTest::newRow("exactly the cap") << mib << mib << true << false << false;
  QTest::newRow("exactly the cap, unannounced") << mib << mib << false << false << false;
  QTest::newRow("default cap") << API::kDefaultMaxBody << API::kDefaultMaxBody + 1 << false << false << false;
  QTest::newRow("announced over the cap, a connection of its own") << mib << 48 * mib << true << false << true;
  QTest::newRow("unannounced over the cap, a connection of its own") << mib << 48 * mib << false << false << true;
  QTest::newRow("exactly the cap, a connection of its own") << mib << mib << true << false << true;
  QTest::newRow("exactly the cap, unannounced, a connection of its own") << mib << mib << false << false << true;
}

void TestApi::bodyCap() {
  // A body over the request's cap ends the transfer while it arrives: it is never taken whole.
  QFETCH(qint64, cap);
  QFETCH(qint64, size);
  QFETCH(bool, announced);
  QFETCH(bool, pinned);
  QFETCH(bool, ephemeral);
  test::TestRoot root;
  ServiceFixture service;
  QVERIFY(service.started);
  HttpResponse big = HttpResponse::text(200, std::string(std::size_t(size), 'a'));
  // Without a Content-Length the client cannot refuse from the head alone and has to count the
  // bytes as they arrive.
  big.closeDelimited = !announced;
  service.server.on("GET", "/api/addresses", big);
  API::Request request = get(service, "/api/addresses");
  request.maxBodyBytes = cap;
  request.ephemeral = ephemeral;
  const auto pin = pinned ? std::optional<QString>(qs(service.certs.local().sha256)) : std::nullopt;
  // attempt() reports a failure in the value it returns, with code, text and status, so no
  // capture() is needed around it, and the status stays available for the check below.
  const auto out = QCoro::waitFor(API::attempt(std::move(request), pin));
  if (size <= cap) {
    QVERIFY2(out.result, qPrintable(out.error));
    QCOMPARE(out.result->body.size(), size);
    return;
  }
  QVERIFY(!out.result);
  QCOMPARE(out.code, int(URLError::dataLengthExceedsMaximum));
  QCOMPARE(out.error, URLError::describe(URLError::dataLengthExceedsMaximum));
  // The head had arrived before the transfer was ended, so the failure still carries the server's
  // status.
  QCOMPARE(out.status, std::optional<int>(200));
  // Ended while the body came: the server could not hand over most of it.
  QTRY_COMPARE(service.server.openConnectionCount(), std::size_t(0));
  const auto connections = service.server.connections();
  // A second connection would mean that the client had tried the oversized answer again.
  QCOMPARE(connections.size(), std::size_t(1));
  // Only the 48 MiB rows qualify, as 48 is more than 16 times the cap of 1 MiB; there the server
  // must have handed over less than 24 MiB. With one byte over the cap nearly the whole body is
  // sent before the client can stop it, so such a check would prove nothing. The wide margin
  // leaves room for data that sits in socket buffers.
  if (size > 16 * cap)
    QVERIFY2(connections.front().responseBytes < std::size_t(size / 2),
             qPrintable(QString::number(connections.front().responseBytes)));
}

void TestApi::ownConnectionFramings_data() {
  QTest::addColumn<QString>("framing");
  QTest::addColumn<QByteArray>("body");
  QTest::newRow("Content-Length") << "length" << QByteArray("hello");
  QTest::newRow("until the connection closes") << "close" << QByteArray("hello, close");
  QTest::newRow("chunked") << "chunked" << QByteArray("hello, chunked world");
  // With an empty body the loop in ownConnectionFramings() adds no chunk, and the answer consists
  // of the closing zero chunk and the trailer alone.
  QTest::newRow("chunked, empty") << "chunked" << QByteArray();
  QTest::newRow("204") << "none" << QByteArray();
  // A TLS record holds at most 16384 bytes, so 700000 bytes need at least 43 records, and the body
  // has to be put together from many pieces.
  QTest::newRow("large, Content-Length") << "length" << QByteArray(700'000, 'z');
}

void TestApi::ownConnectionFramings() {
  // The answer's body as each framing of HTTP/1.1 brings it, on a connection of its own.
  QFETCH(QString, framing);
  QFETCH(QByteArray, body);
  test::TestRoot root;
  ServiceFixture service;
  QVERIFY(service.started);
  HttpResponse answer = HttpResponse::text(framing == "none" ? 204 : 200, body.toStdString());
  if (framing == "close") answer.closeDelimited = true;
  if (framing == "chunked") {
    std::string chunked;
    // Cuts the body into pieces of 7 bytes: "hello, chunked world" has 20, which gives chunks of
    // 7, 7 and 6. Each size is written in hexadecimal and followed by an extension, ";ext=1",
    // which the client has to skip when it reads the size.
    for (qsizetype at = 0; at < body.size(); at += 7) {
      const QByteArray piece = body.mid(at, 7);
      chunked += QByteArray::number(piece.size(), 16).toStdString() + ";ext=1\r\n" + piece.toStdString() + "\r\n";
    }
    // The zero chunk ends the body, and a trailer field follows it. Neither may show up in the
    // body the caller gets.
    chunked += "0\r\nX-Trailer: 1\r\n\r\n";
    answer = HttpResponse::text(200, chunked);
    answer.closeDelimited = true; // no Content-Length; the chunks say where the body ends
    answer.headers.add("Transfer-Encoding", "chunked");
  }
  service.server.on("POST", "/api/netlog", answer);
  API::Request request = service.request("/api/netlog", "POST", R"({"v":1})");
  request.setHeader("Content-Type", "application/json");
  request.ephemeral = true;
  const Outcome out = run(std::move(request));
  QVERIFY2(out.result, out.error ? qPrintable(out.error->description()) : "");
  QCOMPARE(out.result->response.status, framing == "none" ? 204 : 200);
  QCOMPARE(out.result->body, body);
  const auto sent = service.server.requests("POST", "/api/netlog");
  QCOMPARE(sent.size(), std::size_t(1));
  QCOMPARE(sent.front().body, std::string(R"({"v":1})"));
  QCOMPARE(sent.front().header("Content-Type"), std::string("application/json"));
  // A connection of its own is used for one exchange, and the request tells the server so.
  QCOMPARE(sent.front().header("Connection"), std::string("close"));
}

void TestApi::heldRequest_data() {
  QTest::addColumn<QString>("step"); // what happens while the request is held
  QTest::newRow("go after the handshake") << "wait";
  QTest::newRow("go before the handshake") << "none";
  QTest::newRow("connection closed meanwhile") << "close";
  QTest::newRow("time-out not counted meanwhile") << "clock";
  QTest::newRow("hold dropped") << "drop";
  QTest::newRow("not ephemeral") << "shared";
}

void TestApi::heldRequest() {
  // A request opened ahead of its turn writes nothing until it is let go, then goes exactly once.
  QFETCH(QString, step);
  test::TestRoot root;
  ServiceFixture service;
  QVERIFY(service.started);
  service.server.on("POST", "/api/netlog", HttpResponse::empty(200));
  // The test owns the hold and the request only points to it, so the hold has to stay alive until
  // go() is called. Destroying it earlier is the "drop" case.
  auto hold = std::make_unique<API::Hold>();
  API::Request request = service.request("/api/netlog", "POST", R"({"v":1})");
  // A hold needs a connection of its own. The "shared" row leaves ephemeral off to show that such
  // a request is refused.
  request.ephemeral = step != "shared";
  request.hold = hold.get();
  request.setTimeout(std::chrono::seconds(2));
  // Gives the request the test's clock, so that the row can let ten seconds pass without waiting
  // for them.
  if (step == "clock") request.clock = &root.clock();
  // QCoro tasks start running when they are called, so the connection is opened now, while the
  // request is held, and not first at waitFor() below.
  auto task = capture(API::send(std::move(request)));
  // Two rows skip the wait: "none" wants go() to come before the handshake is done, and "shared"
  // never opens a connection, so the wait could only run out.
  if (step != "none" && step != "shared") {
    // The handshake is done (the server waits for the request on its connection), nothing is written.
    QTRY_VERIFY(!service.server.connections().empty() && service.server.connections().front().handshakeCompleted);
    // The pause gives a request that is written too early time to reach the server, where the next
    // line would count it.
    QTest::qWait(200);
    QCOMPARE(service.server.requestCount(), std::size_t(0));
  }
  if (step == "close") {
    const auto port = service.server.port();
    // Stopping the server ends the held connection. It starts again on the same port so that the
    // request can still reach it at the same URL over a new connection.
    service.server.stop();
    QVERIFY(service.server.start(port));
    QTest::qWait(100);
  }
  if (step == "clock") {
    // Ten seconds on the clock are well beyond the time-out of two, yet the task must still be
    // waiting: the time spent on hold does not count.
    root.clock().advance(std::chrono::seconds(10));
    QTest::qWait(100);
    QVERIFY(!task.isReady());
  }
  if (step == "drop") hold.reset();
  else hold->go();
  const Outcome out = QCoro::waitFor(std::move(task));
  if (step == "drop" || step == "shared") {
    QVERIFY(out.error);
    // A dropped hold is reported as a cancellation, a hold on a request that is not ephemeral as
    // an unknown error. In neither case may the request be sent, not even a little later.
    QCOMPARE(out.error->code(), int(step == "drop" ? URLError::cancelled : URLError::unknown));
    QTest::qWait(100);
    QCOMPARE(service.server.requestCount(), std::size_t(0));
    if (step == "shared") QCOMPARE(service.server.connections().size(), std::size_t(0));
    return;
  }
  QVERIFY2(out.result, out.error ? qPrintable(out.error->description()) : "");
  QCOMPARE(out.result->response.status, 200);
  QCOMPARE(service.server.requestCount(), std::size_t(1));
  // In the "close" row the held connection was lost and the request went over a second one, hence
  // 2. In the other rows the connection opened ahead is the one that carries the request.
  QCOMPARE(service.server.connections().size(), std::size_t(step == "close" ? 2 : 1));
}

void TestApi::failureCodes_data() {
  QTest::addColumn<int>("error"); // QNetworkReply::NetworkError
  QTest::addColumn<bool>("timedOut");
  QTest::addColumn<int>("code");
  const int aborted = int(QNetworkReply::OperationCanceledError);
  // Qt reports the same error for both kinds of abort, so the flag alone separates a time-out of
  // the request from a cancellation by somebody else.
  QTest::newRow("abort by the own time-out") << aborted << true << int(URLError::timedOut);
  QTest::newRow("any other abort") << aborted << false << int(URLError::cancelled);
  QTest::newRow("socket time-out") << int(QNetworkReply::TimeoutError) << false << int(URLError::timedOut);
  QTest::newRow("refused") << int(QNetworkReply::ConnectionRefusedError) << false << int(URLError::cannotConnectToHost);
  QTest::newRow("closed by the server") << int(QNetworkReply::RemoteHostClosedError) << false
                                        << int(URLError::networkConnectionLost);
  // Qt uses this error when a request would have to be sent again and cannot be. For the caller it
  // means the same as a connection closed by the server.
  QTest::newRow("closed, not sent again")
      << int(QNetworkReply::ContentReSendError) << false << int(URLError::networkConnectionLost);
}

void TestApi::failureCodes() {
  QFETCH(int, error);
  QFETCH(bool, timedOut);
  QFETCH(int, code);
  // Checks the mapping on its own, without a server, and the lines below check that the error made
  // from the code carries the domain, the code and a text.
  QCOMPARE(URLError::codeFor(QNetworkReply::NetworkError(error), {}, timedOut), code);
  const Error made = URLError::make(code);
  QCOMPARE(made.domain(), QStringLiteral("NSURLErrorDomain"));
  QCOMPARE(made.code(), code);
  QVERIFY(!made.description().isEmpty());
}

void TestApi::deliverFromAnotherThread() {
  test::TestRoot root;
  ServiceFixture service;
  service.apply(root.platform());
  const TesselAPI api(root.platform().settings);
  QVERIFY(service.started);
  service.server.on("GET", "/api/addresses", HttpResponse::text(200, "10.0.0.1\n"));

  QThread *completedOn = nullptr;
  std::optional<QByteArray> body;
  // The worker only starts the request. A thread made by QThread::create() with this function runs
  // no event loop and ends when deliver() returns, so the answer has to be handled elsewhere.
  std::unique_ptr<QThread> worker(QThread::create([&] {
    API::deliver(api.request(api.at("addresses")), std::nullopt,
                 [&](std::optional<QByteArray> b, std::optional<API::Response>, std::optional<Error>) {
                   completedOn = QThread::currentThread();
                   body = b;
                 });
  }));
  worker->start();
  // The worker has ended before the test waits for the answer, which shows that the delivery does
  // not depend on the thread that asked for it.
  QVERIFY(worker->wait(5000));
  // This wait runs the main thread's event loop, where the callback is due. Blocking here without
  // processing events would keep the callback from ever running.
  QTRY_VERIFY(completedOn != nullptr);
  QCOMPARE(completedOn, QCoreApplication::instance()->thread());
  QCOMPARE(body, std::optional<QByteArray>("10.0.0.1\n"));
}

// Creates a QCoreApplication without a GUI, so the tests run on machines without a display and
// still have the event loop that the network code and QCoro::waitFor need.
QTEST_GUILESS_MAIN(TestApi)
#include "tst_api.moc"
