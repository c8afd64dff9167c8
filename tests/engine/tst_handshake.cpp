// The handshake between an initiator and a responder of ours: the keys they derive, one recorded
// handshake whose bytes are fixed, every field of both messages tampered with, replayed and stale
// initiations, mac1 and the cookie reply under load.
#include "enginetest.h"

#include "engine/cookie.h"
#include "engine/noise.h"

#include <QtTest>

using namespace tessel::engine;
using namespace tessel::test;

namespace {

using Initiation = std::array<std::uint8_t, kInitiationSize>;
using Response = std::array<std::uint8_t, kResponseSize>;

const Timestamp kStamp = Timestamp::fromUnix(1700000000, 123456789);
constexpr std::uint32_t kInitiatorIndex = 0x11111111;
constexpr std::uint32_t kResponderIndex = 0x22222222;
const std::array<std::uint8_t, 6> kSource = {192, 0, 2, 1, 0x9c, 0x41}; // 192.0.2.1:40001

constexpr Instant ms(long long v) { return std::chrono::milliseconds(v); }
constexpr Instant sec(long long v) { return std::chrono::seconds(v); }

// The recorded handshake (recordedHandshake) and the cookie reply to its initiation.
const char *const kRecordedInitiation =
    "0100000011111111392d174a38b3b1beafaf1fe824870841c5fa531bc6eafdb6402c124664488c1c0c866baac29f4bf4"
    "df0c9d4462d272eeb09d6a1212e247851f727b562292c28be0c55562545967524af7c3bc7aafee5c227b76cf3f6cf814"
    "a21fbdb439dc8fa14aa2b7cd5ccca1cc35ee892eedf67cfbdf6eb0110be85cb1fd85cad0000000000000000000000000"
    "00000000";
const char *const kRecordedResponse =
    "02000000222222221111111123b7bb8c91ae008711fb12846780bcdf1e065f821bdfec49f57e7c7dcd4c4823f96be16d"
    "512ed46e80ddf20e189632c9a2be85e68dc06d14c2aec47f028c0a6f00000000000000000000000000000000";
const char *const kRecordedSending = "45eb39bca38dc232fbca95a631ce0dbdfbd9eb529199a7ff546747d42935c4b7";
const char *const kRecordedReceiving = "36161ffea40e74c7db414206ae6e6a48e6f0bc5a634fd8186b757281ff720883";
const char *const kRecordedCookieReply =
    "0300000011111111e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f1b23f9f1dcf25babe0413dc8bdaa305"
    "ec3c9015e52144f689c1a327466bb87f";

// Both ends with fixed keys: the initiator knows the responder, the responder knows the initiator.
struct Ends {
  Identity initiator;
  Identity responder;
  PeerKeys initiatorsPeer; // the responder as the initiator holds it
  HandshakePeer respondersPeer;
  CookieJar initiatorJar, responderJar;

  explicit Ends(const std::optional<Secret> &psk = std::nullopt)
      : initiator(*Identity::fromPrivate(countingSecret(0x10))),
        responder(*Identity::fromPrivate(countingSecret(0x30))),
        initiatorsPeer(*PeerKeys::make(initiator, responder.publicKey, psk)),
        respondersPeer{*PeerKeys::make(responder, initiator.publicKey, psk), {}} {}

  PeerLookup lookup() {
    return [this](const PublicKey &k) { return equal(k, respondersPeer.keys.publicKey) ? &respondersPeer : nullptr; };
  }

  bool initiate(Initiation &msg, HandshakeState &state, const Timestamp &stamp = kStamp,
                const Secret &ephemeral = countingSecret(0x50)) {
    return createInitiation(initiator, initiatorsPeer, kInitiatorIndex, ephemeral, stamp, 1, msg, state) &&
           initiatorJar.stamp(msg, initiatorsPeer.mac1Key, Instant(0));
  }
  bool respond(const Initiation &msg, Response &out, SessionKeys &keys) {
    HandshakeState state;
    HandshakePeer *matched = nullptr;
    return consumeInitiation(responder, msg, Instant(0), lookup(), state, &matched) && matched == &respondersPeer &&
           createResponse(state, respondersPeer.keys, kResponderIndex, countingSecret(0x70), 2, out, keys) &&
           responderJar.stamp(out, respondersPeer.keys.mac1Key, Instant(0));
  }
};

// Re-stamps mac1 after a field was changed: mac1 keys derive from public keys, so anyone can.
void restamp(std::span<std::uint8_t> msg, const Hash &mac1Key) {
  CookieJar jar;
  jar.stamp(msg, mac1Key, Instant(0));
}

} // namespace

