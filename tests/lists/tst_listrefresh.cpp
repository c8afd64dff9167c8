// The list downloads against the HTTPS test server: the start-up block-list refresh with the address
// refresh after it, the 300-second address loop on the virtual clock, and the names the lists screen
// shows.
#include "core/controller/vpncontroller.h"
#include "core/lists/listrefresh.h"
#include "core/lists/listurl.h"
#include "core/log/vpnlog.h"
#include "core/net/urlerror.h"
#include "core/notice/noticestored.h"
#include "core/state/appfiles.h"
#include "net/servicefixture.h"
#include "support/samples.h"
#include "support/testroot.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace tessel;
using namespace std::chrono_literals;
using tessel::standin::HttpResponse;
using tessel::test::ServiceFixture;
using tessel::test::TestRoot;

Q_DECLARE_METATYPE(tessel::standin::HttpResponse)

namespace {

VPNProfile profile(const QString &listToken, std::optional<QString> pin = std::nullopt) {
  VPNProfile p = test::sampleProfile(QStringLiteral("p"));
  p.listToken = listToken;
  p.apiCertSHA256 = pin;
  p.ranges.reset();
  return p;
}

UserExclusion entry(const QString &kind, const QString &value) {
  return UserExclusion{"ID-" + value, kind, value, "", true};
}

QStringList values(const Overrides &o) {
  QStringList out;
  for (const auto &e : o.mine) out.append(e.value);
  return out;
}

QString logText() { return VPNLog::exportText(); }
// Occurrences in one log folder (every event is written to each of them).
int logCount(const QString &piece) {
  const QDir dir(VPNLog::folders().value(0));
  int n = 0;
  for (const QString &f : dir.entryList({"vpn-*.log"}, QDir::Files))
    n += int(TestRoot::readFile(dir.filePath(f)).count(piece.toUtf8()));
  return n;
}

// Runs the main loop until the start-up tasks (among them the block-list refresh and the address
// refresh it ends with) have finished.
bool settle(const VPNController &c) {
  return QTest::qWaitFor([&] { return c.runningStartupTasks() == 0; }, 20000);
}

std::size_t requestsTo(const ServiceFixture &fx, const char *path) { return fx.server.requests("GET", path).size(); }

// An answer far longer than any list, its length not announced: it ends with the connection.
HttpResponse endlessAnswer(qsizetype size, int status = 200) {
  HttpResponse r =
      HttpResponse::text(status, QByteArray("abcdefgh.example.com\n").repeated(size / 21 + 1).left(size).toStdString());
  r.closeDelimited = true;
  return r;
}

// The most answer bytes the server handed over on any one connection.
std::size_t mostHandedOver(const ServiceFixture &fx) {
  std::size_t most = 0;
  for (const auto &c : fx.server.connections()) most = std::max(most, c.responseBytes);
  return most;
}

QByteArray oversizeList() {
  QByteArray out = QByteArray("abcdefgh.example.com\n").repeated(1'500'001 / 21 + 1);
  out.truncate(1'500'001);
  return out;
}

} // namespace

class TestListRefresh : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void refusedAnswerKeepsTheList_data();
  void refusedAnswerKeepsTheList();
  void acceptedListIsStoredAndCoveredExclusionsDropped();
  void unwritableFoldersAreLogged();
  void addresses_data();
  void addresses();
  void addressLoopRunsEvery300Seconds();
  void sharedNames_data();
  void sharedNames();
  void acceptedListWithoutVerdictKeepsStoredVerdict();
  void listTokenHeader_data();
  void listTokenHeader();
};

void TestListRefresh::refusedAnswerKeepsTheList_data() {
  QTest::addColumn<HttpResponse>("answer");
  QTest::addColumn<QString>("logged");
  QTest::newRow("login page with 200")
      << HttpResponse::text(200, "<!DOCTYPE html>\n<html><body>\nportal.example.com\n</body></html>\n", "text/html")
      << "list.fail http=200";
  QTest::newRow("empty 200") << HttpResponse::empty(200) << "list.fail http=200";
  QTest::newRow("200 over the size limit")
      << HttpResponse::text(200, oversizeList().toStdString()) << "list.fail http=200";
  QTest::newRow("200 of 64 MB, length not announced") << endlessAnswer(64'000'000) << "list.fail http=200";
  QTest::newRow("404 of 64 MB") << endlessAnswer(64'000'000, 404) << "list.fail http=404";
  QTest::newRow("200 without a name") << HttpResponse::text(200, "# nothing\nlocalhost\n") << "list.fail http=200";
  QTest::newRow("names with 404") << HttpResponse::text(404, "new.example.com\n") << "list.fail http=404";
  QTest::newRow("server error") << HttpResponse::empty(500) << "list.fail http=500";
  QTest::newRow("connection dropped") << HttpResponse::dropped() << "list.fail err=";
}

