// The Linux backends of the tunnel, filter and extension ports against a scripted stand-in of the tunnel
// service on a socket in a temporary folder: status from the service's events, invalid while it is away
// and back after its restart, start refusals with their texts, the lists at start and after a change,
// provider messages, the guard's load and save, activation by version, and the controller's last error
// when the tunnel goes down by a failure.
#include "core/account/accountfiles.h"
#include "core/controller/vpncontroller.h"
#include "core/state/appfiles.h"
#include "core/tunnel/vpnprofile.h"
#include "fakeservice.h"
#include "platform/linux/tunnelserviceclient.h"
#include "platform/linux/tunnelserviceextensions.h"
#include "platform/linux/tunnelservicefilter.h"
#include "platform/linux/tunnelservicetunnels.h"
#include "support/samples.h"
#include "support/testroot.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <future>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace tessel;
using namespace std::chrono_literals;
using tessel::test::FakeTunnelService;
using tessel::test::TestRoot;
using Event = FakeTunnelService::Event;

// Lets the optional be a column type in the provider message table; QTest stores and fetches
// columns as QVariant.
Q_DECLARE_METATYPE(std::optional<QByteArray>)

namespace {

// One test's service socket, client and backends, on the test root's paths and virtual clock.
struct Rig {
  // Members are built in this order and destroyed in reverse: the socket path needs the root, the
  // service needs the path, and the backends go before the service they talk to.
  TestRoot r;
  QString socket = r.root() + QStringLiteral("/run/tesselvpn/tunnel.sock");
  FakeTunnelService service{socket};
  std::shared_ptr<TunnelServiceClient> client;
  std::unique_ptr<LinuxTunnelManagers> tunnels;

  Rig() {
    // The server cannot create its socket in a folder that does not exist. The service itself is
    // not started here, so each test chooses when it appears.
    QDir().mkpath(QFileInfo(socket).absolutePath());
    client = std::make_shared<TunnelServiceClient>(socket, r.clock());
    tunnels = std::make_unique<LinuxTunnelManagers>(client, *r.platform().paths);
  }

  // What a load called back with. The flag tells a load that answered with no managers from one
  // that never answered.
  struct Loaded {
    bool done = false;
    std::vector<std::shared_ptr<TunnelManager>> managers;
    std::optional<QString> error;
  };
  Loaded loadAll() {
    Loaded out;
    tunnels->loadAll([&out](std::vector<std::shared_ptr<TunnelManager>> m, std::optional<QString> e) {
      out = Loaded{true, std::move(m), std::move(e)};
    });
    // Waits up to five seconds of real time while the virtual clock stands still, so an answer
    // that depends on a timer needs another way of waiting.
    [[maybe_unused]] const bool answered = QTest::qWaitFor([&] { return out.done; }, 5000);
    return out;
  }
  // The configuration handle of a saved configuration, the client connected.
  std::shared_ptr<TunnelManager> saved() {
    // The script must hold a configuration before the load, or there would be no manager to hand
    // out; callers check the result for null.
    service.setConfiguration(QJsonObject{{"protocol", QJsonValue::Null}, {"description", "d"}, {"enabled", true}});
    auto l = loadAll();
    return l.managers.empty() ? nullptr : l.managers.front();
  }
  // Moves virtual time on in steps, running the main loop between them, until `done`.
  bool advanceUntil(const std::function<bool()> &done, std::chrono::milliseconds total = 20s) {
    // The condition is checked before each step, so one that already holds costs no time. The
    // default 20 s makes up to 400 steps, each with 5 ms of real time in which the service's
    // thread and the main loop can exchange data.
    for (auto t = 0ms; t < total; t += 50ms) {
      if (done()) return true;
      r.clock().advance(50ms);
      QTest::qWait(5);
    }
    return done();
  }
};

// The statuses a spy has seen, in order, taken from the signal's first argument; comparing the
// whole list also catches repeats and extra changes.
QList<int> statuses(const QSignalSpy &spy) {
  QList<int> out;
  for (const auto &args : spy) out << args.at(0).toInt();
  return out;
}

// A missing key or a value that is not a string gives empty bytes, so comparisons with non-empty
// contents fail instead of crashing.
QByteArray b64Field(const QJsonObject &o, const QString &key) {
  return QByteArray::fromBase64(o.value(key).toString().toLatin1());
}

// Puts the whole contents in place by a rename, so whoever watches the folder never reads a
// half-written file. The old file is removed first because QFile::rename does not overwrite. A
// failed check here marks the test failed but returns only from this helper.
void writeAtomically(const QString &path, const QByteArray &bytes) {
  const QString tmp = path + QStringLiteral(".part");
  TestRoot::writeFile(tmp, bytes);
  QFile::remove(path);
  QVERIFY(QFile::rename(tmp, path));
}

} // namespace

// Each slot builds what it needs from scratch, so no state passes between tests. A slot ending in
// _data fills the table for the slot it is named after, which then runs once per row.
class TestTunnelServiceClient : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void socketPath_data();
  void socketPath();
  void compositionRoot_data();
  void compositionRoot();
  void versions_data();
  void versions();
  void loadAllWithoutService();
  void configurationRoundTrip();
  void statusFromEvents();
  void invalidWhileAwayAndBackAfterRestart();
  void startRefused_data();
  void startRefused();
  void listsGoWithStartAndAfterAChange();
  void providerMessage_data();
  void providerMessage();
  void untrustedOrForeignPeerIsNoService();
  void refusalInsteadOfAGreeting();
  void silentServiceIsBounded();
  void chattyServiceIsBounded();
  void filterSaveAndLoad();
  void filterRefusals_data();
  void filterRefusals();
  void activation_data();
  void activation();
  void activationWaitsForAService();
  void controllerShowsWhyTheTunnelWentDown();
};

