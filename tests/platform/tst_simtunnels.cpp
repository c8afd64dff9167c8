// The simulated tunnel system: its status paths and notifications, the scripted failures and replies,
// what it keeps in "<root>/sim/tunnel.json" across runs, and how processes sharing a root see each
// other's changes without losing each other's fields.
#include "platform/mainthread.h"
#include "platform/sim/simtunnels.h"
#include "support/testroot.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

using namespace tessel;
using tessel::test::TestRoot;
using Failure = SimTunnelManagers::Failure;
using Reply = SimTunnelManagers::Reply;
using Configuration = std::optional<std::map<QString, QByteArray>>;
using Answer = std::optional<QByteArray>;
Q_DECLARE_METATYPE(Configuration)
Q_DECLARE_METATYPE(Answer)

namespace tessel::test {

// A profile-like provider configuration with a private key in it.
const QByteArray kSecret = QByteArrayLiteral("cGxlYXNlLWRvLW5vdC1wcmludC1tZQ==SECRET");
const QByteArray kProfileBytes =
    QByteArrayLiteral("{\"endpointHost\":\"vpn.example.net\",\"privateKey\":\"") + kSecret + QByteArrayLiteral("\"}");
const QByteArray kOverridesBytes = QByteArrayLiteral("{\"entries\":[]}");

TunnelProtocol protocolWith(std::optional<std::map<QString, QByteArray>> configuration) {
  TunnelProtocol p;
  p.providerBundleIdentifier = QStringLiteral("app.tesselvpn.tunnel");
  p.serverAddress = QStringLiteral("vpn.example.net");
  p.providerConfiguration = std::move(configuration);
  p.excludeLocalNetworks = true;
  return p;
}

TunnelProtocol fullProtocol() {
  return protocolWith(std::map<QString, QByteArray>{{"profile", kProfileBytes}, {"overrides", kOverridesBytes}});
}

// Saves an enabled configuration and waits for the completion; returns its error.
std::optional<QString> save(TunnelManager &m, const TunnelProtocol &p = fullProtocol(), bool enabled = true) {
  m.setProtocolConfiguration(p);
  m.setLocalizedDescription(QStringLiteral("ВармоVPN"));
  m.setEnabled(enabled);
  bool done = false;
  std::optional<QString> error;
  m.saveToPreferences([&](std::optional<QString> e) {
    error = e;
    done = true;
  });
  if (!QTest::qWaitFor([&] { return done; })) return QStringLiteral("no completion");
  return error;
}

// Lets `n` further main-loop turns pass: work queued before this call has run when it returns.
bool laterTurns(int n = 3) {
  bool done = false;
  std::function<void(int)> next = [&](int left) {
    if (left == 0) {
      done = true;
      return;
    }
    postToMain(nullptr, [&next, left] { next(left - 1); });
  };
  next(n);
  return QTest::qWaitFor([&] { return done; });
}

QList<int> statuses(const QSignalSpy &spy) {
  QList<int> out;
  for (const auto &args : spy) out.append(args.at(0).toInt());
  return out;
}

QJsonObject tunnelFile(const TestRoot &root) {
  return QJsonDocument::fromJson(TestRoot::readFile(root.root() + QStringLiteral("/sim/tunnel.json"))).object();
}

void writeTunnelFile(const TestRoot &root, const QJsonObject &o) {
  TestRoot::writeFile(root.root() + QStringLiteral("/sim/tunnel.json"), QJsonDocument(o).toJson());
}

int modeOf(const QString &path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

// Every message Qt would print while alive.
class CapturedOutput {
public:
  CapturedOutput() { previous_ = qInstallMessageHandler(&CapturedOutput::handle); }
  ~CapturedOutput() { qInstallMessageHandler(previous_); }
  static QByteArray text() { return captured(); }

private:
  static QByteArray &captured() {
    static QByteArray all;
    return all;
  }
  static void handle(QtMsgType, const QMessageLogContext &, const QString &msg) { captured() += msg.toUtf8() + '\n'; }
  QtMessageHandler previous_ = nullptr;
};

} // namespace tessel::test

using namespace tessel::test;

class TestSimTunnels : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void notificationCarriesTheStatusOnlyOnARealChange();
  void startFollowsThePath_data();
  void startFollowsThePath();
  void startWhileUpChangesNothing();
  void startRefused_data();
  void startRefused();
  void stop_data();
  void stop();
  void stopCallsOffAStartOnItsWay();
  void preferenceFailures_data();
  void preferenceFailures();
  void configurationSurvivesTheProcess_data();
  void configurationSurvivesTheProcess();
  void statusSettlesOnLoad_data();
  void statusSettlesOnLoad();
  void replies_data();
  void replies();
  void messagesAreRecorded();
  void knobsReachAnotherInstance();
  void statusReachesAnotherInstance();
  void watchBegunBeforeTheFolderExists();
  void outsideChangeEndsAStopInProgress();
  void statusFromAnotherProcess();
  void concurrentProcessesLoseNoCount();
  void storeIsPrivateAndNothingPrintsTheConfiguration();
};

