// The engine's parts composed by a minimal driver of the test's own (the engine's peer layer is still to
// come): two ends on virtual time exchange datagrams through an in-memory wire, with plain and
// obfuscated parameters. A first packet brings up a session, data flows both ways, sessions rotate
// under the timers while traffic goes on, an unanswered initiation is given up, idle keys are wiped, and
// mismatched parameters give no session.
#include "enginetest.h"

#include "engine/engine.h"

#include <QtTest>

#include <algorithm>
#include <deque>
#include <random>

using namespace tessel::engine;
using namespace tessel::test;

Q_DECLARE_METATYPE(tessel::engine::Obfuscation)

namespace {

constexpr Instant ms(long long v) { return std::chrono::milliseconds(v); }
constexpr Instant sec(long long v) { return std::chrono::seconds(v); }
using Bytes = std::vector<std::uint8_t>;

Obfuscation awg() {
  Obfuscation o;
  o.jc = 3;
  o.jmin = 20;
  o.jmax = 90;
  o.s1 = 15;
  o.s2 = 40;
  o.headers = {0x5a1f2e3d, 0x1b2c3d4e, 0x7f00ee11, 0x0badcafe};
  return o;
}

struct End {
  Identity id;
  Obfuscation o;
  HandshakePeer peer;
  CookieJar jar;
  CookieChecker checker;
  Sessions sessions;
  PeerTimers timers;
  HandshakeState pending;
  std::deque<Bytes> queue;
  std::vector<Bytes> delivered;
  std::deque<Bytes> *out = nullptr;
  std::mt19937 random;
  std::uint32_t indexBase;
  int initiations = 0, sessionsMade = 0, cookieReplies = 0;
  bool underLoad = false;
  std::array<std::uint8_t, 6> source{}; // the address the other end sends from, as the cookie's subject

  End(std::uint8_t seed, const PublicKey &other, const Obfuscation &ob)
      : id(*Identity::fromPrivate(countingSecret(seed))), o(ob), peer{*PeerKeys::make(id, other), {}}, checker(id),
        random(seed), indexBase(std::uint32_t(seed) << 24) {}

  std::uint32_t newIndex() { return indexBase + static_cast<std::uint32_t>(random() & 0xffffff); }

  void sealOut(Keypair &k, const Bytes &packet, Instant now) {
    const auto counter = k.takeCounter();
    QVERIFY(counter.has_value());
    Bytes msg(dataMessageSize(packet.size(), 1420));
    QVERIFY(sealData(k.keys.sending, k.keys.remoteIndex, *counter, o.headers.data, packet, 1420, msg) > 0);
    out->push_back(std::move(msg));
    timers.packetSent(now, !packet.empty(), *counter);
  }

  void send(const Bytes &packet, Instant now) {
    if (const auto k = sessions.sending(now, timers.settings().rejectAfterTime)) {
      sealOut(*k, packet, now);
      return;
    }
    queue.push_back(packet);
    timers.packetQueued(now, 0);
  }

  void flush(Instant now) {
    const auto k = sessions.sending(now, timers.settings().rejectAfterTime);
    if (!k) return;
    while (!queue.empty()) {
      sealOut(*k, queue.front(), now);
      queue.pop_front();
    }
  }

  void tick(Instant now) {
    const auto a = timers.poll(now);
    if (a.wipeKeys) {
      sessions.wipe();
      pending.wipe();
      jar.clear();
    }
    if (a.giveUp) queue.clear();
    if (a.sendInitiation) {
      for (std::uint32_t i = 0; i < o.jc; ++i) {
        Bytes junk(junkSize(o, static_cast<std::uint32_t>(random())));
        randomBytes(junk);
        out->push_back(std::move(junk));
      }
      Bytes d(o.initiationSize());
      const auto body = handshakeBody(o, Kind::Initiation, d);
      Secret ephemeral;
      QVERIFY(generatePrivateKey(ephemeral));
      const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(now + sec(1700000000)).count();
      QVERIFY(createInitiation(id, peer.keys, newIndex(), ephemeral,
                               Timestamp::fromUnix(wall / 1000000000, std::uint32_t(wall % 1000000000)),
                               o.headers.initiation, body.first<kInitiationSize>(), pending));
      QVERIFY(jar.stamp(body, peer.keys.mac1Key, now));
      out->push_back(std::move(d));
      timers.initiationSent(now, ms(random() % 334));
      ++initiations;
    }
    if (a.sendKeepalive) send({}, now);
  }

