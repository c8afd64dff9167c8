// Problem reports against the HTTPS test server: sending, fetching answers and closing cards, with the
// events each one leaves, the files, the notification and the signal; delays on the virtual clock.
#include "core/account/accountfiles.h"
#include "core/controller/vpncontroller.h"
#include "core/log/vpnlog.h"
#include "core/state/appfiles.h"
#include "net/servicefixture.h"
#include "support/samples.h"
#include "support/testroot.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>
#include <cmath>
#include <limits>

using namespace tessel;
using namespace std::chrono_literals;
using tessel::standin::HttpResponse;
using tessel::test::ServiceFixture;
using tessel::test::TestRoot;

Q_DECLARE_METATYPE(tessel::standin::HttpResponse)

namespace tessel::test {

void storeKey(const QString &listToken, const QString &accessKey, std::optional<QString> pin = std::nullopt) {
  if (!accessKey.isEmpty()) AppFiles::write(SessionFile{accessKey}, SessionFile::kFile);
  VPNProfile p = sampleProfile(QStringLiteral("p"));
  p.listToken = listToken;
  p.apiCertSHA256 = pin;
  p.ranges.reset();
  AppFiles::write(p, VPNProfile::kFile);
}

// Occurrences in one log folder (every event is written to each of them).
int logCount(const QString &piece) {
  const QDir dir(VPNLog::folders().value(0));
  int n = 0;
  for (const QString &f : dir.entryList({"vpn-*.log"}, QDir::Files))
    n += int(TestRoot::readFile(dir.filePath(f)).count(piece.toUtf8()));
  return n;
}

QStringList ids(const std::vector<ReportCard> &cards) {
  QStringList out;
  for (const auto &c : cards) out.append(c.id);
  return out;
}

QStringList bodyIds(const std::vector<standin::HttpRequest> &requests) {
  QStringList out;
  for (const auto &r : requests)
    out.append(QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object().value("id").toString());
  return out;
}

QByteArray readyJson(const QString &id, const QString &text, bool confirmed, const QString &trace,
                     const QStringList &domains = {}) {
  QJsonObject o{{"id", id},
                {"text", text},
                {"confirmed", confirmed},
                {"domains", QJsonArray::fromStringList(domains)},
                {"trace", trace}};
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

HttpResponse box(int slots, const QList<QByteArray> &items) {
  return HttpResponse::json(200, "{\"slots\":" + std::to_string(slots) + ",\"items\":[" +
                                     items.join(',').toStdString() + "]}");
}

bool run(QCoro::Task<> task) {
  QCoro::waitFor(std::move(task));
  return true;
}

} // namespace tessel::test

using namespace tessel::test;

class TestReports : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void submit_data();
  void submit();
  void wrongPinSendsNoRequestBytes();
  void submitTimesOutOnTheClock();
  void keyRule_data();
  void keyRule();
  void refresh_data();
  void refresh();
  void refreshWithoutKeySendsNothing();
  void dismiss_data();
  void dismiss();
  void releaseGivesUpAfterThreeTriesOneSecondApart();
  void atOutOfRangeCountsAsZero_data();
  void atOutOfRangeCountsAsZero();
  void undecodableCardsAreMovedAside();
};