void TestListRefresh::refusedAnswerKeepsTheList() {
  QFETCH(HttpResponse, answer);
  QFETCH(QString, logged);
  TestRoot r;
  ServiceFixture fx;
  fx.apply(r.platform());
  QVERIFY(fx.started);
  fx.server.on("GET", "/api/domains", answer);
  TestRoot::writeFile(r.container() + "/blocked.txt", "old.example\n");
  AppFiles::write(Overrides{{entry("domain", "www.new.example.com")}}, "overrides.json");

  VPNController c(r.platform());
  QVERIFY(settle(c));
  // One send; the transport may repeat a GET whose connection closed without an answer.
  QVERIFY(requestsTo(fx, "/api/domains") >= 1);
  QVERIFY2(logText().contains(logged), qPrintable(logText()));
  QCOMPARE(logCount("list.fail"), 1);
  QCOMPARE(logCount("list.ok"), 0);
  QCOMPARE(TestRoot::readFile(r.container() + "/blocked.txt"), QByteArray("old.example\n"));
  QCOMPARE(c.sharedNames(), QStringList{"old.example"});
  QCOMPARE(values(c.overrides()), QStringList{"www.new.example.com"});
  QVERIFY(!AppFiles::read<NoticeStored>("notice.json"));
  // The address refresh follows whatever became of the list.
  QVERIFY(requestsTo(fx, "/api/addresses") >= 1);
  QVERIFY(c.lastError().value_or(QString()).isEmpty());
  // A long answer is cut off while it arrives, not taken whole first.
  if (answer.body.size() > 16 * std::size_t(ListURL::kMaxBytes))
    QVERIFY2(mostHandedOver(fx) < answer.body.size() / 2, qPrintable(QString::number(mostHandedOver(fx))));
}

void TestListRefresh::acceptedListIsStoredAndCoveredExclusionsDropped() {
  TestRoot r;
  // No trusted CA: only the profile's pin (given in upper case) lets the requests through.
  ServiceFixture fx(false);
  fx.apply(r.platform());
  QVERIFY(fx.started);
  const std::string body = "# list\nexample.com\nFoo.net\n";
  HttpResponse list = HttpResponse::text(200, body);
  list.headers.add("X-Tessel-Update", "1");
  fx.server.on("GET", "/api/domains", list);
  fx.server.on("GET", "/api/addresses", HttpResponse::text(200, "203.0.113.0/24\n"));
  TestRoot::writeFile(r.container() + "/blocked.txt", "other.net\n");
  AppFiles::write(profile("tok", QString::fromStdString(fx.certs.local().sha256).toUpper()), "profile.json");
  AppFiles::write(Overrides{{entry("domain", "mail.example.com"), entry("domain", "example.org"),
                             entry("cidr", "10.0.0.0/8"), entry("domain", "a.foo.net")}},
                  "overrides.json");

  VPNController c(r.platform());
  // Nothing of the new list is known yet at construction.
  QCOMPARE(values(c.overrides()), (QStringList{"mail.example.com", "example.org", "10.0.0.0/8", "a.foo.net"}));
  QVERIFY(settle(c));

  QCOMPARE(TestRoot::readFile(r.container() + "/blocked.txt"), QByteArray::fromStdString(body));
  QVERIFY2(logText().contains(QStringLiteral("list.ok bytes=%1").arg(body.size())), qPrintable(logText()));
  QCOMPARE(c.sharedNames(), (QStringList{"example.com", "foo.net"}));
  QCOMPARE(values(c.overrides()), (QStringList{"example.org", "10.0.0.0/8"}));
  QCOMPARE(values(*AppFiles::read<Overrides>("overrides.json")), (QStringList{"example.org", "10.0.0.0/8"}));
  // The verdict header went to the update notice, and the flag follows the stored notice.
  QVERIFY(c.updateRequired());
  QVERIFY(AppFiles::read<NoticeStored>("notice.json")->updateRequired);
  QCOMPARE(TestRoot::readFile(r.container() + "/addresses.txt"), QByteArray("203.0.113.0/24\n"));

  const auto sent = fx.server.requests("GET", "/api/domains");
  QCOMPARE(sent.size(), std::size_t(1));
  QCOMPARE(sent[0].header("X-Tessel-Key"), std::string("tok"));
  QCOMPARE(sent[0].header("X-Tessel-Build"), std::string("100"));
  const auto addr = fx.server.requests("GET", "/api/addresses");
  QCOMPARE(addr.size(), std::size_t(1));
  QCOMPARE(addr[0].header("X-Tessel-Key"), std::string("tok"));
  QCOMPARE(addr[0].header("X-Tessel-Build"), std::string("100"));
}

