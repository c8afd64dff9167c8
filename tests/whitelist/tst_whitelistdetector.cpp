// Whitelist-mode detection: the reply decoder, the poll to the simulated tunnel in each state (a reply
// that never comes ends at the time-out), the one notice per episode with its log lines and stored
// flag, and a reply that comes after the tunnel went down.
#include "core/util/providerreply.h"
#include "core/whitelist/whitelistdetector.h"
#include "support/simtunnel.h"
#include "support/tasks.h"
#include "support/testroot.h"

#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace tessel;
using tessel::test::TestRoot;
using WReply = WhitelistDetector::Reply;
using Script = std::optional<SimTunnelManagers::Reply>;
using Decoded = std::optional<WhitelistDetector::Reply>;

Q_DECLARE_METATYPE(Script)
Q_DECLARE_METATYPE(Decoded)

namespace tessel::test {

Script text(const char *t) { return SimTunnelManagers::Reply{SimTunnelManagers::Reply::Kind::Text, QByteArray(t)}; }

// The details of the logged events with this key, in order ("" for an event without detail).
QStringList details(TestRoot &root, const QString &key) {
  QStringList out;
  for (const QString &line : root.systemLog().lines()) {
    const QStringList parts = line.split(u' ');
    if (parts.size() >= 2 && parts.at(1) == key) out.append(parts.mid(2).join(u' '));
  }
  return out;
}

// "as" active and shown, "a-" active only, "-s" shown only, "--" neither.
WReply step(const QString &s) { return WReply{s.at(0) == u'a', s.at(1) == u's'}; }

// Counts the writes to the wrapped defaults.
class CountingDefaults final : public UserDefaults {
public:
  explicit CountingDefaults(std::unique_ptr<UserDefaults> inner) : inner_(std::move(inner)) {}
  std::optional<QVariant> object(const QString &key) const override { return inner_->object(key); }
  void set(const QString &key, const QVariant &value) override {
    ++sets;
    inner_->set(key, value);
  }
  void remove(const QString &key) override { inner_->remove(key); }
  int sets = 0;

private:
  std::unique_ptr<UserDefaults> inner_;
};

const QString kText =
    QStringLiteral("Эта сеть пропускает только сайты из белого списка. Остальное может не открываться.");

} // namespace tessel::test

using namespace tessel::test;

class TestWhitelistDetector : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void decode_data();
  void decode();
  void ask_data();
  void ask();
  void pollIsExactlyTheWhitelistMessage();
  void applySequence_data();
  void applySequence();
  void noticeTitleAndText();
  void postedFlagOutlivesTheDetector();
  void quietPollsLeaveAnEndedEpisodeUnwritten();
  void settle_data();
  void settle();
  void replyAfterTheTunnelWentDownIsNotApplied();
  void replyWithoutShownIsIgnored();
};

void TestWhitelistDetector::decode_data() {
  QTest::addColumn<QByteArray>("reply");
  QTest::addColumn<Decoded>("expected");
  QTest::newRow("active and shown") << QByteArray(R"({"active":true,"shown":true})") << Decoded(WReply{true, true});
  QTest::newRow("neither") << QByteArray(R"({"active":false,"shown":false})") << Decoded(WReply{false, false});
  QTest::newRow("active only") << QByteArray(R"({"shown":false,"active":true})") << Decoded(WReply{true, false});
  QTest::newRow("other keys ignored") << QByteArray(R"({"active":false,"shown":true,"since":12})")
                                      << Decoded(WReply{false, true});
  QTest::newRow("without shown") << QByteArray(R"({"active":true})") << Decoded();
  QTest::newRow("without active") << QByteArray(R"({"shown":true})") << Decoded();
  QTest::newRow("numbers") << QByteArray(R"({"active":1,"shown":1})") << Decoded();
  QTest::newRow("texts") << QByteArray(R"({"active":"true","shown":"true"})") << Decoded();
  QTest::newRow("null") << QByteArray(R"({"active":null,"shown":true})") << Decoded();
  QTest::newRow("array") << QByteArray("[true,true]") << Decoded();
  QTest::newRow("not json") << QByteArray("not json") << Decoded();
  QTest::newRow("empty") << QByteArray() << Decoded();
}