void TestReports::submit_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("key");
  QTest::addColumn<HttpResponse>("answer");
  QTest::addColumn<bool>("result");
  QTest::addColumn<int>("slots");
  QTest::addColumn<QString>("errorId"); // empty: no error
  QTest::addColumn<QStringList>("events");
  QTest::addColumn<int>("requests");
  QTest::addColumn<QStringList>("cards");

  const auto ok = HttpResponse::json(200, R"({"id":"r1","status":"queued","slots":2})");
  QTest::newRow("empty text") << "" << true << ok << false << 0 << "report.fail" << QStringList{} << 0 << QStringList{};
  QTest::newRow("only spaces and line breaks")
      << " \n\t \r\n"
      << true << ok << false << 0 << "report.fail" << QStringList{} << 0 << QStringList{};
  QTest::newRow("no key") << "Сайт не открывается" << false << ok << false << 0 << "report.fail" << QStringList{} << 0
                          << QStringList{};
  QTest::newRow("200 with a record") << "  Сайт не открывается\n"
                                     << true << ok << true << 2 << ""
                                     << QStringList{"report.send text=Сайт не открывается",
                                                    "report.queued id=r1 slots=2"}
                                     << 1 << QStringList{"r1"};
  QTest::newRow("200 without a record") << "Сайт" << true << HttpResponse::json(200, R"({"id":"r1"})") << true << 0
                                        << "" << QStringList{"report.send text=Сайт"} << 1 << QStringList{};
  QTest::newRow("429") << "Сайт" << true << HttpResponse::json(429, "{}") << false << 3 << "report.limit"
                       << QStringList{"report.send text=Сайт", "report.limit"} << 1 << QStringList{};
  QTest::newRow("500") << "Сайт" << true << HttpResponse::empty(500) << false << 0 << "report.fail"
                       << QStringList{"report.send text=Сайт", "report.fail http=500"} << 1 << QStringList{};
  QTest::newRow("transport error") << "Сайт" << true << HttpResponse::dropped() << false << 0 << "report.fail"
                                   << QStringList{"report.send text=Сайт", "report.fail err="} << 1 << QStringList{};
  const std::string padding(std::size_t(ReportInbox::kAnswerCap), ' ');
  QTest::newRow("200 over the answer cap")
      << "Сайт" << true << HttpResponse::json(200, R"({"id":"r1","status":"queued","slots":2,"x":")" + padding + "\"}")
      << false << 0 << "report.fail" << QStringList{"report.send text=Сайт", "report.fail err="} << 1 << QStringList{};
  QTest::newRow("line feed in the text stays on one log line")
      << "a\nb" << true << ok << true << 2 << "" << QStringList{"report.send text=a b"} << 1 << QStringList{"r1"};
}

void TestReports::submit() {
  QFETCH(QString, text);
  QFETCH(bool, key);
  QFETCH(HttpResponse, answer);
  QFETCH(bool, result);
  QFETCH(int, slots);
  QFETCH(QString, errorId);
  QFETCH(QStringList, events);
  QFETCH(int, requests);
  QFETCH(QStringList, cards);
  TestRoot r;
  ServiceFixture fx;
  QVERIFY(fx.started);
  fx.apply(r.platform());
  fx.server.on("POST", "/api/reports", answer);
  if (key) storeKey("LT-1", "AK-1");
  VPNController c(r.platform(), Startup::ReadOnly);

  std::optional<bool> sent;
  QSignalSpy errors(&c, &VPNController::reportErrorChanged);
  QCoro::waitFor([&]() -> QCoro::Task<> { sent = co_await c.submitReport(text); }());
  QCOMPARE(sent, std::optional<bool>(result));
  QCOMPARE(c.reportSlots(), slots);
  QCOMPARE(c.reportError(), errorId.isEmpty() ? QString() : qtTrId(errorId.toUtf8().constData()));
  QCOMPARE(errors.size(), 1);
  // Exactly once, also when the connection is lost before the answer: the report may have been filed.
  QCOMPARE(int(fx.server.requests("POST", "/api/reports").size()), requests);
  for (const QString &e : events) QVERIFY2(logCount(e) == 1, qPrintable(e + "\n" + VPNLog::exportText()));
  if (events.isEmpty()) QCOMPARE(logCount("report."), 0);
  if (!result) QCOMPARE(logCount("report.queued"), 0);
  QCOMPARE(ids(c.reports()), cards);
  QCOMPARE(ids(c.reportInbox().read()), cards);
  if (!cards.isEmpty()) {
    const ReportCard card = c.reports().front();
    QCOMPARE(card.pending, true);
    QCOMPARE(card.text, text.trimmed());
    QCOMPARE(card.at, r.clock().nowSeconds());
  }
  if (requests == 1) {
    const auto sentRequest = fx.server.requests("POST", "/api/reports").front();
    QCOMPARE(sentRequest.header("X-Tessel-Key"), std::string("LT-1"));
    QVERIFY(!sentRequest.header("X-Tessel-Build").empty());
    QCOMPARE(sentRequest.header("Content-Type"), std::string("application/json"));
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(sentRequest.body)).object();
    QCOMPARE(body.keys(), QStringList{"text"});
    QCOMPARE(body.value("text").toString(), text.trimmed());
  }
}

