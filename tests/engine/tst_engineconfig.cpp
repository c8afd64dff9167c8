// The configuration parser: a full file, the standard form's leniencies (case, comments, blanks, CRLF,
// repeated keys), and a table of refused files with the line and the reason, none quoting a key.
#include "enginetest.h"

#include "engine/config.h"
#include "engine/keys.h"

#include <QtTest>

#include <random>

using namespace tessel::engine;
using namespace tessel::test;

namespace {

// RFC 7748's two key pairs in wg's form.
const char *const kPrivate = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
const char *const kPeerA = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
const char *const kPeerB = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";
const char *const kPsk = "kJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq8=";

std::string file(const QString &body) {
  QString s = body;
  s.replace(QLatin1String("PRIVATE"), QLatin1String(kPrivate));
  s.replace(QLatin1String("PEERA"), QLatin1String(kPeerA));
  s.replace(QLatin1String("PEERB"), QLatin1String(kPeerB));
  s.replace(QLatin1String("PSK"), QLatin1String(kPsk));
  return s.toStdString();
}

} // namespace

class TestEngineConfig : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void fullFile() {
    ConfigError error;
    const auto c = parseConfig(file("# an awg client\n"
                                    "[Interface]\n"
                                    "PrivateKey = PRIVATE\n"
                                    "ListenPort = 51820\n"
                                    "FwMark = 0x1f\n"
                                    "Address = 10.97.0.2/16, fd00:97::2/64\n"
                                    "MTU = 1380\n"
                                    "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 15\nS2 = 40\n"
                                    "H1 = 1512345678\nH2 = 2512345678\nH3 = 3512345678\nH4 = 4012345678\n"
                                    "\n"
                                    "[Peer]\n"
                                    "PublicKey = PEERA\n"
                                    "PresharedKey = PSK\n"
                                    "Endpoint = 203.0.113.7:443\n"
                                    "AllowedIPs = 0.0.0.0/0, ::/0\n"
                                    "PersistentKeepalive = 25\n"
                                    "[Peer]\n"
                                    "PublicKey = PEERB\n"
                                    "Endpoint = [2001:db8::9]:51820\n"
                                    "AllowedIPs = 198.51.100.77/24\n"),
                               error);
    QVERIFY2(c.has_value(), error.message.c_str());
    QVERIFY(equal(c->interface.privateKey.view(), parseSecretKey(kPrivate)->view()));
    QCOMPARE(c->interface.listenPort, 51820);
    QCOMPARE(c->interface.fwmark, std::optional<std::uint32_t>(0x1f));
    QCOMPARE(c->interface.addresses.size(), std::size_t(2));
    QCOMPARE(QString::fromStdString(c->interface.addresses[0].toString()), QStringLiteral("10.97.0.2/16"));
    QCOMPARE(QString::fromStdString(c->interface.addresses[1].toString()), QStringLiteral("fd00:97::2/64"));
    QCOMPARE(c->interface.mtu, std::optional<int>(1380));
    const auto &o = c->interface.obfuscation;
    QCOMPARE(o.jc, 4u);
    QCOMPARE(o.jmin, 40u);
    QCOMPARE(o.jmax, 70u);
    QCOMPARE(o.s1, 15u);
    QCOMPARE(o.s2, 40u);
    QCOMPARE(o.headers, (Headers{1512345678u, 2512345678u, 3512345678u, 4012345678u}));
    QCOMPARE(c->peers.size(), std::size_t(2));
    const auto &a = c->peers[0];
    QCOMPARE(a.publicKey, *parsePublicKey(kPeerA));
    QVERIFY(a.presharedKey.has_value());
    QVERIFY(equal(a.presharedKey->view(), parseSecretKey(kPsk)->view()));
    QCOMPARE(a.endpoint, std::optional<Endpoint>(Endpoint{"203.0.113.7", 443, Endpoint::Kind::IPv4}));
    QCOMPARE(a.allowedIps.size(), std::size_t(2));
    QCOMPARE(a.persistentKeepalive, 25);
    QCOMPARE(a.line, 18);
    const auto &b = c->peers[1];
    QVERIFY(!b.presharedKey.has_value());
    QCOMPARE(b.endpoint, std::optional<Endpoint>(Endpoint{"2001:db8::9", 51820, Endpoint::Kind::IPv6}));
    // Allowed addresses lose their host bits; the interface's own address keeps them.
    QCOMPARE(QString::fromStdString(b.allowedIps[0].toString()), QStringLiteral("198.51.100.0/24"));
    QCOMPARE(b.persistentKeepalive, 0);
  }

  void lenientForms() {
    ConfigError error;
    const auto c = parseConfig(file("\r\n[INTERFACE]   # trailing comment\r\n"
                                    "  privatekey=PRIVATE  \r\n"
                                    "\tFWMARK = off\r\n"
                                    "ListenPort = 1\r\n"
                                    "ListenPort = 2\r\n"
                                    "[peer]\r\n"
                                    "publickey = PEERA\r\n"
                                    "presharedkey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n"
                                    "allowedips = 192.0.2.0/24\r\n"
                                    "AllowedIPs = 198.51.100.0/24,203.0.113.0/24\r\n"
                                    "Endpoint = vpn.example.com:51820\r\n"
                                    "PersistentKeepalive = off"),
                               error);
    QVERIFY2(c.has_value(), error.message.c_str());
    QCOMPARE(c->interface.listenPort, 2);
    QCOMPARE(c->interface.fwmark, std::optional<std::uint32_t>());
    QVERIFY(c->interface.obfuscation.isNeutral());
    const auto &p = c->peers[0];
    QCOMPARE(p.allowedIps.size(), std::size_t(3));
    QVERIFY(!p.presharedKey.has_value()); // all zero: none
    QCOMPARE(p.endpoint->kind, Endpoint::Kind::Name);
    QCOMPARE(p.endpoint->host, std::string("vpn.example.com"));
    // An interface alone (a responder waiting for peers) is a configuration too.
    QVERIFY(parseConfig(file("[Interface]\nPrivateKey = PRIVATE\n"), error).has_value());
    QCOMPARE(error.line, 0);
    QVERIFY(error.message.empty());
  }

  void refused_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("message");
    const QString head = QStringLiteral("[Interface]\nPrivateKey = PRIVATE\n");
    const QString peer = QStringLiteral("[Peer]\nPublicKey = PEERA\n");
    QTest::newRow("empty") << QString() << 0 << "no [Interface] section";
    QTest::newRow("no private key") << "[Interface]\nListenPort = 1\n" << 0 << "[Interface] has no PrivateKey";
    QTest::newRow("key before a section") << "ListenPort = 1\n" + head << 1 << "\"listenport\" before any section";
    QTest::newRow("second interface") << head + "[Interface]\n" << 3 << "a second [Interface]";
    QTest::newRow("unknown section") << head + "[Peers]\n" << 3 << "unknown section [Peers]";
    QTest::newRow("unknown interface key") << head + "DNS = 1.1.1.1\n" << 3 << "unknown key \"dns\" in [Interface]";
    QTest::newRow("wg-quick hook") << head + "PostUp = rm -rf /\n" << 3 << "unknown key \"postup\"";
    QTest::newRow("unknown peer key") << head + peer + "Table = off\n" << 5 << "unknown key \"table\" in [Peer]";
    QTest::newRow("no equals sign") << head + "ListenPort 51820\n" << 3 << "neither a section nor KEY = VALUE";
    QTest::newRow("no value") << head + "MTU =\n" << 3 << "\"mtu\" has no value";
    QTest::newRow("no key") << head + "= 5\n" << 3 << "a value without a key";
    QTest::newRow("bad private key") << "[Interface]\nPrivateKey = abc\n" << 2 << "PrivateKey is not a key in base64";
    QTest::newRow("port too large") << head + "ListenPort = 65536\n" << 3 << "ListenPort \"65536\" is not a port";
    QTest::newRow("port with sign") << head + "ListenPort = +5\n" << 3 << "ListenPort \"+5\"";
    QTest::newRow("port with leading zero") << head + "ListenPort = 080\n" << 3 << "ListenPort \"080\"";
    QTest::newRow("fwmark past 32 bits") << head + "FwMark = 0x100000000\n" << 3 << "FwMark \"0x100000000\"";
    QTest::newRow("fwmark word") << head + "FwMark = on\n" << 3 << "FwMark \"on\"";
    QTest::newRow("address without family") << head + "Address = 10.97.0.2/33\n" << 3 << "Address \"10.97.0.2/33\"";
    QTest::newRow("empty list item") << head + "Address = 10.97.0.2/16,\n" << 3 << "Address \"\"";
    QTest::newRow("MTU too small") << head + "MTU = 67\n" << 3 << "MTU \"67\" is not a number in 68-65535";
    QTest::newRow("Jc not a number") << head + "Jc = four\n" << 3 << "jc \"four\" is not a number";
    QTest::newRow("H1 past 32 bits") << head + "H1 = 4294967296\n" << 3 << "h1 \"4294967296\"";
    QTest::newRow("peer without key") << head + "[Peer]\nAllowedIPs = 0.0.0.0/0\n" << 3 << "[Peer] has no PublicKey";
    QTest::newRow("peer without key, before another")
        << head + "[Peer]\nEndpoint = 192.0.2.1:1\n" + peer << 3 << "[Peer] has no PublicKey";
    QTest::newRow("same peer twice") << head + peer + peer << 5 << "the same PublicKey as the one on line 3";
    QTest::newRow("bad public key") << head + "[Peer]\nPublicKey = PEERA=\n" << 4 << "PublicKey is not a key";
    QTest::newRow("bad pre-shared key") << head + peer + "PresharedKey = x\n" << 5 << "PresharedKey is not a key";
    QTest::newRow("endpoint without port") << head + peer + "Endpoint = 192.0.2.1\n" << 5 << "Endpoint \"192.0.2.1\"";
    QTest::newRow("endpoint port 0") << head + peer + "Endpoint = 192.0.2.1:0\n" << 5 << "Endpoint";
    QTest::newRow("IPv6 endpoint without brackets") << head + peer + "Endpoint = 2001:db8::1:51820\n"
                                                    << 5 << "Endpoint";
    QTest::newRow("bracketed IPv4") << head + peer + "Endpoint = [192.0.2.1]:51820\n" << 5 << "Endpoint";
    QTest::newRow("bad IPv4 endpoint") << head + peer + "Endpoint = 192.0.2:51820\n" << 5 << "Endpoint";
    QTest::newRow("name with space") << head + peer + "Endpoint = vpn example:1\n" << 5 << "Endpoint";
    QTest::newRow("allowed IP name") << head + peer + "AllowedIPs = example.com\n" << 5 << "AllowedIPs \"example.com\"";
    QTest::newRow("a key pasted as an address") << head + "Address = PRIVATE\n"
                                                << 3 << "Address (a value shaped like a key";
    QTest::newRow("a key pasted as an endpoint") << head + peer + "Endpoint = PSK:1\n"
                                                 << 5 << "Endpoint (a value shaped";
    QTest::newRow("a key pasted as a key name") << head + "PRIVATE = 1\n"
                                                << 3 << "unknown key (a value shaped like a key";
    QTest::newRow("keepalive too large") << head + peer + "PersistentKeepalive = 65536\n" << 5 << "PersistentKeepalive";
    QTest::newRow("equal headers") << head + "H1 = 7\nH2 = 7\n" << 4 << "H1 and H2 are equal";
    QTest::newRow("jmin > jmax") << head + "Jc = 1\nJmin = 9\nJmax = 8\n" << 5 << "Jmin (9) is greater than Jmax (8)";
    QTest::newRow("IPv6 limit without IPv4 endpoints") << head + "S1 = 1305\n" + peer + "Endpoint = vpn.example.com:1\n"
                                                       << 3 << "over IPv6";
    QTest::newRow("too large") << head + QString(1 << 20, QLatin1Char('#')) << 0 << "larger than 1 MiB";
  }
  void refused() {
    QFETCH(QString, text);
    QFETCH(int, line);
    QFETCH(QString, message);
    ConfigError error;
    QVERIFY(!parseConfig(file(text), error).has_value());
    QCOMPARE(error.line, line);
    QVERIFY2(QString::fromStdString(error.message).contains(message), error.message.c_str());
    // No key's text is quoted.
    for (const char *k : {kPrivate, kPeerA, kPsk}) QVERIFY(!QString::fromStdString(error.message).contains(k));
  }

  void mutatedFiles() {
    // A valid file with random bytes changed, inserted or cut: parsed or refused with a line inside the
    // file, never anything else (run under the sanitizers too).
    const std::string base = file("[Interface]\nPrivateKey = PRIVATE\nListenPort = 51820\nAddress = 10.97.0.2/16\n"
                                  "Jc = 4\nJmin = 40\nJmax = 70\nH1 = 5\nH2 = 6\nH3 = 7\nH4 = 8\n"
                                  "[Peer]\nPublicKey = PEERA\nEndpoint = [2001:db8::9]:51820\nAllowedIPs = ::/0\n");
    const int lines = static_cast<int>(std::count(base.begin(), base.end(), '\n')) + 1;
    std::mt19937 random(2027);
    const char alphabet[] = "[]=#,:/.\n\r\t 0123456789abcdefxX+-AaZz\0\xff";
    for (int i = 0; i < 3000; ++i) {
      std::string text = base;
      for (int m = 0, n = 1 + static_cast<int>(random() % 4); m < n; ++m) {
        const std::size_t at = random() % text.size();
        const char c = alphabet[random() % (sizeof alphabet - 1)];
        switch (random() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1 + random() % 8); break;
        }
      }
      ConfigError error;
      const auto c = parseConfig(text, error);
      if (c) {
        QCOMPARE(error.line, 0);
        QVERIFY(!validate(c->interface.obfuscation, Underlay::IPv6).has_value());
      } else {
        QVERIFY(!error.message.empty());
        QVERIFY(error.line >= 0 && error.line <= lines + 8);
      }
    }
  }

  void limitsOverIpv4Endpoints() {
    // With every endpoint an IPv4 address, the IPv4 limit holds: an initiation of 1472 bytes is taken.
    ConfigError error;
    const std::string text = file("[Interface]\nPrivateKey = PRIVATE\nS1 = 1324\n[Peer]\nPublicKey = PEERA\n"
                                  "Endpoint = 192.0.2.1:51820\n");
    QVERIFY2(parseConfig(text, error).has_value(), error.message.c_str());
    QVERIFY(!parseConfig(file("[Interface]\nPrivateKey = PRIVATE\nS1 = 1325\n[Peer]\nPublicKey = PEERA\n"
                              "Endpoint = 192.0.2.1:51820\n"),
                         error)
                 .has_value());
    QVERIFY(QString::fromStdString(error.message).contains(QLatin1String("1473 bytes")));
  }
};

QTEST_GUILESS_MAIN(TestEngineConfig)
#include "tst_engineconfig.moc"
