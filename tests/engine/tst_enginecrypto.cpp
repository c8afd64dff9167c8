// The engine's primitives: vectors for the code of our own (HChaCha20 and XChaCha20-Poly1305 from the
// XChaCha draft, the transcript's start, the KDF chain, the keyed MAC as mac1 uses it), and a smoke check
// of each libcrypto primitive as we call it (X25519 of RFC 7748, BLAKE2s of RFC 7693, ChaCha20-Poly1305
// with the protocol's nonce).
#include "enginetest.h"

#include "engine/crypto.h"
#include "engine/keys.h"
#include "engine/noise.h"

#include <QtTest>

using namespace tessel::engine;
using namespace tessel::test;

namespace {

std::span<const std::uint8_t> text(const char *s) {
  return {reinterpret_cast<const std::uint8_t *>(s), std::strlen(s)};
}

} // namespace

class TestEngineCrypto : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void hchacha20Vector() {
    // draft-irtf-cfrg-xchacha, 2.2.1.
    std::array<std::uint8_t, 32> keyBytes;
    for (std::size_t i = 0; i < 32; ++i) keyBytes[i] = static_cast<std::uint8_t>(i);
    const auto nonce = arrayFromHex<16>("000000090000004a0000000031415927");
    Secret out;
    hchacha20(Secret(keyBytes), nonce, out);
    QCOMPARE(toHex(out.view()), QStringLiteral("82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"));
  }

  void xchacha20Poly1305Vector() {
    // draft-irtf-cfrg-xchacha, A.3.1.
    const Secret key = countingSecret(0x80);
    std::array<std::uint8_t, 24> nonce;
    for (std::size_t i = 0; i < 24; ++i) nonce[i] = static_cast<std::uint8_t>(0x40 + i);
    const auto plain = text("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
                            "future, sunscreen would be it.");
    const auto ad = fromHex("50515253c0c1c2c3c4c5c6c7");
    std::vector<std::uint8_t> sealed(plain.size() + kTagSize);
    QVERIFY(xaeadSeal(key, nonce, plain, ad, sealed));
    QCOMPARE(
        toHex(sealed),
        QStringLiteral("bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7"
                       "e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d"
                       "3fff921f9664c97637da9768812f615c68b13b52e"
                       "c0875924c1c7987947deafd8780acf49"));
    std::vector<std::uint8_t> opened(plain.size());
    QVERIFY(xaeadOpen(key, nonce, sealed, ad, opened));
    QVERIFY(std::equal(opened.begin(), opened.end(), plain.begin()));
    // Any flipped bit of the ciphertext, the tag, the nonce or the extra data is refused.
    for (std::size_t at : {std::size_t(0), sealed.size() - 1}) {
      auto bad = sealed;
      bad[at] ^= 1;
      QVERIFY(!xaeadOpen(key, nonce, bad, ad, opened));
    }
    auto badNonce = nonce;
    badNonce[23] ^= 1;
    QVERIFY(!xaeadOpen(key, badNonce, sealed, ad, opened));
    auto badAd = ad;
    badAd[0] ^= 1;
    QVERIFY(!xaeadOpen(key, nonce, sealed, badAd, opened));
  }

  void transcriptStart() {
    // HASH("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s") and HASH(that || "WireGuard v1 zx2c4 Jason@zx2c4.com").
    QCOMPARE(toHex(initialChainingKey().view()),
             QStringLiteral("60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36"));
    QCOMPARE(toHex(initialHash()), QStringLiteral("2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3"));
  }

  void kdfChain() {
    // Computed apart from this code (HMAC over BLAKE2s of a general-purpose library): KDF3 of the
    // transcript's start over the bytes 32..63, and KDF2 over nothing as the transport keys are split.
    std::array<std::uint8_t, 32> input;
    for (std::size_t i = 0; i < 32; ++i) input[i] = static_cast<std::uint8_t>(32 + i);
    Secret t1, t2, t3;
    QVERIFY(kdf3(initialChainingKey(), input, t1, t2, t3));
    QCOMPARE(toHex(t1.view()), QStringLiteral("a1bb5656571db2bfe717e0e0148b7c3d3e5270adf9392b07cd20fe3d461094bd"));
    QCOMPARE(toHex(t2.view()), QStringLiteral("0349d890ad1d9ebbf0f4775178115686d2d91c13baf7941534c73d193ee4503d"));
    QCOMPARE(toHex(t3.view()), QStringLiteral("20524b5a0058dc9994bc93028b6b30007b1e270bffa55ac5dc9a890abef958e7"));
    Secret one, two;
    QVERIFY(kdf2(initialChainingKey(), {}, one, two));
    QCOMPARE(toHex(one.view()), QStringLiteral("bd968725a9177942a8c2e4253d1dde31cf7b19ec001b4a3a3d141cd9d998d3ba"));
    QCOMPARE(toHex(two.view()), QStringLiteral("aab5462b323780fa615bf80ffe469510239ff361575a663968e686a7ae41d693"));
    // KDF1 is KDF3's first output; and the chaining key may be replaced in place.
    Secret ck = initialChainingKey();
    QVERIFY(kdf1(ck, input, ck));
    QVERIFY(equal(ck.view(), t1.view()));
  }

  void mac1Vector() {
    // mac1's key for the public key a0..bf, and mac1 of a 116-byte message (byte i = 7i mod 256).
    std::array<std::uint8_t, 32> pub;
    for (std::size_t i = 0; i < 32; ++i) pub[i] = static_cast<std::uint8_t>(0xa0 + i);
    Hash key;
    QVERIFY(hash(text("mac1----"), pub, key));
    QCOMPARE(toHex(key), QStringLiteral("37745c384c678c796601f113ca5302751e0f7395cc0a0740d58573d9bf56fe09"));
    std::array<std::uint8_t, 116> msg;
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 7);
    Mac16 m;
    QVERIFY(mac(key, msg, m));
    QCOMPARE(toHex(m), QStringLiteral("e77ea2767d64617942ca295958962b1b"));
  }

  void x25519Smoke() {
    // RFC 7748, 6.1.
    const Secret alice = secretFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Secret bob = secretFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    PublicKey alicePub, bobPub;
    QVERIFY(publicKeyOf(alice, alicePub));
    QVERIFY(publicKeyOf(bob, bobPub));
    QCOMPARE(toHex(alicePub), QStringLiteral("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    QCOMPARE(toHex(bobPub), QStringLiteral("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    Secret ab, ba;
    QVERIFY(dh(alice, bobPub, ab));
    QVERIFY(dh(bob, alicePub, ba));
    QCOMPARE(toHex(ab.view()), QStringLiteral("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
    QVERIFY(equal(ab.view(), ba.view()));
  }

  void x25519RefusesZeroResult() {
    // Points of small order give an all-zero shared secret: 0 and 1 (RFC 7748, 6.1's warning).
    const Secret alice = secretFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    PublicKey zero{}, one{};
    one[0] = 1;
    Secret out = countingSecret(1);
    QVERIFY(!dh(alice, zero, out));
    QVERIFY(out.isZero());
    QVERIFY(!dh(alice, one, out));
  }

  void generatedKeysAreClamped() {
    Secret a, b;
    QVERIFY(generatePrivateKey(a));
    QVERIFY(generatePrivateKey(b));
    QVERIFY(!equal(a.view(), b.view()));
    QCOMPARE(a.data()[0] & 7, 0);
    QCOMPARE(a.data()[31] & 0xc0, 0x40);
  }

  void keysInWgForm() {
    // RFC 7748's first private key as wg reads it, and the public key wg pubkey prints for it.
    const auto priv = parseSecretKey("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=");
    QVERIFY(priv.has_value());
    QCOMPARE(toHex(priv->view()), QStringLiteral("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    PublicKey pub;
    QVERIFY(publicKeyOf(*priv, pub));
    QCOMPARE(QString::fromStdString(formatKey(pub)), QStringLiteral("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="));
    QCOMPARE(parsePublicKey("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="), std::optional<PublicKey>(pub));
    // Every byte value survives the round trip.
    for (int first : {0, 0x21, 0xe0}) {
      const Secret k = countingSecret(static_cast<std::uint8_t>(first));
      const auto back = parseSecretKey(formatKey(k.view()));
      QVERIFY(back.has_value());
      QVERIFY(equal(back->view(), k.view()));
    }
  }

  void keysRefused_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << "";
    QTest::newRow("no padding") << "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo";
    QTest::newRow("one character short") << "SDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
    QTest::newRow("one character more") << "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmoA=";
    QTest::newRow("space after") << "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo= ";
    QTest::newRow("newline inside") << "hSDwCYkwp1R0i33ctD73Wg2/\nOg0mOBr066SpjqqbTmo=";
    QTest::newRow("url-safe alphabet") << "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo=";
    QTest::newRow("not canonical (unused bits set)") << "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmp=";
    QTest::newRow("two padding characters") << "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTm==";
    QTest::newRow("hex") << "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  }
  void keysRefused() {
    QFETCH(QString, text);
    QVERIFY(!parsePublicKey(text.toStdString()).has_value());
    QVERIFY(!parseSecretKey(text.toStdString()).has_value());
  }

  void blake2sSmoke() {
    // RFC 7693, appendix B.
    Hash h;
    QVERIFY(hash(text("abc"), {}, h));
    QCOMPARE(toHex(h), QStringLiteral("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));
    Hash split;
    QVERIFY(hash(text("a"), text("bc"), split));
    QCOMPARE(toHex(split), toHex(h));
  }

  void chachaPolySmoke() {
    // The protocol's nonce (four zero bytes, then the counter little-endian), checked against a general
    // library's ChaCha20-Poly1305 given that nonce.
    const Secret key = countingSecret(1);
    const auto plain = text("tessel engine");
    const auto ad = text("ad");
    std::vector<std::uint8_t> sealed(plain.size() + kTagSize);
    QVERIFY(aeadSeal(key, 0x0102030405060708, plain, ad, sealed));
    QCOMPARE(toHex(sealed), QStringLiteral("182d975b09c12bffdbb8b512d259cfda48a31d89200aa305dc48d35f7a"));
    std::vector<std::uint8_t> opened(plain.size());
    QVERIFY(aeadOpen(key, 0x0102030405060708, sealed, ad, opened));
    QVERIFY(!aeadOpen(key, 0x0102030405060709, sealed, ad, opened));
    QVERIFY(std::all_of(opened.begin(), opened.end(), [](std::uint8_t b) { return b == 0; }));
    // In place, as data messages are sealed and opened.
    std::vector<std::uint8_t> buffer(plain.begin(), plain.end());
    buffer.resize(plain.size() + kTagSize);
    QVERIFY(aeadSeal(key, 0x0102030405060708, std::span(buffer).first(plain.size()), ad, buffer));
    QCOMPARE(toHex(buffer), toHex(sealed));
    QVERIFY(aeadOpen(key, 0x0102030405060708, buffer, ad, std::span(buffer).first(plain.size())));
    QVERIFY(std::equal(plain.begin(), plain.end(), buffer.begin()));
    // Too short to hold a tag.
    QVERIFY(!aeadOpen(key, 0, std::span(sealed).first(kTagSize - 1), ad, std::span(opened).first(0)));
  }

  void constantTimeCompare() {
    const auto a = fromHex("0102030405");
    auto b = a;
    QVERIFY(equal(a, b));
    b[4] ^= 0x80;
    QVERIFY(!equal(a, b));
    QVERIFY(!equal(a, std::span(a).first(4)));
  }

  void secretIsWiped() {
    Secret s = countingSecret(1);
    QVERIFY(!s.isZero());
    s.clear();
    QVERIFY(s.isZero());
    Secret t = countingSecret(9);
    t = s;
    QVERIFY(t.isZero());
  }
};

QTEST_GUILESS_MAIN(TestEngineCrypto)
#include "tst_enginecrypto.moc"