void TestSimTunnels::notificationCarriesTheStatusOnlyOnARealChange() {
  TestRoot root;
  SimTunnelManagers &t = root.tunnels();
  QSignalSpy spy(&t, &TunnelManagers::statusDidChange);
  t.setStatus(3);
  QCOMPARE(t.status(), 3);
  // Posted, not emitted inside the call.
  QCOMPARE(spy.size(), 0);
  QTRY_COMPARE(statuses(spy), (QList<int>{3}));
  t.setStatus(3);
  t.setStatus(1);
  QTRY_COMPARE(spy.size(), 2);
  QCOMPARE(statuses(spy), (QList<int>{3, 1}));
}

void TestSimTunnels::startFollowsThePath_data() {
  QTest::addColumn<bool>("script");
  QTest::addColumn<QList<int>>("path");
  QTest::newRow("default connects") << false << QList<int>{2, 3};
  QTest::newRow("never connects") << true << QList<int>{2};
  QTest::newRow("fails") << true << QList<int>{2, 1};
  QTest::newRow("reasserting") << true << QList<int>{4};
  QTest::newRow("slow connect") << true << QList<int>{2, 2, 4, 3};
}

void TestSimTunnels::startFollowsThePath() {
  QFETCH(bool, script);
  QFETCH(QList<int>, path);
  TestRoot root;
  SimTunnelManagers &t = root.tunnels();
  if (script) t.setStartPath(path);
  QCOMPARE(t.startPath(), path);
  auto m = t.create();
  QCOMPARE(save(*m), std::nullopt);
  QCOMPARE(m->status(), 1);
  QVERIFY(laterTurns());
  QSignalSpy spy(&t, &TunnelManagers::statusDidChange);
  QCOMPARE(m->startTunnel(), std::nullopt);
  // Every step comes on a later turn.
  QCOMPARE(m->status(), 1);
  QCOMPARE(t.starts(), 1);
  // Consecutive equal steps are one status; the notifications are the real changes.
  QList<int> changes;
  for (int s : path)
    if (changes.isEmpty() ? s != 1 : changes.last() != s) changes.append(s);
  QTRY_COMPARE(statuses(spy).size(), changes.size());
  QVERIFY(laterTurns());
  QCOMPARE(statuses(spy), changes);
  QCOMPARE(m->status(), path.last());
  QCOMPARE(tunnelFile(root).value("status").toInt(), path.last());
}

void TestSimTunnels::startWhileUpChangesNothing() {
  TestRoot root;
  SimTunnelManagers &t = root.tunnels();
  auto m = t.create();
  QCOMPARE(save(*m), std::nullopt);
  QCOMPARE(m->startTunnel(), std::nullopt);
  QTRY_COMPARE(m->status(), 3);
  // The notification of the last step is still on its way.
  QVERIFY(laterTurns());
  QSignalSpy spy(&t, &TunnelManagers::statusDidChange);
  QCOMPARE(m->startTunnel(), std::nullopt);
  QVERIFY(laterTurns());
  QCOMPARE(spy.size(), 0);
  QCOMPARE(m->status(), 3);
  QCOMPARE(t.starts(), 2);
}

