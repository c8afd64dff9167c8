// The main window's content model over a real controller: the power button's action, the traffic
// refresh while connected and shown, the bounce once per transition, the update run, sending a report
// and the polling after it, and the activation sequence; delays on the virtual clock, requests against
// the HTTPS test server (with the development service where a whole account is needed).
#include "core/account/accountfiles.h"
#include "core/controller/vpncontroller.h"
#include "core/netlog/netlog.h"
#include "core/state/appfiles.h"
#include "core/window/contentmodel.h"
#include "devservice.h"
#include "net/servicefixture.h"
#include "support/samples.h"
#include "support/testroot.h"

#include <QtTest>
#include <memory>

using namespace tessel;
using namespace std::chrono_literals;
using tessel::standin::HttpResponse;
using tessel::test::ServiceFixture;
using tessel::test::TestRoot;

namespace tessel::test {

// A controller that has read its tunnel configuration, so the sim's status changes reach it.
std::unique_ptr<VPNController> loadedController(TestRoot &root) {
  auto c = std::make_unique<VPNController>(root.platform(), Startup::LocalChanges);
  (void)QTest::qWaitFor([&] { return c->managerLoaded(); }, 5000);
  TestRoot::drainEvents();
  return c;
}

// The counter requests handed to the tunnel provider so far.
int statsAsked(TestRoot &root) {
  int n = 0;
  for (const QByteArray &m : root.tunnels().messages) n += m.contains("\"stats\"") ? 1 : 0;
  return n;
}

// Lets the replies of the provider arrive, then moves the clock on.
void passTime(TestRoot &root, Clock::Duration d) {
  TestRoot::drainEvents();
  root.clock().advance(d);
  TestRoot::drainEvents();
}

int eventCount(const QString &line) { return int(TestRoot::events().count(line)); }

void storeKey() {
  AppFiles::write(SessionFile{QStringLiteral("AK-1")}, SessionFile::kFile);
  VPNProfile p = sampleProfile(QStringLiteral("p"));
  p.listToken = QStringLiteral("LT-1");
  p.apiCertSHA256.reset();
  AppFiles::write(p, VPNProfile::kFile);
}

// Whether the task has returned.
QCoro::Task<> marking(QCoro::Task<> task, std::shared_ptr<bool> done) {
  co_await std::move(task);
  *done = true;
}

// "METHOD /path" of every request so far.
QStringList requestLines(const standin::TestHttpsServer &server) {
  QStringList out;
  for (const auto &r : server.requests()) out << QString::fromStdString(r.method + " " + r.path);
  return out;
}

} // namespace tessel::test

using namespace tessel::test;

class TestContentModel : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void toggle_data();
  void toggle();
  void trafficOnlyWhileConnectedAndShown_data();
  void trafficOnlyWhileConnectedAndShown();
  void trafficGoesOnWhenTheProviderIsSilent();
  void kickOncePerTransition();
  void secondUpdatePressStartsNoRun();
  void reportSendThenPolls_data();
  void reportSendThenPolls();
  void failedSendKeepsTheComposer();
  void activationSequenceInOrderAndJoined();
  void viewPresetChecked_data();
  void viewPresetChecked();
};

void TestContentModel::toggle_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("pending"); // "", "connect" (wish and account under way), "preparing" alone
  QTest::addColumn<QString>("power");
  QTest::addColumn<bool>("connects");
  QTest::newRow("invalid") << 0 << ""
                           << "off" << true;
  QTest::newRow("disconnected") << 1 << ""
                                << "off" << true;
  QTest::newRow("connecting") << 2 << ""
                              << "busy" << false;
  QTest::newRow("connected") << 3 << ""
                             << "connected" << false;
  QTest::newRow("reasserting") << 4 << ""
                               << "busy" << false;
  QTest::newRow("disconnecting") << 5 << ""
                                 << "busy" << false;
  QTest::newRow("connect wish pending") << 1 << "connect"
                                        << "busy" << false;
  QTest::newRow("preparing without a wish") << 1 << "preparing"
                                            << "busy" << false;
}

