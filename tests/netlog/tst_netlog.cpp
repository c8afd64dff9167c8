// The network record queue against a real HTTPS server: trimming on the virtual clock, one request per
// record with only the record's own headers, removal by status, and the files the extension may be
// writing at the same time.
#include "core/controller/vpncontroller.h"
#include "core/netlog/netlog.h"
#include "net/servicefixture.h"
#include "support/testroot.h"

#include <QFile>
#include <QSemaphore>
#include <QtTest>
#include <atomic>
#include <memory>

using namespace tessel;
using namespace tessel::standin;
using namespace std::chrono_literals;

namespace tessel::test {

NetRecord record(const QString &hour, const QString &net = QStringLiteral("wifi:home")) {
  return NetRecord{.v = 1,
                   .hour = hour,
                   .net = net,
                   .verdict = QStringLiteral("open"),
                   .allowed = true,
                   .control = false,
                   .entry = true,
                   .platform = QStringLiteral("linux"),
                   .build = 4211,
                   .ip = QStringLiteral("192.0.2.7")};
}

QByteArray encoded(const std::vector<NetRecord> &records) { return json::encode(json::toJson(records)); }

QString queuePath(const QString &folder) { return folder + QStringLiteral("/netlog-queue.json"); }

std::vector<NetRecord> queue() { return NetQueue::read().records; }

QStringList nets(const std::vector<NetRecord> &records) {
  QStringList out;
  for (const auto &r : records) out << r.net;
  return out;
}

// The nets of the records the server received, in arrival order.
QStringList sentNets(const TestHttpsServer &server) {
  QStringList out;
  for (const auto &r : server.requests("POST", "/api/netlog")) {
    const auto record = json::decode<NetRecord>(QByteArray::fromStdString(r.body));
    out << (record ? record->net : QStringLiteral("?"));
  }
  return out;
}

// Records named a, b, c, … in the hour of `hour`.
std::vector<NetRecord> named(const QStringList &names, const QString &hour) {
  std::vector<NetRecord> out;
  for (const auto &n : names) out.push_back(record(hour, n));
  return out;
}

HttpResponse status(int code) { return code < 0 ? HttpResponse::dropped() : HttpResponse::empty(code); }

} // namespace tessel::test

using namespace tessel::test;

Q_DECLARE_METATYPE(std::vector<int>)

class TestNetLog : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void init();
  void cleanup();
  void nothingToSend_data();
  void nothingToSend();
  void listDecodingMatchesTheRecordRules_data();
  void listDecodingMatchesTheRecordRules();
  void cutOffHour_data();
  void cutOffHour();
  void statuses_data();
  void statuses();
  void identicalRecordsGoTogether_data();
  void identicalRecordsGoTogether();
  void flushDuringRunDoesNothing();
  void appendedRecordSurvives();
  void undecodableFileIsMovedAside_data();
  void undecodableFileIsMovedAside();
  void onlyTheRecordsOwnHeaders();
  void timeOutOnTheClock();
  void startUpFlushIsAStartUpTask();

private:
  // Flushes and waits for the run (if any) to end.
  void flushToEnd();
  QString hour(qint64 secondsAgo) const { return NetLog::hourStamp(root_->clock().now().addSecs(-secondsAgo)); }

  std::unique_ptr<TestRoot> root_;
  std::unique_ptr<ServiceFixture> service_;
  std::unique_ptr<NetLog> log_;
};

void TestNetLog::init() {
  root_ = std::make_unique<TestRoot>();
  service_ = std::make_unique<ServiceFixture>();
  QVERIFY(service_->started);
  service_->apply(root_->platform());
  // Half past midnight: the cut-off hour began thirty minutes before now − 30 days.
  root_->clock().setNow(QDateTime::fromSecsSinceEpoch(1767225600 + 1800, QTimeZone::utc()));
  log_ = std::make_unique<NetLog>(root_->platform());
}

void TestNetLog::cleanup() {
  log_.reset();
  service_.reset();
  root_.reset();
}