void TestWhitelistDetector::decode() {
  QFETCH(QByteArray, reply);
  QFETCH(Decoded, expected);
  QCOMPARE(WhitelistDetector::decode(reply), expected);
}

void TestWhitelistDetector::ask_data() {
  QTest::addColumn<Script>("script"); // none: no rule (accepted, no data)
  QTest::addColumn<bool>("withManager");
  QTest::addColumn<int>("status");
  QTest::addColumn<bool>("sends");
  QTest::addColumn<Decoded>("expected");
  const Script on = text(R"({"active":true,"shown":true})");
  QTest::newRow("connected") << on << true << 3 << true << Decoded(WReply{true, true});
  QTest::newRow("connecting") << on << true << 2 << true << Decoded(WReply{true, true});
  QTest::newRow("reasserting") << on << true << 4 << true << Decoded(WReply{true, true});
  QTest::newRow("disconnected") << on << true << 1 << false << Decoded();
  QTest::newRow("invalid") << on << true << 0 << false << Decoded();
  QTest::newRow("disconnecting") << on << true << 5 << false << Decoded();
  QTest::newRow("no manager") << on << false << 3 << false << Decoded();
  QTest::newRow("refused") << Script(SimTunnelManagers::Reply{SimTunnelManagers::Reply::Kind::Refused, {}}) << true << 3
                           << true << Decoded();
  QTest::newRow("no data") << Script(SimTunnelManagers::Reply{SimTunnelManagers::Reply::Kind::None, {}}) << true << 3
                           << true << Decoded();
  QTest::newRow("no rule") << Script() << true << 3 << true << Decoded();
  QTest::newRow("never answered") << Script(SimTunnelManagers::Reply{SimTunnelManagers::Reply::Kind::Silent, {}})
                                  << true << 3 << true << Decoded();
  QTest::newRow("without shown") << text(R"({"active":true})") << true << 3 << true << Decoded();
  QTest::newRow("not json") << text("not json") << true << 3 << true << Decoded();
}

void TestWhitelistDetector::ask() {
  QFETCH(Script, script);
  QFETCH(bool, withManager);
  QFETCH(int, status);
  QFETCH(bool, sends);
  QFETCH(Decoded, expected);
  TestRoot root;
  root.tunnels().setReply(QStringLiteral("whitelist"), script);
  auto manager = tunnelIn(root, status);
  QObject context;
  const auto got = started(WhitelistDetector::ask(withManager ? manager : nullptr, status, root.clock(), &context));
  if (script && script->kind == SimTunnelManagers::Reply::Kind::Silent) {
    // No reply: the poll ends as "no reply" at its time-out on the clock, not before.
    root.clock().advance(kProviderReplyWait - std::chrono::milliseconds(1));
    TestRoot::drainEvents();
    QVERIFY(!got->has_value());
    root.clock().advance(std::chrono::milliseconds(1));
  }
  QTRY_VERIFY(got->has_value());
  QCOMPARE(**got, expected);
  QCOMPARE(root.tunnels().messages.size(), sends ? 1 : 0);
  // Asking logs, posts and stores nothing.
  QCOMPARE(root.systemLog().lines(), QStringList());
  QCOMPARE(root.notifications().addCount(), 0);
  QVERIFY(!root.platform().defaults->object(WhitelistDetector::kPostedKey));
}

void TestWhitelistDetector::pollIsExactlyTheWhitelistMessage() {
  TestRoot root;
  auto manager = tunnelIn(root, 3);
  QObject context;
  const auto got = started(WhitelistDetector::ask(manager, 3, root.clock(), &context));
  QTRY_VERIFY(got->has_value());
  QCOMPARE(root.tunnels().messages, QList<QByteArray>{QByteArray("{\"whitelist\":true}")});
  QCOMPARE(root.tunnels().messages.first().size(), 18);
}