void TestTunnelServiceClient::socketPath_data() {
  QTest::addColumn<QString>("variable");
  QTest::addColumn<QString>("root");
  QTest::addColumn<QString>("path");
  QTest::newRow("default") << ""
                           << ""
                           << "/run/tesselvpn/tunnel.sock";
  QTest::newRow("under a root") << ""
                                << "/r"
                                << "/r/run/tesselvpn/tunnel.sock";
  // A named socket wins over the root: with both given, nothing of "/r" appears in the path.
  QTest::newRow("named") << "/tmp/t.sock"
                         << "/r"
                         << "/tmp/t.sock";
  // The expected path is built from the current folder at run time, so the row holds wherever the
  // test is started.
  QTest::newRow("named, relative: made absolute") << "t.sock" << QString() << QDir::currentPath() + "/t.sock";
}

void TestTunnelServiceClient::socketPath() {
  QFETCH(QString, variable);
  QFETCH(QString, root);
  QFETCH(QString, path);
  // A pure function of its two arguments, so no service, client or environment is needed to check
  // it.
  QCOMPARE(tunnelservice::socketPathFor(variable, root), path);
}

void TestTunnelServiceClient::compositionRoot_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("variable");
  QTest::newRow("linux, under the root") << "linux"
                                         << "";
  QTest::newRow("linux, the socket named") << "linux"
                                           << "/tmp/elsewhere.sock";
  QTest::newRow("sim") << "sim"
                       << "";
}

void TestTunnelServiceClient::compositionRoot() {
  QFETCH(QString, kind);
  QFETCH(QString, variable);
  QTemporaryDir tmp;
  QProcessEnvironment env;
  // The temporary folder becomes the root, which is also where the default socket path is expected
  // below.
  env.insert("TESSEL_ROOT", tmp.path());
  env.insert("TESSEL_PLATFORM", kind);
  // Set only when the row names a socket, so the other rows run with the variable absent and not
  // merely empty.
  if (!variable.isEmpty()) env.insert("TESSEL_TUNNEL_SOCKET", variable);
  const auto p = makePlatform(env, {});
  auto *tunnels = dynamic_cast<LinuxTunnelManagers *>(p->tunnels.get());
  // Each cast is compared with the kind and not just checked for success, so the "sim" row also
  // proves that none of the Linux backends got in, and the Linux rows that the simulated one did
  // not.
  QCOMPARE(tunnels != nullptr, kind == "linux");
  QCOMPARE(dynamic_cast<LinuxContentFilter *>(p->filter.get()) != nullptr, kind == "linux");
  QCOMPARE(dynamic_cast<LinuxSystemExtensions *>(p->extensions.get()) != nullptr, kind == "linux");
  QCOMPARE(dynamic_cast<SimTunnelManagers *>(p->tunnels.get()) != nullptr, kind == "sim");
  if (tunnels)
    QCOMPARE(tunnels->socketPath(),
             variable.isEmpty() ? QDir(tmp.path()).absolutePath() + "/run/tesselvpn/tunnel.sock" : variable);
}

void TestTunnelServiceClient::versions_data() {
  QTest::addColumn<QString>("service");
  QTest::addColumn<QString>("bundle");
  QTest::addColumn<bool>("serves");
  QTest::newRow("newer") << "101"
                         << "100" << true;
  QTest::newRow("equal") << "100"
                         << "100" << true;
  QTest::newRow("older") << "99"
                         << "100" << false;
  // As text "100" sorts before "99", since '1' is less than '9'; as numbers 100 is the newer one.
  QTest::newRow("numbers, not text") << "100"
                                     << "99" << true;
  // Parts are compared one by one as numbers: 1 equals 1, then 9 is less than 10, so the third
  // part no longer matters. A text comparison would take "1.9.3" for the newer.
  QTest::newRow("dotted, older") << "1.9.3"
                                 << "1.10" << false;
  // The first two parts are equal and the service has one more, which must not make it count as
  // older.
  QTest::newRow("dotted, a part more") << "1.10.0"
                                       << "1.10" << true;
}

// The service's version comes first and the bundle's second; equal versions serve.
void TestTunnelServiceClient::versions() {
  QFETCH(QString, service);
  QFETCH(QString, bundle);
  QFETCH(bool, serves);
  QCOMPARE(tunnelservice::versionAtLeast(service, bundle), serves);
}

void TestTunnelServiceClient::loadAllWithoutService() {
  Rig rig;
  // Attached before the load, so a change of status caused by the load itself would be seen.
  QSignalSpy spy(rig.tunnels.get(), &TunnelManagers::statusDidChange);
  bool done = false;
  rig.tunnels->loadAll([&](std::vector<std::shared_ptr<TunnelManager>> m, std::optional<QString> e) {
    // A failed check inside a callback returns only from the callback. The flag is set last, so it
    // stays false then and the check after the call fails too.
    QVERIFY(m.empty());
    QCOMPARE(e, std::nullopt);
    done = true;
  });
  // The callback must not run inside the call, even when the outcome is known at once: callers may
  // rely on having returned first.
  QVERIFY(!done);
  // At once: no time passes on the clock, the main loop runs once or twice.
  TestRoot::drainEvents();
  QVERIFY(done);
  // Status 0 is what the managers begin with, so finding no service is no change and emits
  // nothing.
  QCOMPARE(rig.tunnels->status(), 0);
  QVERIFY(spy.isEmpty());
  // A handle made meanwhile is refused what needs the service.
  auto m = rig.tunnels->create();
  // A refusal shows in the return value, so the empty callback is never needed here.
  QVERIFY(!m->sendProviderMessage("{}", {}));
  QCOMPARE(m->startTunnel(), std::optional<QString>(qtTrId("tunnel.away")));
}