void TestReports::submitTimesOutOnTheClock() {
  TestRoot r;
  ServiceFixture fx;
  QVERIFY(fx.started);
  fx.apply(r.platform());
  HttpResponse slow = HttpResponse::json(200, R"({"id":"r1","status":"queued","slots":1})");
  slow.delay = 60s; // interrupted when the server stops
  fx.server.on("POST", "/api/reports", slow);
  storeKey("LT-1", "AK-1");
  VPNController c(r.platform(), Startup::ReadOnly);
  std::optional<bool> sent;
  VPNController::startDetached([&]() -> QCoro::Task<> { sent = co_await c.submitReport("Сайт"); });
  QTRY_COMPARE(fx.server.requests("POST", "/api/reports").size(), size_t(1));
  QTest::qWait(100); // the upload's last progress report has had time to arrive
  r.clock().advance(11999ms);
  TestRoot::drainEvents();
  QVERIFY(!sent);
  r.clock().advance(1ms);
  QTRY_VERIFY(sent.has_value());
  QCOMPARE(*sent, false);
  QCOMPARE(c.reportError(), qtTrId("report.fail"));
  QCOMPARE(logCount("report.fail"), 1);
}

void TestReports::wrongPinSendsNoRequestBytes() {
  TestRoot r;
  ServiceFixture fx;
  QVERIFY(fx.started);
  fx.apply(r.platform());
  fx.server.on("POST", "/api/reports", HttpResponse::json(200, R"({"id":"r1","status":"queued","slots":1})"));
  storeKey("LT-1", "AK-1", QString(64, QLatin1Char('0')));
  VPNController c(r.platform(), Startup::ReadOnly);
  std::optional<bool> sent;
  QCoro::waitFor([&]() -> QCoro::Task<> { sent = co_await c.submitReport("Сайт"); }());
  QCOMPARE(sent, std::optional<bool>(false));
  QCOMPARE(c.reportError(), qtTrId("report.fail"));
  QCOMPARE(logCount("report.fail err="), 1);
  QCOMPARE(fx.server.requestCount(), std::size_t(0));
  for (const auto &conn : fx.server.connections()) QCOMPARE(conn.requestBytes, std::size_t(0));
}

void TestReports::keyRule_data() {
  QTest::addColumn<QString>("listToken");
  QTest::addColumn<QString>("accessKey");
  QTest::addColumn<QString>("sent");
  QTest::newRow("list token first") << "LT"
                                    << "AK"
                                    << "LT";
  QTest::newRow("empty list token: the access key") << ""
                                                    << "AK"
                                                    << "AK";
}

void TestReports::keyRule() {
  QFETCH(QString, listToken);
  QFETCH(QString, accessKey);
  QFETCH(QString, sent);
  TestRoot r;
  ServiceFixture fx;
  QVERIFY(fx.started);
  fx.apply(r.platform());
  fx.server.on("GET", "/api/reports", box(0, {}));
  storeKey(listToken, accessKey);
  VPNController c(r.platform(), Startup::ReadOnly);
  QCOMPARE(c.reportKey(), sent);
  run(c.refreshReports());
  const auto got = fx.server.requests("GET", "/api/reports");
  QCOMPARE(got.size(), std::size_t(1));
  QCOMPARE(QString::fromStdString(got.front().header("X-Tessel-Key")), sent);
  QVERIFY(!got.front().header("X-Tessel-Build").empty());
}