void TestListRefresh::unwritableFoldersAreLogged() {
  TestRoot r;
  ServiceFixture fx;
  fx.apply(r.platform());
  QVERIFY(fx.started);
  HttpResponse list = HttpResponse::text(200, "example.com\n");
  list.headers.add("X-Tessel-Update", "1");
  fx.server.on("GET", "/api/domains", list);
  fx.server.on("GET", "/api/addresses", HttpResponse::text(200, "203.0.113.0/24\n"));
  r.paths().groupContainer.reset();
  r.paths().privateSupport.reset();

  VPNController c(r.platform());
  QVERIFY(settle(c));
  QVERIFY2(logText().contains("list.fail err="), qPrintable(logText()));
  QVERIFY(logText().contains("addr.fail err="));
  QCOMPARE(logCount("list.ok"), 0);
  QCOMPARE(logCount("addr.ok"), 0);
  // A list that could not be stored does not carry its verdict either.
  QVERIFY(!r.signals_().posted().contains("app.tesselvpn.update"));
  QVERIFY(!c.updateRequired());
}

void TestListRefresh::addresses_data() {
  QTest::addColumn<HttpResponse>("answer");
  QTest::addColumn<QByteArray>("stored"); // addresses.txt afterwards (it holds "old" before)
  QTest::addColumn<QString>("logged");    // "" = no addr.* event
  QTest::newRow("200 stored byte for byte")
      << HttpResponse::text(200, "a\r\nb \xFF\n") << QByteArray("a\r\nb \xFF\n") << "addr.ok bytes=7";
  QTest::newRow("200 empty") << HttpResponse::empty(200) << QByteArray("old") << "";
  QTest::newRow("404 with a body") << HttpResponse::text(404, "x") << QByteArray("old") << "";
  QTest::newRow("connection dropped") << HttpResponse::dropped() << QByteArray("old") << "addr.fail err=";
  QTest::newRow("200 of 40 MB, length not announced")
      << endlessAnswer(40'000'000) << QByteArray("old")
      << "addr.fail err=" + URLError::describe(URLError::dataLengthExceedsMaximum);
  HttpResponse announced = HttpResponse::text(200, std::string(std::size_t(ListRefresh::kAddressesCap) + 1, 'a'));
  QTest::newRow("200 one byte over the cap, announced")
      << announced << QByteArray("old") << "addr.fail err=" + URLError::describe(URLError::dataLengthExceedsMaximum);
  QTest::newRow("200 at the cap") << HttpResponse::text(200, std::string(std::size_t(ListRefresh::kAddressesCap), 'a'))
                                  << QByteArray(ListRefresh::kAddressesCap, 'a')
                                  << QStringLiteral("addr.ok bytes=%1").arg(ListRefresh::kAddressesCap);
}

void TestListRefresh::addresses() {
  QFETCH(HttpResponse, answer);
  QFETCH(QByteArray, stored);
  QFETCH(QString, logged);
  TestRoot r;
  ServiceFixture fx;
  fx.apply(r.platform());
  QVERIFY(fx.started);
  fx.server.on("GET", "/api/addresses", answer);
  TestRoot::writeFile(r.container() + "/addresses.txt", "old");

  VPNController c(r.platform());
  QVERIFY(settle(c));
  QVERIFY(requestsTo(fx, "/api/addresses") >= 1);
  QCOMPARE(TestRoot::readFile(r.container() + "/addresses.txt"), stored);
  if (answer.body.size() > 16 * std::size_t(ListRefresh::kAddressesCap))
    QVERIFY2(mostHandedOver(fx) < answer.body.size() / 2, qPrintable(QString::number(mostHandedOver(fx))));
  if (logged.isEmpty()) QVERIFY2(!logText().contains("addr."), qPrintable(logText()));
  else QVERIFY2(logText().contains(logged), qPrintable(logText()));
}

