// The tunnel service's core on recording fakes and virtual time: who may do what, the status
// sequences, failover through the entries, network changes, the guard's union per uid and its
// rebuild, the provider messages, the routes, and the tunnel brought back after a restart.
#include "fakes.h"

#include <QtTest>

#include <sys/stat.h>

using namespace tessel::tunneld;
using namespace tessel::tunneld::test;

namespace {

constexpr uid_t kAlice = 1500, kBob = 1600;

std::vector<std::string> prefixTexts(const std::vector<Prefix4> &v) {
  std::vector<std::string> out;
  for (const auto &p : v) out.push_back(toString(p));
  return out;
}

json decodedReply(const json &reply) {
  if (!reply.contains("reply") || reply["reply"].is_null()) return nullptr;
  return json::parse(*fromBase64(reply["reply"].get<std::string>()));
}

} // namespace

class TestTunneldService : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void greetingAndProperties() {
    QTemporaryDir dir;
    Rig rig(dir);
    const ClientId c = rig.client(kAlice);
    QCOMPARE(rig.lines[c].size(), std::size_t(1));
    const json g = rig.lines[c][0];
    QCOMPARE(g["service"], "tessel-tunneld");
    QCOMPARE(g["protocol"], 1);
    QCOMPARE(g["bundleVersion"], "321");
    QCOMPARE(g["shortVersion"], "3.2");
    const json p = rig.request(c, {{"op", "properties"}});
    QCOMPARE(p["ok"], true);
    QCOMPARE(p["bundleVersion"], "321");
  }

  void saveAndLoadAreTheCallersOwn() {
    QTemporaryDir dir;
    Rig rig(dir);
    const ClientId a = rig.client(kAlice), b = rig.client(kBob);
    const json conf = configurationJson(profileJson());
    QCOMPARE(rig.request(a, {{"op", "save"}, {"configuration", conf}})["ok"], true);
    const json mine = rig.request(a, {{"op", "load"}});
    QCOMPARE(mine["configuration"], conf);
    QCOMPARE(mine["status"], 1);
    // Bob reads his own (none), never Alice's.
    const json his = rig.request(b, {{"op", "load"}});
    QVERIFY(his["configuration"].is_null());
    // The private key stays in the state folder, 0600, never in the log.
    struct stat st {};
    QCOMPARE(::stat((rig.folder + "/config-" + std::to_string(kAlice) + ".json").c_str(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QCOMPARE(::stat(rig.folder.c_str(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0700));
    for (const auto &l : rig.log) QVERIFY(l.find(key('\x11')) == std::string::npos);
  }

  void access_data() {
    QTest::addColumn<QString>("who");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("error"); // empty: ok
    QTest::newRow("another uid starts") << "bob"
                                        << "start"
                                        << "busy";
    QTest::newRow("another uid stops") << "bob"
                                       << "stop"
                                       << "not-owner";
    QTest::newRow("root stops") << "root"
                                << "stop"
                                << "";
    QTest::newRow("the owner stops") << "alice"
                                     << "stop"
                                     << "";
    QTest::newRow("the owner starts again") << "alice"
                                            << "start"
                                            << "";
  }
  void access() {
    QFETCH(QString, who);
    QFETCH(QString, op);
    QFETCH(QString, error);
    QTemporaryDir dir;
    Rig rig(dir);
    const ClientId a = rig.client(kAlice);
    rig.prepare(a);
    QCOMPARE(rig.start(a)["ok"], true);
    const uid_t uid = who == "bob" ? kBob : who == "root" ? 0 : kAlice;
    const ClientId c = who == "alice" ? a : rig.client(uid);
    if (uid == kBob) rig.prepare(c);
    const json r = op == "start" ? rig.start(c) : rig.request(c, {{"op", "stop"}});
    if (error.isEmpty()) {
      QCOMPARE(r["ok"], true);
    } else {
      QCOMPARE(r["ok"], false);
      QCOMPARE(QString::fromStdString(r["error"].get<std::string>()), error);
      QCOMPARE(rig.service->owner(), std::optional<uid_t>(kAlice));
      // Bob's status reads 1: the running tunnel is not his.
      QCOMPARE(rig.request(c, {{"op", "load"}})["status"], 1);
      // A stats message from him gets nothing of Alice's tunnel.
      const json m = rig.request(c, {{"op", "message"}, {"data", toBase64("{\"stats\":true}")}});
      QVERIFY(m["reply"].is_null());
    }
    if (op == "stop" && error.isEmpty()) {
      QVERIFY(!rig.service->owner());
      // The events went to the owner's client only.
      QCOMPARE(rig.statuses(a), (std::vector<int>{2, 5, 1}));
      if (c != a) QCOMPARE(rig.statuses(c), std::vector<int>{});
    }
  }

  void startNeedsTheCallersOwnConfigurationAndGuard() {
    QTemporaryDir dir;
    Rig rig(dir);
    const ClientId a = rig.client(kAlice), b = rig.client(kBob);
    rig.prepare(a);
    // Bob has no configuration of his own; Alice's is never his.
    QCOMPARE(rig.request(b, {{"op", "filter-save"}, {"state", filterStateJson(true, {}, {})}})["ok"], true);
    QCOMPARE(rig.start(b)["error"], "no-configuration");
    // A uid without its filter on is refused the start.
    const ClientId c = rig.client(1700);
    rig.request(c, {{"op", "save"}, {"configuration", configurationJson(profileJson())}});
    QCOMPARE(rig.start(c)["error"], "no-guard");
    QVERIFY(!rig.service->owner());
    QCOMPARE(rig.tunsOpen, 0);
  }

  void statusSequence() {
    QTemporaryDir dir;
    Rig rig(dir);
    const ClientId a = rig.client(kAlice);
    rig.prepare(a);
    rig.start(a);
    QCOMPARE(rig.statuses(a), std::vector<int>{2});
    QCOMPARE(rig.tunNames, std::vector<std::string>{"tessel0"});
    QCOMPARE(rig.engine.tunFd, 77);
    QCOMPARE(rig.engine.setup.privateKey, key('\x11'));
    QCOMPARE(rig.engine.setup.user, uid_t(65534));
    QCOMPARE(rig.routes.calls.front(), "configure 9 10.97.0.2/32/32 mtu 1280");
    rig.event(Dataplane::Event::Kind::Handshake);
    QCOMPARE(rig.statuses(a), std::vector<int>{3});
    QCOMPARE(rig.request(a, {{"op", "load"}})["status"], 3);
    // A rekey's handshake changes nothing.
    rig.event(Dataplane::Event::Kind::Handshake);
    QCOMPARE(rig.statuses(a), std::vector<int>{});
    // The default route changes: 4 and a handshake at once, then 3.
    rig.watch.changed = true;
    rig.service->readable(rig.watch.fd());
    QCOMPARE(rig.statuses(a), std::vector<int>{4});
    QCOMPARE(rig.engine.calls.back(), "rehandshake");
    rig.event(Dataplane::Event::Kind::Handshake);
    QCOMPARE(rig.statuses(a), std::vector<int>{3});
    // A lost session does the same.
    rig.event(Dataplane::Event::Kind::SessionLost);
    rig.event(Dataplane::Event::Kind::Handshake);
    QCOMPARE(rig.statuses(a), (std::vector<int>{4, 3}));
    QCOMPARE(rig.request(a, {{"op", "stop"}})["ok"], true);
    QCOMPARE(rig.statuses(a), (std::vector<int>{5, 1}));
    QCOMPARE(rig.routes.calls.back(), "clear");
    QCOMPARE(rig.engine.calls.back(), "stop");
    QCOMPARE(rig.tunsOpen, 0);
  }

  void resumeFromSuspend() {
    QTemporaryDir dir;
    Rig rig(dir);
    const ClientId a = rig.client(kAlice);
    rig.prepare(a);
    rig.start(a);
    rig.event(Dataplane::Event::Kind::Handshake);
    rig.statuses(a);
    // Boot time ran 60 s ahead of monotonic: a suspend.
    rig.clock.boot += Millis(60000);
    rig.advance(Millis(2000));
    QCOMPARE(rig.statuses(a), std::vector<int>{4});
    rig.event(Dataplane::Event::Kind::Handshake);
    QCOMPARE(rig.statuses(a), std::vector<int>{3});
    // Time passing alike on both clocks is no resume.
    rig.advance(Millis(10000));
    QCOMPARE(rig.statuses(a), std::vector<int>{});
  }

  void failoverOrder() {
    QTemporaryDir dir;
    Rig rig(dir);
    const ClientId a = rig.client(kAlice);
    json other = awgServer("entry-x", "198.51.100.9");
    other["transport"] = "vless";
    const json servers = {awgServer("entry-0", "192.0.2.1"), other, awgServer("entry-name", "gw.example"),
                          awgServer("entry-1", "192.0.2.2")};
    rig.prepare(a, configurationJson(profileJson(servers)));
    QCOMPARE(rig.start(a)["ok"], true);
    rig.advance(Millis(500));
    rig.advance(Millis(500));
    QCOMPARE(rig.engine.calls, (std::vector<std::string>{"start entry-0", "switch entry-1", "switch endpoint"}));
    // The third answers.
    rig.event(Dataplane::Event::Kind::Handshake);
    QCOMPARE(rig.statuses(a), (std::vector<int>{2, 3}));
    // The other transport and the host name were left out, and said so.
    const auto said = [&](const char *what) {
      return std::any_of(rig.log.begin(), rig.log.end(), [&](const std::string &l) { return l.find(what) != l.npos; });
    };
    QVERIFY(said("entry entry-x left out"));
    QVERIFY(said("entry entry-name left out"));
    // Reasserting goes round the entries until one answers.
    rig.event(Dataplane::Event::Kind::SessionLost);
    rig.engine.calls.clear();
    rig.advance(Millis(500));
    rig.advance(Millis(500));
    rig.advance(Millis(500));
    QCOMPARE(rig.engine.calls, (std::vector<std::string>{"switch entry-0", "switch entry-1", "switch endpoint"}));
    QCOMPARE(rig.statuses(a), std::vector<int>{4});
    rig.event(Dataplane::Event::Kind::Handshake);
    QCOMPARE(rig.statuses(a), std::vector<int>{3});
  }

  // tunneld.conf read again (SIGHUP): the next entry's wait is the new one; the engine's mark stays the
  // one the routes' bypass rule was made with.
  void handshakeWaitReread() {
    QTemporaryDir dir;
    Rig rig(dir);
    const ClientId a = rig.client(kAlice);
    rig.prepare(a, configurationJson(profileJson(json::array({awgServer("entry-0", "192.0.2.1")}))));
    ServiceSettings s = rig.service->settings();
    s.handshakeWait = Millis(3000);
    s.interface = "other0"; // the device's name is the command line's: kept
    s.mark = 0x1234;        // the routes' bypass rule matches the mark of the service's start: kept
    rig.service->updateSettings(s);
    QCOMPARE(rig.service->settings().interface, "tessel0");
    rig.start(a);
    QCOMPARE(rig.engine.setup.mark, std::uint32_t(0x7e55));
    rig.advance(Millis(2999));
    QCOMPARE(rig.engine.calls, std::vector<std::string>{"start entry-0"});
    rig.advance(Millis(1));
    QCOMPARE(rig.engine.calls, (std::vector<std::string>{"start entry-0", "switch endpoint"}));
  }

  void noEntryAnswers() {
    QTemporaryDir dir;
    Rig rig(dir);
    const ClientId a = rig.client(kAlice);
    rig.prepare(a, configurationJson(profileJson(json::array({awgServer("entry-0", "192.0.2.1")}))));
    rig.start(a);
    rig.advance(Millis(1000));
    QCOMPARE(rig.statuses(a), (std::vector<int>{2, 1}));
    QCOMPARE(rig.lastEventError, "no-entry");
    QVERIFY(!rig.service->owner());
    QCOMPARE(rig.engine.calls, (std::vector<std::string>{"start entry-0", "switch endpoint", "stop"}));
    QCOMPARE(rig.routes.calls.back(), "clear");
    QCOMPARE(rig.tunsOpen, 0);
    // Nothing is brought back after a restart.
    rig.restarted();
    QVERIFY(!rig.service->owner());
  }

  void engineDied() {
    QTemporaryDir dir;
    Rig rig(dir);
    const ClientId a = rig.client(kAlice);
    rig.prepare(a);
    rig.start(a);
    rig.engine.pending.push_back({Dataplane::Event::Kind::Exited, 9});
    rig.service->readable(1001);
    QCOMPARE(rig.statuses(a), (std::vector<int>{2, 1}));
    QCOMPARE(rig.lastEventError, "engine-failed");
    QVERIFY(!rig.service->owner());
    // The guard stays as it was: it never depends on the tunnel.
    QVERIFY(rig.guard.table.has_value());
  }

  void routes_data() {
    QTest::addColumn<bool>("profileRanges");
    QTest::addColumn<QStringList>("expected");
    // The profile's ranges when it has them; else the ranges list; then addresses and user cidrs.
    QTest::newRow("profile ranges") << true
                                    << QStringList{"10.20.0.0/16", "192.0.2.55/32", "198.51.100.0/24",
                                                   "203.0.113.0/28"};
    QTest::newRow("ranges list") << false
                                 << QStringList{"10.20.0.0/16", "192.0.2.55/32", "192.0.2.128/25", "203.0.113.0/28"};
  }
  void routes() {
    QFETCH(bool, profileRanges);
    QFETCH(QStringList, expected);
    QTemporaryDir dir;
    Rig rig(dir);
    const ClientId a = rig.client(kAlice);
    const json profile = profileJson(nullptr, profileRanges ? json::array({"198.51.100.0/24"}) : json(nullptr));
    rig.prepare(a, configurationJson(profile, overridesJson({"10.20.0.0/16", "10.20.30.0//16x"})));
    rig.start(a, "192.0.2.128/25\nnot a line\n", "192.0.2.55\n203.0.113.0/28\n");
    std::vector<std::string> want;
    for (const auto &e : expected) want.push_back(e.toStdString());
    QCOMPARE(prefixTexts(rig.routes.installed), want);
  }

  void tunnelMessageAppliesExclusions() {
    QTemporaryDir dir;
    Rig rig(dir);
    const ClientId a = rig.client(kAlice);
    rig.prepare(a);
    rig.start(a);
    rig.event(Dataplane::Event::Kind::Handshake);
    const json message = {{"overrides", overridesJson({"10.30.0.0/16"})}, {"applyRoutes", true}};
    const json r = rig.request(a, {{"op", "message"}, {"data", toBase64(message.dump())}});
    QCOMPARE(r["ok"], true);
    QVERIFY(r["reply"].is_null());
    QCOMPARE(prefixTexts(rig.routes.installed), (std::vector<std::string>{"10.30.0.0/16", "198.51.100.0/24"}));
    // The guard holds the new exclusion as well.
    const auto &g = rig.guard.table->guarded;
    QVERIFY(std::find(g.begin(), g.end(), *parsePrefix4("10.30.0.0/16")) != g.end());
    // applyRoutes false: the guard takes them, the routes stay.
    const json quiet = {{"overrides", overridesJson({"10.40.0.0/16"})}, {"applyRoutes", false}};
    rig.request(a, {{"op", "message"}, {"data", toBase64(quiet.dump())}});
    QCOMPARE(prefixTexts(rig.routes.installed), (std::vector<std::string>{"10.30.0.0/16", "198.51.100.0/24"}));
    const auto &g2 = rig.guard.table->guarded;
    QVERIFY(std::find(g2.begin(), g2.end(), *parsePrefix4("10.40.0.0/16")) != g2.end());
    // Past the cap: refused, and the exclusions stay as they were.
    json many = {{"overrides", {{"mine", json::array()}}}, {"applyRoutes", true}};
    for (std::size_t i = 0; i <= kMaxExclusions; ++i)
      many["overrides"]["mine"].push_back(
          {{"id", "i"}, {"kind", "cidr"}, {"value", "10.50.0.0/16"}, {"note", ""}, {"enabled", true}});
    QCOMPARE(rig.request(a, {{"op", "message"}, {"data", toBase64(many.dump())}})["error"], "too-large");
    QCOMPARE(prefixTexts(rig.routes.installed), (std::vector<std::string>{"10.30.0.0/16", "198.51.100.0/24"}));
    // Nested past what a request may be: never parsed, so no message, and the exclusions stay.
    json deep = {{"overrides", overridesJson({"10.60.0.0/16"})}, {"applyRoutes", true}};
    deep["extra"] = json::parse(std::string(40, '[') + std::string(40, ']'));
    QVERIFY(rig.request(a, {{"op", "message"}, {"data", toBase64(deep.dump())}})["reply"].is_null());
    QCOMPARE(prefixTexts(rig.routes.installed), (std::vector<std::string>{"10.30.0.0/16", "198.51.100.0/24"}));
  }

  void statsAreExact() {
    QTemporaryDir dir;
    Rig rig(dir);
    const ClientId a = rig.client(kAlice);
    rig.prepare(a);
    rig.start(a);
    rig.engine.counters = {18446744073709551615ull, 9223372036854775809ull, 0};
    const json r = rig.request(a, {{"op", "message"}, {"data", toBase64("{\"stats\":true}")}});
    const auto bytes = *fromBase64(r["reply"].get<std::string>());
    QCOMPARE(bytes, std::string("{\"rx\":18446744073709551615,\"tx\":9223372036854775809}"));
    const json w = decodedReply(rig.request(a, {{"op", "message"}, {"data", toBase64("{\"whitelist\":true}")}}));
    QCOMPARE(w, json({{"active", false}, {"shown", false}}));
    QVERIFY(decodedReply(rig.request(a, {{"op", "message"}, {"data", toBase64("hello")}})).is_null());
  }

  void guardUnionPerUid() {
    QTemporaryDir dir;
    Rig rig(dir);
    const ClientId a = rig.client(kAlice), b = rig.client(kBob);
    rig.request(a, {{"op", "filter-save"},
                    {"state", filterStateJson(true, {"203.0.113.7", "gw.example"}, {"198.51.100.0/24"})},
                    {"lists", listsJson("", "192.0.2.5\n")}});
    rig.request(b, {{"op", "filter-save"}, {"state", filterStateJson(true, {"203.0.113.8"}, {"198.18.0.0/15"})}});
    QVERIFY(rig.guard.table);
    QCOMPARE(rig.guard.table->tunnelInterface, "tessel0");
    QCOMPARE(rig.guard.table->entrances,
             (std::vector<std::uint32_t>{*parseAddress4("203.0.113.7"), *parseAddress4("203.0.113.8")}));
    QCOMPARE(prefixTexts(rig.guard.table->guarded),
             (std::vector<std::string>{"192.0.2.5/32", "198.18.0.0/15", "198.51.100.0/24"}));
    QCOMPARE(rig.request(b, {{"op", "filter-load"}})["state"],
             filterStateJson(true, {"203.0.113.8"}, {"198.18.0.0/15"}));
    // The same state again (each connect saves it) loads nothing.
    const int loads = rig.guard.loads;
    rig.request(b, {{"op", "filter-save"}, {"state", filterStateJson(true, {"203.0.113.8"}, {"198.18.0.0/15"})}});
    QCOMPARE(rig.guard.loads, loads);
    // Alice's filter-off removes only her part.
    QCOMPARE(rig.request(a, {{"op", "filter-save"}, {"state", filterStateJson(false, {}, {})}})["ok"], true);
    QCOMPARE(prefixTexts(rig.guard.table->guarded), (std::vector<std::string>{"198.18.0.0/15"}));
    QCOMPARE(rig.guard.table->entrances, (std::vector<std::uint32_t>{*parseAddress4("203.0.113.8")}));
    QVERIFY(!rig.service->guardLoaded(kAlice));
    QVERIFY(rig.service->guardLoaded(kBob));
    // Nobody on: the table goes.
    rig.request(b, {{"op", "filter-save"}, {"state", filterStateJson(false, {}, {})}});
    QVERIFY(!rig.guard.table);
    QCOMPARE(rig.guard.removes, 1);
  }

  void guardThatCannotLoad() {
    QTemporaryDir dir;
    Rig rig(dir);
    const ClientId a = rig.client(kAlice);
    rig.request(a, {{"op", "save"}, {"configuration", configurationJson(profileJson())}});
    rig.guard.failLoad = true;
    const json r = rig.request(a, {{"op", "filter-save"}, {"state", filterStateJson(true, {}, {"198.51.100.0/24"})}});
    QCOMPARE(r["ok"], false);
    QCOMPARE(r["error"], "guard-failed");
    QCOMPARE(rig.request(a, {{"op", "filter-load"}})["state"]["enabled"], false);
    // The start says why there is no guard: its switch-on failed.
    QCOMPARE(rig.start(a)["error"], "guard-failed");
    // Once the guard loads, the start goes on.
    rig.guard.failLoad = false;
    QCOMPARE(rig.request(a, {{"op", "filter-save"}, {"state", filterStateJson(true, {}, {"198.51.100.0/24"})}})["ok"],
             true);
    QCOMPARE(rig.start(a)["ok"], true);
  }

  void guardRebuilt() {
    QTemporaryDir dir;
    Rig rig(dir);
    const ClientId a = rig.client(kAlice);
    rig.prepare(a);
    const GuardSets loaded = *rig.guard.table;
    // A flush announced by the monitor: rebuilt at once.
    rig.guard.tamper();
    rig.service->readable(rig.guard.changedFd());
    QVERIFY(rig.guard.changedSeen);
    QVERIFY(rig.guard.table);
    QCOMPARE(*rig.guard.table, loaded);
    // One the monitor missed: the backstop look finds it within 30 s.
    rig.guard.tamper();
    rig.advance(Millis(29000));
    QVERIFY(!rig.guard.table);
    rig.advance(Millis(1000));
    QVERIFY(rig.guard.table);
    QCOMPARE(*rig.guard.table, loaded);
  }

  // A load refused on the way (a tunnel message's exclusions) is tried again at the next look, rather
  // than leaving the table without them until something else changes.
  void guardRetriedAfterAFailedLoad() {
    QTemporaryDir dir;
    Rig rig(dir);
    const ClientId a = rig.client(kAlice);
    rig.prepare(a);
    rig.start(a);
    rig.event(Dataplane::Event::Kind::Handshake);
    rig.guard.failLoad = true;
    const json message = {{"overrides", overridesJson({"10.30.0.0/16"})}, {"applyRoutes", true}};
    rig.request(a, {{"op", "message"}, {"data", toBase64(message.dump())}});
    const auto guarded = [&] {
      const auto &g = rig.guard.table->guarded;
      return std::find(g.begin(), g.end(), *parsePrefix4("10.30.0.0/16")) != g.end();
    };
    QVERIFY(!guarded());
    rig.guard.failLoad = false;
    rig.advance(Millis(30000));
    QVERIFY(guarded());
  }

  void guardRebuiltWithoutMonitor() {
    QTemporaryDir dir;
    Rig rig(dir);
    rig.guard.withMonitor = false;
    rig.make();
    QVERIFY(rig.service->watchedFds() == std::vector<int>{rig.watch.fd()});
    const ClientId a = rig.client(kAlice);
    rig.prepare(a);
    const GuardSets loaded = *rig.guard.table;
    rig.guard.tamper();
    rig.advance(Millis(2000));
    QVERIFY(rig.guard.table);
    QCOMPARE(*rig.guard.table, loaded);
  }

  void restartRestoresTheTunnel() {
    QTemporaryDir dir;
    Rig rig(dir);
    ClientId a = rig.client(kAlice);
    const ClientId b = rig.client(kBob);
    rig.prepare(a);
    rig.request(b, {{"op", "filter-save"}, {"state", filterStateJson(true, {}, {"198.18.0.0/15"})}});
    rig.start(a, "", "192.0.2.5\n");
    rig.event(Dataplane::Event::Kind::Handshake);
    const json message = {{"overrides", overridesJson({"10.30.0.0/16"})}, {"applyRoutes", true}};
    rig.request(a, {{"op", "message"}, {"data", toBase64(message.dump())}});
    const GuardSets before = *rig.guard.table;
    const auto routesBefore = rig.routes.installed;
    // A crash: no shutdown, the kernel keeps the table, and a write cut short left its temporary file.
    const std::string cutShort = rig.folder + "/.config-" + std::to_string(kAlice) + ".json.12345.tmp";
    QVERIFY(QFile(QString::fromStdString(cutShort)).open(QIODevice::WriteOnly));
    rig.guard.history.clear();
    rig.restarted();
    QVERIFY(!QFile::exists(QString::fromStdString(cutShort)));
    // The message's exclusions stay guarded throughout the take-over, not only once the tunnel is back.
    QVERIFY(!rig.guard.history.empty());
    for (const GuardSets &loadedNow : rig.guard.history) QCOMPARE(loadedNow, before);
    QCOMPARE(rig.engine.calls, std::vector<std::string>{"start endpoint"});
    QCOMPARE(rig.service->owner(), std::optional<uid_t>(kAlice));
    QVERIFY(rig.guard.table);
    QCOMPARE(*rig.guard.table, before);
    QCOMPARE(rig.routes.installed, routesBefore);
    a = rig.client(kAlice);
    QCOMPARE(rig.request(a, {{"op", "load"}})["status"], 2);
    rig.event(Dataplane::Event::Kind::Handshake);
    QCOMPARE(rig.statuses(a), std::vector<int>{3});
    // An orderly end of the service (an upgrade) brings it back as well.
    rig.service->shutdown();
    QCOMPARE(rig.engine.calls.back(), "stop");
    rig.restarted();
    QCOMPARE(rig.service->owner(), std::optional<uid_t>(kAlice));
    // A configuration gone meanwhile: nothing comes back, and the record goes.
    rig.service->shutdown();
    QVERIFY(!rig.store->remove("config-" + std::to_string(kAlice) + ".json"));
    rig.restarted();
    QVERIFY(!rig.service->owner());
    QVERIFY(!rig.store->loadRunning());
  }

  void hostileRequests_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("error");
    QTest::newRow("bad JSON") << QByteArray("{\"id\":1,\"op\":") << "bad-request";
    QTest::newRow("not an object") << QByteArray("[1,2]") << "bad-request";
    QTest::newRow("no id") << QByteArray("{\"op\":\"load\"}") << "bad-request";
    QTest::newRow("negative id") << QByteArray("{\"id\":-1,\"op\":\"load\"}") << "bad-request";
    QTest::newRow("unknown op") << QByteArray("{\"id\":1,\"op\":\"shell\"}") << "bad-request";
    QTest::newRow("deep nesting") << QByteArray("{\"id\":1,\"op\":\"load\",\"x\":") + QByteArray(100, '[')
                                  << "bad-request";
    QTest::newRow("bad base64") << QByteArray("{\"id\":1,\"op\":\"lists\",\"lists\":{\"ranges\":\"@@@@\"}}")
                                << "bad-request";
    QTest::newRow("bad vendor range")
        << QByteArray(
               "{\"id\":1,\"op\":\"filter-save\",\"state\":{\"enabled\":true,\"description\":\"\",\"configuration\":{\"present\":true,\"filterSockets\":true,\"filterPackets\":false,\"vendorConfiguration\":{\"ranges\":[\"10.0.0.256/8\"]}}}}")
        << "bad-request";
    QTest::newRow("save without a configuration") << QByteArray("{\"id\":1,\"op\":\"save\"}") << "bad-request";
    QTest::newRow("a start for another uid's configuration")
        << QByteArray("{\"id\":1,\"op\":\"start\",\"uid\":1500,\"lists\":{}}") << "no-configuration";
    std::string huge;
    for (int i = 0; i <= 262144; ++i)
      huge +=
          "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + "\n";
    QTest::newRow("huge lists") << QByteArray::fromStdString("{\"id\":1,\"op\":\"lists\",\"lists\":{\"addresses\":\"" +
                                                             toBase64(huge) + "\"}}")
                                << "too-large";
  }
  void hostileRequests() {
    QFETCH(QByteArray, line);
    QFETCH(QString, error);
    QTemporaryDir dir;
    Rig rig(dir);
    const ClientId a = rig.client(kAlice);
    rig.prepare(a);
    const ClientId b = rig.client(kBob);
    rig.request(b, {{"op", "filter-save"}, {"state", filterStateJson(true, {}, {})}});
    rig.service->handleLine(b, std::string_view(line.constData(), std::size_t(line.size())));
    const json r = rig.lines[b].back();
    QCOMPARE(r["ok"], false);
    QCOMPARE(QString::fromStdString(r["error"].get<std::string>()), error);
    QVERIFY(!r["detail"].get<std::string>().empty());
    // The service is still there for him, and Alice's configuration is untouched and still hers.
    QCOMPARE(rig.request(b, {{"op", "properties"}})["ok"], true);
    QVERIFY(!rig.service->owner());
    QCOMPARE(rig.request(a, {{"op", "load"}})["configuration"], configurationJson(profileJson()));
    QVERIFY(rig.request(b, {{"op", "load"}})["configuration"].is_null());
  }

  void connectionCaps() {
    QTemporaryDir dir;
    Rig rig(dir);
    for (int i = 0; i < 16; ++i) QVERIFY(rig.service->connect(kAlice));
    QVERIFY(!rig.service->connect(kAlice));
    for (int i = 0; i < 48; ++i) QVERIFY(rig.service->connect(uid_t(2000 + i)));
    QVERIFY(!rig.service->connect(kBob));
    QCOMPARE(rig.service->clientCount(), std::size_t(64));
  }
};

QTEST_GUILESS_MAIN(TestTunneldService)
#include "tst_tunneldservice.moc"
