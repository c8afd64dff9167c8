// The per-peer timers on virtual time (no sleeps): handshake retransmission and giving up, rekey after
// time and after messages, the receive-side rekey, passive and persistent keepalives, the new handshake
// after unanswered data, the session's reject time, the wiping of keys, and the short-timers setting.
#include "engine/timers.h"

#include <QtTest>

using namespace tessel::engine;
using namespace std::chrono_literals;

namespace {

constexpr Instant ms(long long v) { return std::chrono::milliseconds(v); }
constexpr Instant sec(long long v) { return std::chrono::seconds(v); }

bool none(const PeerTimers::Actions &a) { return !a.sendInitiation && !a.sendKeepalive && !a.giveUp && !a.wipeKeys; }

// A peer with a session it initiated at `t`.
PeerTimers established(Instant t, bool weInitiated = true, const TimerSettings &settings = {}) {
  PeerTimers p(settings);
  p.packetQueued(t, 0);
  p.initiationSent(t, Instant(0));
  p.sessionDerived(t, weInitiated);
  return p;
}

} // namespace

class TestEngineTimers : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void handshakeOnlyWhenThereIsSomethingToSend() {
    PeerTimers p;
    QVERIFY(none(p.poll(sec(100))));
    QCOMPARE(p.nextDeadline(), std::optional<Instant>());
    p.packetQueued(sec(100), 0);
    QCOMPARE(p.nextDeadline(), std::optional<Instant>(Instant::min()));
    QVERIFY(p.poll(sec(100)).sendInitiation);
  }

  void retransmissionAndGivingUp() {
    PeerTimers p;
    p.packetQueued(sec(0), 0);
    QVERIFY(p.poll(sec(0)).sendInitiation);
    p.initiationSent(sec(0), ms(200));
    QVERIFY(p.handshakeInFlight());
    // More packets while it is in flight ask for nothing more.
    p.packetQueued(sec(1), 0);
    QVERIFY(none(p.poll(sec(1))));
    QCOMPARE(p.nextDeadline(), std::optional<Instant>(ms(5200)));
    QVERIFY(none(p.poll(ms(5199))));
    int initiations = 1;
    Instant t = ms(5200);
    bool gaveUp = false;
    while (t < sec(120)) {
      const auto a = p.poll(t);
      if (a.giveUp) {
        gaveUp = true;
        break;
      }
      QVERIFY(a.sendInitiation);
      ++initiations;
      p.initiationSent(t, kMaxRekeyJitter); // the largest jitter each time
      t = *p.nextDeadline();
    }
    QVERIFY(gaveUp);
    // At 0 and 5.2 s, then every 5.333 s until 90 s have passed since the first.
    QCOMPARE(initiations, 17);
    QVERIFY(t >= sec(90));
    QVERIFY(!p.handshakeInFlight());
    QCOMPARE(p.nextDeadline(), std::optional<Instant>());
    QVERIFY(none(p.poll(sec(200))));
    // The next packet starts a new attempt.
    p.packetQueued(sec(200), 0);
    QVERIFY(p.poll(sec(200)).sendInitiation);
  }

  void jitterIsBounded() {
    PeerTimers p;
    p.packetQueued(sec(0), 0);
    p.initiationSent(sec(0), sec(3));
    QCOMPARE(p.nextDeadline(), std::optional<Instant>(sec(5) + kMaxRekeyJitter));
  }

  void sessionEndsTheAttempt() {
    PeerTimers p;
    p.packetQueued(sec(0), 0);
    p.initiationSent(sec(0), Instant(0));
    p.sessionDerived(ms(30), true);
    QVERIFY(!p.handshakeInFlight());
    QVERIFY(p.sessionUsable(ms(30), 0));
    QVERIFY(none(p.poll(sec(6))));
  }

  void rekeyAfterTime_data() {
    QTest::addColumn<bool>("weInitiated");
    QTest::addColumn<bool>("rekeys");
    QTest::newRow("initiator") << true << true;
    QTest::newRow("responder") << false << false;
  }
  void rekeyAfterTime() {
    QFETCH(bool, weInitiated);
    QFETCH(bool, rekeys);
    PeerTimers p = established(sec(0), weInitiated);
    p.packetSent(sec(119), true, 10);
    p.packetReceived(sec(119), false);
    QVERIFY(!p.poll(sec(119)).sendInitiation);
    p.packetSent(sec(120), true, 11);
    p.packetReceived(sec(120), false);
    QCOMPARE(p.poll(sec(120)).sendInitiation, rekeys);
  }

  void rekeyAfterMessages_data() {
    QTest::addColumn<bool>("weInitiated");
    QTest::newRow("initiator") << true;
    QTest::newRow("responder") << false;
  }
  void rekeyAfterMessages() {
    QFETCH(bool, weInitiated);
    PeerTimers p = established(sec(0), weInitiated);
    p.packetSent(sec(10), true, (std::uint64_t(1) << 60) - 1);
    QVERIFY(!p.poll(sec(10)).sendInitiation);
    p.packetSent(sec(11), true, std::uint64_t(1) << 60);
    QVERIFY(p.poll(sec(11)).sendInitiation);
  }

  void rekeyOnReceive() {
    // An initiator that only receives still rekeys before the session's reject time: at 180 - 10 - 5 s,
    // once.
    PeerTimers p = established(sec(0));
    p.packetReceived(sec(164), true);
    QVERIFY(!p.poll(sec(164)).sendInitiation);
    p.packetSent(sec(164), false);
    p.packetReceived(sec(165), true);
    QVERIFY(p.poll(sec(165)).sendInitiation);
    p.initiationSent(sec(165), Instant(0));
    p.packetReceived(sec(166), true);
    QVERIFY(!p.poll(sec(166)).sendInitiation);
    // Not the responder.
    PeerTimers r = established(sec(0), false);
    r.packetReceived(sec(170), true);
    QVERIFY(!r.poll(sec(170)).sendInitiation);
  }

  void passiveKeepalive() {
    PeerTimers p = established(sec(0));
    p.packetReceived(sec(1), true);
    p.packetReceived(sec(4), true);
    QCOMPARE(p.nextDeadline(), std::optional<Instant>(sec(11)));
    QVERIFY(!p.poll(ms(10999)).sendKeepalive);
    QVERIFY(p.poll(sec(11)).sendKeepalive);
    QVERIFY(!p.poll(sec(12)).sendKeepalive);
    // Data sent back in time makes it unneeded.
    p.packetReceived(sec(20), true);
    p.packetSent(sec(25), true, 1);
    QVERIFY(!p.poll(sec(30)).sendKeepalive);
    // A keepalive received asks for none.
    p.packetReceived(sec(40), false);
    QVERIFY(!p.poll(sec(60)).sendKeepalive);
  }

  void newHandshakeAfterUnansweredData() {
    PeerTimers p = established(sec(0));
    p.packetSent(sec(10), true, 1);
    p.packetSent(sec(12), true, 2);
    QVERIFY(!p.poll(ms(24999)).sendInitiation);
    QVERIFY(p.poll(sec(25)).sendInitiation);
    // Anything authenticated received in time cancels it.
    PeerTimers q = established(sec(0));
    q.packetSent(sec(10), true, 1);
    q.packetReceived(sec(24), false);
    QVERIFY(!q.poll(sec(25)).sendInitiation);
    // Keepalives sent do not start it.
    PeerTimers k = established(sec(0));
    k.packetSent(sec(10), false);
    QVERIFY(!k.poll(sec(30)).sendInitiation);
  }

  void persistentKeepalive() {
    TimerSettings settings;
    settings.persistentKeepalive = sec(25);
    // The first one at once, as the setting takes effect.
    PeerTimers fresh(settings);
    QCOMPARE(fresh.nextDeadline(), std::optional<Instant>(Instant::min()));
    QVERIFY(fresh.poll(sec(0)).sendKeepalive);
    // An initiation counts as traffic: the next one is due its interval after it.
    PeerTimers p = established(sec(0), true, settings);
    QCOMPARE(p.nextDeadline(), std::optional<Instant>(sec(25)));
    QVERIFY(!p.poll(sec(24)).sendKeepalive);
    QVERIFY(p.poll(sec(25)).sendKeepalive);
    p.packetSent(sec(25), false);
    // Traffic in between moves it.
    p.packetSent(sec(40), true, 1);
    p.packetReceived(sec(40), false);
    QVERIFY(!p.poll(sec(50)).sendKeepalive);
    QVERIFY(p.poll(sec(65)).sendKeepalive);
  }

  void sessionRejectTime() {
    PeerTimers p = established(sec(0));
    QVERIFY(p.sessionUsable(ms(179999), 5));
    QVERIFY(!p.sessionUsable(sec(180), 5));
    QVERIFY(!p.sessionUsable(sec(10), ~std::uint64_t(0) - 8192));
    QVERIFY(p.sessionUsable(sec(10), ~std::uint64_t(0) - 8193));
    // A packet after the reject time asks for a handshake; one before does not.
    p.packetQueued(sec(100), 5);
    QVERIFY(!p.poll(sec(100)).sendInitiation);
    p.packetQueued(sec(181), 5);
    QVERIFY(p.poll(sec(181)).sendInitiation);
  }

  void initiationsAtLeastRekeyTimeoutApart() {
    // A session derived at once, and a rekey wanted at once: the next initiation waits its turn.
    PeerTimers p;
    p.packetQueued(sec(0), 0);
    p.initiationSent(sec(0), Instant(0));
    p.sessionDerived(ms(10), true);
    p.packetSent(ms(20), true, std::uint64_t(1) << 60);
    QVERIFY(!p.poll(ms(20)).sendInitiation);
    QCOMPARE(p.nextDeadline(), std::optional<Instant>(sec(5)));
    QVERIFY(p.poll(sec(5)).sendInitiation);
  }

  void keysWipedAfterThreeRejectTimes() {
    PeerTimers p = established(sec(0));
    QVERIFY(!p.poll(ms(539999)).wipeKeys);
    const auto a = p.poll(sec(540));
    QVERIFY(a.wipeKeys);
    QVERIFY(!p.sessionUsable(sec(540), 0));
    QVERIFY(!p.poll(sec(1000)).wipeKeys);
    // A new session moves the time.
    PeerTimers q = established(sec(0));
    q.packetQueued(sec(200), 0);
    q.initiationSent(sec(200), Instant(0));
    q.sessionDerived(sec(200), true);
    QVERIFY(!q.poll(sec(540)).wipeKeys);
    QVERIFY(q.poll(sec(740)).wipeKeys);
  }

  void shortTimers() {
    const TimerSettings s = TimerSettings{}.scaled(20);
    QCOMPARE(s.rekeyAfterTime, sec(6));
    QCOMPARE(s.rejectAfterTime, sec(9));
    QCOMPARE(s.rekeyTimeout, ms(250));
    QCOMPARE(s.keepaliveTimeout, ms(500));
    QCOMPARE(s.rekeyAfterMessages, std::uint64_t(1) << 60);
    PeerTimers p = established(sec(0), true, s);
    p.packetSent(sec(6), true, 1);
    QVERIFY(p.poll(sec(6)).sendInitiation);
    QCOMPARE(TimerSettings{}.scaled(1).rekeyTimeout, sec(5));
  }
};

QTEST_GUILESS_MAIN(TestEngineTimers)
#include "tst_enginetimers.moc"
