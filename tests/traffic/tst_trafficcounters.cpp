// Traffic counters: the strict reply decoder, one request to the simulated tunnel in each state, how
// a request ends when its caller goes away before the reply, and when the reply never comes.
#include "core/traffic/trafficcounters.h"
#include "core/util/providerreply.h"
#include "platform/sim/virtualclock.h"
#include "support/simtunnel.h"
#include "support/tasks.h"
#include "support/testroot.h"

#include <QPointer>
#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace tessel;
using tessel::test::TestRoot;
using Counts = TrafficCounters::Counts;
using Reply = SimTunnelManagers::Reply;

Q_DECLARE_METATYPE(std::optional<tessel::SimTunnelManagers::Reply>)

namespace tessel::test {

// A provider session whose replies the test hands over itself, late, twice or never.
class HeldTunnel final : public TunnelManager {
public:
  enum class Mode { Hold, AnswerInside, Refuse };
  Mode mode = Mode::Hold;
  QByteArray inside;
  std::function<void(std::optional<QByteArray>)> held;
  QList<QByteArray> sent;

  std::optional<TunnelProtocol> protocolConfiguration() const override { return std::nullopt; }
  void setProtocolConfiguration(const TunnelProtocol &) override {}
  QString localizedDescription() const override { return {}; }
  void setLocalizedDescription(const QString &) override {}
  bool isEnabled() const override { return true; }
  void setEnabled(bool) override {}
  void saveToPreferences(std::function<void(std::optional<QString>)>) override {}
  void loadFromPreferences(std::function<void(std::optional<QString>)>) override {}
  int status() const override { return 3; }
  std::optional<QString> startTunnel() override { return std::nullopt; }
  void stopTunnel() override {}
  bool isProviderSession() const override { return true; }
  bool sendProviderMessage(const QByteArray &message, std::function<void(std::optional<QByteArray>)> reply) override {
    sent.append(message);
    switch (mode) {
    case Mode::Refuse: return false;
    case Mode::AnswerInside: reply(inside); return true;
    case Mode::Hold: held = std::move(reply); return true;
    }
    return true;
  }
};

// A context that can tell how many connections watch its end.
class Context : public QObject {
public:
  int watchers() const { return receivers(SIGNAL(destroyed(QObject *))); }
};

} // namespace tessel::test

using namespace tessel::test;

class TestTrafficCounters : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void decode_data();
  void decode();
  void read_data();
  void read();
  void requestIsExactlyTheStatsMessage();
  void callerGoneEndsTheRequestWithZeros();
  void callerThatLivesGetsTheReplyAndKeepsNoWatch();
  void replyInsideTheSend();
  void noReplyEndsAtTheTimeOut();
};

void TestTrafficCounters::decode_data() {
  QTest::addColumn<QByteArray>("reply");
  QTest::addColumn<bool>("decodes");
  QTest::addColumn<quint64>("rx");
  QTest::addColumn<quint64>("tx");
  QTest::newRow("1 MiB in, 2 KiB out") << QByteArray(R"({"rx":1048576,"tx":2048})") << true << quint64(1048576)
                                       << quint64(2048);
  QTest::newRow("zeros") << QByteArray(R"({"rx":0,"tx":0})") << true << quint64(0) << quint64(0);
  QTest::newRow("largest and above 2^63")
      << QByteArray(R"({"rx":18446744073709551615,"tx":9223372036854775808})") << true
      << quint64(18446744073709551615ULL) << quint64(9223372036854775808ULL);
  QTest::newRow("other keys ignored") << QByteArray(R"({"tx":6,"peers":2,"rx":5})") << true << quint64(5) << quint64(6);
  QTest::newRow("rx only") << QByteArray(R"({"rx":1})") << false << quint64(0) << quint64(0);
  QTest::newRow("tx only") << QByteArray(R"({"tx":1})") << false << quint64(0) << quint64(0);
  QTest::newRow("negative") << QByteArray(R"({"rx":-1,"tx":2})") << false << quint64(0) << quint64(0);
  QTest::newRow("2^64") << QByteArray(R"({"rx":18446744073709551616,"tx":2})") << false << quint64(0) << quint64(0);
  QTest::newRow("fraction") << QByteArray(R"({"rx":1.5,"tx":2})") << false << quint64(0) << quint64(0);
  QTest::newRow("whole float") << QByteArray(R"({"rx":1.0,"tx":2})") << false << quint64(0) << quint64(0);
  QTest::newRow("exponent") << QByteArray(R"({"rx":1e3,"tx":2})") << false << quint64(0) << quint64(0);
  QTest::newRow("texts") << QByteArray(R"({"rx":"1","tx":"2"})") << false << quint64(0) << quint64(0);
  QTest::newRow("null") << QByteArray(R"({"rx":null,"tx":2})") << false << quint64(0) << quint64(0);
  QTest::newRow("flag") << QByteArray(R"({"rx":true,"tx":2})") << false << quint64(0) << quint64(0);
  QTest::newRow("nested") << QByteArray(R"({"stats":{"rx":1,"tx":2}})") << false << quint64(0) << quint64(0);
  QTest::newRow("array") << QByteArray("[1,2]") << false << quint64(0) << quint64(0);
  QTest::newRow("not json") << QByteArray("not json") << false << quint64(0) << quint64(0);
  QTest::newRow("trailing bytes") << QByteArray(R"({"rx":1,"tx":2}x)") << false << quint64(0) << quint64(0);
  QTest::newRow("empty") << QByteArray() << false << quint64(0) << quint64(0);
}