void TestTunnelServiceClient::configurationRoundTrip() {
  Rig rig;
  rig.service.start();
  auto m = rig.tunnels->create();
  TunnelProtocol p;
  p.providerBundleIdentifier = QStringLiteral("app.tesselvpn.tunnel");
  p.serverAddress = QStringLiteral("203.0.113.7");
  // The bytes 0x01 and 0xff are not plain text, so the profile survives only if it travels encoded
  // and not as a JSON string. The empty "overrides" entry must come back as a present key with no
  // bytes.
  p.providerConfiguration =
      std::map<QString, QByteArray>{{"profile", QByteArray("{\"k\":\"\x01\xff\"}")}, {"overrides", {}}};
  p.excludeLocalNetworks = true;
  m->setProtocolConfiguration(p);
  m->setLocalizedDescription(QStringLiteral("ВармоVPN"));
  m->setEnabled(true);
  // Two levels: the outer optional says whether the callback ran, the inner one carries its error.
  // A save without error leaves the outer set and the inner empty.
  std::optional<std::optional<QString>> saved;
  m->saveToPreferences([&](std::optional<QString> e) { saved = e; });
  QTRY_VERIFY(saved.has_value());
  QCOMPARE(*saved, std::nullopt);
  // Another process's view: the same configuration, bytes exact.
  auto other = std::make_unique<LinuxTunnelManagers>(std::make_shared<TunnelServiceClient>(rig.socket, rig.r.clock()),
                                                     *rig.r.platform().paths);
  bool done = false;
  other->loadAll([&](std::vector<std::shared_ptr<TunnelManager>> ms, std::optional<QString> e) {
    QCOMPARE(e, std::nullopt);
    QCOMPARE(ms.size(), size_t(1));
    // Compared with the values set above and not with what the first handle holds, so only what
    // went through the service counts.
    const auto got = ms.front()->protocolConfiguration();
    QVERIFY(got);
    QCOMPARE(got->serverAddress, p.serverAddress);
    QCOMPARE(*got->providerConfiguration, *p.providerConfiguration);
    QCOMPARE(got->excludeLocalNetworks, true);
    QCOMPARE(ms.front()->localizedDescription(), QStringLiteral("ВармоVPN"));
    QVERIFY(ms.front()->isEnabled());
    done = true;
  });
  // Also fails when a check inside the callback failed, because the flag is set on its last line.
  QTRY_VERIFY(done);
  // No start was asked for, so this is the script's initial status as the load reported it.
  QCOMPARE(other->status(), 1);
}

void TestTunnelServiceClient::statusFromEvents() {
  Rig rig;
  rig.service.start();
  auto m = rig.saved();
  QVERIFY(m);
  QCOMPARE(m->status(), 1);
  // Made after the load, so the list begins with the first change that the start causes.
  QSignalSpy spy(rig.tunnels.get(), &TunnelManagers::statusDidChange);
  QCOMPARE(m->startTunnel(), std::nullopt);
  QTRY_COMPARE(m->status(), 3);
  // The service answers the start and then sends its default events 2 and 3; both must be
  // signalled, not only the last.
  QCOMPARE(statuses(spy), (QList<int>{2, 3}));
  rig.service.push({4, {}});
  QTRY_COMPARE(m->status(), 4);
  // The same status again is no change.
  rig.service.push({4, {}});
  // Doubles as a marker. Events arrive in the order sent, so once this 3 shows, the repeated 4
  // before it has been handled, and a second 4 in the list below would betray it.
  rig.service.push({3, {}});
  QTRY_COMPARE(m->status(), 3);
  QCOMPARE(statuses(spy), (QList<int>{2, 3, 4, 3}));
  m->stopTunnel();
  QTRY_COMPARE(m->status(), 1);
  // A stop adds 5 and then 1, the events the service sends after accepting it.
  QCOMPARE(statuses(spy), (QList<int>{2, 3, 4, 3, 5, 1}));
  // None of the events carried an error, so an ordinary stop leaves no reason behind.
  QCOMPARE(m->lastDisconnectError(), std::nullopt);
  QCOMPARE(rig.service.requests("start").size(), 1);
  QCOMPARE(rig.service.requests("stop").size(), 1);
}

void TestTunnelServiceClient::invalidWhileAwayAndBackAfterRestart() {
  Rig rig;
  rig.service.start();
  auto m = rig.saved();
  QVERIFY(m);
  QCOMPARE(m->startTunnel(), std::nullopt);
  QTRY_COMPARE(m->status(), 3);
  // Attached once the tunnel is at 3, so the list below holds only what the service's absence and
  // return cause.
  QSignalSpy spy(rig.tunnels.get(), &TunnelManagers::statusDidChange);
  rig.service.stop();
  QTRY_COMPARE(m->status(), 0);
  // Retries find nothing for a while.
  QVERIFY(!rig.advanceUntil([&] { return m->status() != 0; }, 2s));
  // The service comes back with the tunnel it restored, and shows it going up again.
  rig.service.setStatus(2);
  rig.service.start();
  // The virtual clock has to move here: the client tries the socket again on its timers, and
  // nothing else advances them.
  QVERIFY(rig.advanceUntil([&] { return m->status() == 2; }));
  rig.service.push({3, {}});
  QTRY_COMPARE(m->status(), 3);
  // A single 0 although two seconds of retries failed in between: a failed retry is no new change.
  QCOMPARE(statuses(spy), (QList<int>{0, 2, 3}));
  // The service keeps its record of requests across stop() and start(), so this count covers both
  // runs: the client did not start the tunnel again by itself.
  QCOMPARE(rig.service.requests("start").size(), 1);
  // A disconnect while the service is away again: the tunnel it brings back is stopped once it answers.
  rig.service.stop();
  QTRY_COMPARE(m->status(), 0);
  m->stopTunnel();
  // Checked before the service returns: the stop is held by the client and not lost, as the count
  // at the end shows.
  QVERIFY(rig.service.requests("stop").isEmpty());
  rig.service.start();
  // The service still holds status 3 from the last push, so 1 can only be reached by the stop that
  // was held back, whose events are 5 and then 1.
  QVERIFY(rig.advanceUntil([&] { return m->status() == 1; }));
  QCOMPARE(rig.service.requests("stop").size(), 1);
}