  void receive(const Bytes &datagram, Instant now) {
    const auto c = classify(o, datagram);
    switch (c.kind) {
    case Kind::Junk: return;
    case Kind::Initiation: {
      const auto verdict = checker.check(c.message, source, now);
      if (verdict == CookieChecker::Verdict::Refused) return;
      if (underLoad && verdict != CookieChecker::Verdict::CookieValid) {
        std::array<std::uint8_t, kXNonceSize> nonce;
        randomBytes(nonce);
        Bytes reply(kCookieReplySize);
        QVERIFY(checker.makeReply(c.message, source, now, nonce, o.headers.cookie,
                                  std::span<std::uint8_t, kCookieReplySize>(reply.data(), kCookieReplySize)));
        out->push_back(std::move(reply));
        ++cookieReplies;
        return;
      }
      HandshakeState state;
      HandshakePeer *matched = nullptr;
      if (!consumeInitiation(
              id, c.message.first<kInitiationSize>(), now,
              [&](const PublicKey &k) { return equal(k, peer.keys.publicKey) ? &peer : nullptr; }, state, &matched))
        return;
      Bytes d(o.responseSize());
      const auto body = handshakeBody(o, Kind::Response, d);
      Secret ephemeral;
      QVERIFY(generatePrivateKey(ephemeral));
      SessionKeys keys;
      QVERIFY(createResponse(state, peer.keys, newIndex(), ephemeral, o.headers.response, body.first<kResponseSize>(),
                             keys));
      QVERIFY(jar.stamp(body, peer.keys.mac1Key, now));
      out->push_back(std::move(d));
      sessions.derived(keys, now);
      timers.sessionDerived(now, false);
      timers.packetReceived(now, false);
      ++sessionsMade;
      return;
    }
    case Kind::Response: {
      if (checker.check(c.message, {}, now) == CookieChecker::Verdict::Refused) return;
      SessionKeys keys;
      if (!consumeResponse(pending, id, peer.keys, c.message.first<kResponseSize>(), keys)) return;
      sessions.derived(keys, now);
      timers.sessionDerived(now, true);
      timers.packetReceived(now, false);
      ++sessionsMade;
      // The initiator confirms the session at once: with what waits, or an empty packet.
      if (queue.empty()) send({}, now);
      flush(now);
      return;
    }
    case Kind::CookieReply:
      if (readLe32(c.message, cookiereply::kReceiver) == pending.localIndex)
        jar.consumeReply(c.message.first<kCookieReplySize>(), peer.keys.cookieKey, now);
      return;
    case Kind::Data: {
      const auto h = peekData(c.message);
      const auto k = sessions.forIndex(h->receiverIndex);
      if (!k || !k->replay.wouldAccept(h->counter)) return;
      Bytes plain(c.message.size());
      const auto n = openData(k->keys.receiving, c.message, plain);
      if (!n || !k->replay.accept(h->counter)) return;
      sessions.received(k);
      timers.packetReceived(now, *n > 0);
      if (*n > 0) delivered.emplace_back(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(*n));
      flush(now);
      return;
    }
    }
  }
};

// Two ends and the wire between them; `delay` holds each datagram back that long.
struct Net {
  End a, b;
  std::deque<Bytes> aToB, bToA;
  std::vector<Bytes> seenAB, seenBA;
  bool bSilent = false;
  bool shuffle = false;
  std::mt19937 random{7};
  std::deque<Bytes> heldAB; // datagrams held back one run

  Net(const Obfuscation &oa, const Obfuscation &ob)
      : a(0x10, Identity::fromPrivate(countingSecret(0x30))->publicKey, oa),
        b(0x30, Identity::fromPrivate(countingSecret(0x10))->publicKey, ob) {
    a.out = &aToB;
    b.out = &bToA;
  }