void TestSimTunnels::startRefused_data() {
  QTest::addColumn<bool>("saveFirst");
  QTest::addColumn<bool>("enabled");
  QTest::addColumn<QString>("scripted");
  QTest::addColumn<QString>("error");
  QTest::newRow("scripted") << true << true << "Start refused"
                            << "Start refused";
  QTest::newRow("nothing saved") << false << true << ""
                                 << "The VPN configuration is invalid.";
  QTest::newRow("saved disabled") << true << false << ""
                                  << "The VPN configuration is disabled.";
}

void TestSimTunnels::startRefused() {
  QFETCH(bool, saveFirst);
  QFETCH(bool, enabled);
  QFETCH(QString, scripted);
  QFETCH(QString, error);
  TestRoot root;
  SimTunnelManagers &t = root.tunnels();
  if (!scripted.isEmpty()) t.setFailure(Failure::Start, scripted);
  auto m = t.create();
  if (saveFirst) QCOMPARE(save(*m, fullProtocol(), enabled), std::nullopt);
  const int before = m->status();
  QVERIFY(laterTurns());
  QSignalSpy spy(&t, &TunnelManagers::statusDidChange);
  QCOMPARE(m->startTunnel(), std::optional<QString>(error));
  QVERIFY(laterTurns());
  QCOMPARE(spy.size(), 0);
  QCOMPARE(m->status(), before);
  QCOMPARE(t.starts(), 1);
  // Cleared, the start goes through.
  if (!scripted.isEmpty()) {
    t.setFailure(Failure::Start, std::nullopt);
    QCOMPARE(m->startTunnel(), std::nullopt);
    QTRY_COMPARE(m->status(), 3);
  }
}

void TestSimTunnels::stop_data() {
  QTest::addColumn<int>("from");
  QTest::addColumn<QList<int>>("posted");
  QTest::newRow("connected") << 3 << QList<int>{5, 1};
  QTest::newRow("connecting") << 2 << QList<int>{5, 1};
  QTest::newRow("reasserting") << 4 << QList<int>{5, 1};
  QTest::newRow("disconnected") << 1 << QList<int>{};
  QTest::newRow("invalid") << 0 << QList<int>{};
}

void TestSimTunnels::stop() {
  QFETCH(int, from);
  QFETCH(QList<int>, posted);
  TestRoot root;
  SimTunnelManagers &t = root.tunnels();
  auto m = t.create();
  if (from != 0) QCOMPARE(save(*m), std::nullopt);
  t.setStatus(from);
  QVERIFY(laterTurns());
  QSignalSpy spy(&t, &TunnelManagers::statusDidChange);
  m->stopTunnel();
  QCOMPARE(t.stops(), 1);
  QCOMPARE(m->status(), from);
  QTRY_COMPARE(spy.size(), posted.size());
  QVERIFY(laterTurns());
  QCOMPARE(statuses(spy), posted);
  QCOMPARE(m->status(), posted.isEmpty() ? from : 1);
  // A second stop on the stopped tunnel posts nothing either.
  m->stopTunnel();
  QVERIFY(laterTurns());
  QCOMPARE(spy.size(), posted.size());
  QCOMPARE(t.stops(), 2);
}

void TestSimTunnels::stopCallsOffAStartOnItsWay() {
  TestRoot root;
  SimTunnelManagers &t = root.tunnels();
  auto m = t.create();
  QCOMPARE(save(*m), std::nullopt);
  QVERIFY(laterTurns());
  QSignalSpy spy(&t, &TunnelManagers::statusDidChange);
  QCOMPARE(m->startTunnel(), std::nullopt);
  m->stopTunnel();
  QVERIFY(laterTurns(6));
  QCOMPARE(spy.size(), 0);
  QCOMPARE(m->status(), 1);
}