void TestNetLog::flushToEnd() {
  log_->flush();
  QTRY_VERIFY_WITH_TIMEOUT(!log_->sending(), 20000);
}

void TestNetLog::nothingToSend_data() {
  QTest::addColumn<bool>("present");
  QTest::addColumn<QByteArray>("bytes");
  QTest::newRow("missing") << false << QByteArray();
  QTest::newRow("empty file") << true << QByteArray();
  QTest::newRow("empty list") << true << QByteArray("[]");
  QTest::newRow("cut short") << true << QByteArray(R"([{"v":1,"hour":"2026-01-01T00")");
  QTest::newRow("a key missing")
      << true
      << QByteArray(
             R"([{"v":1,"hour":"2025-12-31T00","net":"n","verdict":"x","allowed":true,"control":true,"entry":true,"platform":"p","build":1}])");
  QTest::newRow("fractional build")
      << true
      << QByteArray(
             R"([{"v":1,"hour":"2025-12-31T00","net":"n","verdict":"x","allowed":true,"control":true,"entry":true,"platform":"p","build":1.5,"ip":""}])");
  QTest::newRow("flag as text")
      << true
      << QByteArray(
             R"([{"v":1,"hour":"2025-12-31T00","net":"n","verdict":"x","allowed":"yes","control":true,"entry":true,"platform":"p","build":1,"ip":""}])");
}

void TestNetLog::nothingToSend() {
  QFETCH(bool, present);
  QFETCH(QByteArray, bytes);
  const QString path = queuePath(root_->container());
  if (present) TestRoot::writeFile(path, bytes);
  const bool undecodable = present && !NetRecord::decodeList(bytes);
  service_->server.on("*", "/api/netlog", HttpResponse::empty(200));
  log_->flush();
  if (undecodable) {
    // A run moves the file aside (its bytes kept, logged), so the queue can be written again.
    QTRY_VERIFY_WITH_TIMEOUT(!log_->sending(), 20000);
    QVERIFY(!QFile::exists(path));
    const QString aside = "netlog-queue.json.undecodable-20260101T003000Z";
    QCOMPARE(TestRoot::asideCopies(root_->container(), "netlog-queue.json"),
             (QMap<QString, QByteArray>{{aside, bytes}}));
    QVERIFY(TestRoot::events().contains("state.aside name=netlog-queue.json as=" + aside));
  } else {
    // No run starts at all, so nothing can be sent later either.
    QVERIFY(!log_->sending());
    TestRoot::drainEvents();
    QCOMPARE(QFile::exists(path), present);
    if (present) QCOMPARE(TestRoot::readFile(path), bytes);
  }
  QCOMPARE(service_->server.requestCount(), size_t(0));
}