  void run(Instant now) {
    for (int round = 0; round < 10 && (!aToB.empty() || !bToA.empty() || round == 0); ++round) {
      a.tick(now);
      b.tick(now);
      if (shuffle) {
        // Every third datagram waits for the next run; the rest arrive in a shuffled order.
        std::deque<Bytes> soon, later;
        for (auto &d : aToB) (random() % 3 == 0 ? later : soon).push_back(std::move(d));
        for (auto &d : heldAB) soon.push_back(std::move(d));
        heldAB = std::move(later);
        std::shuffle(soon.begin(), soon.end(), random);
        aToB = std::move(soon);
      }
      while (!aToB.empty()) {
        seenAB.push_back(aToB.front());
        if (!bSilent) b.receive(aToB.front(), now);
        aToB.pop_front();
      }
      if (bSilent) bToA.clear();
      while (!bToA.empty()) {
        seenBA.push_back(bToA.front());
        a.receive(bToA.front(), now);
        bToA.pop_front();
      }
    }
  }
};

// Sizes a multiple of 16, so that the padding adds nothing to what is delivered (a real packet says its
// length in its header).
Bytes packet(int n) {
  Bytes p(64 + 16 * static_cast<std::size_t>(n % 50));
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(n + i);
  p[0] = 0x45; // a non-empty packet of its own content
  return p;
}

} // namespace