// Rows pair the service's code and detail with the text the user gets: a known code has a text of
// its own, otherwise the detail is shown, and without a detail the code itself.
void TestTunnelServiceClient::startRefused_data() {
  QTest::addColumn<QString>("code");
  QTest::addColumn<QString>("detail");
  QTest::addColumn<QString>("text");
  QTest::newRow("another user's tunnel") << "busy"
                                         << "uid 1001 is up" << qtTrId("tunnel.busy");
  QTest::newRow("guard not loaded") << "no-guard"
                                    << "" << qtTrId("tunnel.noguard");
  QTest::newRow("guard failed") << "guard-failed"
                                << "nft: EPERM" << qtTrId("tunnel.guard");
  QTest::newRow("no configuration: the detail") << "no-configuration"
                                                << "nothing saved"
                                                << "nothing saved";
  QTest::newRow("unknown code, no detail: the code") << "brand-new"
                                                     << ""
                                                     << "brand-new";
}

void TestTunnelServiceClient::startRefused() {
  QFETCH(QString, code);
  QFETCH(QString, detail);
  QFETCH(QString, text);
  // Guards the table: an expected text equal to the bare code would prove nothing, except in the
  // row where the code is the fallback.
  QVERIFY(text != code || code == "brand-new");
  Rig rig;
  rig.service.start();
  auto m = rig.saved();
  QVERIFY(m);
  // Set after the load, and for this op only, so the client is connected and just the start fails.
  rig.service.refuse("start", code, detail);
  QSignalSpy spy(rig.tunnels.get(), &TunnelManagers::statusDidChange);
  // The start waits for the service's answer, so the refusal comes back as the return value and
  // not through a signal.
  QCOMPARE(m->startTunnel(), std::optional<QString>(text));
  // There is nothing to wait for when no event is expected, so a little real time is given for a
  // stray one to arrive.
  QTest::qWait(20);
  QVERIFY(spy.isEmpty());
  QCOMPARE(m->status(), 1);
}

void TestTunnelServiceClient::listsGoWithStartAndAfterAChange() {
  Rig rig;
  const QString folder = rig.r.container();
  // Both files exist before the service starts, so the first connection already has them to send.
  TestRoot::writeFile(folder + "/ranges.txt", "198.18.0.0/15\n");
  TestRoot::writeFile(folder + "/addresses.txt", "192.0.2.1\n");
  rig.service.start();
  auto m = rig.saved();
  QVERIFY(m);
  // The connection begins with the lists as they are.
  QTRY_COMPARE(rig.service.requests("lists").size(), 1);
  QCOMPARE(b64Field(rig.service.requests("lists").front().value("lists").toObject(), "addresses"),
           QByteArray("192.0.2.1\n"));
  QCOMPARE(m->startTunnel(), std::nullopt);
  // No waiting is needed: the service records a request before answering it, and startTunnel() has
  // returned with the answer.
  const auto starts = rig.service.requests("start");
  QCOMPARE(starts.size(), 1);
  const QJsonObject lists = starts.front().value("lists").toObject();
  QCOMPARE(b64Field(lists, "ranges"), QByteArray("198.18.0.0/15\n"));
  QCOMPARE(b64Field(lists, "addresses"), QByteArray("192.0.2.1\n"));
  QTRY_COMPARE(m->status(), 3);
  // A refreshed list reaches the running tunnel; another state file changing sends nothing.
  writeAtomically(folder + "/addresses.txt", "192.0.2.1\n192.0.2.2\n");
  QTRY_COMPARE(rig.service.requests("lists").size(), 2);
  const QJsonObject changed = rig.service.requests("lists").last().value("lists").toObject();
  QCOMPARE(b64Field(changed, "addresses"), QByteArray("192.0.2.1\n192.0.2.2\n"));
  // Both lists go even though only one file changed, so the service never has to combine an old
  // part with a new one.
  QCOMPARE(b64Field(changed, "ranges"), QByteArray("198.18.0.0/15\n"));
  writeAtomically(folder + "/session.json", "{}");
  // Nothing should happen, so the test can only give it time; 100 ms of real time is enough for a
  // change that would be sent to show up. The count of 2 also shows that the earlier change was
  // sent only once.
  QTest::qWait(100);
  QCOMPARE(rig.service.requests("lists").size(), 2);
  // Down, a refresh still reaches the service: the guard holds the listed addresses.
  m->stopTunnel();
  QTRY_COMPARE(m->status(), 1);
  writeAtomically(folder + "/ranges.txt", "10.97.0.0/16\n");
  // Two sends so far, one at connecting and one for the addresses; the ranges make the third.
  QTRY_COMPARE(rig.service.requests("lists").size(), 3);
  QCOMPARE(b64Field(rig.service.requests("lists").last().value("lists").toObject(), "ranges"),
           QByteArray("10.97.0.0/16\n"));
  // Away, nothing can be sent; a refresh made meanwhile goes as the service answers again.
  rig.service.stop();
  QTRY_COMPARE(m->status(), 0);
  writeAtomically(folder + "/addresses.txt", "192.0.2.3\n");
  // Lets the change be noticed while the service is still away, before it can be reached again.
  QTest::qWait(50);
  rig.service.start();
  QVERIFY(rig.advanceUntil([&] { return m->status() == 1; }));
  // Waits for the contents and not for a count, since the number of sends around a reconnect is
  // not what matters. The emptiness check comes first because last() must not be called on an
  // empty list.
  QTRY_VERIFY(!rig.service.requests("lists").isEmpty() &&
              b64Field(rig.service.requests("lists").last().value("lists").toObject(), "addresses") ==
                  QByteArray("192.0.2.3\n"));
  // The count as it stands after the reconnect; the next change must add exactly one to it, which
  // shows that the files are still watched.
  const auto afterRestart = rig.service.requests("lists").size();
  writeAtomically(folder + "/addresses.txt", "192.0.2.4\n");
  QTRY_COMPARE(rig.service.requests("lists").size(), afterRestart + 1);
}