void TestSimTunnels::preferenceFailures_data() {
  QTest::addColumn<int>("which");
  QTest::newRow("loadAll") << int(Failure::LoadAll);
  QTest::newRow("save") << int(Failure::Save);
  QTest::newRow("reload") << int(Failure::Reload);
}

void TestSimTunnels::preferenceFailures() {
  QFETCH(int, which);
  const auto failure = Failure(which);
  const QString text = QStringLiteral("Permission denied: %1").arg(which);
  TestRoot root;
  SimTunnelManagers &t = root.tunnels();
  auto m = t.create();
  TunnelProtocol first = fullProtocol();
  if (failure != Failure::Save) QCOMPARE(save(*m, first), std::nullopt);
  t.setFailure(failure, text);
  QCOMPARE(t.failure(failure), std::optional<QString>(text));
  switch (failure) {
  case Failure::LoadAll: {
    bool done = false;
    std::vector<std::shared_ptr<TunnelManager>> got;
    std::optional<QString> error;
    t.loadAll([&](std::vector<std::shared_ptr<TunnelManager>> list, std::optional<QString> e) {
      got = std::move(list);
      error = e;
      done = true;
    });
    QVERIFY(!done);
    QTRY_VERIFY(done);
    QCOMPARE(error, std::optional<QString>(text));
    QVERIFY(got.empty());
    break;
  }
  case Failure::Save:
    QCOMPARE(save(*m), std::optional<QString>(text));
    QVERIFY(!t.hasSaved());
    QCOMPARE(m->status(), 0);
    break;
  case Failure::Reload: {
    // The handle keeps what was set on it; nothing is read back.
    m->setProtocolConfiguration(protocolWith(std::nullopt));
    bool done = false;
    std::optional<QString> error;
    m->loadFromPreferences([&](std::optional<QString> e) {
      error = e;
      done = true;
    });
    QTRY_VERIFY(done);
    QCOMPARE(error, std::optional<QString>(text));
    QVERIFY(!m->protocolConfiguration()->providerConfiguration);
    // Save keeps working.
    QCOMPARE(save(*m), std::nullopt);
    break;
  }
  case Failure::Start: break;
  }
  // The other operations are unaffected; clearing the knob clears the failure.
  t.setFailure(failure, std::nullopt);
  QCOMPARE(t.failure(failure), std::nullopt);
  QCOMPARE(save(*m), std::nullopt);
  bool done = false;
  std::optional<QString> error{QStringLiteral("unset")};
  m->loadFromPreferences([&](std::optional<QString> e) {
    error = e;
    done = true;
  });
  QTRY_VERIFY(done);
  QCOMPARE(error, std::nullopt);
}

void TestSimTunnels::configurationSurvivesTheProcess_data() {
  QTest::addColumn<Configuration>("configuration");
  using Map = std::map<QString, QByteArray>;
  QTest::newRow("profile and overrides") << Configuration{
      Map{{"profile", kProfileBytes}, {"overrides", kOverridesBytes}}};
  QTest::newRow("empty") << Configuration{Map{}};
  QTest::newRow("unset") << Configuration{};
  QTest::newRow("binary bytes") << Configuration{Map{{"profile", QByteArray("\x00\xff\xd0\x92\n", 5)}}};
}

