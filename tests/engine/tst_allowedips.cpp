// The crypto routing table: prefixes parsed strictly, longest-match lookups for both families, a
// prefix moved between peers, a peer removed, and the table against a plain model.
#include "engine/allowedips.h"

#include <QtTest>

#include <arpa/inet.h>
#include <random>

using namespace tessel::engine;

namespace {

std::vector<std::uint8_t> addr(const char *text) {
  std::array<std::uint8_t, 16> a{};
  if (inet_pton(AF_INET, text, a.data()) == 1) return {a.begin(), a.begin() + 4};
  if (inet_pton(AF_INET6, text, a.data()) == 1) return {a.begin(), a.end()};
  return {};
}

Prefix prefix(const char *text) { return *Prefix::parse(text); }

} // namespace

class TestAllowedIps : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void parse_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown"); // empty: refused
    QTest::newRow("IPv4 prefix") << "192.0.2.0/24"
                                 << "192.0.2.0/24";
    QTest::newRow("host bits cleared") << "192.0.2.77/24"
                                       << "192.0.2.0/24";
    QTest::newRow("IPv4 host") << "198.51.100.7"
                               << "198.51.100.7/32";
    QTest::newRow("everything") << "0.0.0.0/0"
                                << "0.0.0.0/0";
    QTest::newRow("IPv6 prefix") << "2001:db8:1::/48"
                                 << "2001:db8:1::/48";
    QTest::newRow("IPv6 host bits") << "2001:db8::ff/120"
                                    << "2001:db8::/120";
    QTest::newRow("IPv6 everything") << "::/0"
                                     << "::/0";
    QTest::newRow("IPv6 host") << "fd00::1"
                               << "fd00::1/128";
    QTest::newRow("length past 32") << "192.0.2.0/33" << QString();
    QTest::newRow("length past 128") << "fd00::/129" << QString();
    QTest::newRow("leading zero in length") << "192.0.2.0/024" << QString();
    QTest::newRow("sign in length") << "192.0.2.0/+24" << QString();
    QTest::newRow("empty length") << "192.0.2.0/" << QString();
    QTest::newRow("space") << "192.0.2.0/24 " << QString();
    QTest::newRow("name") << "example.com/24" << QString();
    QTest::newRow("short IPv4") << "192.0.2/24" << QString();
    QTest::newRow("leading zero in IPv4") << "192.0.02.1" << QString();
    QTest::newRow("zone index") << "fe80::1%eth0/64" << QString();
    QTest::newRow("empty") << "" << QString();
  }
  void parse() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    const auto p = Prefix::parse(text.toStdString());
    if (shown.isEmpty()) {
      QVERIFY(!p.has_value());
      return;
    }
    QVERIFY(p.has_value());
    QCOMPARE(QString::fromStdString(p->toString()), shown);
  }

  void longestMatch_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("peer"); // -1: none
    QTest::newRow("inside the /24") << "192.0.2.9" << 2;
    QTest::newRow("the /32 inside it") << "192.0.2.77" << 3;
    QTest::newRow("the /16 around it") << "192.0.9.1" << 1;
    QTest::newRow("outside") << "203.0.113.5" << -1;
    QTest::newRow("first of the /24") << "192.0.2.0" << 2;
    QTest::newRow("last of the /24") << "192.0.2.255" << 2;
    QTest::newRow("next after the /16") << "192.1.0.0" << -1;
    QTest::newRow("IPv6 in the /32") << "2001:db8:ffff::1" << 4;
    QTest::newRow("IPv6 in the /48") << "2001:db8:1::5" << 5;
    QTest::newRow("IPv6 host") << "2001:db8:1::1" << 6;
    QTest::newRow("IPv6 outside") << "2001:db9::1" << -1;
    QTest::newRow("IPv4-mapped is IPv6") << "::ffff:192.0.2.9" << -1;
  }
  void longestMatch() {
    QFETCH(QString, address);
    QFETCH(int, peer);
    AllowedIps t;
    t.insert(prefix("192.0.0.0/16"), 1);
    t.insert(prefix("192.0.2.0/24"), 2);
    t.insert(prefix("192.0.2.77/32"), 3);
    t.insert(prefix("2001:db8::/32"), 4);
    t.insert(prefix("2001:db8:1::/48"), 5);
    t.insert(prefix("2001:db8:1::1/128"), 6);
    const auto got = t.lookup(addr(address.toLatin1().constData()));
    QCOMPARE(got, peer < 0 ? std::optional<PeerId>() : std::optional<PeerId>(PeerId(peer)));
  }

  void defaultRoutesAndMoves() {
    AllowedIps t;
    t.insert(prefix("0.0.0.0/0"), 7);
    QCOMPARE(t.lookup(addr("203.0.113.1")), std::optional<PeerId>(7));
    QCOMPARE(t.lookup(addr("2001:db8::1")), std::optional<PeerId>());
    t.insert(prefix("::/0"), 8);
    QCOMPARE(t.lookup(addr("2001:db8::1")), std::optional<PeerId>(8));
    // A prefix given to another peer moves.
    t.insert(prefix("198.51.100.0/24"), 1);
    t.insert(prefix("198.51.100.0/24"), 2);
    QCOMPARE(t.lookup(addr("198.51.100.1")), std::optional<PeerId>(2));
    QVERIFY(t.prefixesOf(1).empty());
    // Removing a peer uncovers the shorter prefix under it.
    t.removePeer(2);
    QCOMPARE(t.lookup(addr("198.51.100.1")), std::optional<PeerId>(7));
    const auto of7 = t.prefixesOf(7);
    QCOMPARE(of7.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(of7[0].toString()), QStringLiteral("0.0.0.0/0"));
    // Wrong address sizes are no address.
    QCOMPARE(t.lookup(std::vector<std::uint8_t>(5)), std::optional<PeerId>());
    t.clear();
    QCOMPARE(t.lookup(addr("203.0.113.1")), std::optional<PeerId>());
  }

  void prefixesOfPeer() {
    AllowedIps t;
    for (const char *p : {"10.97.0.0/16", "10.97.3.4/32", "fd00:97::/64"}) t.insert(prefix(p), 3);
    t.insert(prefix("10.97.3.0/24"), 4);
    QStringList shown;
    for (const auto &p : t.prefixesOf(3)) shown << QString::fromStdString(p.toString());
    shown.sort();
    QCOMPARE(shown, QStringList({"10.97.0.0/16", "10.97.3.4/32", "fd00:97::/64"}));
  }

  void againstModel() {
    // Random prefixes of random peers, then random addresses: the trie against a scan of every
    // prefix for the longest that holds the address.
    std::mt19937 random(97);
    AllowedIps t;
    std::vector<std::pair<Prefix, PeerId>> model;
    const auto holds = [](const Prefix &p, const std::array<std::uint8_t, 16> &a) {
      for (int i = 0; i < p.length; ++i)
        if (((p.address[i / 8] ^ a[i / 8]) >> (7 - i % 8)) & 1) return false;
      return true;
    };
    for (int i = 0; i < 500; ++i) {
      Prefix p;
      p.v6 = false;
      // A narrow part of the space, so that prefixes nest.
      p.address = {10, 97, static_cast<std::uint8_t>(random() % 4), static_cast<std::uint8_t>(random())};
      p.length = 16 + static_cast<int>(random() % 17);
      p = *Prefix::parse(p.toString());
      const PeerId peer = random() % 20;
      t.insert(p, peer);
      std::erase_if(model, [&](const auto &e) { return e.first == p; });
      model.emplace_back(p, peer);
    }
    for (int i = 0; i < 5000; ++i) {
      std::array<std::uint8_t, 16> a{10, 97, static_cast<std::uint8_t>(random() % 5),
                                     static_cast<std::uint8_t>(random())};
      std::optional<PeerId> want;
      int best = -1;
      for (const auto &[p, peer] : model)
        if (p.length > best && holds(p, a)) {
          best = p.length;
          want = peer;
        }
      QCOMPARE(t.lookup(std::span(a).first(4)), want);
    }
  }
};

QTEST_GUILESS_MAIN(TestAllowedIps)
#include "tst_allowedips.moc"