class TestHandshake : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void roundTrip_data() {
    QTest::addColumn<bool>("withPsk");
    QTest::newRow("no pre-shared key") << false;
    QTest::newRow("pre-shared key") << true;
  }
  void roundTrip() {
    QFETCH(bool, withPsk);
    Secret psk;
    QVERIFY(generatePrivateKey(psk));
    Ends ends(withPsk ? std::optional<Secret>(psk) : std::nullopt);
    // Fresh ephemerals, as the engine makes them.
    Secret ei, er;
    QVERIFY(generatePrivateKey(ei));
    QVERIFY(generatePrivateKey(er));

    Initiation init;
    HandshakeState istate;
    QVERIFY(createInitiation(ends.initiator, ends.initiatorsPeer, kInitiatorIndex, ei, kStamp, 1, init, istate));
    QVERIFY(ends.initiatorJar.stamp(init, ends.initiatorsPeer.mac1Key, Instant(0)));
    CookieChecker responderChecks(ends.responder);
    QCOMPARE(responderChecks.check(init, kSource, Instant(0)), CookieChecker::Verdict::Mac1Valid);

    HandshakeState rstate;
    HandshakePeer *matched = nullptr;
    QVERIFY(consumeInitiation(ends.responder, init, Instant(0), ends.lookup(), rstate, &matched));
    QCOMPARE(matched, &ends.respondersPeer);
    QVERIFY(ends.respondersPeer.latestTimestamp == kStamp);
    QCOMPARE(rstate.remoteIndex, kInitiatorIndex);

    Response resp;
    SessionKeys rkeys, ikeys;
    QVERIFY(createResponse(rstate, ends.respondersPeer.keys, kResponderIndex, er, 2, resp, rkeys));
    QVERIFY(ends.responderJar.stamp(resp, ends.respondersPeer.keys.mac1Key, Instant(0)));
    CookieChecker initiatorChecks(ends.initiator);
    QCOMPARE(initiatorChecks.check(resp, kSource, Instant(0)), CookieChecker::Verdict::Mac1Valid);
    QCOMPARE(readLe32(resp, response::kReceiver), kInitiatorIndex);
    QVERIFY(consumeResponse(istate, ends.initiator, ends.initiatorsPeer, resp, ikeys));

    QVERIFY(equal(ikeys.sending.view(), rkeys.receiving.view()));
    QVERIFY(equal(ikeys.receiving.view(), rkeys.sending.view()));
    QVERIFY(!equal(ikeys.sending.view(), ikeys.receiving.view()));
    QVERIFY(!ikeys.sending.isZero());
    QCOMPARE(ikeys.localIndex, kInitiatorIndex);
    QCOMPARE(ikeys.remoteIndex, kResponderIndex);
    QCOMPARE(rkeys.localIndex, kResponderIndex);
    QCOMPARE(rkeys.remoteIndex, kInitiatorIndex);
    QVERIFY(ikeys.initiator);
    QVERIFY(!rkeys.initiator);
    // Both transcripts are spent: the same response again is not taken.
    QVERIFY(istate.chainingKey.isZero());
    QVERIFY(istate.ephemeralPrivate.isZero());
    QVERIFY(rstate.chainingKey.isZero());
    SessionKeys again;
    QVERIFY(!consumeResponse(istate, ends.initiator, ends.initiatorsPeer, resp, again));
  }

  void pskMismatchGivesNoSession() {
    Ends ends(countingSecret(0x90));
    ends.initiatorsPeer.presharedKey = countingSecret(0x91);
    Initiation init;
    HandshakeState istate;
    Response resp;
    SessionKeys rkeys, ikeys;
    QVERIFY(ends.initiate(init, istate));
    // The pre-shared key enters with the response: the initiation is taken, the response is not.
    QVERIFY(ends.respond(init, resp, rkeys));
    QVERIFY(!consumeResponse(istate, ends.initiator, ends.initiatorsPeer, resp, ikeys));
  }

  void recordedHandshake() {
    // Fixed static keys (bytes 10.. and 30..), ephemerals (50.. and 70..), pre-shared key (90..), the
    // timestamp 1700000000.123456789 and the indices. Recorded from this code after the same code had
    // completed handshakes and exchanged pings with wireguard-go in both roles, with and without a
    // pre-shared key; wireguard-go, given these static keys, answered this very initiation.
    Ends ends(countingSecret(0x90));
    Initiation init;
    HandshakeState istate;
    QVERIFY(ends.initiate(init, istate));
    QCOMPARE(toHex(init), QString::fromLatin1(kRecordedInitiation));
    Response resp;
    SessionKeys rkeys, ikeys;
    QVERIFY(ends.respond(init, resp, rkeys));
    QCOMPARE(toHex(resp), QString::fromLatin1(kRecordedResponse));
    QVERIFY(consumeResponse(istate, ends.initiator, ends.initiatorsPeer, resp, ikeys));
    QCOMPARE(toHex(ikeys.sending.view()), QString::fromLatin1(kRecordedSending));
    QCOMPARE(toHex(ikeys.receiving.view()), QString::fromLatin1(kRecordedReceiving));
  }

  void tamperedInitiation_data() {
    QTest::addColumn<int>("offset");
    QTest::addColumn<bool>("restamped");
    // Without a new mac1 every byte before mac2 is refused by mac1 alone.
    QTest::newRow("type") << 0 << false;
    QTest::newRow("sender index") << int(initiation::kSender) << false;
    QTest::newRow("ephemeral") << int(initiation::kEphemeral) << false;
    QTest::newRow("static") << int(initiation::kStatic) << false;
    QTest::newRow("static tag") << int(initiation::kStatic + 32) << false;
    QTest::newRow("timestamp") << int(initiation::kTimestamp) << false;
    QTest::newRow("timestamp tag") << int(initiation::kTimestamp + 27) << false;
    QTest::newRow("mac1") << int(initiation::kMac1) << false;
    QTest::newRow("mac1 last byte") << int(initiation::kMac1 + 15) << false;
    // With mac1 made anew, the handshake itself refuses.
    QTest::newRow("ephemeral, restamped") << int(initiation::kEphemeral + 5) << true;
    QTest::newRow("static, restamped") << int(initiation::kStatic) << true;
    QTest::newRow("static tag, restamped") << int(initiation::kStatic + 47) << true;
    QTest::newRow("timestamp, restamped") << int(initiation::kTimestamp + 11) << true;
    QTest::newRow("timestamp tag, restamped") << int(initiation::kTimestamp + 12) << true;
  }
  void tamperedInitiation() {
    QFETCH(int, offset);
    QFETCH(bool, restamped);
    Ends ends;
    Initiation init;
    HandshakeState istate;
    QVERIFY(ends.initiate(init, istate));
    init[offset] ^= 0x04;
    if (restamped) restamp(init, ends.initiatorsPeer.mac1Key);
    CookieChecker checks(ends.responder);
    const auto verdict = checks.check(init, kSource, Instant(0));
    if (!restamped) {
      QCOMPARE(verdict, CookieChecker::Verdict::Refused);
      return;
    }
    QCOMPARE(verdict, CookieChecker::Verdict::Mac1Valid);
    HandshakeState rstate;
    HandshakePeer *matched = nullptr;
    QVERIFY(!consumeInitiation(ends.responder, init, Instant(0), ends.lookup(), rstate, &matched));
    QCOMPARE(matched, nullptr);
    QVERIFY(rstate.chainingKey.isZero());
    // A refused initiation leaves the peer's record alone: the genuine one is still taken.
    QVERIFY(ends.respondersPeer.latestTimestamp == Timestamp{});
    init[offset] ^= 0x04;
    restamp(init, ends.initiatorsPeer.mac1Key);
    QVERIFY(consumeInitiation(ends.responder, init, Instant(0), ends.lookup(), rstate, &matched));
  }

  void tamperedResponse_data() {
    QTest::addColumn<int>("offset");
    QTest::addColumn<bool>("restamped");
    QTest::newRow("type") << 0 << false;
    QTest::newRow("sender index") << int(response::kSender) << false;
    QTest::newRow("receiver index") << int(response::kReceiver) << false;
    QTest::newRow("ephemeral") << int(response::kEphemeral) << false;
    QTest::newRow("empty") << int(response::kEmpty) << false;
    QTest::newRow("mac1") << int(response::kMac1 + 3) << false;
    QTest::newRow("receiver index, restamped") << int(response::kReceiver) << true;
    QTest::newRow("ephemeral, restamped") << int(response::kEphemeral + 31) << true;
    QTest::newRow("empty, restamped") << int(response::kEmpty + 15) << true;
  }
  void tamperedResponse() {
    QFETCH(int, offset);
    QFETCH(bool, restamped);
    Ends ends;
    Initiation init;
    HandshakeState istate;
    Response resp;
    SessionKeys rkeys, ikeys;
    QVERIFY(ends.initiate(init, istate));
    QVERIFY(ends.respond(init, resp, rkeys));
    const Response genuine = resp;
    resp[offset] ^= 0x10;
    if (restamped) restamp(resp, ends.respondersPeer.keys.mac1Key);
    CookieChecker checks(ends.initiator);
    const auto verdict = checks.check(resp, kSource, Instant(0));
    if (!restamped) {
      QCOMPARE(verdict, CookieChecker::Verdict::Refused);
      return;
    }
    QCOMPARE(verdict, CookieChecker::Verdict::Mac1Valid);
    QVERIFY(!consumeResponse(istate, ends.initiator, ends.initiatorsPeer, resp, ikeys));
    // A forged response does not spend the handshake: the genuine one still completes it.
    QVERIFY(!istate.chainingKey.isZero());
    QVERIFY(consumeResponse(istate, ends.initiator, ends.initiatorsPeer, genuine, ikeys));
    QVERIFY(equal(ikeys.sending.view(), rkeys.receiving.view()));
  }

  void replayedInitiationRefused() {
    Ends ends;
    Initiation first, older, later;
    HandshakeState istate, rstate;
    HandshakePeer *matched = nullptr;
    QVERIFY(ends.initiate(first, istate, Timestamp::fromUnix(1700000000, 500)));
    QVERIFY(ends.initiate(older, istate, Timestamp::fromUnix(1700000000, 499), countingSecret(0x51)));
    QVERIFY(ends.initiate(later, istate, Timestamp::fromUnix(1700000000, 501), countingSecret(0x52)));
    QVERIFY(consumeInitiation(ends.responder, first, Instant(0), ends.lookup(), rstate, &matched));
    // The same message again, one with an older and one with the same timestamp: refused.
    QVERIFY(!consumeInitiation(ends.responder, first, sec(1), ends.lookup(), rstate, &matched));
    QCOMPARE(matched, nullptr);
    QVERIFY(!consumeInitiation(ends.responder, older, sec(2), ends.lookup(), rstate, &matched));
    QVERIFY(ends.respondersPeer.latestTimestamp == Timestamp::fromUnix(1700000000, 500));
    // A later one is taken and becomes the mark.
    QVERIFY(consumeInitiation(ends.responder, later, sec(3), ends.lookup(), rstate, &matched));
    QVERIFY(ends.respondersPeer.latestTimestamp == Timestamp::fromUnix(1700000000, 501));
    QVERIFY(!consumeInitiation(ends.responder, first, sec(4), ends.lookup(), rstate, &matched));
  }

  void initiationFloodRefused() {
    // Genuine initiations with rising timestamps, faster than one per 20 ms: the ones too soon after the
    // last accepted are refused and leave the record alone.
    Ends ends;
    HandshakeState istate, rstate;
    HandshakePeer *matched = nullptr;
    std::vector<Initiation> flood(4);
    for (std::size_t i = 0; i < flood.size(); ++i)
      QVERIFY(ends.initiate(flood[i], istate, Timestamp::fromUnix(1700000000, 1000 + std::uint32_t(i)),
                            countingSecret(static_cast<std::uint8_t>(0x50 + i))));
    const Instant t = sec(100);
    QVERIFY(consumeInitiation(ends.responder, flood[0], t, ends.lookup(), rstate, &matched));
    QVERIFY(!consumeInitiation(ends.responder, flood[1], t + ms(19), ends.lookup(), rstate, &matched));
    QVERIFY(ends.respondersPeer.latestTimestamp == Timestamp::fromUnix(1700000000, 1000));
    QVERIFY(ends.respondersPeer.latestAccepted == t);
    QVERIFY(consumeInitiation(ends.responder, flood[2], t + ms(20), ends.lookup(), rstate, &matched));
    // The refused one stays refused later only if its timestamp is behind: flood[1] now is.
    QVERIFY(!consumeInitiation(ends.responder, flood[1], t + sec(1), ends.lookup(), rstate, &matched));
    QVERIFY(consumeInitiation(ends.responder, flood[3], t + sec(1), ends.lookup(), rstate, &matched));
  }

  void timestampOrder() {
    QVERIFY(Timestamp::fromUnix(1, 0).after(Timestamp{}));
    QVERIFY(Timestamp::fromUnix(2, 0).after(Timestamp::fromUnix(1, 999999999)));
    QVERIFY(!Timestamp::fromUnix(1, 5).after(Timestamp::fromUnix(1, 5)));
    // 2^62 + 10 + seconds, big-endian, then the nanoseconds.
    QCOMPARE(toHex(Timestamp::fromUnix(1700000000, 123456789).bytes), QStringLiteral("400000006553f10a075bcd15"));
  }

  void wrongMac1Refused() {
    Ends ends;
    Initiation init;
    HandshakeState istate;
    QVERIFY(createInitiation(ends.initiator, ends.initiatorsPeer, kInitiatorIndex, countingSecret(0x50), kStamp, 1,
                             init, istate));
    // mac1 under the initiator's own key instead of the responder's.
    restamp(init, ends.initiator.mac1Key);
    CookieChecker checks(ends.responder);
    QCOMPARE(checks.check(init, kSource, Instant(0)), CookieChecker::Verdict::Refused);
    // No mac1 at all.
    std::fill(init.begin() + initiation::kMac1, init.end(), 0);
    QCOMPARE(checks.check(init, kSource, Instant(0)), CookieChecker::Verdict::Refused);
    // A message of another size is no handshake message.
    QCOMPARE(checks.check(std::span(init).first(kInitiationSize - 1), kSource, Instant(0)),
             CookieChecker::Verdict::Refused);
  }

  void unknownPeerRefused() {
    Ends ends;
    Initiation init;
    HandshakeState istate, rstate;
    QVERIFY(ends.initiate(init, istate));
    HandshakePeer *matched = nullptr;
    QVERIFY(!consumeInitiation(
        ends.responder, init, Instant(0), [](const PublicKey &) { return nullptr; }, rstate, &matched));
    // Sent to someone else: the static key does not open under another responder's key.
    const Identity other = *Identity::fromPrivate(countingSecret(0x31));
    QVERIFY(!consumeInitiation(other, init, Instant(0), ends.lookup(), rstate, &matched));
  }

  void smallOrderKeysRefused() {
    const Identity self = *Identity::fromPrivate(countingSecret(0x10));
    QVERIFY(!PeerKeys::make(self, PublicKey{}).has_value());
    QVERIFY(!Identity::fromPrivate(Secret()).has_value());
    // An initiation whose ephemeral is a point of small order (with a fresh mac1) is refused.
    Ends ends;
    Initiation init;
    HandshakeState istate, rstate;
    QVERIFY(ends.initiate(init, istate));
    std::fill(init.begin() + initiation::kEphemeral, init.begin() + initiation::kStatic, 0);
    restamp(init, ends.initiatorsPeer.mac1Key);
    HandshakePeer *matched = nullptr;
    QVERIFY(!consumeInitiation(ends.responder, init, Instant(0), ends.lookup(), rstate, &matched));
  }

  void cookieUnderLoad() {
    Ends ends;
    CookieChecker checks(ends.responder);
    checks.setSecret(countingSecret(0xc0), Instant(0));
    Initiation init;
    HandshakeState istate;
    QVERIFY(ends.initiate(init, istate));
    // No cookie yet: mac2 is zero, and a loaded responder answers with a cookie reply.
    QVERIFY(std::all_of(init.begin() + initiation::kMac2, init.end(), [](std::uint8_t b) { return b == 0; }));
    QCOMPARE(checks.check(init, kSource, Instant(0)), CookieChecker::Verdict::Mac1Valid);
    std::array<std::uint8_t, kXNonceSize> nonce;
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xe0 + i);
    std::array<std::uint8_t, kCookieReplySize> reply;
    QVERIFY(checks.makeReply(init, kSource, Instant(0), nonce, 3, reply));
    QCOMPARE(readLe32(reply, 0), 3u);
    QCOMPARE(readLe32(reply, cookiereply::kReceiver), kInitiatorIndex);

    // A reply changed anywhere past its clear header is not taken.
    for (std::size_t at : {cookiereply::kNonce, cookiereply::kCookie, kCookieReplySize - 1}) {
      auto bad = reply;
      bad[at] ^= 1;
      QVERIFY(!ends.initiatorJar.consumeReply(bad, ends.initiatorsPeer.cookieKey, Instant(0)));
    }
    QVERIFY(!ends.initiatorJar.hasFreshCookie(Instant(0)));
    QVERIFY(ends.initiatorJar.consumeReply(reply, ends.initiatorsPeer.cookieKey, Instant(1000)));
    // The same reply twice: the second has no message left to answer.
    QVERIFY(!ends.initiatorJar.consumeReply(reply, ends.initiatorsPeer.cookieKey, Instant(1000)));

    // The next initiation carries mac2 and is served even under load.
    Initiation again;
    QVERIFY(createInitiation(ends.initiator, ends.initiatorsPeer, kInitiatorIndex, countingSecret(0x51),
                             Timestamp::fromUnix(1700000001, 0), 1, again, istate));
    QVERIFY(ends.initiatorJar.stamp(again, ends.initiatorsPeer.mac1Key, Instant(std::chrono::seconds(5))));
    QCOMPARE(checks.check(again, kSource, Instant(std::chrono::seconds(5))), CookieChecker::Verdict::CookieValid);
    // From another address the cookie is worth nothing.
    const std::array<std::uint8_t, 6> elsewhere = {192, 0, 2, 9, 0x9c, 0x41};
    QCOMPARE(checks.check(again, elsewhere, Instant(std::chrono::seconds(5))), CookieChecker::Verdict::Mac1Valid);
    // A changed mac2 is only a mac1-valid message.
    auto changed = again;
    changed[initiation::kMac2] ^= 1;
    QCOMPARE(checks.check(changed, kSource, Instant(std::chrono::seconds(5))), CookieChecker::Verdict::Mac1Valid);
    // The responder's secret lives two minutes: then the old cookie stops counting.
    QCOMPARE(checks.check(again, kSource, Instant(std::chrono::seconds(121))), CookieChecker::Verdict::Mac1Valid);
    // And the initiator stops using a cookie two minutes after it came.
    QVERIFY(ends.initiatorJar.hasFreshCookie(Instant(std::chrono::seconds(119))));
    QVERIFY(!ends.initiatorJar.hasFreshCookie(Instant(std::chrono::seconds(121))));
    QVERIFY(ends.initiatorJar.stamp(again, ends.initiatorsPeer.mac1Key, Instant(std::chrono::seconds(121))));
    QVERIFY(std::all_of(again.begin() + initiation::kMac2, again.end(), [](std::uint8_t b) { return b == 0; }));
  }

  void recordedCookieReply() {
    // The responder's secret c0.., the sender 192.0.2.1:40001, the nonce e0.., answering the recorded
    // initiation: XAEAD(HASH("cookie--" || responder's public), nonce, MAC(secret, address), mac1), as
    // a general-purpose library computed it apart from this code.
    Ends ends(countingSecret(0x90));
    CookieChecker checks(ends.responder);
    checks.setSecret(countingSecret(0xc0), Instant(0));
    Initiation init;
    HandshakeState istate;
    QVERIFY(ends.initiate(init, istate));
    std::array<std::uint8_t, kXNonceSize> nonce;
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xe0 + i);
    std::array<std::uint8_t, kCookieReplySize> reply;
    QVERIFY(checks.makeReply(init, kSource, Instant(0), nonce, 3, reply));
    QCOMPARE(toHex(reply), QString::fromLatin1(kRecordedCookieReply));
  }
};

QTEST_GUILESS_MAIN(TestHandshake)
#include "tst_handshake.moc"