void TestSimTunnels::configurationSurvivesTheProcess() {
  QFETCH(Configuration, configuration);
  TestRoot root;
  const QString sim = root.root() + QStringLiteral("/sim");
  {
    SimTunnelManagers &t = root.tunnels();
    auto m = t.create();
    QCOMPARE(save(*m, protocolWith(configuration)), std::nullopt);
    QCOMPARE(m->startTunnel(), std::nullopt);
    QTRY_COMPARE(m->status(), 3);
    m->stopTunnel();
    QTRY_COMPARE(m->status(), 1);
    QCOMPARE(m->startTunnel(), std::nullopt);
    QTRY_COMPARE(m->status(), 3);
  }
  // A later process.
  SimTunnelManagers later(sim);
  QCOMPARE(later.status(), 3);
  QCOMPARE(later.starts(), 2);
  QCOMPARE(later.stops(), 1);
  bool done = false;
  std::vector<std::shared_ptr<TunnelManager>> got;
  later.loadAll([&](std::vector<std::shared_ptr<TunnelManager>> list, std::optional<QString> e) {
    QVERIFY(!e);
    got = std::move(list);
    done = true;
  });
  QTRY_VERIFY(done);
  QCOMPARE(got.size(), size_t(1));
  const TunnelManager &m = *got.front();
  QCOMPARE(m.localizedDescription(), QStringLiteral("ВармоVPN"));
  QVERIFY(m.isEnabled());
  QCOMPARE(m.status(), 3);
  const auto p = m.protocolConfiguration();
  QVERIFY(p);
  QCOMPARE(p->providerBundleIdentifier, QStringLiteral("app.tesselvpn.tunnel"));
  QCOMPARE(p->serverAddress, QStringLiteral("vpn.example.net"));
  QVERIFY(p->excludeLocalNetworks);
  QVERIFY(!p->includeAllNetworks);
  QVERIFY(!p->disconnectOnSleep);
  QVERIFY(!p->enforceRoutes);
  QCOMPARE(p->providerConfiguration.has_value(), configuration.has_value());
  if (configuration) QVERIFY(*p->providerConfiguration == *configuration);
  QVERIFY(later.savedProtocol()->providerConfiguration == configuration);
  // Beside the raw bytes, a digest and a size per entry, for looking without seeing the key.
  const QJsonObject protocol = tunnelFile(root).value("protocol").toObject();
  QCOMPARE(protocol.contains("configurationDigest"), configuration.has_value());
  if (configuration) {
    const QJsonObject digest = protocol.value("configurationDigest").toObject();
    QCOMPARE(digest.size(), qsizetype(configuration->size()));
    for (const auto &[k, v] : *configuration) {
      const QJsonObject d = digest.value(k).toObject();
      QCOMPARE(d.value("bytes").toInt(), int(v.size()));
      QCOMPARE(d.value("sha256").toString(),
               QString::fromLatin1(QCryptographicHash::hash(v, QCryptographicHash::Sha256).toHex()));
    }
  }
}

void TestSimTunnels::statusSettlesOnLoad_data() {
  QTest::addColumn<QJsonObject>("file");
  QTest::addColumn<int>("status");
  QTest::newRow("connecting") << QJsonObject{{"saved", true}, {"status", 2}} << 3;
  QTest::newRow("connected") << QJsonObject{{"saved", true}, {"status", 3}} << 3;
  QTest::newRow("reasserting") << QJsonObject{{"saved", true}, {"status", 4}} << 3;
  QTest::newRow("disconnecting") << QJsonObject{{"saved", true}, {"status", 5}} << 1;
  QTest::newRow("disconnected") << QJsonObject{{"saved", true}, {"status", 1}} << 1;
  QTest::newRow("saved, no status") << QJsonObject{{"saved", true}} << 1;
  QTest::newRow("nothing") << QJsonObject{} << 0;
  QTest::newRow("status out of range") << QJsonObject{{"saved", true}, {"status", 9}} << 1;
  QTest::newRow("status not a number") << QJsonObject{{"saved", true}, {"status", "3"}} << 1;
}

void TestSimTunnels::statusSettlesOnLoad() {
  QFETCH(QJsonObject, file);
  QFETCH(int, status);
  TestRoot root;
  writeTunnelFile(root, file);
  SimTunnelManagers t(root.root() + QStringLiteral("/sim"));
  QCOMPARE(t.status(), status);
  QCOMPARE(t.create()->status(), status);
}