void TestTunnelServiceClient::providerMessage_data() {
  QTest::addColumn<QString>("script");
  QTest::addColumn<bool>("accepted");
  QTest::addColumn<std::optional<QByteArray>>("reply");
  QTest::newRow("a reply") << "reply" << true << std::optional<QByteArray>(R"({"rx":1,"tx":2})");
  // The script has no reply set, so the service answers null, which must arrive as an empty
  // optional.
  QTest::newRow("no reply") << "none" << true << std::optional<QByteArray>();
  // Still accepted: the message was sent, and the refusal arrives later as a callback without
  // bytes.
  QTest::newRow("refused by the service: no reply") << "refused" << true << std::optional<QByteArray>();
  QTest::newRow("no service: refused at once") << "away" << false << std::optional<QByteArray>();
}

void TestTunnelServiceClient::providerMessage() {
  QFETCH(QString, script);
  QFETCH(bool, accepted);
  QFETCH(std::optional<QByteArray>, reply);
  Rig rig;
  rig.service.start();
  auto m = rig.saved();
  QVERIFY(m);
  // The row "none" matches no branch and keeps the service's default, an answer of null.
  if (script == "reply") rig.service.setMessageReply(reply);
  if (script == "refused") rig.service.refuse("message", "bad-request", "not JSON");
  if (script == "away") {
    rig.service.stop();
    // Waits until the client itself has seen the connection end; until then it could still accept
    // a message.
    QTRY_COMPARE(m->status(), 0);
  }
  int calls = 0;
  // Starts with a value that no row expects, so an empty reply is told apart from a callback that
  // never ran.
  std::optional<QByteArray> got{"unset"};
  QCOMPARE(m->sendProviderMessage(R"({"stats":true})",
                                  [&](std::optional<QByteArray> r) {
                                    ++calls;
                                    got = r;
                                  }),
           accepted);
  if (!accepted) {
    TestRoot::drainEvents();
    // A message refused at once reports so by its return value alone, and the callback must not
    // run as well.
    QCOMPARE(calls, 0);
    return;
  }
  QTRY_COMPARE(calls, 1);
  QCOMPARE(got, reply);
  const auto sent = rig.service.requests("message");
  QCOMPARE(sent.size(), 1);
  // The bytes travel as base64 in the "data" field; decoded they must equal what was passed in.
  // This holds for the refused row too, since refused requests are recorded.
  QCOMPARE(b64Field(sent.front(), "data"), QByteArray(R"({"stats":true})"));
}

void TestTunnelServiceClient::untrustedOrForeignPeerIsNoService() {
  Rig rig;
  // Something else listening on the socket: it is not the service, and nothing is sent to it.
  QLocalServer other;
  QLocalServer::removeServer(rig.socket);
  QVERIFY(other.listen(rig.socket));
  QByteArray heard;
  QObject::connect(&other, &QLocalServer::newConnection, &other, [&] {
    QLocalSocket *s = other.nextPendingConnection();
    // A well-formed greeting with the same protocol number: only the service name differs, so the
    // name must be what turns it away.
    s->write("{\"service\":\"something-else\",\"protocol\":1}\n");
    // Collects anything the client sends after connecting; it has to stay empty to the end.
    QObject::connect(s, &QLocalSocket::readyRead, s, [&heard, s] { heard += s->readAll(); });
  });
  // The foreign server runs on this thread, and the waiting inside loadAll() is what lets it
  // accept and greet.
  auto l = rig.loadAll();
  QVERIFY(l.done);
  QVERIFY(l.managers.empty());
  QCOMPARE(l.error, std::nullopt);
  QCOMPARE(rig.tunnels->status(), 0);
  // The one-off round trip has to refuse the peer just as the lasting connection does.
  const auto r = tunnelservice::exchange(rig.socket, "load", {}, 300);
  QCOMPARE(int(r.kind), int(tunnelservice::Reply::Kind::Undelivered));
  // Runs the loop once more, so bytes that had been sent would reach the handler before the check.
  TestRoot::drainEvents();
  QVERIFY(heard.isEmpty());
}