void TestListRefresh::addressLoopRunsEvery300Seconds() {
  TestRoot r;
  ServiceFixture fx;
  fx.apply(r.platform());
  QVERIFY(fx.started);
  fx.server.on("GET", "/api/addresses", HttpResponse::text(200, "203.0.113.0/24\n"));

  VPNController c(r.platform());
  QVERIFY(settle(c));
  // The one at start comes from the block-list refresh.
  QCOMPARE(requestsTo(fx, "/api/addresses"), std::size_t(1));
  QTRY_COMPARE(logCount("addr.ok"), 1);

  r.clock().advance(299s);
  // Whatever the advance started was handed to the transport before this request; once it has been
  // answered, an early address request would have arrived too.
  fx.server.on("GET", "/sentinel", HttpResponse::empty(204));
  QVERIFY(test::waitCaught(API::send(fx.request("/sentinel"))).value);
  QCOMPARE(requestsTo(fx, "/api/addresses"), std::size_t(1));
  r.clock().advance(1s);
  QTRY_COMPARE(logCount("addr.ok"), 2);
  QCOMPARE(requestsTo(fx, "/api/addresses"), std::size_t(2));
  // The next wait starts after the refresh has finished.
  r.clock().advance(300s);
  QTRY_COMPARE(logCount("addr.ok"), 3);
  QCOMPARE(requestsTo(fx, "/api/domains"), std::size_t(1)); // the loop fetches addresses only
}

void TestListRefresh::sharedNames_data() {
  QTest::addColumn<QByteArray>("container"); // "-" = no file
  QTest::addColumn<QByteArray>("support");   // "-" = no file
  QTest::addColumn<QStringList>("expected");
  QTest::newRow("empty first-folder list shows nothing") << QByteArray("") << QByteArray("b.com\n") << QStringList{};
  QTest::newRow("first folder's names, as stored")
      << QByteArray("B.com\n# c\nb.com\n") << QByteArray("-") << QStringList{"b.com", "b.com"};
  QTest::newRow("first folder not UTF-8: the read rule")
      << QByteArray("a.com\n\xFF") << QByteArray("s.org\n") << QStringList{"s.org"};
}

void TestListRefresh::sharedNames() {
  QFETCH(QByteArray, container);
  QFETCH(QByteArray, support);
  QFETCH(QStringList, expected);
  TestRoot r;
  if (container != "-") TestRoot::writeFile(r.container() + "/blocked.txt", container);
  if (support != "-") TestRoot::writeFile(r.privateSupport() + "/blocked.txt", support);
  VPNController c(r.platform()); // start-up loads the names before any download can run
  QCOMPARE(c.sharedNames(), expected);
}

void TestListRefresh::acceptedListWithoutVerdictKeepsStoredVerdict() {
  TestRoot r;
  ServiceFixture fx;
  QVERIFY(fx.started);
  fx.apply(r.platform());
  fx.server.on("GET", "/api/domains", HttpResponse::text(200, "example.com\n"));
  AppFiles::write(NoticeStored{true, true}, "notice.json");
  VPNController c(r.platform());
  QVERIFY(c.updateRequired());
  QVERIFY(settle(c));
  QVERIFY2(logText().contains("list.ok"), qPrintable(logText()));
  QCOMPARE(TestRoot::readFile(r.container() + "/blocked.txt"), QByteArray("example.com\n"));
  QCOMPARE(*AppFiles::read<NoticeStored>("notice.json"), (NoticeStored{true, true}));
  QVERIFY(c.updateRequired());
  QVERIFY(!r.signals_().posted().contains("app.tesselvpn.update"));
}

void TestListRefresh::listTokenHeader_data() {
  QTest::addColumn<QString>("token");
  QTest::addColumn<bool>("sent");
  QTest::newRow("token") << "tok" << true;
  QTest::newRow("empty token") << "" << false;
  QTest::newRow("token with a line break") << "tok\r\nX-Evil: 1" << false;
  QTest::newRow("token with a newline") << "a\nb" << false;
}

void TestListRefresh::listTokenHeader() {
  QFETCH(QString, token);
  QFETCH(bool, sent);
  TestRoot r;
  ServiceFixture fx;
  QVERIFY(fx.started);
  fx.apply(r.platform());
  fx.server.on("GET", "/api/domains", HttpResponse::text(200, "example.com\n"));
  AppFiles::write(profile(token), "profile.json");
  VPNController c(r.platform());
  QVERIFY(settle(c));
  for (const char *path : {"/api/domains", "/api/addresses"}) {
    const auto requests = fx.server.requests("GET", path);
    QVERIFY(!requests.empty());
    const auto &h = requests.front().headers;
    QCOMPARE(h.has("X-Tessel-Key"), sent);
    QVERIFY(!h.has("X-Evil"));
    if (sent) QCOMPARE(requests.front().header("X-Tessel-Key"), token.toStdString());
  }
}

QTEST_GUILESS_MAIN(TestListRefresh)
#include "tst_listrefresh.moc"