void TestReports::refresh_data() {
  QTest::addColumn<QByteArray>("cardsBefore"); // reports.json in the container; empty: none
  QTest::addColumn<QByteArray>("closedBefore");
  QTest::addColumn<QList<QByteArray>>("items");
  QTest::addColumn<bool>("writeFails");
  QTest::addColumn<QByteArray>("cardsAfter"); // expected reports.json (compact JSON)
  QTest::addColumn<QStringList>("acked");
  QTest::addColumn<QStringList>("announced");
  QTest::addColumn<QStringList>("events");

  const QByteArray pending = R"([{"id":"r1","text":"Мой текст","note":"","confirmed":false,"pending":true,"at":5.0}])";
  QTest::newRow("answer for a pending card")
      << pending << QByteArray()
      << QList<QByteArray>{readyJson("r1", "Их текст", true, "  шаг 1\n\n\tшаг 2 \n", {"a.ru", "b.ru"})} << false
      << QByteArray(
             R"([{"id":"r1","text":"Их текст","note":"шаг 1\n\n\tшаг 2","confirmed":true,"pending":false,"at":5.0}])")
      << QStringList{"r1"} << QStringList{"r1"}
      << QStringList{"report.trace шаг 1", "report.trace шаг 2", "report.done id=r1 confirmed=1 domains=a.ru,b.ru"};
  QTest::newRow("empty answer text keeps the user's text")
      << pending << QByteArray() << QList<QByteArray>{readyJson("r1", "", false, "")} << false
      << QByteArray(R"([{"id":"r1","text":"Мой текст","note":"","confirmed":false,"pending":false,"at":5.0}])")
      << QStringList{"r1"} << QStringList{"r1"} << QStringList{"report.done id=r1 confirmed=0 domains="};
  QTest::newRow("closed id ignored but acked")
      << QByteArray() << QByteArray(R"(["r9"])") << QList<QByteArray>{readyJson("r9", "x", true, "t")} << false
      << QByteArray() << QStringList{"r9"} << QStringList{} << QStringList{};
  QTest::newRow("second copy of an answer changes nothing, still acked")
      << QByteArray(R"([{"id":"r1","text":"A","note":"n","confirmed":true,"pending":false,"at":5.0}])") << QByteArray()
      << QList<QByteArray>{readyJson("r1", "B", false, "other")} << false
      << QByteArray(R"([{"id":"r1","text":"A","note":"n","confirmed":true,"pending":false,"at":5.0}])")
      << QStringList{"r1"} << QStringList{} << QStringList{};
  QTest::newRow("answer never staged is appended answered")
      << QByteArray() << QByteArray() << QList<QByteArray>{readyJson("r2", "Их", false, "")} << false
      << QByteArray(R"([{"id":"r2","text":"Их","note":"","confirmed":false,"pending":false,"at":1767225600.0}])")
      << QStringList{"r2"} << QStringList{"r2"} << QStringList{"report.done id=r2 confirmed=0 domains="};
  QTest::newRow("card write fails: not announced, not acked; the ignored one still acked")
      << QByteArray() << QByteArray(R"(["r9"])")
      << QList<QByteArray>{readyJson("r2", "Их", false, ""), readyJson("r9", "x", true, "")} << true << QByteArray()
      << QStringList{"r9"} << QStringList{} << QStringList{};
  // Its bytes are kept beside it (checked below); the answer is stored as into an empty list.
  QTest::newRow("undecodable reports.json is moved aside and the answer stored")
      << QByteArray("[{\"id\":") << QByteArray() << QList<QByteArray>{readyJson("r2", "Их", false, "")} << false
      << QByteArray(R"([{"id":"r2","text":"Их","note":"","confirmed":false,"pending":false,"at":1767225600.0}])")
      << QStringList{"r2"} << QStringList{"r2"}
      << QStringList{"state.aside name=reports.json as=reports.json.undecodable-20260101T000000Z",
                     "report.done id=r2 confirmed=0 domains="};
}