void TestTunnelServiceClient::refusalInsteadOfAGreeting() {
  Rig rig;
  // A service past its connection cap refuses before it greets, and closes.
  rig.service.setFull(true);
  rig.service.start();
  auto l = rig.loadAll();
  // A refusal at the door counts as no service: the load answers empty and without an error.
  QVERIFY(l.done && l.managers.empty() && !l.error);
  QCOMPARE(int(rig.client->state()), int(TunnelServiceClient::State::Away));
  auto m = rig.tunnels->create();
  // The text is the detail from the line the service sent in place of its greeting, so the user
  // learns the reason and not just that the service is away.
  QCOMPARE(m->startTunnel(), std::optional<QString>("too many connections"));
  QVERIFY(rig.service.requests().isEmpty());
}

void TestTunnelServiceClient::silentServiceIsBounded() {
  Rig rig;
  // Takes the connection, never greets.
  QLocalServer mute;
  QLocalServer::removeServer(rig.socket);
  QVERIFY(mute.listen(rig.socket));
  Rig::Loaded l;
  // Not by way of the rig's loadAll(), which would sit out its five real seconds: the answer comes
  // only after the clock is advanced below.
  rig.tunnels->loadAll([&l](std::vector<std::shared_ptr<TunnelManager>> m, std::optional<QString> e) {
    l = Rig::Loaded{true, std::move(m), std::move(e)};
  });
  QTRY_COMPARE(int(rig.client->state()), int(TunnelServiceClient::State::Connecting));
  // Real time passing changes nothing, as the bound runs on the virtual clock, which has not
  // moved.
  QTest::qWait(50);
  QVERIFY(!l.done);
  rig.r.clock().advance(TunnelServiceClient::kGreetingWait);
  QTRY_VERIFY(l.done);
  QVERIFY(l.managers.empty());
  QCOMPARE(l.error, std::nullopt);
  QCOMPARE(int(rig.client->state()), int(TunnelServiceClient::State::Away));
  // Frees the path for the scripted service, which listens on the same socket next.
  mute.close();
  // A service that greets and then never answers a request: the request ends at its bound.
  rig.service.ignore("filter-load");
  rig.service.start();
  QVERIFY(rig.advanceUntil([&] { return rig.client->state() == TunnelServiceClient::State::Ready; }));
  std::optional<tunnelservice::Reply> got;
  // The bound of two seconds is virtual time as well, so just draining the events must leave the
  // request open.
  rig.client->request(
      "filter-load", {}, [&](const tunnelservice::Reply &r) { got = r; }, 2s);
  TestRoot::drainEvents();
  QVERIFY(!got);
  // Three seconds allow 60 steps of 50 ms, well past the 40 that make up the request's bound.
  QVERIFY(rig.advanceUntil([&] { return got.has_value(); }, 3s));
  QCOMPARE(int(got->kind), int(tunnelservice::Reply::Kind::Undelivered));
}

// A service that greets and then sends events without end, never the reply: the round trip still ends
// at its bound instead of reading for as long as lines come.
void TestTunnelServiceClient::chattyServiceIsBounded() {
  QTemporaryDir dir;
  const QByteArray path = QFile::encodeName(dir.path() + QStringLiteral("/chatty.sock"));
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed, which supplies the ending null, so the path has to be shorter than
  // sun_path.
  std::memcpy(addr.sun_path, path.constData(), std::size_t(path.size()));
  QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  QCOMPARE(::listen(listener, 4), 0);
  std::atomic<bool> quiet{false};
  // Stays on a raw socket and its own thread because it has to write without pause, whether or not
  // the other side asks for anything.
  std::thread chatter([&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // A valid greeting, so the caller goes on to send its request and wait for the reply.
    const std::string greeting = "{\"service\":\"tessel-tunneld\",\"protocol\":1,\"bundleVersion\":\"1\"}\n";
    std::string event;
    while (event.size() < 256 * 1024) event += "{\"event\":\"status\",\"status\":4}\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error that ends the loop;
    // otherwise SIGPIPE would kill the test process.
    bool ok = ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) > 0;
    while (ok && !quiet) ok = ::send(fd, event.data(), event.size(), MSG_NOSIGNAL) > 0;
    // Quiet from here: the caller's own wait ends it.
    while (ok && ::recv(fd, addr.sun_path, 1, 0) > 0) {
    }
    ::close(fd);
  });
  // Run on another thread so this one can measure it: the call is given 300 ms and counts as stuck
  // only after five seconds.
  auto call = std::async(std::launch::async, [&] {
    return tunnelservice::exchange(QString::fromLocal8Bit(path), QStringLiteral("load"), {}, 300);
  });
  const bool ended = call.wait_for(5s) == std::future_status::ready;
  // Must come before get(): a call that reads for as long as lines come could otherwise never end,
  // and the test would hang instead of failing.
  quiet = true;
  const tunnelservice::Reply r = call.get();
  ::shutdown(listener, SHUT_RDWR); // wakes an accept that no connection came to
  // Joined before the checks below, because a failed check returns at once and destroying a thread
  // that is still joinable ends the process.
  chatter.join();
  ::close(listener);
  QVERIFY2(ended, "the round trip read on past its bound");
  QCOMPARE(int(r.kind), int(tunnelservice::Reply::Kind::Undelivered));
}