void TestNetLog::listDecodingMatchesTheRecordRules_data() {
  QTest::addColumn<QByteArray>("bytes");
  const QByteArray ok =
      R"({"v":1,"hour":"2025-12-31T00","net":"n","verdict":"x","allowed":true,"control":false,"entry":true,"platform":"p","build":1,"ip":"i"})";
  auto with = [&](const char *from, const char *to) { return "[" + QByteArray(ok).replace(from, to) + "]"; };
  QTest::newRow("one") << "[" + ok + "]";
  QTest::newRow("two, spaced") << "[ " + ok + " ,\n " + ok + " ]";
  QTest::newRow("empty list") << QByteArray("[]");
  QTest::newRow("not a list") << ok;
  QTest::newRow("list of numbers") << QByteArray("[1]");
  QTest::newRow("nested list") << "[[" + ok + "]]";
  QTest::newRow("trailing bytes") << "[" + ok + "]x";
  QTest::newRow("unknown keys, nested") << with(R"("ip":"i")", R"("ip":"i","extra":{"a":[1,{"b":null}]},"z":[])");
  QTest::newRow("unknown key named like a field inside") << with(R"("ip":"i")", R"("ip":"i","x":{"ip":5})");
  QTest::newRow("repeated key, last wins") << with(R"("net":"n")", R"("net":"m","net":"n")");
  QTest::newRow("key missing") << with(R"(,"ip":"i")", "");
  QTest::newRow("null field") << with(R"("net":"n")", R"("net":null)");
  QTest::newRow("text as number") << with(R"("net":"n")", R"("net":5)");
  QTest::newRow("object as text") << with(R"("net":"n")", R"("net":{})");
  QTest::newRow("flag as number") << with(R"("allowed":true)", R"("allowed":1)");
  QTest::newRow("whole float") << with(R"("build":1)", R"("build":7.0)");
  QTest::newRow("fraction") << with(R"("build":1)", R"("build":7.5)");
  QTest::newRow("beyond int64") << with(R"("v":1)", R"("v":9223372036854775808)");
  QTest::newRow("most negative") << with(R"("v":1)", R"("v":-9223372036854775808)");
  QTest::newRow("float at 2^53") << with(R"("v":1)", R"("v":9007199254740992.0)");
  QTest::newRow("escapes") << with(R"("net":"n")", R"("net":"a\"b\\c\u0001\u00e9\ud83d\ude00")");
  // The shapes the queue's one-pass reader takes itself, and the edges where it must hand over.
  QTest::newRow("keys in another order") << QByteArray(
      R"([{"ip":"i","build":1,"platform":"p","entry":true,"control":false,"allowed":true,"verdict":"x","net":"n","hour":"2025-12-31T00","v":1}])");
  QTest::newRow("white space everywhere")
      << QByteArray("\t[\r\n ") + QByteArray(ok).replace(":", " :\n ").replace(",", " ,\t") + QByteArray(" ]\n");
  QTest::newRow("minus zero") << with(R"("v":1)", R"("v":-0)");
  QTest::newRow("negative") << with(R"("build":1)", R"("build":-42)");
  QTest::newRow("18 digits") << with(R"("v":1)", R"("v":999999999999999999)");
  QTest::newRow("19 digits") << with(R"("v":1)", R"("v":1000000000000000000)");
  QTest::newRow("leading zero") << with(R"("v":1)", R"("v":01)");
  QTest::newRow("exponent") << with(R"("v":1)", R"("v":1e3)");
  QTest::newRow("lone minus") << with(R"("v":1)", R"("v":-)");
  QTest::newRow("non-ASCII text") << with(R"("net":"n")", "\"net\":\"\xd1\x81\xd0\xb5\xd1\x82\xd1\x8c\"");
  QTest::newRow("invalid UTF-8") << with(R"("net":"n")", "\"net\":\"\xff\"");
  QTest::newRow("control byte in text") << with(R"("net":"n")", "\"net\":\"a\x01\"");
  QTest::newRow("flag misspelt") << with(R"("allowed":true)", R"("allowed":truex)");
  QTest::newRow("empty record") << QByteArray("[{}]");
  QTest::newRow("trailing comma") << "[" + ok + ",]";
  QTest::newRow("unclosed") << "[" + ok;
}

void TestNetLog::listDecodingMatchesTheRecordRules() {
  QFETCH(QByteArray, bytes);
  const auto viaDocument = json::decode<ListOf<NetRecord>>(bytes);
  const auto direct = NetRecord::decodeList(bytes);
  QCOMPARE(direct.has_value(), viaDocument.has_value());
  if (!direct) return;
  QVERIFY(*direct == viaDocument->items);
  // Written as the document encoder writes it.
  QCOMPARE(NetRecord::encodeList(*direct), json::encode(json::toJson(*direct)));
}

void TestNetLog::cutOffHour_data() {
  QTest::addColumn<QStringList>("ages"); // "cut" (the cut-off hour itself), "old" (an hour before), "new"
  QTest::addColumn<int>("answer");
  QTest::addColumn<QStringList>("sent");
  QTest::addColumn<QStringList>("left");
  QTest::newRow("cut-off hour kept, older dropped")
      << QStringList{"old", "cut"} << 200 << QStringList{"cut"} << QStringList{};
  QTest::newRow("dropped even when the send fails")
      << QStringList{"cut", "old", "new"} << 500 << QStringList{"cut"} << QStringList{"cut", "new"};
  QTest::newRow("all too old") << QStringList{"old", "old"} << 200 << QStringList{} << QStringList{};
}