void TestTrafficCounters::decode() {
  QFETCH(QByteArray, reply);
  QFETCH(bool, decodes);
  QFETCH(quint64, rx);
  QFETCH(quint64, tx);
  const auto got = TrafficCounters::decode(reply);
  QCOMPARE(got.has_value(), decodes);
  if (decodes) {
    QCOMPARE(got->received, rx);
    QCOMPARE(got->sent, tx);
  }
}

void TestTrafficCounters::read_data() {
  QTest::addColumn<std::optional<Reply>>("script"); // none: no rule (accepted, no data)
  QTest::addColumn<bool>("withManager");
  QTest::addColumn<int>("status");
  QTest::addColumn<bool>("sends");
  QTest::addColumn<quint64>("rx");
  QTest::addColumn<quint64>("tx");
  const auto text = [](const char *t) { return std::optional<Reply>(Reply{Reply::Kind::Text, QByteArray(t)}); };
  const auto good = text(R"({"rx":1048576,"tx":2048})");
  QTest::newRow("reply") << good << true << 3 << true << quint64(1048576) << quint64(2048);
  QTest::newRow("large reply") << text(R"({"rx":18446744073709551615,"tx":9223372036854775808})") << true << 3 << true
                               << quint64(18446744073709551615ULL) << quint64(9223372036854775808ULL);
  QTest::newRow("no rule, no data") << std::optional<Reply>() << true << 3 << true << quint64(0) << quint64(0);
  QTest::newRow("no data") << std::optional<Reply>(Reply{Reply::Kind::None, {}}) << true << 3 << true << quint64(0)
                           << quint64(0);
  QTest::newRow("refused") << std::optional<Reply>(Reply{Reply::Kind::Refused, {}}) << true << 3 << true << quint64(0)
                           << quint64(0);
  QTest::newRow("never answered") << std::optional<Reply>(Reply{Reply::Kind::Silent, {}}) << true << 3 << true
                                  << quint64(0) << quint64(0);
  QTest::newRow("not json") << text("not json") << true << 3 << true << quint64(0) << quint64(0);
  QTest::newRow("rx only") << text(R"({"rx":1})") << true << 3 << true << quint64(0) << quint64(0);
  QTest::newRow("disconnected") << good << true << 1 << false << quint64(0) << quint64(0);
  QTest::newRow("invalid") << good << true << 0 << false << quint64(0) << quint64(0);
  QTest::newRow("connecting") << good << true << 2 << false << quint64(0) << quint64(0);
  QTest::newRow("reasserting") << good << true << 4 << false << quint64(0) << quint64(0);
  QTest::newRow("disconnecting") << good << true << 5 << false << quint64(0) << quint64(0);
  QTest::newRow("no manager") << good << false << 3 << false << quint64(0) << quint64(0);
}