void TestTunnelServiceClient::filterSaveAndLoad() {
  Rig rig;
  TestRoot::writeFile(rig.r.container() + "/addresses.txt", "192.0.2.9\n");
  TestRoot::writeFile(rig.r.container() + "/ranges.txt", "198.18.0.0/15\n");
  rig.service.start();
  // Takes the socket's path and not the rig's client, so it needs neither a load nor an existing
  // connection.
  LinuxContentFilter filter(rig.socket, *rig.r.platform().paths);
  FilterState s;
  s.enabled = true;
  s.localizedDescription = QStringLiteral("ВармоVPN");
  s.configuration.present = true;
  s.configuration.filterSockets = true;
  s.configuration.vendorConfiguration =
      QVariantMap{{"entrances", QStringList{"203.0.113.7"}}, {"ranges", QStringList{"198.18.0.0/15"}}};
  bool saved = false;
  filter.save(s, [&](std::optional<ContentFilter::Error> e) {
    QVERIFY(!e);
    saved = true;
  });
  // On the caller's thread, inside the call.
  QVERIFY(saved);
  const auto req = rig.service.requests("filter-save");
  QCOMPARE(req.size(), 1);
  // The lists go whole (the service keeps them as this user's), as they are.
  QCOMPARE(b64Field(req.front().value("lists").toObject(), "addresses"), QByteArray("192.0.2.9\n"));
  QCOMPARE(b64Field(req.front().value("lists").toObject(), "ranges"), QByteArray("198.18.0.0/15\n"));
  bool loaded = false;
  // The service returns the state it was sent unchanged, so this checks the conversion in both
  // directions.
  filter.load([&](FilterState got, std::optional<ContentFilter::Error> e) {
    QVERIFY(!e);
    QVERIFY(got.enabled);
    QCOMPARE(got.localizedDescription, s.localizedDescription);
    QVERIFY(got.configuration.present && got.configuration.filterSockets && !got.configuration.filterPackets);
    QVERIFY(got.configuration.vendorConfiguration);
    // A string list turns into a JSON array on the way and comes back as a list of variants, hence
    // the comparison in that form.
    QCOMPARE(got.configuration.vendorConfiguration->value("entrances").toList(), QVariantList{"203.0.113.7"});
    QCOMPARE(got.configuration.vendorConfiguration->value("ranges").toList(), QVariantList{"198.18.0.0/15"});
    loaded = true;
  });
  QVERIFY(loaded);
  // Switched off: no lists go with it.
  s.enabled = false;
  filter.save(s, [](std::optional<ContentFilter::Error> e) { QVERIFY(!e); });
  QVERIFY(!rig.service.requests("filter-save").last().contains("lists"));
}

void TestTunnelServiceClient::filterRefusals_data() {
  QTest::addColumn<QString>("script");
  QTest::addColumn<bool>("loadFails");
  QTest::addColumn<int>("saveCode");
  QTest::addColumn<QString>("saveText");
  // The guard could not be loaded: the switch-on fails with the Russian text.
  QTest::newRow("guard failed") << "guard" << false << int(LinuxContentFilter::kInternalError)
                                << qtTrId("tunnel.guard");
  // No service: nothing loaded (off, no error); a save is "configuration invalid", which a switch-off
  // counts as done.
  QTest::newRow("no service") << "away" << false << int(ContentFilter::kConfigurationInvalid) << qtTrId("tunnel.away");
  // A service that answers and fails: a failed load and a failed save.
  QTest::newRow("service fails") << "fails" << true << int(LinuxContentFilter::kInternalError) << "disk full";
}

// Sets up one kind of failure per row, then tries a load followed by a switch-on against it.
void TestTunnelServiceClient::filterRefusals() {
  QFETCH(QString, script);
  QFETCH(bool, loadFails);
  QFETCH(int, saveCode);
  QFETCH(QString, saveText);
  Rig rig;
  // The row "away" never starts the service, so the socket does not exist at all.
  if (script != "away") rig.service.start();
  // Only the save is refused in this row, which is why its load is expected to succeed.
  if (script == "guard") rig.service.refuse("filter-save", "guard-failed", "nft: table not verified");
  if (script == "fails") {
    rig.service.refuse("filter-save", "internal", "disk full");
    rig.service.refuse("filter-load", "internal", "disk full");
  }
  LinuxContentFilter filter(rig.socket, *rig.r.platform().paths);
  bool loaded = false;
  filter.load([&](FilterState got, std::optional<ContentFilter::Error> e) {
    QCOMPARE(e.has_value(), loadFails);
    // "Configuration invalid" is kept for an absent service; a service that answers with a failure
    // must not look the same.
    if (e) QVERIFY(!e->isConfigurationInvalid());
    // Off in every row, whether the load failed, found no service or returned the script's initial
    // state.
    QVERIFY(!got.enabled);
    loaded = true;
  });
  QVERIFY(loaded);
  FilterState on;
  on.enabled = true;
  std::optional<ContentFilter::Error> error;
  filter.save(on, [&](std::optional<ContentFilter::Error> e) { error = e; });
  QVERIFY(error);
  // The domain is the same for every failure; the code and the text tell them apart.
  QCOMPARE(error->domain, QString(ContentFilter::kErrorDomain));
  QCOMPARE(error->code, saveCode);
  QCOMPARE(error->description, saveText);
}

void TestTunnelServiceClient::activation_data() {
  QTest::addColumn<QString>("service");
  QTest::addColumn<bool>("succeeds");
  // The bundle is build 100.
  QTest::newRow("newer service") << "101" << true;
  QTest::newRow("equal") << "100" << true;
  QTest::newRow("older service") << "99" << false;
}