void TestSimTunnels::replies_data() {
  QTest::addColumn<QByteArray>("message");
  QTest::addColumn<bool>("accepted");
  QTest::addColumn<Answer>("answer");
  QTest::newRow("stats: text") << QByteArray("{\"stats\":true}") << true << Answer("{\"received\":10,\"sent\":20}");
  QTest::newRow("whitelist: refused") << QByteArray("{\"whitelist\":true}") << false << Answer();
  QTest::newRow("overrides: none") << QByteArray("{\"applyRoutes\":true,\"overrides\":{}}") << true << Answer();
  QTest::newRow("no rule") << QByteArray("{\"other\":1}") << true << Answer();
  QTest::newRow("not JSON") << QByteArray("stats") << true << Answer();
  // Accepted, and the reply never comes.
  QTest::newRow("hello: silent") << QByteArray("{\"hello\":true}") << true << Answer("never");
}

void TestSimTunnels::replies() {
  QFETCH(QByteArray, message);
  QFETCH(bool, accepted);
  QFETCH(Answer, answer);
  TestRoot root;
  SimTunnelManagers &t = root.tunnels();
  t.setReply(QStringLiteral("stats"), Reply{Reply::Kind::Text, "{\"received\":10,\"sent\":20}"});
  t.setReply(QStringLiteral("whitelist"), Reply{Reply::Kind::Refused, {}});
  t.setReply(QStringLiteral("overrides"), Reply{Reply::Kind::None, {}});
  t.setReply(QStringLiteral("hello"), Reply{Reply::Kind::Silent, {}});
  QVERIFY(t.reply(QStringLiteral("hello")) && t.reply(QStringLiteral("hello"))->kind == Reply::Kind::Silent);
  QCOMPARE(tunnelFile(root).value("script").toObject().value("replies").toObject().value("hello").toObject(),
           (QJsonObject{{"mode", "silent"}}));
  const bool silent = answer == Answer("never");
  auto m = t.create();
  t.setStatus(3);
  int calls = 0;
  std::optional<QByteArray> got{QByteArray("unset")};
  QCOMPARE(m->sendProviderMessage(message,
                                  [&](std::optional<QByteArray> r) {
                                    ++calls;
                                    got = r;
                                  }),
           accepted);
  // The reply comes on a later turn, once, and never for a refused or a silent message.
  QCOMPARE(calls, 0);
  QVERIFY(laterTurns());
  QCOMPARE(calls, accepted && !silent ? 1 : 0);
  if (accepted && !silent) QCOMPARE(got, answer);
  QCOMPARE(t.messages, (QList<QByteArray>{message}));
  // Removing a rule brings the default back: accepted, no data.
  t.setReply(QStringLiteral("whitelist"), std::nullopt);
  QCOMPARE(t.reply(QStringLiteral("whitelist")), std::nullopt);
  QVERIFY(m->sendProviderMessage("{\"whitelist\":true}", nullptr));
}

void TestSimTunnels::messagesAreRecorded() {
  TestRoot root;
  SimTunnelManagers &t = root.tunnels();
  auto m = t.create();
  t.setReply(QStringLiteral("whitelist"), Reply{Reply::Kind::Refused, {}});
  const QList<QByteArray> sent{"{\"stats\":true}", "{\"whitelist\":true}", "{\"overrides\":{\"entries\":[]}}"};
  for (const QByteArray &s : sent) (void)m->sendProviderMessage(s, nullptr);
  QCOMPARE(t.messages, sent);
  QJsonArray expected;
  for (const QByteArray &s : sent) expected.append(QString::fromUtf8(s));
  QCOMPARE(tunnelFile(root).value("messages").toArray(), expected);
  // The file keeps the latest 256.
  for (int i = 0; i < 300; ++i) (void)m->sendProviderMessage(QByteArray::number(i), nullptr);
  const QJsonArray kept = tunnelFile(root).value("messages").toArray();
  QCOMPARE(kept.size(), 256);
  QCOMPARE(kept.last().toString(), QStringLiteral("299"));
  QCOMPARE(t.messages.size(), 303);
}