void TestNetLog::cutOffHour() {
  QFETCH(QStringList, ages);
  QFETCH(int, answer);
  QFETCH(QStringList, sent);
  QFETCH(QStringList, left);
  const QString cut = hour(NetLog::kKeepSeconds);
  QCOMPARE(cut, QStringLiteral("2025-12-02T00"));
  std::vector<NetRecord> records;
  for (const auto &age : ages)
    records.push_back(record(age == "cut" ? cut : age == "old" ? hour(NetLog::kKeepSeconds + 3600) : hour(0), age));
  TestRoot::writeFile(queuePath(root_->container()), encoded(records));
  service_->server.on("POST", "/api/netlog", status(answer));
  flushToEnd();
  QCOMPARE(sentNets(service_->server), sent);
  QCOMPARE(nets(queue()), left);
}

void TestNetLog::statuses_data() {
  QTest::addColumn<std::vector<int>>("answers"); // in order, the last repeated; -1: connection dropped
  QTest::addColumn<QStringList>("sent");
  QTest::addColumn<QStringList>("left");
  const QStringList all{"a", "b", "c"};
  QTest::newRow("all taken") << std::vector<int>{200} << all << QStringList{};
  QTest::newRow("400 removed, next sent") << std::vector<int>{400, 200} << all << QStringList{};
  QTest::newRow("413 removed, next sent") << std::vector<int>{413, 204, 299} << all << QStringList{};
  QTest::newRow("200 then 500") << std::vector<int>{200, 500} << QStringList{"a", "b"} << QStringList{"b", "c"};
  QTest::newRow("404 stops") << std::vector<int>{404} << QStringList{"a"} << all;
  QTest::newRow("401 stops") << std::vector<int>{200, 200, 401} << all << QStringList{"c"};
  QTest::newRow("300 stops") << std::vector<int>{300} << QStringList{"a"} << all;
  QTest::newRow("dropped connection stops")
      << std::vector<int>{200, -1} << QStringList{"a", "b"} << QStringList{"b", "c"};
}

void TestNetLog::statuses() {
  QFETCH(std::vector<int>, answers);
  QFETCH(QStringList, sent);
  QFETCH(QStringList, left);
  TestRoot::writeFile(queuePath(root_->container()), encoded(named({"a", "b", "c"}, hour(0))));
  std::vector<HttpResponse> responses;
  for (int a : answers) responses.push_back(status(a));
  service_->server.on("POST", "/api/netlog", TestHttpsServer::sequence(responses));
  flushToEnd();
  // Each record once, also the one whose connection closed without an answer.
  QCOMPARE(sentNets(service_->server), sent);
  QCOMPARE(nets(queue()), left);
}

void TestNetLog::identicalRecordsGoTogether_data() {
  QTest::addColumn<QStringList>("queued");
  QTest::addColumn<std::vector<int>>("answers");
  QTest::addColumn<QStringList>("sent");
  QTest::addColumn<QStringList>("left");
  QTest::newRow("both removed by one success")
      << QStringList{"a", "b", "a"} << std::vector<int>{200} << QStringList{"a", "b"} << QStringList{};
  QTest::newRow("side by side, next fails")
      << QStringList{"a", "a", "b"} << std::vector<int>{200, 500} << QStringList{"a", "b"} << QStringList{"b"};
}

void TestNetLog::identicalRecordsGoTogether() {
  QFETCH(QStringList, queued);
  QFETCH(std::vector<int>, answers);
  QFETCH(QStringList, sent);
  QFETCH(QStringList, left);
  TestRoot::writeFile(queuePath(root_->container()), encoded(named(queued, hour(0))));
  std::vector<HttpResponse> responses;
  for (int a : answers) responses.push_back(status(a));
  service_->server.on("POST", "/api/netlog", TestHttpsServer::sequence(responses));
  flushToEnd();
  // A settled record is not sent a second time in the same run.
  QCOMPARE(sentNets(service_->server), sent);
  QCOMPARE(nets(queue()), left);
}