void TestContentModel::toggle() {
  QFETCH(int, status);
  QFETCH(QString, pending);
  QFETCH(QString, power);
  QFETCH(bool, connects);
  TestRoot r;
  ServiceFixture fx;
  QVERIFY(fx.started);
  fx.apply(r.platform());
  // Account preparation never gets its answer (the server stops at the end of the test).
  HttpResponse never = HttpResponse::empty(503);
  never.delay = 60s;
  fx.server.setFallback([never](const standin::HttpRequest &) { return never; });
  auto c = loadedController(r);
  r.tunnels().setStatus(status);
  QTRY_COMPARE(c->status(), status);
  if (!pending.isEmpty()) {
    c->setConnected(true);
    QTRY_VERIFY(c->preparing());
    if (pending == "preparing") {
      c->setConnected(false);
      QVERIFY(c->intentVariant().isNull());
    }
  }
  ContentModel m;
  m.setVpn(c.get());
  QCOMPARE(m.power(), power);
  QCOMPARE(m.busy(), power == "busy");
  const int stops = eventCount("tun.stop by=user");
  m.toggleTunnel();
  if (connects) {
    QCOMPARE(c->intentVariant().toString(), QString("connect"));
    QCOMPARE(eventCount("tun.stop by=user"), stops);
  } else {
    QCOMPARE(eventCount("tun.stop by=user"), stops + 1);
    QVERIFY(c->intentVariant().toString() != "connect");
  }
}

void TestContentModel::trafficOnlyWhileConnectedAndShown_data() {
  QTest::addColumn<QString>("stop");
  QTest::newRow("disconnected") << "status";
  QTest::newRow("no longer shown") << "hidden";
}

void TestContentModel::trafficOnlyWhileConnectedAndShown() {
  QFETCH(QString, stop);
  TestRoot r;
  auto c = loadedController(r);
  r.tunnels().setStatus(1);
  QTRY_COMPARE(c->status(), 1);
  ContentModel m;
  m.setVpn(c.get());
  m.setShown(true);
  passTime(r, 10s);
  QCOMPARE(statsAsked(r), 0);

  r.tunnels().setStatus(3);
  QTRY_COMPARE(statsAsked(r), 1);
  for (int i = 2; i <= 4; ++i) {
    passTime(r, 2s);
    QCOMPARE(statsAsked(r), i);
  }
  // The same status notified again keeps the loop running as it was.
  Q_EMIT r.tunnels().statusDidChange(3);
  TestRoot::drainEvents();
  QCOMPARE(statsAsked(r), 4);
  passTime(r, 2s);
  QCOMPARE(statsAsked(r), 5);
  // Shown again: asked at once, then every 2 s.
  m.setShown(false);
  passTime(r, 10s);
  QCOMPARE(statsAsked(r), 5);
  m.setShown(true);
  QCOMPARE(statsAsked(r), 6);
  passTime(r, 2s);
  QCOMPARE(statsAsked(r), 7);

  // Stopped within one period: the loop asleep ends without asking again.
  if (stop == "status") {
    r.tunnels().setStatus(1);
    QTRY_COMPARE(c->status(), 1);
  } else {
    m.setShown(false);
  }
  passTime(r, 2s);
  passTime(r, 60s);
  QCOMPARE(statsAsked(r), 7);
  QCOMPARE(r.clock().pending(), size_t(0));
}