void TestTrafficCounters::read() {
  QFETCH(std::optional<Reply>, script);
  QFETCH(bool, withManager);
  QFETCH(int, status);
  QFETCH(bool, sends);
  QFETCH(quint64, rx);
  QFETCH(quint64, tx);
  TestRoot root;
  root.tunnels().setReply(QStringLiteral("stats"), script);
  auto manager = tunnelIn(root, status);
  QObject context;
  const auto got = started(TrafficCounters::read(withManager ? manager : nullptr, status, root.clock(), &context));
  TestRoot::drainEvents();
  // A reply that never comes ends at the time-out.
  root.clock().advance(kProviderReplyWait);
  QTRY_VERIFY(got->has_value());
  QCOMPARE(**got, (Counts{rx, tx}));
  QCOMPARE(root.tunnels().messages.size(), sends ? 1 : 0);
  // Nothing is logged, whatever the outcome.
  QCOMPARE(root.systemLog().lines(), QStringList());
}

void TestTrafficCounters::requestIsExactlyTheStatsMessage() {
  TestRoot root;
  auto manager = tunnelIn(root, 3);
  QObject context;
  const auto got = started(TrafficCounters::read(manager, 3, root.clock(), &context));
  QTRY_VERIFY(got->has_value());
  QCOMPARE(root.tunnels().messages, QList<QByteArray>{QByteArray("{\"stats\":true}")});
  QCOMPARE(root.tunnels().messages.first().size(), 14);
}

void TestTrafficCounters::callerGoneEndsTheRequestWithZeros() {
  auto tunnel = std::make_shared<HeldTunnel>();
  auto context = std::make_unique<Context>();
  VirtualClock clock;
  const auto got = started(TrafficCounters::read(tunnel, 3, clock, context.get()));
  QCOMPARE(tunnel->sent.size(), 1);
  QVERIFY(tunnel->held);
  QVERIFY(!got->has_value());
  context.reset();
  // Never inside the caller's destructor: on a later main-loop turn.
  QVERIFY(!got->has_value());
  QTRY_VERIFY(got->has_value());
  QCOMPARE(**got, Counts{});
  // The reply that still comes is dropped.
  tunnel->held(QByteArray(R"({"rx":1,"tx":2})"));
  tunnel->held = nullptr;
  QCOMPARE(**got, Counts{});
}

void TestTrafficCounters::callerThatLivesGetsTheReplyAndKeepsNoWatch() {
  auto tunnel = std::make_shared<HeldTunnel>();
  Context context;
  VirtualClock clock;
  const auto got = started(TrafficCounters::read(tunnel, 3, clock, &context));
  QCOMPARE(context.watchers(), 1);
  tunnel->held(QByteArray(R"({"rx":7,"tx":8})"));
  QVERIFY(got->has_value());
  QCOMPARE(**got, (Counts{7, 8}));
  QCOMPARE(context.watchers(), 0);
  // A second call of the reply handler changes nothing.
  tunnel->held(QByteArray(R"({"rx":9,"tx":9})"));
  QCOMPARE(**got, (Counts{7, 8}));
}

void TestTrafficCounters::replyInsideTheSend() {
  auto tunnel = std::make_shared<HeldTunnel>();
  tunnel->mode = HeldTunnel::Mode::AnswerInside;
  tunnel->inside = R"({"rx":3,"tx":4})";
  Context context;
  VirtualClock clock;
  const auto got = started(TrafficCounters::read(tunnel, 3, clock, &context));
  QVERIFY(got->has_value());
  QCOMPARE(**got, (Counts{3, 4}));
  QCOMPARE(context.watchers(), 0);

  tunnel->mode = HeldTunnel::Mode::Refuse;
  const auto refused = started(TrafficCounters::read(tunnel, 3, clock, &context));
  QVERIFY(refused->has_value());
  QCOMPARE(**refused, Counts{});
  QCOMPARE(tunnel->sent.size(), 2);
  QCOMPARE(context.watchers(), 0);
}

void TestTrafficCounters::noReplyEndsAtTheTimeOut() {
  auto tunnel = std::make_shared<HeldTunnel>();
  Context context;
  VirtualClock clock;
  const auto got = started(TrafficCounters::read(tunnel, 3, clock, &context));
  QCOMPARE(tunnel->sent.size(), 1);
  clock.advance(kProviderReplyWait - std::chrono::milliseconds(1));
  QVERIFY(!got->has_value());
  clock.advance(std::chrono::milliseconds(1));
  QVERIFY(got->has_value());
  QCOMPARE(**got, Counts{});
  QCOMPARE(context.watchers(), 0);
  // The reply that comes after the time-out is dropped.
  tunnel->held(QByteArray(R"({"rx":1,"tx":2})"));
  QCOMPARE(**got, Counts{});
}

QTEST_GUILESS_MAIN(TestTrafficCounters)
#include "tst_trafficcounters.moc"