void TestNetLog::flushDuringRunDoesNothing() {
  TestRoot::writeFile(queuePath(root_->container()), encoded(named({"a", "b"}, hour(0))));
  auto gate = std::make_shared<QSemaphore>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  service_->server.on("POST", "/api/netlog", [gate, calls](const HttpRequest &) {
    if ((*calls)++ == 0) (void)gate->tryAcquire(1, 15000);
    return HttpResponse::empty(200);
  });
  QSignalSpy ended(log_.get(), &NetLog::runEnded);
  log_->flush();
  QTRY_COMPARE(service_->server.requestCount(), size_t(1));
  log_->flush();
  QVERIFY(log_->sending());
  TestRoot::drainEvents();
  gate->release();
  QTRY_VERIFY_WITH_TIMEOUT(!log_->sending(), 20000);
  TestRoot::drainEvents();
  // A second run would have sent "a" again while the first was held.
  QCOMPARE(ended.count(), 1);
  QCOMPARE(sentNets(service_->server), (QStringList{"a", "b"}));
  QVERIFY(queue().empty());
}

void TestNetLog::appendedRecordSurvives() {
  const QString path = queuePath(root_->container());
  const auto first = named({"a", "b"}, hour(0));
  TestRoot::writeFile(path, encoded(first));
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto appended = first;
  appended.push_back(record(hour(0), "x"));
  const QByteArray withX = encoded(appended);
  // The extension appends while the first record is on its way.
  service_->server.on("POST", "/api/netlog", [calls, path, withX](const HttpRequest &) {
    if ((*calls)++ == 0) TestRoot::writeFile(path, withX);
    return HttpResponse::empty(200);
  });
  flushToEnd();
  QCOMPARE(sentNets(service_->server), (QStringList{"a", "b"}));
  QCOMPARE(nets(queue()), QStringList{"x"});
  // It goes with the next run.
  flushToEnd();
  QCOMPARE(sentNets(service_->server), (QStringList{"a", "b", "x"}));
  QVERIFY(queue().empty());
}

void TestNetLog::undecodableFileIsMovedAside_data() {
  QTest::addColumn<QString>("when");
  QTest::addColumn<QStringList>("sent");
  QTest::addColumn<QByteArray>("after"); // the container's queue file after the run; null: none
  QTest::newRow("at trimming") << "trim" << QStringList{} << QByteArray();
  QTest::newRow("at removal") << "removal" << QStringList{"a", "b"} << QByteArray();
  QTest::newRow("container undecodable, private copy decodes")
      << "shadowed" << QStringList{"a", "b"} << QByteArray("[]");
}

// A file that does not decode is never overwritten: the change that finds it moves it aside (its bytes
// kept, logged) and goes on from the next folder's copy or an empty queue, so the queue never stalls.
void TestNetLog::undecodableFileIsMovedAside() {
  QFETCH(QString, when);
  QFETCH(QStringList, sent);
  QFETCH(QByteArray, after);
  const QString path = queuePath(root_->container());
  const QByteArray partial = R"([{"v":1,"hour":"2026-01-01T00","net":"a","ver)";
  // One record too old, so that trimming has something to drop and would write.
  const std::vector<NetRecord> records{record(hour(NetLog::kKeepSeconds + 3600), "old"), record(hour(0), "a"),
                                       record(hour(0), "b")};
  TestRoot::writeFile(path, encoded(records));
  if (when == "shadowed") {
    TestRoot::writeFile(queuePath(root_->privateSupport()), encoded(records));
    TestRoot::writeFile(path, partial);
  }
  auto calls = std::make_shared<std::atomic<int>>(0);
  service_->server.on("POST", "/api/netlog", [calls, path, partial, when](const HttpRequest &) {
    if ((*calls)++ == 0 && when == "removal") TestRoot::writeFile(path, partial);
    return HttpResponse::empty(200);
  });
  log_->flush();
  QVERIFY(log_->sending());
  // The extension is halfway through a write when the run begins.
  if (when == "trim") TestRoot::writeFile(path, partial);
  QTRY_VERIFY_WITH_TIMEOUT(!log_->sending(), 20000);
  QCOMPARE(sentNets(service_->server), sent);
  QCOMPARE(QFile::exists(path) ? TestRoot::readFile(path) : QByteArray(), after);
  const QString aside = "netlog-queue.json.undecodable-20260101T003000Z";
  QCOMPARE(TestRoot::asideCopies(root_->container(), "netlog-queue.json"),
           (QMap<QString, QByteArray>{{aside, partial}}));
  QCOMPARE(TestRoot::events().count("state.aside name=netlog-queue.json as=" + aside), 1);
  if (when == "shadowed") QCOMPARE(TestRoot::readFile(queuePath(root_->privateSupport())), encoded(records));
}