void TestContentModel::trafficGoesOnWhenTheProviderIsSilent() {
  TestRoot r;
  using Reply = SimTunnelManagers::Reply;
  r.tunnels().setReply("stats", Reply{Reply::Kind::Text, R"({"rx":5,"tx":6})"});
  auto c = loadedController(r);
  r.tunnels().setStatus(3);
  QTRY_COMPARE(c->status(), 3);
  ContentModel m;
  m.setVpn(c.get());
  m.setShown(true);
  QTRY_COMPARE(c->received(), quint64(5));
  QCOMPARE(statsAsked(r), 1);
  // The provider stops answering: each request ends at its 5 s time-out with zeros, then the pause.
  r.tunnels().setReply("stats", Reply{Reply::Kind::Silent, {}});
  passTime(r, 2s);
  QCOMPARE(statsAsked(r), 2);
  passTime(r, 4s);
  QCOMPARE(c->received(), quint64(5));
  passTime(r, 1s);
  QCOMPARE(c->received(), quint64(0));
  QCOMPARE(statsAsked(r), 2);
  passTime(r, 2s);
  QCOMPARE(statsAsked(r), 3);
  // It answers again: the counters come back at the next request after the time-out.
  r.tunnels().setReply("stats", Reply{Reply::Kind::Text, R"({"rx":7,"tx":8})"});
  passTime(r, 5s);
  passTime(r, 2s);
  QCOMPARE(statsAsked(r), 4);
  QCOMPARE(c->received(), quint64(7));
  QCOMPARE(c->sent(), quint64(8));
}

void TestContentModel::kickOncePerTransition() {
  TestRoot r;
  auto c = loadedController(r);
  r.tunnels().setStatus(1);
  QTRY_COMPARE(c->status(), 1);
  ContentModel m;
  m.setVpn(c.get());
  QSignalSpy kicks(&m, &ContentModel::connectedKickChanged);
  r.tunnels().setStatus(3);
  QTRY_VERIFY(m.connectedKick());
  QCOMPARE(kicks.size(), 1);
  r.clock().advance(39ms);
  QVERIFY(m.connectedKick());
  r.clock().advance(1ms);
  QVERIFY(!m.connectedKick());
  QCOMPARE(kicks.size(), 2);

  // The same status notified again is no transition.
  QSignalSpy statuses(c.get(), &VPNController::statusChanged);
  Q_EMIT r.tunnels().statusDidChange(3);
  QTRY_COMPARE(statuses.size(), 1);
  r.clock().advance(100ms);
  QCOMPARE(kicks.size(), 2);
  QVERIFY(!m.connectedKick());

  r.tunnels().setStatus(1);
  QTRY_COMPARE(c->status(), 1);
  r.tunnels().setStatus(3);
  QTRY_COMPARE(kicks.size(), 3);
  QVERIFY(m.connectedKick());
  r.clock().advance(40ms);
  QCOMPARE(kicks.size(), 4);
  QVERIFY(!m.connectedKick());
}

void TestContentModel::secondUpdatePressStartsNoRun() {
  TestRoot r;
  ServiceFixture fx;
  QVERIFY(fx.started);
  fx.apply(r.platform());
  fx.server.on("GET", "/mac-update.json", HttpResponse::empty(500));
  VPNController c(r.platform(), Startup::ReadOnly);
  ContentModel m;
  m.setVpn(&c);
  QSignalSpy busy(&m, &ContentModel::updateBusyChanged);
  m.openUpdate();
  QVERIFY(m.updateBusy());
  m.openUpdate();
  QTRY_VERIFY(!m.updateBusy());
  QCOMPARE(busy.size(), 2);
  QCOMPARE(fx.server.requests("GET", "/mac-update.json").size(), size_t(1));
  QCOMPARE(m.updateNote(), qtTrId("home.update.network"));
  // A press after the run has ended starts the next one, the note cleared meanwhile.
  m.openUpdate();
  QVERIFY(m.updateBusy());
  QCOMPARE(m.updateNote(), QString());
  QTRY_VERIFY(!m.updateBusy());
  QCOMPARE(fx.server.requests("GET", "/mac-update.json").size(), size_t(2));
}

void TestContentModel::reportSendThenPolls_data() {
  QTest::addColumn<int>("closedAfter"); // the model goes after this many polls; 8: it stays
  QTest::newRow("all eight") << 8;
  QTest::newRow("window closed after two") << 2;
  QTest::newRow("window closed before the first") << 0;
}