void TestReports::refresh() {
  QFETCH(QByteArray, cardsBefore);
  QFETCH(QByteArray, closedBefore);
  QFETCH(QList<QByteArray>, items);
  QFETCH(bool, writeFails);
  QFETCH(QByteArray, cardsAfter);
  QFETCH(QStringList, acked);
  QFETCH(QStringList, announced);
  QFETCH(QStringList, events);
  TestRoot r;
  ServiceFixture fx;
  QVERIFY(fx.started);
  fx.apply(r.platform());
  fx.server.on("GET", "/api/reports", box(2, items));
  fx.server.on("POST", "/api/reports/ack", HttpResponse::json(200, "{}"));
  storeKey("LT-1", "AK-1");
  const QString file = r.container() + "/reports.json";
  if (!cardsBefore.isEmpty()) TestRoot::writeFile(file, cardsBefore);
  if (!closedBefore.isEmpty()) TestRoot::writeFile(r.container() + "/reports-closed.json", closedBefore);
  if (writeFails) {
    QVERIFY(QDir().mkpath(file));
    QVERIFY(QDir().mkpath(r.privateSupport() + "/reports.json"));
  }
  VPNController c(r.platform(), Startup::ReadOnly);
  run(c.refreshReports());

  QCOMPARE(c.reportSlots(), 2);
  if (!writeFails) QCOMPARE(QFile::exists(file) ? TestRoot::readFile(file) : QByteArray(), cardsAfter);
  QCOMPARE(bodyIds(fx.server.requests("POST", "/api/reports/ack")), acked);
  for (const auto &ack : fx.server.requests("POST", "/api/reports/ack")) {
    QCOMPARE(ack.header("X-Tessel-Key"), std::string("LT-1"));
    QCOMPARE(ack.header("Content-Type"), std::string("application/json"));
  }
  QStringList notified;
  for (const auto &n : r.notifications().delivered()) {
    notified.append(n.identifier.mid(7));
    QVERIFY(n.identifier.startsWith("report."));
    QCOMPARE(n.title, QString("Обращение обработано"));
  }
  QCOMPARE(notified, announced);
  QCOMPARE(int(r.signals_().posted().count("app.tesselvpn.reports")), int(announced.size()));
  for (const QString &e : events) QVERIFY2(logCount(e) == 1, qPrintable(e + "\n" + VPNLog::exportText()));
  QCOMPARE(logCount("report.done"), int(announced.size()));
  QCOMPARE(ids(c.reports()), ids(c.reportInbox().read()));
  // A copy that did not decode is kept whole beside the new file; a decodable one never moves.
  const auto aside = TestRoot::asideCopies(r.container(), "reports.json");
  if (writeFails || cardsBefore.isEmpty() || QJsonDocument::fromJson(cardsBefore).isArray()) QVERIFY(aside.isEmpty());
  else QCOMPARE(aside.values(), QList<QByteArray>{cardsBefore});
}

void TestReports::refreshWithoutKeySendsNothing() {
  TestRoot r;
  ServiceFixture fx;
  QVERIFY(fx.started);
  fx.apply(r.platform());
  VPNController c(r.platform(), Startup::ReadOnly);
  QVERIFY(c.reportKey().isEmpty());
  run(c.refreshReports());
  // A sentinel request made afterwards is the first one the server sees.
  QCoro::waitFor(tessel::test::catching(API::send(fx.request("/sentinel"))));
  QCOMPARE(fx.server.requestCount(), std::size_t(1));
  QCOMPARE(fx.server.requests().front().path, std::string("/sentinel"));
}

