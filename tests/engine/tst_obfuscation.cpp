// The obfuscation: which parameter sets are refused, the classifier as a table (each kind at its length
// and header, each wrong length or header, junk), junk lengths and prefixes, and a handshake and data
// carried with replaced headers, whose macs cover the message as sent.
#include "enginetest.h"

#include "engine/cookie.h"
#include "engine/noise.h"
#include "engine/obfuscation.h"
#include "engine/transport.h"

#include <QtTest>

#include <random>

using namespace tessel::engine;
using namespace tessel::test;

Q_DECLARE_METATYPE(tessel::engine::Obfuscation)
Q_DECLARE_METATYPE(tessel::engine::Underlay)
Q_DECLARE_METATYPE(tessel::engine::Kind)

namespace {

Obfuscation awg() {
  Obfuscation o;
  o.jc = 4;
  o.jmin = 40;
  o.jmax = 70;
  o.s1 = 15;
  o.s2 = 40;
  o.headers = {0x5a1f2e3d, 0x1b2c3d4e, 0x7f00ee11, 0x0badcafe};
  return o;
}

// A datagram of `size` bytes of filler with `header` at `at`.
QByteArray datagram(int size, int at = -1, std::uint32_t header = 0) {
  QByteArray d(size, char(0xa5));
  if (at >= 0)
    for (int i = 0; i < 4; ++i) d[at + i] = char(header >> (8 * i));
  return d;
}

// Re-stamps mac1 under the given key (anyone can: it derives from a public key).
void restamp(std::span<std::uint8_t> msg, const Hash &mac1Key) {
  CookieJar jar;
  jar.stamp(msg, mac1Key, Instant(0));
}

std::span<const std::uint8_t> bytes(const QByteArray &d) {
  return {reinterpret_cast<const std::uint8_t *>(d.constData()), static_cast<std::size_t>(d.size())};
}

} // namespace