void TestNetLog::onlyTheRecordsOwnHeaders() {
  const auto records = named({"a", "b"}, hour(0));
  TestRoot::writeFile(queuePath(root_->container()), encoded(records));
  service_->server.on("POST", "/api/netlog", HttpResponse::empty(200));
  flushToEnd();
  const auto requests = service_->server.requests();
  QCOMPARE(requests.size(), size_t(2));
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto &r = requests[i];
    QCOMPARE(r.method, std::string("POST"));
    QCOMPARE(r.path, std::string("/api/netlog"));
    QCOMPARE(r.header("Content-Type"), std::string("application/json"));
    // The body is the record with its ten keys in order.
    QCOMPARE(QByteArray::fromStdString(r.body), json::encode(records[i].toJson()));
    for (const auto &[name, value] : r.headers.fields()) {
      const QByteArray n = QByteArray::fromStdString(name).toLower();
      QVERIFY2(!n.startsWith("x-tessel"), n.constData());
      QVERIFY2(n != "cookie" && n != "authorization", n.constData());
    }
  }
  // Each record has a connection of its own.
  QCOMPARE(requests[0].connectionId == requests[1].connectionId, false);
}

void TestNetLog::timeOutOnTheClock() {
  TestRoot::writeFile(queuePath(root_->container()), encoded(named({"a", "b"}, hour(0))));
  HttpResponse slow = HttpResponse::empty(200);
  slow.delay = 60s; // interrupted when the server stops
  service_->server.on("POST", "/api/netlog", slow);
  log_->flush();
  QTRY_COMPARE(service_->server.requestCount(), size_t(1));
  // The whole request is on the server; the upload's last progress report has had time to arrive.
  QTest::qWait(100);
  root_->clock().advance(14999ms);
  TestRoot::drainEvents();
  QVERIFY(log_->sending());
  root_->clock().advance(1ms);
  QTRY_VERIFY(!log_->sending());
  QCOMPARE(service_->server.requestCount(), size_t(1));
  QCOMPARE(nets(queue()), (QStringList{"a", "b"}));
}

void TestNetLog::startUpFlushIsAStartUpTask() {
  TestRoot::writeFile(queuePath(root_->container()), encoded(named({"a"}, hour(0))));
  HttpResponse held = HttpResponse::empty(200);
  held.delay = 500ms; // longer than the other start-up tasks take against this server
  service_->server.on("POST", "/api/netlog", held);
  VPNController c(root_->platform());
  QVERIFY(c.netLog().sending());
  QVERIFY(c.runningStartupTasks() > 0);
  std::optional<bool> sendingWhenSettled;
  QObject::connect(&c, &VPNController::startupSettled, &c, [&] { sendingWhenSettled = c.netLog().sending(); });
  QTRY_VERIFY_WITH_TIMEOUT(sendingWhenSettled.has_value(), 20000);
  QCOMPARE(*sendingWhenSettled, false);
  QCOMPARE(sentNets(service_->server), QStringList{"a"});
  QVERIFY(queue().empty());
}

QTEST_GUILESS_MAIN(TestNetLog)
#include "tst_netlog.moc"