void TestReports::dismiss_data() {
  QTest::addColumn<int>("closedBefore"); // ids c1..cN already closed
  QTest::addColumn<int>("slotsBefore");
  QTest::addColumn<int>("slotsAfter");
  QTest::addColumn<QString>("firstClosed");
  QTest::addColumn<int>("closedAfter");
  QTest::newRow("first close") << 0 << 2 << 1 << "r1" << 1;
  QTest::newRow("25th close drops the oldest id") << 24 << 3 << 2 << "c2" << 24;
  QTest::newRow("slots at 0 stay at 0") << 3 << 0 << 0 << "c1" << 4;
}

void TestReports::dismiss() {
  QFETCH(int, closedBefore);
  QFETCH(int, slotsBefore);
  QFETCH(int, slotsAfter);
  QFETCH(QString, firstClosed);
  QFETCH(int, closedAfter);
  TestRoot r;
  ServiceFixture fx;
  QVERIFY(fx.started);
  fx.apply(r.platform());
  fx.server.on("POST", "/api/reports",
               HttpResponse::json(200, R"({"id":"r1","status":"q","slots":)" + std::to_string(slotsBefore) + "}"));
  fx.server.on("POST", "/api/reports/dismiss", HttpResponse::json(200, "{}"));
  storeKey("LT-1", "AK-1");
  QStringList closed;
  for (int i = 1; i <= closedBefore; ++i) closed.append(QStringLiteral("c%1").arg(i));
  if (!closed.isEmpty()) AppFiles::write(closed, ReportInbox::kClosedFile);
  r.notifications().add("report.r1", "t", "b");
  VPNController c(r.platform(), Startup::ReadOnly);
  std::optional<bool> sent;
  QCoro::waitFor([&]() -> QCoro::Task<> { sent = co_await c.submitReport("Сайт"); }());
  QCOMPARE(sent, std::optional<bool>(true));
  QCOMPARE(c.reportSlots(), slotsBefore);
  QCOMPARE(ids(c.reports()), QStringList{"r1"});

  c.dismissReport("r1");
  QCOMPARE(c.reports().size(), std::size_t(0));
  QCOMPARE(c.reportSlots(), slotsAfter);
  const QStringList after = c.reportInbox().closed();
  QCOMPARE(int(after.size()), closedAfter);
  QCOMPARE(after.first(), firstClosed);
  QCOMPARE(after.last(), QString("r1"));
  QVERIFY(r.notifications().delivered().empty());
  QTRY_COMPARE(c.reportInbox().runningReleases(), 0);
  QCOMPARE(bodyIds(fx.server.requests("POST", "/api/reports/dismiss")), QStringList{"r1"});
  QCOMPARE(fx.server.requests("POST", "/api/reports/dismiss").front().header("X-Tessel-Key"), std::string("LT-1"));
  QCOMPARE(logCount("report.dismiss id=r1"), 1);
  QCOMPARE(logCount("report.dismiss.fail"), 0);
  // An answer for the closed report is ignored from now on.
  fx.server.on("GET", "/api/reports", box(0, {readyJson("r1", "x", true, "")}));
  run(c.refreshReports());
  QCOMPARE(c.reports().size(), std::size_t(0));
  QCOMPARE(bodyIds(fx.server.requests("POST", "/api/reports/ack")), QStringList{"r1"});
}

void TestReports::releaseGivesUpAfterThreeTriesOneSecondApart() {
  TestRoot r;
  ServiceFixture fx;
  QVERIFY(fx.started);
  fx.apply(r.platform());
  fx.server.on("POST", "/api/reports/dismiss", HttpResponse::empty(500));
  storeKey("LT-1", "AK-1");
  VPNController c(r.platform(), Startup::ReadOnly);
  const auto tries = [&] { return fx.server.requests("POST", "/api/reports/dismiss").size(); };
  c.dismissReport("r7");
  for (std::size_t n = 1; n <= 2; ++n) {
    // The failed try is followed by a one-second wait on the clock (the requests' own 12 s time-outs
    // are further away).
    QTRY_COMPARE(tries(), n);
    // The server counts the try before the client has read its answer: wait for the pause itself (the
    // request's 12 s time-out is pending too while the answer is on its way).
    QTRY_VERIFY(c.reportInbox().runningReleases() == 1 && r.clock().nextDue() == std::optional(Clock::Duration(1000)));
    QCOMPARE(r.clock().advance(999ms), 0);
    QCOMPARE(tries(), n);
    QCOMPARE(r.clock().advance(1ms), 1);
  }
  QTRY_COMPARE(c.reportInbox().runningReleases(), 0);
  QCOMPARE(tries(), std::size_t(3));
  QCOMPARE(logCount("report.dismiss.fail id=r7"), 1);
  QCOMPARE(logCount("report.dismiss id="), 0);
}