void TestTunnelServiceClient::activation() {
  QFETCH(QString, service);
  QFETCH(bool, succeeds);
  Rig rig;
  // Set before the start, because the greeting already carries the versions.
  rig.service.setVersions(service, "1.0." + service);
  rig.service.start();
  LinuxSystemExtensions ext(rig.client, rig.r.bundle());
  std::vector<ExtensionProperties> found;
  bool answered = false;
  // Only the first of the three callbacks may run for a query; the other two fail the test if
  // called.
  ext.properties("app.tesselvpn.tunnel", {[&](std::vector<ExtensionProperties> p) {
                                            found = p;
                                            answered = true;
                                          },
                                          [](int) { QFAIL("finished"); }, [](int, QString) { QFAIL("failed"); }});
  // The answer never comes from inside the call, even though the client may already know the
  // version.
  QVERIFY(!answered);
  QTRY_VERIFY(answered);
  QCOMPARE(found.size(), size_t(1));
  QCOMPARE(found.front().bundleVersion, service);
  QCOMPARE(found.front().shortVersion, "1.0." + service);
  QVERIFY(found.front().enabled && !found.front().awaitingUserApproval);
  // -1 stands for "not called", since a finished activation reports 0 here.
  int finished = -1, approvals = 0, replaceAsked = 0;
  std::optional<QString> failure;
  SystemExtensions::ActivationDelegate d;
  d.needsUserApproval = [&] { ++approvals; };
  d.finished = [&](int r) { finished = r; };
  d.failed = [&](int, QString text) { failure = text; };
  // Counts the question and agrees to it, so an unexpected one would show in the count and not as
  // a failed activation.
  d.replace = [&](const ExtensionProperties &, const ExtensionProperties &) { return bool(++replaceAsked); };
  ext.activate("app.tesselvpn.tunnel", d);
  QVERIFY(finished < 0 && !failure);
  QTRY_VERIFY(finished >= 0 || failure);
  // Exactly one outcome per row: service 101 or 100 against build 100 finishes with 0, while 99
  // leaves this at -1 and gives the "tunnel.old" text.
  QCOMPARE(finished, succeeds ? 0 : -1);
  QCOMPARE(failure, succeeds ? std::nullopt : std::optional<QString>(qtTrId("tunnel.old")));
  QCOMPARE(approvals, 0);
  QCOMPARE(replaceAsked, 0);
}

void TestTunnelServiceClient::activationWaitsForAService() {
  Rig rig;
  LinuxSystemExtensions ext(rig.client, rig.r.bundle());
  bool none = false;
  // With no service the query answers with an empty list and not with a failure.
  ext.properties("app.tesselvpn.tunnel", {[&](std::vector<ExtensionProperties> p) { none = p.empty(); }, {}, {}});
  QTRY_VERIFY(none);
  int finished = -1, approvals = 0;
  SystemExtensions::ActivationDelegate d;
  d.needsUserApproval = [&] { ++approvals; };
  d.finished = [&](int r) { finished = r; };
  // An absent service is a reason to wait, so it must not be reported as a failure.
  d.failed = [&](int, QString) { QFAIL("failed"); };
  ext.activate("app.tesselvpn.tunnel", d);
  // Waiting for the service is shown to the user as a pending approval, asked for once.
  QTRY_COMPARE(approvals, 1);
  TestRoot::drainEvents();
  QCOMPARE(finished, -1);
  // The service appears: the watch of its folder completes the activation, with no time passing.
  rig.service.start();
  // The clock was never advanced, so a retry timer cannot have done this. The service's default
  // version 100 equals the bundle's build, so the activation succeeds.
  QTRY_COMPARE(finished, 0);
  // Completing must not ask again.
  QCOMPARE(approvals, 1);
}

void TestTunnelServiceClient::controllerShowsWhyTheTunnelWentDown() {
  Rig rig;
  // The session and the profile are written before the controller exists, so it finds both when it
  // starts.
  AppFiles::write(SessionFile{"-"}, SessionFile::kFile);
  AppFiles::write(test::sampleProfile(), VPNProfile::kFile);
  // The start itself is accepted; the tunnel then goes to 2 and falls back to 1 with an error
  // code, so the failure arrives only as an event.
  rig.service.setStartEvents({{2, {}}, {1, "no-entry"}});
  rig.service.start();
  // The controller on the Linux tunnel backend; the rest of the platform stays simulated.
  rig.r.platform().tunnels = std::move(rig.tunnels);
  VPNController c(rig.r.platform());
  // The manager has to be loaded and the startup work over before connecting, so that nothing left
  // from startup mixes with the errors collected below.
  QTRY_VERIFY(c.managerLoaded());
  QTRY_VERIFY(c.runningStartupTasks() == 0);
  QList<QVariant> shown;
  // Keeps every value the error takes, because a later change could replace the one being looked
  // for.
  QObject::connect(&c, &VPNController::lastErrorChanged, &c, [&] { shown.append(c.lastErrorVariant()); });
  c.setConnected(true);
  // The failure has to withdraw the wish to be connected as well, and no connect may still be
  // running when the results are read.
  QTRY_VERIFY(!c.intent() && c.runningConnects() == 0);
  QCOMPARE(c.status(), 1);
  // Searches the whole list, as the text need not be the last one shown; on a mismatch the last
  // one is printed.
  QVERIFY2(shown.contains(QVariant(qtTrId("tunnel.noentry"))),
           qPrintable(shown.isEmpty() ? "" : shown.last().toString()));
  // The failure is logged once, even though both the status and the error changed.
  QCOMPARE(TestRoot::events().count("tun.fail err=" + qtTrId("tunnel.noentry")), 1);
  // The controller did not try again on its own after the failure.
  QCOMPARE(rig.service.requests("start").size(), 1);
}

// Needs an event loop for sockets and signals but no display, so it runs on a plain
// QCoreApplication.
QTEST_GUILESS_MAIN(TestTunnelServiceClient)
#include "tst_tunnelserviceclient.moc"