void TestContentModel::reportSendThenPolls() {
  QFETCH(int, closedAfter);
  TestRoot r;
  ServiceFixture fx;
  QVERIFY(fx.started);
  fx.apply(r.platform());
  fx.server.on("POST", "/api/reports", HttpResponse::json(200, R"({"id":"r1","status":"queued","slots":1})"));
  fx.server.on("GET", "/api/reports", HttpResponse::json(200, R"({"slots":1,"items":[]})"));
  storeKey();
  VPNController c(r.platform(), Startup::ReadOnly);
  auto m = std::make_unique<ContentModel>();
  m->setVpn(&c);
  m->openComposer();
  m->setReportText(QStringLiteral("  Сайт не открывается "));
  QVERIFY(m->canSendReport());
  m->sendReport();
  QVERIFY(m->reportSending());
  QVERIFY(!m->canSendReport());
  m->sendReport(); // nothing while sending
  QTRY_VERIFY(!m->reportSending());
  QCOMPARE(fx.server.requests("POST", "/api/reports").size(), size_t(1));
  QVERIFY(!m->reporting());
  QCOMPARE(m->reportText(), QString());
  QCOMPARE(c.reports().size(), size_t(1));

  const auto gets = [&] { return int(fx.server.requests("GET", "/api/reports").size()); };
  QSignalSpy slotReports(&c, &VPNController::reportSlotsChanged);
  for (int i = 1; i <= 8; ++i) {
    if (i - 1 == closedAfter) m.reset();
    // Each poll comes 4 s after the one before has ended.
    r.clock().advance(3999ms);
    TestRoot::drainEvents();
    QCOMPARE(gets(), i - 1);
    r.clock().advance(1ms);
    if (!m) break;
    QTRY_COMPARE(gets(), i);
    QTRY_COMPARE(slotReports.size(), i);
  }
  // One more period (a longer step would also run out the time-outs of requests started inside it). A
  // fetch of our own is the sentinel: a poll due meanwhile would have gone out before it.
  passTime(r, 4s);
  QCoro::waitFor(c.refreshReports());
  QCOMPARE(gets(), std::min(closedAfter, 8) + 1);
}

void TestContentModel::failedSendKeepsTheComposer() {
  TestRoot r;
  ServiceFixture fx;
  QVERIFY(fx.started);
  fx.apply(r.platform());
  fx.server.on("POST", "/api/reports", HttpResponse::empty(500));
  storeKey();
  VPNController c(r.platform(), Startup::ReadOnly);
  ContentModel m;
  m.setVpn(&c);
  m.openComposer();
  m.setReportText(QStringLiteral("Сайт"));
  m.sendReport();
  QTRY_VERIFY(!m.reportSending());
  QVERIFY(m.reporting());
  QCOMPARE(m.reportText(), QString("Сайт"));
  QVERIFY(m.canSendReport());
  QCOMPARE(c.reportError(), qtTrId("report.fail"));
  passTime(r, 4s);
  QCoro::waitFor(c.refreshReports());
  QCOMPARE(fx.server.requests("GET", "/api/reports").size(), size_t(1));
}

void TestContentModel::activationSequenceInOrderAndJoined() {
  TestRoot r;
  ServiceFixture fx;
  QVERIFY(fx.started);
  fx.apply(r.platform());
  devservice::DevService dev(
      {.version = 1,
       .names = devservice::DevService::readNames((sourceDir() + "/resources/blocked.txt").toStdString())});
  dev.install(fx.server);
  storeKey();
  const NetRecord record{.v = 1,
                         .hour = NetLog::hourStamp(r.clock().now()),
                         .net = QStringLiteral("wifi:home"),
                         .verdict = QStringLiteral("open"),
                         .allowed = true,
                         .platform = QStringLiteral("linux"),
                         .build = 100,
                         .ip = QStringLiteral("192.0.2.7")};
  QVERIFY(NetQueue::write({record}));
  VPNController c(r.platform(), Startup::ReadOnly);
  QVERIFY(!c.updateRequired());
  ContentModel m;
  m.setVpn(&c);
  m.activated();
  // The queue's upload starts at once, before the lists are asked for.
  QVERIFY(c.netLog().sending());

  // A second activation reads the notice at once and then joins the run in flight.
  TestRoot::writeFile(r.container() + "/notice.json", R"({"updateRequired":true,"announced":true})");
  auto joined = std::make_shared<bool>(false);
  (void)marking(c.becomeActive(), joined);
  QVERIFY(c.updateRequired());
  QVERIFY(!*joined);
  QTRY_VERIFY_WITH_TIMEOUT(*joined, 20000);
  QTRY_VERIFY(!c.netLog().sending());

  const QStringList lines = requestLines(fx.server);
  QCOMPARE(lines.count("POST /api/netlog"), 1);
  QCOMPARE(lines.count("GET /api/domains"), 1);
  QCOMPARE(lines.count("GET /api/reports"), 1);
  const qsizetype domains = lines.indexOf("GET /api/domains");
  const qsizetype reports = lines.indexOf("GET /api/reports");
  const qsizetype account = lines.indexOf("GET /config.json");
  QVERIFY2(domains >= 0 && domains < reports && reports < account, qPrintable(lines.join('\n')));
  QCOMPARE(QString::fromStdString(fx.server.requests("GET", "/api/reports").front().header("X-Tessel-Key")),
           QString("LT-1"));
  QVERIFY(NetQueue::read().records.empty());
  QVERIFY(lines.contains("POST /api/session"));
  QVERIFY(c.account().has_value());
}