void TestWhitelistDetector::applySequence_data() {
  QTest::addColumn<QStringList>("replies");
  QTest::addColumn<int>("notices");
  QTest::addColumn<QStringList>("screen"); // the wl.screen details, in order
  QTest::addColumn<bool>("active");
  QTest::addColumn<bool>("posted");
  QTest::newRow("active and shown three times")
      << QStringList{"as", "as", "as"} << 1 << QStringList{"on=1"} << true << true;
  QTest::newRow("episode ends, the next one is told again")
      << QStringList{"as", "as", "as", "--", "as"} << 2 << QStringList{"on=1", "on=0", "on=1"} << true << true;
  QTest::newRow("shown false alone ends the episode")
      << QStringList{"as", "a-", "as"} << 2 << QStringList{"on=1"} << true << true;
  QTest::newRow("shown without active") << QStringList{"-s", "-s"} << 1 << QStringList{} << false << true;
  QTest::newRow("active without shown") << QStringList{"a-", "a-"} << 0 << QStringList{"on=1"} << true << false;
  QTest::newRow("flip while shown stays")
      << QStringList{"as", "-s", "as"} << 1 << QStringList{"on=1", "on=0", "on=1"} << true << true;
  QTest::newRow("quiet network") << QStringList{"--", "--"} << 0 << QStringList{} << false << false;
}

void TestWhitelistDetector::applySequence() {
  QFETCH(QStringList, replies);
  QFETCH(int, notices);
  QFETCH(QStringList, screen);
  QFETCH(bool, active);
  QFETCH(bool, posted);
  TestRoot root;
  WhitelistDetector detector(root.platform());
  bool current = false;
  for (const QString &r : replies) current = detector.apply(step(r), current);
  QCOMPARE(current, active);
  QCOMPARE(root.notifications().addCount(), notices);
  QCOMPARE(details(root, "wl.notice"), QStringList(notices, QString()));
  QCOMPARE(details(root, "wl.screen"), screen);
  const auto stored = root.platform().defaults->object(WhitelistDetector::kPostedKey);
  QVERIFY(stored);
  QCOMPARE(stored->typeId(), int(QMetaType::Bool));
  QCOMPARE(stored->toBool(), posted);
}

void TestWhitelistDetector::noticeTitleAndText() {
  TestRoot root;
  WhitelistDetector detector(root.platform());
  QVERIFY(detector.apply(WReply{true, true}, false));
  // A second episode's notice replaces the first (same identifier).
  QVERIFY(!detector.apply(WReply{false, false}, true));
  QVERIFY(detector.apply(WReply{true, true}, false));
  QCOMPARE(root.notifications().addCount(), 2);
  const auto shown = root.notifications().delivered();
  QCOMPARE(shown.size(), size_t(1));
  QCOMPARE(shown[0].identifier, QStringLiteral("tesselvpn.whitelist"));
  QCOMPARE(shown[0].title, QStringLiteral("ВармоVPN"));
  QCOMPARE(shown[0].body, kText);
  QCOMPARE(WhitelistDetector::noticeText(), kText);
}

void TestWhitelistDetector::postedFlagOutlivesTheDetector() {
  TestRoot root;
  {
    WhitelistDetector first(root.platform());
    QVERIFY(first.apply(WReply{true, true}, false));
  }
  // A new detector (a new process starts with whitelistActive false) logs the screen again but does
  // not tell the user twice in one episode.
  WhitelistDetector second(root.platform());
  QVERIFY(second.apply(WReply{true, true}, false));
  QCOMPARE(root.notifications().addCount(), 1);
  QCOMPARE(details(root, "wl.notice").size(), 1);
  QCOMPARE(details(root, "wl.screen"), (QStringList{"on=1", "on=1"}));
  // Stored where another process reads it.
  QVERIFY(SimDefaults(root.simRoot()).boolValue(WhitelistDetector::kPostedKey));
}

void TestWhitelistDetector::quietPollsLeaveAnEndedEpisodeUnwritten() {
  TestRoot root;
  auto counting = std::make_unique<CountingDefaults>(std::move(root.platform().defaults));
  CountingDefaults &defaults = *counting;
  root.platform().defaults = std::move(counting);
  WhitelistDetector detector(root.platform());
  // The first quiet reply stores false; the next ones find it there and write nothing.
  for (int i = 0; i < 3; ++i) (void)detector.apply(WReply{false, false}, false);
  QCOMPARE(defaults.sets, 1);
  QCOMPARE(defaults.object(WhitelistDetector::kPostedKey), std::optional<QVariant>(false));
  QVERIFY(detector.apply(WReply{true, true}, false));
  QVERIFY(detector.apply(WReply{true, true}, true));
  QCOMPARE(defaults.sets, 2);
  QVERIFY(!detector.apply(WReply{false, false}, true));
  QVERIFY(!detector.apply(WReply{false, false}, false));
  QCOMPARE(defaults.sets, 3);
  QCOMPARE(defaults.object(WhitelistDetector::kPostedKey), std::optional<QVariant>(false));
}