void TestSimTunnels::knobsReachAnotherInstance() {
  TestRoot root;
  SimTunnelManagers &t = root.tunnels();
  SimTunnelManagers other(root.root() + QStringLiteral("/sim"));
  auto m = t.create();
  QCOMPARE(save(*m), std::nullopt);
  other.setFailure(Failure::Start, QStringLiteral("from elsewhere"));
  other.setStartPath({2, 1});
  other.setReply(QStringLiteral("stats"), Reply{Reply::Kind::Text, "{}"});
  QCOMPARE(m->startTunnel(), std::optional<QString>(QStringLiteral("from elsewhere")));
  other.setFailure(Failure::Start, std::nullopt);
  // The knobs of the one do not clobber the fields of the other, nor the reverse.
  QVERIFY(t.hasSaved());
  QCOMPARE(t.startPath(), (QList<int>{2, 1}));
  QCOMPARE(m->startTunnel(), std::nullopt);
  QTRY_COMPARE(m->status(), 1);
  QCOMPARE(other.starts(), 2);
  QCOMPARE(t.reply(QStringLiteral("stats"))->text, QByteArray("{}"));
}

void TestSimTunnels::statusReachesAnotherInstance() {
  TestRoot root;
  SimTunnelManagers &t = root.tunnels();
  auto m = t.create();
  QCOMPARE(save(*m), std::nullopt);
  SimTunnelManagers other(root.root() + QStringLiteral("/sim"));
  QCOMPARE(other.status(), 1);
  QSignalSpy spy(&other, &TunnelManagers::statusDidChange);
  QCOMPARE(m->startTunnel(), std::nullopt);
  QTRY_COMPARE(other.status(), 3);
  QTRY_VERIFY(!spy.isEmpty() && statuses(spy).last() == 3);
  // A tear-down from the other side reaches the first.
  QVERIFY(laterTurns());
  QSignalSpy first(&t, &TunnelManagers::statusDidChange);
  other.create()->stopTunnel();
  QTRY_COMPARE(m->status(), 1);
  QTRY_VERIFY(!first.isEmpty() && statuses(first).last() == 1);
  QVERIFY(!statuses(first).contains(3));
}

void TestSimTunnels::watchBegunBeforeTheFolderExists() {
  TestRoot root;
  const QString sim = root.root() + QStringLiteral("/sim");
  QVERIFY(!QFileInfo::exists(sim));
  SimTunnelManagers watching(sim);
  QSignalSpy spy(&watching, &TunnelManagers::statusDidChange);
  root.tunnels().setStatus(3);
  QTRY_COMPARE(watching.status(), 3);
  QTRY_COMPARE(statuses(spy), (QList<int>{3}));
  root.tunnels().setStatus(1);
  QTRY_COMPARE(statuses(spy), (QList<int>{3, 1}));
}

void TestSimTunnels::outsideChangeEndsAStopInProgress() {
  TestRoot root;
  SimTunnelManagers &t = root.tunnels();
  auto m = t.create();
  QCOMPARE(save(*m), std::nullopt);
  t.setStatus(3);
  QVERIFY(laterTurns());
  SimTunnelManagers other(root.root() + QStringLiteral("/sim"));
  QSignalSpy spy(&t, &TunnelManagers::statusDidChange);
  // The stop's first step is queued; before it runs, the system elsewhere reports a different status.
  m->stopTunnel();
  other.setStatus(4);
  QTRY_COMPARE(m->status(), 4);
  QVERIFY(laterTurns(6));
  QCOMPARE(statuses(spy), (QList<int>{4}));
  QCOMPARE(tunnelFile(root).value("status").toInt(), 4);
}

