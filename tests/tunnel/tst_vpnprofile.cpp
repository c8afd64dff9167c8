// The tunnel profile's JSON form and its endpoint host.
#include "core/tunnel/vpnprofile.h"
#include "core/util/textcap.h"

#include <QtTest>

using namespace tessel;

namespace {
VPNProfile full() {
  VPNProfile p;
  p.version = 1;
  p.name = "ВармоVPN";
  p.privateKey = "priv";
  p.address = "10.97.1.2/32";
  p.ipv6Address = "fd00::2/128";
  p.dns = {"10.97.0.53"};
  p.mtu = 1280;
  p.peerPublicKey = "peer";
  p.endpoint = "203.0.113.7:443";
  p.keepalive = 25;
  p.listURL = "https://h/api/domains";
  p.listToken = "u1";
  p.listCertSHA256 = "";
  p.apiURL = "https://h/api/";
  p.apiCertSHA256 = "ab";
  VPNServer s;
  s.id = "entry-0-443";
  s.transport = "awg";
  s.host = "203.0.113.7";
  s.port = 443;
  s.publicKey = "peer";
  s.jc = 4;
  s.h4 = 4294967295LL;
  p.servers = std::vector<VPNServer>{s};
  p.ranges = QStringList{"10.0.0.0/8"};
  return p;
}
// A minimal profile as JSON text, with one key replaced or removed.
QByteArray minimal(const std::string &drop = {}, const std::string &key = {}, Json value = nullptr) {
  Json j = Json::parse(R"({"version":1,"name":"n","privateKey":"k","address":"a","dns":["d"],"mtu":1280,
    "peerPublicKey":"p","endpoint":"e:1","keepalive":25,"listURL":"u","listToken":"t","listCertSHA256":""})");
  if (!drop.empty()) j.erase(drop);
  if (!key.empty()) j[key] = value;
  return json::encode(j);
}
} // namespace

class TestVPNProfile : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void writesKeysInFieldOrder();
  void roundTrips();
  void optionalKeysOmittedWhenAbsent();
  void decoding_data();
  void decoding();
  void minimalServerDecodes();
  void endpointHost_data();
  void endpointHost();
};

void TestVPNProfile::writesKeysInFieldOrder() {
  const QByteArray text = json::encode(full().toJson());
  QCOMPARE(text, QByteArray(R"({"version":1,"name":"ВармоVPN","privateKey":"priv","address":"10.97.1.2/32",)"
                            R"("ipv6Address":"fd00::2/128","dns":["10.97.0.53"],"mtu":1280,"peerPublicKey":"peer",)"
                            R"("endpoint":"203.0.113.7:443","keepalive":25,"listURL":"https://h/api/domains",)"
                            R"("listToken":"u1","listCertSHA256":"","apiURL":"https://h/api/","apiCertSHA256":"ab",)"
                            R"("servers":[{"id":"entry-0-443","transport":"awg","host":"203.0.113.7","port":443,)"
                            R"("publicKey":"peer","jc":4,"h4":4294967295}],"ranges":["10.0.0.0/8"]})"));
}

void TestVPNProfile::roundTrips() {
  const VPNProfile p = full();
  QCOMPARE(json::decode<VPNProfile>(json::encode(p.toJson())), std::optional<VPNProfile>(p));
}

void TestVPNProfile::optionalKeysOmittedWhenAbsent() {
  auto p = json::decode<VPNProfile>(minimal());
  QVERIFY(p);
  QVERIFY(!p->servers && !p->ranges && !p->apiURL && !p->apiCertSHA256 && !p->ipv6Address);
  QCOMPARE(json::encode(p->toJson()), minimal());
}