void TestWhitelistDetector::settle_data() {
  QTest::addColumn<Decoded>("reply");
  QTest::addColumn<int>("statusNow");
  QTest::addColumn<bool>("wasActive");
  QTest::addColumn<bool>("active");
  QTest::addColumn<int>("notices");
  const Decoded on(WReply{true, true});
  QTest::newRow("connected, reply") << on << 3 << false << true << 1;
  QTest::newRow("connecting, reply") << on << 2 << false << true << 1;
  QTest::newRow("reasserting, reply") << on << 4 << false << true << 1;
  QTest::newRow("connected, no reply keeps true") << Decoded() << 3 << true << true << 0;
  QTest::newRow("connected, no reply keeps false") << Decoded() << 3 << false << false << 0;
  QTest::newRow("down, reply dropped") << on << 1 << false << false << 0;
  QTest::newRow("down, was active") << on << 1 << true << false << 0;
  QTest::newRow("disconnecting, reply dropped") << on << 5 << true << false << 0;
  QTest::newRow("invalid, no reply") << Decoded() << 0 << true << false << 0;
}

void TestWhitelistDetector::settle() {
  QFETCH(Decoded, reply);
  QFETCH(int, statusNow);
  QFETCH(bool, wasActive);
  QFETCH(bool, active);
  QFETCH(int, notices);
  TestRoot root;
  WhitelistDetector detector(root.platform());
  QCOMPARE(detector.settle(reply, statusNow, wasActive), active);
  QCOMPARE(root.notifications().addCount(), notices);
  QCOMPARE(details(root, "wl.notice").size(), notices);
  const bool applied = reply && tunnelStatusIsUp(statusNow);
  QCOMPARE(details(root, "wl.screen").size(), applied && reply->active != wasActive ? 1 : 0);
  QCOMPARE(root.platform().defaults->object(WhitelistDetector::kPostedKey).has_value(), applied);
}

void TestWhitelistDetector::replyAfterTheTunnelWentDownIsNotApplied() {
  TestRoot root;
  root.tunnels().setReply(QStringLiteral("whitelist"), text(R"({"active":true,"shown":true})"));
  auto manager = tunnelIn(root, 3);
  WhitelistDetector detector(root.platform());
  QObject context;
  const auto got = started(WhitelistDetector::ask(manager, manager->status(), root.clock(), &context));
  // The system tears the tunnel down before the reply is handed over.
  QVERIFY(!got->has_value());
  root.tunnels().setStatus(1);
  QTRY_VERIFY(got->has_value());
  QVERIFY(got->value());
  QVERIFY(!detector.settle(**got, manager->status(), false));
  QCOMPARE(root.notifications().addCount(), 0);
  QCOMPARE(root.systemLog().lines(), QStringList());
  QVERIFY(!root.platform().defaults->object(WhitelistDetector::kPostedKey));
}

void TestWhitelistDetector::replyWithoutShownIsIgnored() {
  TestRoot root;
  root.tunnels().setReply(QStringLiteral("whitelist"), text(R"({"active":true})"));
  auto manager = tunnelIn(root, 3);
  WhitelistDetector detector(root.platform());
  QObject context;
  const auto got = started(WhitelistDetector::ask(manager, 3, root.clock(), &context));
  QTRY_VERIFY(got->has_value());
  QCOMPARE(**got, Decoded());
  QCOMPARE(root.tunnels().messages.size(), 1);
  QVERIFY(!detector.settle(**got, 3, false));
  QCOMPARE(root.systemLog().lines(), QStringList());
  QCOMPARE(root.notifications().addCount(), 0);
}

QTEST_GUILESS_MAIN(TestWhitelistDetector)
#include "tst_whitelistdetector.moc"