class TestEngineFlow : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void firstPacketBringsUpASession_data() {
    QTest::addColumn<Obfuscation>("o");
    QTest::newRow("plain") << Obfuscation{};
    QTest::newRow("awg set") << awg();
  }
  void firstPacketBringsUpASession() {
    QFETCH(Obfuscation, o);
    Net net(o, o);
    net.a.send(packet(1), sec(1));
    net.run(sec(1));
    QCOMPARE(net.a.initiations, 1);
    QCOMPARE(net.a.sessionsMade, 1);
    QCOMPARE(net.b.sessionsMade, 1);
    QCOMPARE(net.b.delivered.size(), std::size_t(1));
    QVERIFY(net.b.delivered[0] == packet(1));
    // And back, on the responder's session now confirmed.
    net.b.send(packet(2), sec(2));
    net.run(sec(2));
    QCOMPARE(net.a.delivered.size(), std::size_t(1));
    QVERIFY(net.a.delivered[0] == packet(2));
    // On the wire: jc junk datagrams in [jmin, jmax], then the initiation of 148 + s1; the response of
    // 92 + s2; with the awg set nothing starts like a plain message.
    for (std::uint32_t i = 0; i < o.jc; ++i) {
      QVERIFY(net.seenAB[i].size() >= o.jmin && net.seenAB[i].size() <= o.jmax);
      QCOMPARE(classify(o, net.seenAB[i]).kind, Kind::Junk);
    }
    QCOMPARE(net.seenAB[o.jc].size(), o.initiationSize());
    QCOMPARE(net.seenBA[0].size(), o.responseSize());
    if (!o.isNeutral())
      for (const auto *seen : {&net.seenAB, &net.seenBA})
        for (const auto &d : *seen) QCOMPARE(classify(Obfuscation{}, d).kind, Kind::Junk);
  }

  void trafficAcrossRekeys() {
    // A packet each way every second for 10 minutes: sessions rotate (the initiator's after 120 s) and
    // not one packet is lost.
    Net net(awg(), awg());
    int sent = 0;
    for (int s = 1; s <= 600; ++s) {
      net.a.send(packet(2 * s), sec(s));
      net.b.send(packet(2 * s + 1), sec(s) + ms(500));
      sent += 1;
      net.run(sec(s) + ms(500));
    }
    QCOMPARE(int(net.b.delivered.size()), sent);
    QCOMPARE(int(net.a.delivered.size()), sent);
    for (int s = 1; s <= 600; ++s) {
      QVERIFY(net.b.delivered[std::size_t(s - 1)] == packet(2 * s));
      QVERIFY(net.a.delivered[std::size_t(s - 1)] == packet(2 * s + 1));
    }
    QVERIFY2(net.a.sessionsMade >= 4, qPrintable(QString::number(net.a.sessionsMade)));
    QCOMPARE(net.a.sessionsMade, net.b.sessionsMade);
    // Every session's keys stayed within their reject time.
    QVERIFY(net.a.sessions.current()->created > sec(600) - sec(180));
  }

  void reorderedAndLateAcrossRekeys() {
    // A to B with a third of the datagrams late by one second and the rest shuffled: across rotations,
    // what was sealed on a session just replaced still opens on it, and each packet arrives once.
    Net net(Obfuscation{}, Obfuscation{});
    net.shuffle = true;
    for (int s = 1; s <= 400; ++s) {
      for (int i = 0; i < 3; ++i) net.a.send(packet(3 * s + i), sec(s));
      net.b.send(packet(1), sec(s));
      net.run(sec(s));
    }
    for (int s = 401; s <= 405; ++s) net.run(sec(s));
    QVERIFY(net.a.sessionsMade >= 3);
    std::vector<Bytes> want;
    for (int s = 1; s <= 400; ++s)
      for (int i = 0; i < 3; ++i) want.push_back(packet(3 * s + i));
    auto got = net.b.delivered;
    QCOMPARE(got.size(), want.size());
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    QVERIFY(got == want);
  }

  void cookieUnderLoad() {
    // B under load answers a plain initiation with a cookie reply; A's next initiation carries mac2
    // and is served.
    Net net(awg(), awg());
    net.b.underLoad = true;
    net.a.send(packet(1), sec(0));
    net.run(sec(0));
    QCOMPARE(net.b.cookieReplies, 1);
    QCOMPARE(net.a.sessionsMade, 0);
    QVERIFY(net.a.jar.hasFreshCookie(sec(0)));
    for (int t = 1; t <= 60; ++t) net.run(ms(100 * t));
    QCOMPARE(net.b.cookieReplies, 1);
    QCOMPARE(net.a.initiations, 2);
    QCOMPARE(net.a.sessionsMade, 1);
    QCOMPARE(net.b.delivered.size(), std::size_t(1));
  }

  void silentResponderIsGivenUp() {
    Net net(Obfuscation{}, Obfuscation{});
    net.bSilent = true;
    net.a.send(packet(1), sec(0));
    for (int t = 0; t <= 1200; ++t) net.run(ms(100 * t));
    // Initiations every ~5 s for 90 s, then no more, and the waiting packet dropped.
    QVERIFY2(net.a.initiations >= 16 && net.a.initiations <= 18, qPrintable(QString::number(net.a.initiations)));
    QVERIFY(net.a.queue.empty());
    QCOMPARE(net.a.sessionsMade, 0);
  }

  void idleKeysWiped() {
    Net net(Obfuscation{}, Obfuscation{});
    net.a.send(packet(1), sec(0));
    net.run(sec(0));
    QVERIFY(net.a.sessions.current());
    for (int t = 10; t <= 600; t += 10) net.run(sec(t));
    QVERIFY(!net.a.sessions.current());
    QVERIFY(!net.b.sessions.current());
    QVERIFY(!net.b.sessions.next());
    // The next packet starts afresh.
    net.a.send(packet(2), sec(601));
    net.run(sec(601));
    QCOMPARE(net.b.delivered.size(), std::size_t(2));
  }

  void mismatchedParametersGiveNoSession() {
    Obfuscation other = awg();
    other.headers.initiation += 1;
    Net net(awg(), other);
    net.a.send(packet(1), sec(0));
    for (int t = 0; t <= 20; ++t) net.run(sec(t));
    QCOMPARE(net.a.sessionsMade, 0);
    QCOMPARE(net.b.sessionsMade, 0);
    QVERIFY(net.a.initiations > 1);
    QVERIFY(net.b.delivered.empty());
  }
};

QTEST_GUILESS_MAIN(TestEngineFlow)
#include "tst_engineflow.moc"