void TestVPNProfile::decoding_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<bool>("readable");
  QTest::newRow("minimal") << minimal() << true;
  QTest::newRow("missing mtu") << minimal("mtu") << false;
  QTest::newRow("missing listCertSHA256") << minimal("listCertSHA256") << false;
  QTest::newRow("missing dns") << minimal("dns") << false;
  QTest::newRow("mtu as text") << minimal({}, "mtu", "1280") << false;
  QTest::newRow("mtu fractional") << minimal({}, "mtu", 1280.5) << false;
  QTest::newRow("mtu as whole float") << minimal({}, "mtu", 1280.0) << true;
  QTest::newRow("mtu beyond 64 bits") << minimal({}, "mtu", 18446744073709551615ULL) << false;
  QTest::newRow("name as number") << minimal({}, "name", 5) << false;
  QTest::newRow("dns with a number") << minimal({}, "dns", Json::array({"a", 1})) << false;
  QTest::newRow("ranges not a list") << minimal({}, "ranges", "10.0.0.0/8") << false;
  QTest::newRow("optional null counts as absent") << minimal({}, "apiURL", nullptr) << true;
  QTest::newRow("server missing port") << minimal({}, "servers",
                                                  Json::array({{{"id", "a"}, {"transport", "awg"}, {"host", "h"}}}))
                                       << false;
  QTest::newRow("unknown keys ignored") << minimal({}, "futureKey", Json::object({{"x", 1}})) << true;
  QTest::newRow("not an object") << QByteArray("[]") << false;
  QTest::newRow("truncated") << minimal().left(40) << false;
  // Texts far longer than any real value are refused; up to their caps they are read.
  const std::string key(std::size_t(TextCap::kShort), 'k'), longKey(std::size_t(TextCap::kShort) + 1, 'k');
  const std::string url(std::size_t(TextCap::kLong), 'u'), longUrl(std::size_t(TextCap::kLong) + 1, 'u');
  QTest::newRow("private key at its cap") << minimal({}, "privateKey", key) << true;
  QTest::newRow("private key over its cap") << minimal({}, "privateKey", longKey) << false;
  QTest::newRow("list token over its cap") << minimal({}, "listToken", longKey) << false;
  QTest::newRow("address over its cap") << minimal({}, "address", longKey) << false;
  QTest::newRow("a DNS server over its cap") << minimal({}, "dns", Json::array({"d", longKey})) << false;
  QTest::newRow("a range over its cap") << minimal({}, "ranges", Json::array({longKey})) << false;
  QTest::newRow("endpoint of a host at its cap") << minimal({}, "endpoint", key + ":65535") << true;
  QTest::newRow("api URL at its cap") << minimal({}, "apiURL", url) << true;
  QTest::newRow("api URL over its cap") << minimal({}, "apiURL", longUrl) << false;
  QTest::newRow("server host over its cap")
      << minimal({}, "servers", Json::array({{{"id", "a"}, {"transport", "awg"}, {"host", longKey}, {"port", 1}}}))
      << false;
}

void TestVPNProfile::decoding() {
  QFETCH(QByteArray, text);
  QFETCH(bool, readable);
  QCOMPARE(json::decode<VPNProfile>(text).has_value(), readable);
}

void TestVPNProfile::minimalServerDecodes() {
  auto s = json::decode<VPNServer>(R"({"id":"x","transport":"vless","host":"h","port":8443,"other":true})");
  QVERIFY(s);
  QCOMPARE(s->transport, QString("vless"));
  QVERIFY(!s->publicKey && !s->uuid && !s->jc && !s->h4);
  QCOMPARE(json::encode(s->toJson()), QByteArray(R"({"id":"x","transport":"vless","host":"h","port":8443})"));
}

void TestVPNProfile::endpointHost_data() {
  QTest::addColumn<QString>("endpoint");
  QTest::addColumn<QString>("host");
  QTest::newRow("ipv4 and port") << "203.0.113.7:51820"
                                 << "203.0.113.7";
  QTest::newRow("bracketed ipv6") << "[2001:db8::1]:443"
                                  << "2001:db8::1";
  QTest::newRow("unclosed bracket") << "[2001:db8::1"
                                    << "2001:db8::1";
  QTest::newRow("three pieces") << "a:b:c"
                                << "a:b";
  QTest::newRow("no colon") << "hostonly"
                            << "";
  QTest::newRow("only colon and port") << ":443"
                                       << "";
  QTest::newRow("empty pieces dropped") << "a::443"
                                        << "a";
  QTest::newRow("empty") << ""
                         << "";
}

void TestVPNProfile::endpointHost() {
  QFETCH(QString, endpoint);
  QFETCH(QString, host);
  VPNProfile p;
  p.endpoint = endpoint;
  QCOMPARE(p.endpointHost(), host);
}

QTEST_APPLESS_MAIN(TestVPNProfile)
#include "tst_vpnprofile.moc"