class TestObfuscation : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void validation_data() {
    QTest::addColumn<Obfuscation>("o");
    QTest::addColumn<Underlay>("underlay");
    QTest::addColumn<int>("mtu");
    QTest::addColumn<QString>("error"); // a part of the error text; empty: accepted
    const Obfuscation neutral;
    QTest::newRow("neutral") << neutral << Underlay::IPv4 << 1420 << QString();
    QTest::newRow("neutral over IPv6") << neutral << Underlay::IPv6 << 1420 << QString();
    QTest::newRow("awg set") << awg() << Underlay::IPv4 << 1420 << QString();
    QTest::newRow("awg set over IPv6") << awg() << Underlay::IPv6 << 1420 << QString();
    const int pairs[6][2] = {{1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}};
    for (const auto &p : pairs) {
      Obfuscation o = awg();
      std::uint32_t *h[] = {&o.headers.initiation, &o.headers.response, &o.headers.cookie, &o.headers.data};
      *h[p[1] - 1] = *h[p[0] - 1];
      const QString name = QStringLiteral("H%1 = H%2").arg(p[0]).arg(p[1]);
      QTest::newRow(qPrintable(name)) << o << Underlay::IPv4 << 1420
                                      << QStringLiteral("H%1 and H%2 are equal").arg(p[0]).arg(p[1]);
    }
    Obfuscation o = awg();
    o.jmin = 71;
    QTest::newRow("jmin > jmax") << o << Underlay::IPv4 << 1420
                                 << QStringLiteral("Jmin (71) is greater than Jmax (70)");
    o.jc = 0;
    QTest::newRow("jmin > jmax without junk") << o << Underlay::IPv4 << 1420 << QStringLiteral("Jmin (71)");
    o = awg();
    o.jmax = 1472;
    QTest::newRow("junk at the IPv4 limit") << o << Underlay::IPv4 << 1420 << QString();
    o.jmax = 1473;
    QTest::newRow("junk past the IPv4 limit") << o << Underlay::IPv4 << 1420 << QStringLiteral("junk of 1473 bytes");
    o.jmax = 1452;
    QTest::newRow("junk at the IPv6 limit") << o << Underlay::IPv6 << 1420 << QString();
    o.jmax = 1453;
    QTest::newRow("junk past the IPv6 limit") << o << Underlay::IPv6 << 1420 << QStringLiteral("over IPv6");
    o.jc = 0;
    QTest::newRow("no junk: its size does not count") << o << Underlay::IPv6 << 1420 << QString();
    o = awg();
    o.s1 = 1472 - 148;
    QTest::newRow("initiation at the IPv4 limit") << o << Underlay::IPv4 << 1420 << QString();
    o.s1 += 1;
    QTest::newRow("initiation past the IPv4 limit")
        << o << Underlay::IPv4 << 1420 << QStringLiteral("an initiation of 1473 bytes");
    o = awg();
    o.s2 = 1452 - 92;
    QTest::newRow("response at the IPv6 limit") << o << Underlay::IPv6 << 1420 << QString();
    o.s2 += 1;
    QTest::newRow("response past the IPv6 limit")
        << o << Underlay::IPv6 << 1420 << QStringLiteral("a response of 1453 bytes");
    QTest::newRow("MTU at the IPv6 limit") << awg() << Underlay::IPv6 << 1420 << QString();
    QTest::newRow("MTU past the IPv6 limit") << awg() << Underlay::IPv6 << 1421 << QStringLiteral("MTU 1421");
    QTest::newRow("MTU at the IPv4 limit") << awg() << Underlay::IPv4 << 1440 << QString();
    QTest::newRow("MTU past the IPv4 limit") << awg() << Underlay::IPv4 << 1441 << QStringLiteral("MTU 1441");
    QTest::newRow("MTU not given") << awg() << Underlay::IPv4 << 0 << QString();
  }
  void validation() {
    QFETCH(Obfuscation, o);
    QFETCH(Underlay, underlay);
    QFETCH(int, mtu);
    QFETCH(QString, error);
    const auto refused = validate(o, underlay, std::size_t(mtu));
    if (error.isEmpty()) {
      QVERIFY2(!refused, refused ? refused->c_str() : "");
    } else {
      QVERIFY(refused.has_value());
      QVERIFY2(QString::fromStdString(*refused).contains(error), refused->c_str());
    }
  }

  void classifier_data() {
    QTest::addColumn<Obfuscation>("o");
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("offset"); // where the message starts in the datagram
    const Obfuscation plain;
    const Obfuscation o = awg();
    const auto &h = o.headers;
    // Plain WireGuard: the type field is the kind with three zero bytes.
    QTest::newRow("plain initiation") << plain << datagram(148, 0, 1) << Kind::Initiation << 0;
    QTest::newRow("plain response") << plain << datagram(92, 0, 2) << Kind::Response << 0;
    QTest::newRow("plain cookie reply") << plain << datagram(64, 0, 3) << Kind::CookieReply << 0;
    QTest::newRow("plain keepalive") << plain << datagram(32, 0, 4) << Kind::Data << 0;
    QTest::newRow("plain data of an initiation's size") << plain << datagram(148, 0, 4) << Kind::Data << 0;
    QTest::newRow("plain initiation, reserved byte set") << plain << datagram(148, 0, 0x101) << Kind::Junk << 0;
    QTest::newRow("plain initiation, 147 bytes") << plain << datagram(147, 0, 1) << Kind::Junk << 0;
    QTest::newRow("plain response, 93 bytes") << plain << datagram(93, 0, 2) << Kind::Junk << 0;
    QTest::newRow("plain cookie reply, 65 bytes") << plain << datagram(65, 0, 3) << Kind::Junk << 0;
    QTest::newRow("plain data, 31 bytes") << plain << datagram(31, 0, 4) << Kind::Junk << 0;
    QTest::newRow("plain type 0") << plain << datagram(148, 0, 0) << Kind::Junk << 0;
    QTest::newRow("plain type 5") << plain << datagram(100, 0, 5) << Kind::Junk << 0;
    QTest::newRow("empty") << plain << QByteArray() << Kind::Junk << 0;
    QTest::newRow("1 byte") << plain << QByteArray(1, char(1)) << Kind::Junk << 0;
    QTest::newRow("4 bytes of a data header") << plain << datagram(4, 0, 4) << Kind::Junk << 0;
    // The obfuscated set: prefixes, replaced headers.
    QTest::newRow("initiation") << o << datagram(163, 15, h.initiation) << Kind::Initiation << 15;
    QTest::newRow("initiation, header at 0") << o << datagram(163, 0, h.initiation) << Kind::Junk << 0;
    QTest::newRow("initiation without prefix") << o << datagram(148, 0, h.initiation) << Kind::Junk << 0;
    QTest::newRow("initiation, 164 bytes") << o << datagram(164, 15, h.initiation) << Kind::Junk << 0;
    QTest::newRow("initiation with h2") << o << datagram(163, 15, h.response) << Kind::Junk << 0;
    QTest::newRow("plain initiation to an awg set") << o << datagram(148, 0, 1) << Kind::Junk << 0;
    QTest::newRow("response") << o << datagram(132, 40, h.response) << Kind::Response << 40;
    QTest::newRow("response, 131 bytes") << o << datagram(131, 40, h.response) << Kind::Junk << 0;
    QTest::newRow("response, header at 39") << o << datagram(132, 39, h.response) << Kind::Junk << 0;
    QTest::newRow("plain response to an awg set") << o << datagram(92, 0, 2) << Kind::Junk << 0;
    QTest::newRow("cookie reply") << o << datagram(64, 0, h.cookie) << Kind::CookieReply << 0;
    QTest::newRow("cookie reply, 63 bytes") << o << datagram(63, 0, h.cookie) << Kind::Junk << 0;
    QTest::newRow("cookie reply with h4: data") << o << datagram(64, 0, h.data) << Kind::Data << 0;
    QTest::newRow("plain cookie reply to an awg set") << o << datagram(64, 0, 3) << Kind::Junk << 0;
    QTest::newRow("keepalive") << o << datagram(32, 0, h.data) << Kind::Data << 0;
    QTest::newRow("full data") << o << datagram(1452, 0, h.data) << Kind::Data << 0;
    QTest::newRow("data of an initiation's size") << o << datagram(163, 0, h.data) << Kind::Data << 0;
    QTest::newRow("data, 31 bytes") << o << datagram(31, 0, h.data) << Kind::Junk << 0;
    QTest::newRow("plain data to an awg set") << o << datagram(100, 0, 4) << Kind::Junk << 0;
    QTest::newRow("junk") << o << datagram(55) << Kind::Junk << 0;
    QTest::newRow("junk of an initiation's size") << o << datagram(163) << Kind::Junk << 0;
  }
  void classifier() {
    QFETCH(Obfuscation, o);
    QFETCH(QByteArray, datagram);
    QFETCH(Kind, kind);
    QFETCH(int, offset);
    const auto c = classify(o, bytes(datagram));
    QCOMPARE(c.kind, kind);
    if (kind == Kind::Junk) {
      QVERIFY(c.message.empty());
      return;
    }
    QCOMPARE(static_cast<const void *>(c.message.data()), static_cast<const void *>(datagram.constData() + offset));
    QCOMPARE(c.message.size(), std::size_t(datagram.size() - offset));
  }

  void junkAndPrefixes() {
    const Obfuscation o = awg();
    QCOMPARE(junkSize(o, 0), std::size_t(40));
    QCOMPARE(junkSize(o, 30), std::size_t(70));
    QCOMPARE(junkSize(o, 31), std::size_t(40));
    QCOMPARE(junkSize(o, 0xffffffff), std::size_t(40 + 0xffffffffu % 31));
    Obfuscation fixed = o;
    fixed.jmin = fixed.jmax = 50;
    QCOMPARE(junkSize(fixed, 12345), std::size_t(50));
    Obfuscation wide = o;
    wide.jmin = 0;
    wide.jmax = 0xffffffff;
    QCOMPARE(junkSize(wide, 0xffffffff), std::size_t(0xffffffff));

    std::vector<std::uint8_t> d(o.initiationSize(), 0);
    const auto body = handshakeBody(o, Kind::Initiation, d);
    QCOMPARE(body.size(), kInitiationSize);
    QCOMPARE(body.data(), d.data() + 15);
    QVERIFY(!std::all_of(d.begin(), d.begin() + 15, [](std::uint8_t b) { return b == 0; }));
    QVERIFY(std::all_of(d.begin() + 15, d.end(), [](std::uint8_t b) { return b == 0; }));
    std::vector<std::uint8_t> r(o.responseSize());
    QCOMPARE(handshakeBody(o, Kind::Response, r).data(), r.data() + 40);
    QVERIFY(handshakeBody(o, Kind::Response, d).empty());
    QVERIFY(handshakeBody(o, Kind::Data, d).empty());
    std::vector<std::uint8_t> p(kInitiationSize);
    QCOMPARE(handshakeBody(Obfuscation{}, Kind::Initiation, p).data(), p.data());
  }

  void hostileDatagrams_data() {
    QTest::addColumn<Obfuscation>("o");
    QTest::newRow("neutral") << Obfuscation{};
    QTest::newRow("awg set") << awg();
  }
  void hostileDatagrams() {
    // Random datagrams of any length up to 1500 bytes, and random ones of each kind's exact length and
    // header: each is classified and, as its kind, checked and refused (even with a correct mac1 made
    // anew), and never taken.
    QFETCH(Obfuscation, o);
    const Identity self = *Identity::fromPrivate(countingSecret(0x30));
    const Identity other = *Identity::fromPrivate(countingSecret(0x10));
    HandshakePeer peer{*PeerKeys::make(self, other.publicKey), {}};
    const PeerKeys toOther = *PeerKeys::make(self, other.publicKey);
    CookieChecker checks(self);
    CookieJar jar;
    std::array<std::uint8_t, kInitiationSize> sent{};
    QVERIFY(jar.stamp(sent, toOther.mac1Key, Instant(0)));
    const Secret sessionKey = countingSecret(0x21);
    std::mt19937 random(4711);
    std::vector<std::uint8_t> d, out(1600);
    int taken = 0;
    for (int i = 0; i < 4000; ++i) {
      const int shape = i % 5;
      std::size_t size = random() % 1501;
      if (shape == 1) size = o.initiationSize();
      if (shape == 2) size = o.responseSize();
      if (shape == 3) size = kCookieReplySize;
      d.resize(size);
      for (auto &b : d) b = static_cast<std::uint8_t>(random());
      if (shape == 1) writeLe32(d, o.s1, o.headers.initiation);
      if (shape == 2) writeLe32(d, o.s2, o.headers.response);
      if (shape == 3) writeLe32(d, 0, o.headers.cookie);
      if (shape == 4 && size >= 4) writeLe32(d, 0, o.headers.data);
      const auto c = classify(o, d);
      std::vector<std::uint8_t> m(c.message.begin(), c.message.end());
      HandshakeState state;
      HandshakePeer *matched = nullptr;
      SessionKeys keys;
      switch (c.kind) {
      case Kind::Junk: break;
      case Kind::Initiation:
        QCOMPARE(checks.check(m, {}, Instant(0)), CookieChecker::Verdict::Refused);
        restamp(m, self.mac1Key);
        QCOMPARE(checks.check(m, {}, Instant(0)), CookieChecker::Verdict::Mac1Valid);
        taken += consumeInitiation(
            self, std::span<const std::uint8_t, kInitiationSize>(m.data(), kInitiationSize),
            Instant(std::chrono::seconds(i)), [&](const PublicKey &) { return &peer; }, state, &matched);
        break;
      case Kind::Response:
        QCOMPARE(checks.check(m, {}, Instant(0)), CookieChecker::Verdict::Refused);
        restamp(m, self.mac1Key);
        state.ephemeralPrivate = countingSecret(0x50);
        state.localIndex = readLe32(m, response::kReceiver);
        taken += consumeResponse(state, self, toOther,
                                 std::span<const std::uint8_t, kResponseSize>(m.data(), kResponseSize), keys);
        break;
      case Kind::CookieReply:
        taken += jar.consumeReply(std::span<const std::uint8_t, kCookieReplySize>(m.data(), kCookieReplySize),
                                  toOther.cookieKey, Instant(0));
        break;
      case Kind::Data: taken += openData(sessionKey, m, out).has_value(); break;
      }
    }
    QCOMPARE(taken, 0);
    QCOMPARE(peer.latestTimestamp, Timestamp{});
  }

  void handshakeWithReplacedHeaders() {
    const Obfuscation o = awg();
    const Identity initiator = *Identity::fromPrivate(countingSecret(0x10));
    const Identity responder = *Identity::fromPrivate(countingSecret(0x30));
    const PeerKeys toResponder = *PeerKeys::make(initiator, responder.publicKey);
    HandshakePeer toInitiator{*PeerKeys::make(responder, initiator.publicKey), {}};
    CookieJar ijar, rjar;
    CookieChecker rchecks(responder), ichecks(initiator);
    const std::array<std::uint8_t, 6> source = {192, 0, 2, 1, 0x9c, 0x41};

    // The initiation: prefix, body with h1, macs over the body as sent.
    std::vector<std::uint8_t> first(o.initiationSize());
    const auto ibody = handshakeBody(o, Kind::Initiation, first);
    HandshakeState istate;
    QVERIFY(createInitiation(initiator, toResponder, 7, countingSecret(0x50), Timestamp::fromUnix(1700000000, 0),
                             o.headers.initiation, ibody.first<kInitiationSize>(), istate));
    QVERIFY(ijar.stamp(ibody, toResponder.mac1Key, Instant(0)));
    QVERIFY(readLe32(first, 0) != 1);
    const auto got = classify(o, first);
    QCOMPARE(got.kind, Kind::Initiation);
    QCOMPARE(rchecks.check(got.message, source, Instant(0)), CookieChecker::Verdict::Mac1Valid);
    // mac1 covers the header as sent: the same message with the plain type does not pass.
    std::vector<std::uint8_t> plainTyped(got.message.begin(), got.message.end());
    writeLe32(plainTyped, 0, 1);
    QCOMPARE(rchecks.check(plainTyped, source, Instant(0)), CookieChecker::Verdict::Refused);
    HandshakeState rstate;
    HandshakePeer *matched = nullptr;
    QVERIFY(consumeInitiation(
        responder, got.message.first<kInitiationSize>(), Instant(0), [&](const PublicKey &) { return &toInitiator; },
        rstate, &matched));

    // The response: prefix, h2.
    std::vector<std::uint8_t> second(o.responseSize());
    const auto rbody = handshakeBody(o, Kind::Response, second);
    SessionKeys rkeys, ikeys;
    QVERIFY(createResponse(rstate, toInitiator.keys, 9, countingSecret(0x70), o.headers.response,
                           rbody.first<kResponseSize>(), rkeys));
    QVERIFY(rjar.stamp(rbody, toInitiator.keys.mac1Key, Instant(0)));
    const auto back = classify(o, second);
    QCOMPARE(back.kind, Kind::Response);
    QCOMPARE(ichecks.check(back.message, source, Instant(0)), CookieChecker::Verdict::Mac1Valid);
    QVERIFY(consumeResponse(istate, initiator, toResponder, back.message.first<kResponseSize>(), ikeys));

    // A cookie reply with h3 and data with h4, each classified as its kind.
    std::array<std::uint8_t, kCookieReplySize> reply;
    std::array<std::uint8_t, kXNonceSize> nonce{};
    QVERIFY(rchecks.makeReply(got.message, source, Instant(0), nonce, o.headers.cookie, reply));
    QCOMPARE(classify(o, reply).kind, Kind::CookieReply);
    QVERIFY(ijar.consumeReply(reply, toResponder.cookieKey, Instant(0)));
    std::vector<std::uint8_t> packet(60, 0x45), msg(dataMessageSize(60, 1420));
    QVERIFY(sealData(ikeys.sending, ikeys.remoteIndex, 0, o.headers.data, packet, 1420, msg) > 0);
    const auto data = classify(o, msg);
    QCOMPARE(data.kind, Kind::Data);
    std::vector<std::uint8_t> out(msg.size());
    QCOMPARE(openData(rkeys.receiving, data.message, out), std::optional<std::size_t>(64));
    // And none of them starts like a plain message.
    for (std::span<const std::uint8_t> d : {std::span<const std::uint8_t>(first), std::span<const std::uint8_t>(second),
                                            std::span<const std::uint8_t>(reply), std::span<const std::uint8_t>(msg)})
      QCOMPARE(classify(Obfuscation{}, d).kind, Kind::Junk);
  }
};

QTEST_GUILESS_MAIN(TestObfuscation)
#include "tst_obfuscation.moc"