// The view state a screenshot starts from: each key's value checked, the error naming the key; what
// reads is set.
void TestContentModel::viewPresetChecked_data() {
  QTest::addColumn<QByteArray>("view");
  QTest::addColumn<QString>("error");
  QTest::newRow("all of it") << QByteArray(R"({"path":["lists"],"reportText":"hi","updateNote":"n","showingAdd":true,
      "reporting":true,"reportSending":true,"updateBusy":true,"sheet":{"kind":"domain","value":"a.b","invalid":true}})")
                             << QString();
  QTest::newRow("no note") << QByteArray(R"({"updateNote":null})") << QString();
  QTest::newRow("path not a list") << QByteArray(R"({"path":"lists"})")
                                   << R"("view.path" must be an array of screen names)";
  QTest::newRow("path with a number") << QByteArray(R"({"path":["lists",1]})")
                                      << R"("view.path" must be an array of screen names)";
  QTest::newRow("report text a number") << QByteArray(R"({"reportText":1})") << R"("view.reportText" must be a text)";
  QTest::newRow("note a number") << QByteArray(R"({"updateNote":1})") << R"("view.updateNote" must be a text or null)";
  QTest::newRow("flag a text") << QByteArray(R"({"updateBusy":"yes"})") << R"("view.updateBusy" must be true or false)";
  QTest::newRow("sheet a list") << QByteArray(R"({"sheet":[]})") << R"("view.sheet" must be an object)";
  QTest::newRow("sheet field unknown") << QByteArray(R"({"sheet":{"colour":"red"}})")
                                       << R"(unknown key "view.sheet.colour")";
  QTest::newRow("sheet kind a number") << QByteArray(R"({"sheet":{"kind":1}})")
                                       << R"("view.sheet.kind" must be a text)";
  QTest::newRow("sheet invalid a text") << QByteArray(R"({"sheet":{"invalid":"no"}})")
                                        << R"("view.sheet.invalid" must be true or false)";
  QTest::newRow("unknown key") << QByteArray(R"({"colour":"red"})") << R"(unknown key "view.colour")";
}

void TestContentModel::viewPresetChecked() {
  QFETCH(QByteArray, view);
  QFETCH(QString, error);
  ContentModel m;
  QCOMPARE(m.apply(QJsonDocument::fromJson(view).object()), error);
  if (!error.isEmpty()) return;
  if (view.contains("path")) {
    QCOMPARE(m.path(), QStringList{"lists"});
    QCOMPARE(m.reportText(), QString("hi"));
    QCOMPARE(m.updateNote(), QString("n"));
    QVERIFY(m.showingAdd() && m.reporting() && m.reportSending() && m.updateBusy());
    QCOMPARE(m.sheetPreset().value("value").toString(), QString("a.b"));
  } else {
    QCOMPARE(m.updateNote(), QString());
  }
}

QTEST_GUILESS_MAIN(TestContentModel)
#include "tst_contentmodel.moc"