void TestReports::atOutOfRangeCountsAsZero_data() {
  QTest::addColumn<QByteArray>("at");
  QTest::addColumn<double>("read");
  QTest::addColumn<QString>("line");
  QTest::newRow("0: no date") << QByteArray("0") << 0.0 << "T";
  QTest::newRow("2024-05-01") << QByteArray("1714564800") << 1714564800.0 << "T · 1 мая";
  QTest::newRow("negative") << QByteArray("-5") << 0.0 << "T";
  QTest::newRow("beyond year 9999") << QByteArray("1e300") << 0.0 << "T";
}

void TestReports::atOutOfRangeCountsAsZero() {
  QFETCH(QByteArray, at);
  QFETCH(double, read);
  QFETCH(QString, line);
  TestRoot r;
  TestRoot::writeFile(r.container() + "/reports.json", R"([{"id":"a","text":"T","at":)" + at + "}]");
  VPNController c(r.platform(), Startup::ReadOnly);
  QCOMPARE(c.reports().size(), std::size_t(1));
  QCOMPARE(c.reports().front().at, read);
  QCOMPARE(ReportInbox::line(c.reports().front()), line);
  ReportCard odd{"b", "T", false, false, std::numeric_limits<double>::quiet_NaN(), ""};
  QCOMPARE(ReportInbox::line(odd), QString("T"));
  odd.at = std::numeric_limits<double>::infinity();
  QCOMPARE(ReportInbox::line(odd), QString("T"));
}

// A file that does not decode would stall every later send: it is moved aside (bytes kept, logged) and
// the next change starts from an empty list.
void TestReports::undecodableCardsAreMovedAside() {
  TestRoot r;
  const QString file = r.container() + "/reports.json";
  const QByteArray broken("[{\"id\":\"a\",");
  TestRoot::writeFile(file, broken);
  ReportInbox inbox(r.platform());
  inbox.stage("r1", "Сайт");
  QCOMPARE(ids(inbox.read()), QStringList{"r1"});
  const QString asideName = "reports.json.undecodable-20260101T000000Z";
  QCOMPARE(TestRoot::asideCopies(r.container(), "reports.json"), (QMap<QString, QByteArray>{{asideName, broken}}));
  QCOMPARE(logCount("state.aside name=reports.json as=" + asideName), 1);
  // Again within the same second: a second copy beside the first, which stays as it was.
  TestRoot::writeFile(file, broken + "x");
  inbox.remove("a");
  QVERIFY(!QFile::exists(file));
  QCOMPARE(TestRoot::asideCopies(r.container(), "reports.json"),
           (QMap<QString, QByteArray>{{asideName, broken}, {asideName + "-2", broken + "x"}}));
  // The closed list still takes the id; a closed id is never staged.
  QCOMPARE(inbox.closed(), QStringList{"a"});
  TestRoot::writeFile(file, "[]");
  inbox.stage("a", "Сайт");
  QCOMPARE(TestRoot::readFile(file), QByteArray("[]"));
  inbox.stage("r1", "Сайт");
  QCOMPARE(ids(inbox.read()), QStringList{"r1"});
}

QTEST_GUILESS_MAIN(TestReports)
#include "tst_reports.moc"