void TestSimTunnels::statusFromAnotherProcess() {
  TestRoot root;
  SimTunnelManagers &t = root.tunnels();
  auto m = t.create();
  QCOMPARE(save(*m), std::nullopt);
  QCOMPARE(m->startTunnel(), std::nullopt);
  QTRY_COMPARE(m->status(), 3);
  // The notification of the last step is still on its way.
  QVERIFY(laterTurns());
  QSignalSpy spy(&t, &TunnelManagers::statusDidChange);
  QProcess child;
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--child-status"), root.root() + QStringLiteral("/sim"), QStringLiteral("1")});
  QVERIFY(child.waitForFinished(30000));
  QCOMPARE(child.exitCode(), 0);
  QTRY_COMPARE(m->status(), 1);
  QCOMPARE(statuses(spy), (QList<int>{1}));
  // What this process saved is still there.
  QVERIFY(t.savedProtocol()->providerConfiguration);
}

void TestSimTunnels::concurrentProcessesLoseNoCount() {
  TestRoot root;
  SimTunnelManagers &t = root.tunnels();
  auto m = t.create();
  QCOMPARE(save(*m), std::nullopt);
  constexpr int kEach = 400;
  QProcess child;
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--child-stops"), root.root() + QStringLiteral("/sim"), QString::number(kEach)});
  QVERIFY(child.waitForReadyRead(30000));
  QCOMPARE(child.readLine().trimmed(), QByteArray("ready"));
  for (int i = 0; i < kEach; ++i) m->stopTunnel();
  QVERIFY(child.waitForFinished(60000));
  QCOMPARE(child.exitCode(), 0);
  QCOMPARE(t.stops(), 2 * kEach);
  QVERIFY(t.hasSaved());
}

void TestSimTunnels::storeIsPrivateAndNothingPrintsTheConfiguration() {
  const mode_t old = ::umask(0);
  TestRoot root;
  CapturedOutput output;
  {
    SimTunnelManagers &t = root.tunnels();
    auto m = t.create();
    QCOMPARE(save(*m), std::nullopt);
    QCOMPARE(m->startTunnel(), std::nullopt);
    QTRY_COMPARE(m->status(), 3);
    (void)m->sendProviderMessage("{\"stats\":true}", nullptr);
    SimTunnelManagers other(root.root() + QStringLiteral("/sim"));
    other.setStatus(1);
    QTRY_COMPARE(m->status(), 1);
    bool done = false;
    m->loadFromPreferences([&](std::optional<QString>) { done = true; });
    QTRY_VERIFY(done);
  }
  ::umask(old);
  const QString sim = root.root() + QStringLiteral("/sim");
  QCOMPARE(modeOf(sim), 0700);
  QCOMPARE(modeOf(sim + QStringLiteral("/tunnel.json")), 0600);
  QCOMPARE(modeOf(sim + QStringLiteral("/tunnel.lock")), 0600);
  const QByteArray printed = CapturedOutput::text();
  QVERIFY(!printed.contains(kSecret));
  QVERIFY(!printed.contains(kSecret.toBase64()));
  QVERIFY(!printed.contains(kProfileBytes.toBase64()));
}

int main(int argc, char **argv) {
  // Children for the cross-process cases: another process sharing the sim root.
  if (argc == 4 && std::strcmp(argv[1], "--child-status") == 0) {
    QCoreApplication app(argc, argv);
    SimTunnelManagers t(QString::fromLocal8Bit(argv[2]));
    t.setStatus(std::atoi(argv[3]));
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--child-stops") == 0) {
    QCoreApplication app(argc, argv);
    SimTunnelManagers t(QString::fromLocal8Bit(argv[2]));
    auto m = t.create();
    std::puts("ready");
    std::fflush(stdout);
    for (int i = 0, n = std::atoi(argv[3]); i < n; ++i) m->stopTunnel();
    return 0;
  }
  QCoreApplication app(argc, argv);
  TestSimTunnels t;
  return QTest::qExec(&t, argc, argv);
}

#include "tst_simtunnels.moc"
