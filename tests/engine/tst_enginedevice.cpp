// The device on virtual time: Devices built from configuration text, wired by an in-memory underlay that
// carries each datagram to the node at its destination address, from the sender's current source
// address. Plain and obfuscated: a packet both ways; several peers routed by their allowed addresses
// (and inner sources checked); roaming; the cookie reply under load; the bounded queue; the index table;
// exact counters; and a table of hostile datagrams, each dropped with the counters unchanged.
#include "enginetest.h"

#include "engine/engine.h"
#include "engine/pool.h"

#include <QtTest>

#include <atomic>
#include <random>
#include <thread>

using namespace tessel::engine;
using namespace tessel::test;

Q_DECLARE_METATYPE(tessel::engine::Obfuscation)

namespace {

constexpr Instant ms(long long v) { return std::chrono::milliseconds(v); }
constexpr Instant sec(long long v) { return std::chrono::seconds(v); }
using Bytes = std::vector<std::uint8_t>;
constexpr std::int64_t kWallStart = 1800000000; // Unix seconds at virtual time 0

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

std::string obfuscationText(const Obfuscation &o) {
  if (o.isNeutral()) return {};
  return "Jc = " + std::to_string(o.jc) + "\nJmin = " + std::to_string(o.jmin) + "\nJmax = " + std::to_string(o.jmax) +
         "\nS1 = " + std::to_string(o.s1) + "\nS2 = " + std::to_string(o.s2) +
         "\nH1 = " + std::to_string(o.headers.initiation) + "\nH2 = " + std::to_string(o.headers.response) +
         "\nH3 = " + std::to_string(o.headers.cookie) + "\nH4 = " + std::to_string(o.headers.data) + "\n";
}

class SeededRandom final : public RandomSource {
public:
  explicit SeededRandom(std::uint32_t seed) : engine(seed) {}
  bool fill(std::span<std::uint8_t> out) override {
    for (auto &b : out) b = static_cast<std::uint8_t>(engine());
    return true;
  }

private:
  std::mt19937 engine;
};

NetEndpoint at(std::uint8_t host, std::uint16_t port = 51820) { return NetEndpoint::ipv4({192, 0, 2, host}, port); }

struct Sent {
  NetEndpoint from, to;
  Bytes bytes;
};

struct Node : DeviceSink {
  std::uint8_t seed;
  NetEndpoint address; // where it is reached and what it sends from
  SeededRandom random;
  std::unique_ptr<Device> device;
  std::vector<Sent> outbox;
  std::vector<Bytes> delivered;

  Node(std::uint8_t s, NetEndpoint a) : seed(s), address(a), random(s) {}
  PublicKey publicKey() const { return Identity::fromPrivate(countingSecret(seed))->publicKey; }

  void sendDatagram(const NetEndpoint &to, std::span<const std::uint8_t> bytes) override {
    outbox.push_back({address, to, Bytes(bytes.begin(), bytes.end())});
  }
  void deliverPacket(std::span<const std::uint8_t> packet) override {
    delivered.emplace_back(packet.begin(), packet.end());
  }
};

struct PeerSpec {
  const Node *node;
  std::string allowedIps;
  bool endpoint = true;
  int keepalive = 0;
};

// The underlay: each round, every node's timers, then every datagram to the node at its destination.
struct Net {
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<Sent> log;
  std::size_t lost = 0;

  Node &add(std::uint8_t seed, NetEndpoint address) {
    nodes.push_back(std::make_unique<Node>(seed, address));
    return *nodes.back();
  }

  static void configure(Node &n, const Obfuscation &o, const std::vector<PeerSpec> &peers, DeviceOptions options = {}) {
    std::string text = "[Interface]\nPrivateKey = " + formatKey(countingSecret(n.seed).view()) +
                       "\nListenPort = " + std::to_string(n.address.port) + "\n" + obfuscationText(o);
    for (const auto &p : peers) {
      text += "\n[Peer]\nPublicKey = " + formatKey(p.node->publicKey()) + "\nAllowedIPs = " + p.allowedIps + "\n";
      if (p.endpoint) text += "Endpoint = " + p.node->address.toString() + "\n";
      if (p.keepalive) text += "PersistentKeepalive = " + std::to_string(p.keepalive) + "\n";
    }
    ConfigError error;
    const auto config = parseConfig(text, error);
    QVERIFY2(config, error.message.c_str());
    options.wallOffset = sec(kWallStart);
    std::string why;
    n.device = Device::create(*config, n.random, n, options, why);
    QVERIFY2(n.device, why.c_str());
  }

  Node *nodeAt(const NetEndpoint &a) {
    for (auto &n : nodes)
      if (n->address == a) return n.get();
    return nullptr;
  }

  void run(Instant now) {
    for (int round = 0; round < 20; ++round) {
      for (auto &n : nodes)
        if (n->device) n->device->onTimer(now);
      std::vector<Sent> moving;
      for (auto &n : nodes) {
        for (auto &s : n->outbox) moving.push_back(std::move(s));
        n->outbox.clear();
      }
      if (moving.empty()) return;
      for (auto &s : moving) {
        log.push_back(s);
        Node *to = nodeAt(s.to);
        if (to && to->device) to->device->onDatagram(s.from, s.bytes, now);
        else ++lost;
      }
    }
  }

  // Runs every 100 ms from `from` to `to`.
  void runUntil(Instant from, Instant to) {
    for (Instant t = from; t <= to; t += ms(100)) run(t);
  }
};

using Addr = std::array<std::uint8_t, 4>;

// An IPv4 packet of `payload` bytes from src to dst (an echo request's shape; the engine reads only the
// addresses and the length).
Bytes ipv4(Addr src, Addr dst, std::size_t payload, std::uint8_t fill = 0) {
  Bytes p(20 + payload);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  for (std::size_t i = 20; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(fill + i);
  return p;
}

constexpr Addr kA = {10, 97, 0, 2}, kB = {10, 97, 0, 1}, kC = {10, 97, 0, 3};

// A and B, each the other's only peer; A at .2, B at .1.
struct Pair {
  Net net;
  Node *a, *b;
  PeerId aPeer = 0, bPeer = 0; // B's id in A, A's id in B (both 0)

  explicit Pair(const Obfuscation &o, DeviceOptions bOptions = {}) {
    a = &net.add(0x10, at(2));
    b = &net.add(0x30, at(1));
    Net::configure(*a, o, {{b, "10.97.0.1/32"}});
    Net::configure(*b, o, {{a, "10.97.0.2/32", false}}, bOptions);
  }

  // A ping from A and its answer from B, at `now`.
  void ping(Instant now, std::size_t size = 64) {
    a->device->onPacket(ipv4(kA, kB, size, 1), now);
    net.run(now);
    b->device->onPacket(ipv4(kB, kA, size, 2), now);
    net.run(now);
  }
};

std::vector<Bytes> sentBy(const Net &net, const NetEndpoint &from, std::size_t minSize = 0) {
  std::vector<Bytes> out;
  for (const auto &s : net.log)
    if (s.from == from && s.bytes.size() >= minSize) out.push_back(s.bytes);
  return out;
}

std::uint64_t bytesSent(const Net &net, const NetEndpoint &from, const NetEndpoint &to) {
  std::uint64_t n = 0;
  for (const auto &s : net.log)
    if (s.from == from && s.to == to) n += s.bytes.size();
  return n;
}

} // namespace

class TestEngineDevice : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void pingBothWays_data() {
    QTest::addColumn<Obfuscation>("o");
    QTest::newRow("plain") << Obfuscation{};
    QTest::newRow("awg set") << awg();
  }
  void pingBothWays() {
    QFETCH(Obfuscation, o);
    Pair p(o);
    // B knows no endpoint for A: A's handshake gives it one.
    QVERIFY(!p.b->device->counters(0).endpoint);
    p.ping(sec(1));
    QCOMPARE(p.b->delivered.size(), std::size_t(1));
    QVERIFY(p.b->delivered[0] == ipv4(kA, kB, 64, 1));
    QCOMPARE(p.a->delivered.size(), std::size_t(1));
    QVERIFY(p.a->delivered[0] == ipv4(kB, kA, 64, 2));
    QCOMPARE(p.b->device->counters(0).endpoint, std::optional<NetEndpoint>(at(2)));
    QCOMPARE(p.a->device->counters(0).latestHandshake, kWallStart + 1);
    QCOMPARE(p.b->device->counters(0).latestHandshake, kWallStart + 1);
    // One index each, for the one session.
    QCOMPARE(p.a->device->indexCount(), std::size_t(1));
    QCOMPARE(p.b->device->indexCount(), std::size_t(1));
    QCOMPARE(p.net.lost, std::size_t(0));
    // On the wire: jc junk datagrams, then the initiation of 148 + s1; nothing looks plain with the set.
    const auto fromA = sentBy(p.net, at(2));
    for (std::uint32_t i = 0; i < o.jc; ++i) QVERIFY(fromA[i].size() >= o.jmin && fromA[i].size() <= o.jmax);
    QCOMPARE(fromA[o.jc].size(), o.initiationSize());
    QCOMPARE(sentBy(p.net, at(1))[0].size(), o.responseSize());
    if (!o.isNeutral())
      for (const auto &s : p.net.log) QCOMPARE(classify(Obfuscation{}, s.bytes).kind, Kind::Junk);
  }

  void trafficOverTenMinutes() {
    // A packet each way every second: sessions rotate, nothing is lost, and the index table holds only
    // what the live sessions name.
    Pair p(awg());
    for (int s = 1; s <= 600; ++s) {
      p.ping(sec(s), std::size_t(s % 300));
      QVERIFY(p.a->device->indexCount() <= 4);
      QVERIFY(p.b->device->indexCount() <= 4);
    }
    QCOMPARE(p.b->delivered.size(), std::size_t(600));
    QCOMPARE(p.a->delivered.size(), std::size_t(600));
    for (int s = 1; s <= 600; ++s) QVERIFY(p.b->delivered[std::size_t(s - 1)] == ipv4(kA, kB, std::size_t(s % 300), 1));
    QVERIFY(p.a->device->counters(0).latestHandshake > kWallStart + 480);
    // Idle: every key is wiped after three reject times, and its index goes with it.
    p.net.runUntil(sec(601), sec(601 + 3 * 180 + 20));
    QCOMPARE(p.a->device->indexCount(), std::size_t(0));
    QCOMPARE(p.b->device->indexCount(), std::size_t(0));
    p.ping(sec(1200));
    QCOMPARE(p.b->delivered.size(), std::size_t(601));
    QCOMPARE(p.a->delivered.size(), std::size_t(601));
  }

  void routedByAllowedIps_data() {
    QTest::addColumn<Obfuscation>("o");
    QTest::newRow("plain") << Obfuscation{};
    QTest::newRow("awg set") << awg();
  }
  void routedByAllowedIps() {
    // Hub H with two peers: A owns 10.97.0.2/32 inside B's 10.97.0.0/16 (longest prefix wins).
    QFETCH(Obfuscation, o);
    Net net;
    Node &h = net.add(0x50, at(10));
    Node &a = net.add(0x10, at(2));
    Node &b = net.add(0x30, at(3));
    Net::configure(h, o, {{&a, "10.97.0.2/32"}, {&b, "10.97.0.0/16, 198.51.100.0/24"}});
    Net::configure(a, o, {{&h, "10.97.0.0/16"}});
    Net::configure(b, o, {{&h, "0.0.0.0/0"}});
    const Addr hub = {10, 97, 0, 10};
    h.device->onPacket(ipv4(hub, kA, 40, 1), sec(1));
    h.device->onPacket(ipv4(hub, {10, 97, 9, 9}, 40, 2), sec(1));
    h.device->onPacket(ipv4(hub, {198, 51, 100, 7}, 40, 3), sec(1));
    net.run(sec(1));
    QCOMPARE(a.delivered.size(), std::size_t(1));
    QVERIFY(a.delivered[0] == ipv4(hub, kA, 40, 1));
    QCOMPARE(b.delivered.size(), std::size_t(2));
    QVERIFY(b.delivered[0] == ipv4(hub, {10, 97, 9, 9}, 40, 2));
    QVERIFY(b.delivered[1] == ipv4(hub, {198, 51, 100, 7}, 40, 3));
    // An address of no peer: dropped, nothing sent.
    const auto logged = net.log.size();
    const auto dropped = h.device->deviceCounters().packetsDropped;
    h.device->onPacket(ipv4(hub, {203, 0, 113, 5}, 40), sec(2));
    net.run(sec(2));
    QCOMPARE(net.log.size(), logged);
    QCOMPARE(h.device->deviceCounters().packetsDropped, dropped + 1);
    // A packet from A with a source that is B's: decrypted, counted as received, not delivered.
    const auto before = h.device->counters(0);
    a.device->onPacket(ipv4({10, 97, 0, 5}, hub, 40), sec(3));
    net.run(sec(3));
    QCOMPARE(h.delivered.size(), std::size_t(0));
    QCOMPARE(h.device->deviceCounters().innerSourceRefused, std::uint64_t(1));
    QCOMPARE(h.device->counters(0).rxPackets, before.rxPackets + 1);
    // The same from B is B's own address: delivered; and A's own source from A too.
    b.device->onPacket(ipv4({10, 97, 0, 5}, hub, 40), sec(4));
    a.device->onPacket(ipv4(kA, hub, 40), sec(4));
    net.run(sec(4));
    QCOMPARE(h.delivered.size(), std::size_t(2));
    QCOMPARE(h.device->deviceCounters().innerSourceRefused, std::uint64_t(1));
  }

  void roaming_data() {
    QTest::addColumn<Obfuscation>("o");
    QTest::newRow("plain") << Obfuscation{};
    QTest::newRow("awg set") << awg();
  }
  void roaming() {
    QFETCH(Obfuscation, o);
    Pair p(o);
    p.ping(sec(1));
    QCOMPARE(p.b->device->counters(0).endpoint, std::optional<NetEndpoint>(at(2)));
    // Unauthenticated datagrams from elsewhere move nothing: junk, a forged data message on the live
    // index, a replay of A's data message.
    const NetEndpoint stranger = at(66, 666);
    const auto fromA = sentBy(p.net, at(2), kDataMinSize);
    Bytes forged = fromA.back();
    forged.back() ^= 1;
    for (const Bytes &d : {Bytes(40, 7), forged, fromA.back()}) p.b->device->onDatagram(stranger, d, sec(2));
    QCOMPARE(p.b->device->counters(0).endpoint, std::optional<NetEndpoint>(at(2)));
    QVERIFY(p.b->outbox.empty());
    p.net.run(sec(2));
    // A's address changes (a NAT rebinding): its next packet moves B's endpoint, and B's answer follows.
    p.a->address = at(99, 4000);
    p.ping(sec(3));
    QCOMPARE(p.b->device->counters(0).endpoint, std::optional<NetEndpoint>(at(99, 4000)));
    QCOMPARE(p.a->delivered.size(), std::size_t(2));
    QCOMPARE(p.net.lost, std::size_t(0));
    // And by a handshake too: A moves again, and its next initiation (after the keys are wiped) moves it.
    p.net.runUntil(sec(4), sec(4 + 3 * 180 + 20));
    p.a->address = at(98, 5000);
    p.ping(sec(700));
    QCOMPARE(p.b->device->counters(0).endpoint, std::optional<NetEndpoint>(at(98, 5000)));
    QCOMPARE(p.a->delivered.size(), std::size_t(3));
  }

  void cookieUnderLoad() {
    // B takes more than 2 handshake messages a second as load. An intruder replays a genuine initiation
    // (mac1 valid, refused for its old timestamp) to keep B loaded; A's first initiation draws a cookie
    // reply, and its next (after the retransmission time) carries mac2 and is served while the load
    // goes on.
    DeviceOptions loaded;
    loaded.underLoadAfter = 2;
    Pair p(awg(), loaded);
    Node &intruder = p.net.add(0x70, at(66));
    Net::configure(intruder, awg(), {{p.b, "10.97.0.1/32"}});
    intruder.device->onPacket(ipv4({10, 97, 0, 66}, kB, 20), sec(0));
    const Bytes captured = intruder.outbox.back().bytes;
    QCOMPARE(captured.size(), awg().initiationSize());
    intruder.outbox.clear();
    intruder.device.reset();
    const auto flood = [&](Instant now) {
      for (int i = 0; i < 5; ++i) p.b->device->onDatagram(at(66), captured, now);
      intruder.outbox.clear();
    };
    // The first copy is served to consumeInitiation (and refused: an unknown peer); then B is loaded.
    flood(sec(1));
    QVERIFY(p.b->device->underLoad(sec(1)));
    const auto repliesToIntruder = p.b->device->deviceCounters().cookieRepliesSent;
    QVERIFY(repliesToIntruder >= 2);
    p.a->device->onPacket(ipv4(kA, kB, 64, 1), sec(1));
    p.net.run(sec(1));
    QCOMPARE(p.b->device->deviceCounters().cookieRepliesSent, repliesToIntruder + 1);
    QCOMPARE(p.b->delivered.size(), std::size_t(0));
    QCOMPARE(p.a->device->counters(0).latestHandshake, std::int64_t(0));
    for (Instant t = sec(1) + ms(100); t <= sec(8); t += ms(100)) {
      flood(t);
      p.net.run(t);
    }
    QVERIFY(p.b->device->underLoad(sec(8)));
    QCOMPARE(p.b->delivered.size(), std::size_t(1));
    QVERIFY(p.a->device->counters(0).latestHandshake > kWallStart + 5);
    // Only A's first initiation drew a cookie reply of those that reached B from A.
    std::size_t toA = 0;
    for (const auto &s : p.net.log)
      if (s.from == at(1) && s.to == at(2) && s.bytes.size() == kCookieReplySize &&
          classify(awg(), s.bytes).kind == Kind::CookieReply)
        ++toA;
    QCOMPARE(toA, std::size_t(1));
    // Once the flood stops, plain initiations are served again.
    p.net.runUntil(sec(9), sec(9 + 3 * 180 + 20));
    QVERIFY(!p.b->device->underLoad(sec(600)));
    p.ping(sec(600));
    QCOMPARE(p.b->delivered.size(), std::size_t(2));
  }

  void queueBoundedOldestDropped() {
    // B is unreachable at first: A's 200 packets wait, the oldest 72 of them dropped at the limit of 128;
    // when B appears, the retransmitted initiation brings the session and the 128 newest arrive in order.
    Pair p(Obfuscation{});
    const NetEndpoint bAddress = p.b->address;
    p.b->address = at(200);
    for (int i = 0; i < 200; ++i) p.a->device->onPacket(ipv4(kA, kB, 100, std::uint8_t(i)), sec(1));
    p.net.run(sec(1));
    QCOMPARE(p.a->device->deviceCounters().packetsDropped, std::uint64_t(72));
    p.b->address = bAddress;
    p.net.runUntil(sec(2), sec(8));
    QCOMPARE(p.b->delivered.size(), std::size_t(128));
    for (std::size_t i = 0; i < 128; ++i) QVERIFY(p.b->delivered[i] == ipv4(kA, kB, 100, std::uint8_t(72 + i)));
  }

  void countersExact_data() {
    QTest::addColumn<Obfuscation>("o");
    QTest::newRow("plain") << Obfuscation{};
    QTest::newRow("awg set") << awg();
  }
  void countersExact() {
    QFETCH(Obfuscation, o);
    Pair p(o);
    // Another thread reads the counters throughout: every value only grows, and no endpoint is torn.
    std::atomic<bool> stop{false};
    std::atomic<bool> monotonic{true}, whole{true};
    std::thread reader([&] {
      PeerCounters last;
      while (!stop.load()) {
        const auto c = p.b->device->stats(0).read();
        if (c.rxBytes < last.rxBytes || c.rxPackets < last.rxPackets || c.txBytes < last.txBytes) monotonic = false;
        if (c.endpoint && !(*c.endpoint == at(2))) whole = false;
        last = c;
      }
    });
    // A sends 10 packets of 1..10 x 30 bytes, B answers each with one of 100 bytes; then 15 quiet seconds
    // bring one passive keepalive from A (it received last).
    const auto data = [&](std::size_t packet) { return dataMessageSize(packet, 1420); };
    std::uint64_t aToB = 0, bToA = 0;
    for (std::size_t i = 1; i <= 10; ++i) {
      p.a->device->onPacket(ipv4(kA, kB, 30 * i - 20), sec(1));
      p.net.run(sec(1));
      p.b->device->onPacket(ipv4(kB, kA, 80), sec(1));
      p.net.run(sec(1));
      aToB += data(30 * i);
      bToA += data(100);
    }
    p.net.runUntil(sec(1), sec(16));
    stop = true;
    reader.join();
    QVERIFY(monotonic);
    QVERIFY(whole);
    const auto junk = [&] {
      std::uint64_t n = 0;
      const auto fromA = sentBy(p.net, at(2));
      for (std::uint32_t i = 0; i < o.jc; ++i) n += fromA[i].size();
      return n;
    }();
    const auto a = p.a->device->counters(0), b = p.b->device->counters(0);
    QCOMPARE(a.txPackets, std::uint64_t(o.jc + 1 + 10 + 1));
    QCOMPARE(a.txBytes, junk + o.initiationSize() + aToB + kDataMinSize);
    QCOMPARE(a.rxPackets, std::uint64_t(1 + 10));
    QCOMPARE(a.rxBytes, o.responseSize() + bToA);
    QCOMPARE(b.rxPackets, std::uint64_t(1 + 10 + 1));
    QCOMPARE(b.rxBytes, o.initiationSize() + aToB + kDataMinSize);
    QCOMPARE(b.txPackets, std::uint64_t(1 + 10));
    QCOMPARE(b.txBytes, o.responseSize() + bToA);
    // And they agree with the wire.
    QCOMPARE(a.txBytes, bytesSent(p.net, at(2), at(1)));
    QCOMPARE(b.txBytes, bytesSent(p.net, at(1), at(2)));
    QCOMPARE(a.latestHandshake, kWallStart + 1);
    QCOMPARE(a.endpoint, std::optional<NetEndpoint>(at(1)));
    QCOMPARE(b.endpoint, std::optional<NetEndpoint>(at(2)));
  }

  void hostileDatagrams_data() {
    QTest::addColumn<Obfuscation>("o");
    QTest::addColumn<QString>("kind");
    const char *kinds[] = {"empty",
                           "1 byte",
                           "initiation short",
                           "initiation long",
                           "response short",
                           "response long",
                           "cookie short",
                           "cookie long",
                           "cookie forged",
                           "data short",
                           "data long",
                           "data forged",
                           "random",
                           "replayed data",
                           "unknown index",
                           "initiation flood",
                           "replayed initiation",
                           "replayed response"};
    for (const auto &[name, o] : {std::pair{"plain", Obfuscation{}}, std::pair{"awg", awg()}})
      for (const char *k : kinds) QTest::newRow((std::string(name) + ": " + k).c_str()) << o << QString(k);
  }
  void hostileDatagrams() {
    QFETCH(Obfuscation, o);
    QFETCH(QString, kind);
    Pair p(o);
    p.ping(sec(1));
    p.ping(sec(2));
    // Genuine messages from the wire to cut, lengthen or replay: A's initiation and data, B's response.
    Bytes initiation, response, data;
    for (const auto &s : p.net.log) {
      const auto c = classify(o, s.bytes);
      if (s.from == at(2) && c.kind == Kind::Initiation) initiation = s.bytes;
      if (s.from == at(1) && c.kind == Kind::Response) response = s.bytes;
      if (s.from == at(2) && c.kind == Kind::Data && s.bytes.size() > kDataMinSize) data = s.bytes;
    }
    QVERIFY(!initiation.empty() && !response.empty() && !data.empty());
    const auto liveIndex = readLe32(data, data::kReceiver);
    std::mt19937 random(99);
    const auto noise = [&](std::size_t n) {
      Bytes b(n);
      for (auto &x : b) x = static_cast<std::uint8_t>(random());
      return b;
    };
    const auto withHeader = [&](Bytes b, std::size_t offset, std::uint32_t header) {
      if (b.size() >= offset + 4) writeLe32(b, offset, header);
      return b;
    };
    const auto cut = [](Bytes b) {
      b.pop_back();
      return b;
    };
    const auto longer = [](Bytes b) {
      b.push_back(0);
      return b;
    };
    Bytes cookie = withHeader(noise(kCookieReplySize), 0, o.headers.cookie);
    writeLe32(cookie, cookiereply::kReceiver, liveIndex);
    Bytes forged = data;
    forged[forged.size() / 2] ^= 0x40;

    std::vector<Bytes> hostile;
    NetEndpoint from = at(66, 666);
    bool toA = false;
    if (kind == "empty") hostile = {Bytes{}};
    else if (kind == "1 byte") hostile = {Bytes{1}, Bytes{4}, Bytes{std::uint8_t(o.headers.data)}};
    else if (kind == "initiation short") hostile = {cut(initiation)};
    else if (kind == "initiation long") hostile = {longer(initiation)};
    else if (kind == "response short") hostile = {cut(response)};
    else if (kind == "response long") hostile = {longer(response)};
    else if (kind == "cookie short") hostile = {cut(cookie)};
    else if (kind == "cookie long") hostile = {longer(cookie)};
    else if (kind == "cookie forged") hostile = {cookie};
    else if (kind == "data short") hostile = {withHeader(noise(kDataMinSize - 1), 0, o.headers.data)};
    else if (kind == "data long") hostile = {longer(data)};
    else if (kind == "data forged") hostile = {forged};
    else if (kind == "random")
      for (int i = 0; i < 2000; ++i) hostile.push_back(noise(1 + random() % 1500));
    else if (kind == "replayed data") {
      // From A's own address too: a replay is refused wherever it comes from.
      hostile = {data, data};
      from = at(2);
    } else if (kind == "unknown index") {
      for (int i = 0; i < 50; ++i) {
        Bytes d = withHeader(noise(kDataMinSize + 64), 0, o.headers.data);
        writeLe32(d, data::kReceiver, liveIndex + 1 + std::uint32_t(i));
        hostile.push_back(d);
      }
    } else if (kind == "replayed initiation") {
      // From A's own address: refused for its timestamp, no new session, nothing moved.
      hostile = {initiation};
      from = at(2);
    } else if (kind == "replayed response") {
      // To A, from B's address: its handshake is no longer in flight.
      hostile = {response};
      from = at(1);
      toA = true;
    } else if (kind == "initiation flood") {
      for (int i = 0; i < 300; ++i) hostile.push_back(initiation);
      for (int i = 0; i < 300; ++i)
        hostile.push_back(withHeader(noise(o.initiationSize()), o.s1, o.headers.initiation));
    }
    QVERIFY(!hostile.empty());

    const auto aBefore = p.a->device->counters(0), bBefore = p.b->device->counters(0);
    Node &target = toA ? *p.a : *p.b;
    const auto droppedBefore = target.device->deviceCounters().datagramsDropped;
    const auto indicesBefore = target.device->indexCount();
    for (const auto &d : hostile) target.device->onDatagram(from, d, sec(3));
    // Nothing done for them reaches the other end (a cookie reply goes to the sender's address).
    for (const auto &s : target.outbox) QVERIFY(!(s.to == p.a->address) && !(s.to == p.b->address));
    target.outbox.clear();
    QCOMPARE(target.device->indexCount(), indicesBefore);
    p.net.run(sec(3));
    QCOMPARE(p.b->device->counters(0), bBefore);
    QCOMPARE(p.a->device->counters(0), aBefore);
    QCOMPARE(p.b->delivered.size(), std::size_t(2));
    const auto dropped = target.device->deviceCounters().datagramsDropped - droppedBefore;
    const auto replies = target.device->deviceCounters().cookieRepliesSent;
    QCOMPARE(dropped + replies, std::uint64_t(hostile.size()));
    // The tunnel keeps working both ways.
    p.ping(sec(4));
    QCOMPARE(p.b->delivered.size(), std::size_t(3));
    QCOMPARE(p.a->delivered.size(), std::size_t(3));
  }

  void persistentKeepalive() {
    // A peer with a persistent keepalive is brought up at once, before any packet, and kept warm: one
    // empty packet every 25 s while nothing else is sent, none on top of traffic.
    Net net;
    Node &a = net.add(0x10, at(2));
    Node &b = net.add(0x30, at(1));
    Net::configure(a, Obfuscation{}, {{&b, "10.97.0.1/32", true, 25}});
    Net::configure(b, Obfuscation{}, {{&a, "10.97.0.2/32", false}});
    QCOMPARE(a.device->nextDeadline(), std::optional<Instant>(Instant::min()));
    QCOMPARE(b.device->nextDeadline(), std::optional<Instant>());
    net.run(sec(0));
    QCOMPARE(a.device->counters(0).latestHandshake, kWallStart);
    QCOMPARE(b.device->counters(0).endpoint, std::optional<NetEndpoint>(at(2)));
    const auto keepalives = [&] {
      std::size_t n = 0;
      for (const auto &s : net.log)
        if (s.from == at(2) && s.bytes.size() == kDataMinSize) ++n;
      return n;
    };
    QCOMPARE(keepalives(), std::size_t(1)); // the session's confirmation
    // The device says when to come back; nothing is due before.
    QVERIFY(*a.device->nextDeadline() > sec(0));
    net.runUntil(sec(1), sec(100));
    QCOMPARE(keepalives(), std::size_t(5)); // at 25, 50, 75 and 100 s
    for (int s = 101; s <= 118; ++s) {
      a.device->onPacket(ipv4(kA, kB, 40), sec(s));
      b.device->onPacket(ipv4(kB, kA, 40), sec(s));
      net.run(sec(s));
    }
    QCOMPARE(keepalives(), std::size_t(5));
    QCOMPARE(b.delivered.size(), std::size_t(18));
    QCOMPARE(a.device->counters(0).latestHandshake, kWallStart);
    // A packet at 120 s finds the initiator's session due for its rekey: a new handshake, confirmed by
    // one more empty packet.
    a.device->onPacket(ipv4(kA, kB, 40), sec(120));
    net.run(sec(120));
    QCOMPARE(a.device->counters(0).latestHandshake, kWallStart + 120);
    QCOMPARE(keepalives(), std::size_t(6));
  }

  void simultaneousFirstPackets() {
    // Both ends send first at the same moment: two handshakes cross, both packets arrive, traffic goes
    // on both ways, and each end's index table holds only what its live sessions name.
    Net net;
    Node &a = net.add(0x10, at(2));
    Node &b = net.add(0x30, at(1));
    Net::configure(a, awg(), {{&b, "10.97.0.1/32"}});
    Net::configure(b, awg(), {{&a, "10.97.0.2/32"}});
    a.device->onPacket(ipv4(kA, kB, 64, 1), sec(1));
    b.device->onPacket(ipv4(kB, kA, 64, 2), sec(1));
    net.run(sec(1));
    QCOMPARE(b.delivered.size(), std::size_t(1));
    QCOMPARE(a.delivered.size(), std::size_t(1));
    for (int s = 2; s <= 30; ++s) {
      a.device->onPacket(ipv4(kA, kB, 64, 1), sec(s));
      b.device->onPacket(ipv4(kB, kA, 64, 2), sec(s));
      net.run(sec(s));
    }
    QCOMPARE(b.delivered.size(), std::size_t(30));
    QCOMPARE(a.delivered.size(), std::size_t(30));
    QVERIFY(a.device->indexCount() <= 3);
    QVERIFY(b.device->indexCount() <= 3);
  }

  void peerEventsAndHandshakeNow() {
    // The owner is told of each session made and of each attempt given up; a handshake asked for now
    // goes out at once, also within rekey-timeout of the last, as an attempt of its own.
    std::vector<std::pair<PeerId, PeerEvent>> events;
    DeviceOptions options;
    options.onPeerEvent = [&](PeerId p, PeerEvent e) { events.emplace_back(p, e); };
    Net net;
    Node &a = net.add(0x10, at(2));
    Node &b = net.add(0x30, at(1));
    Net::configure(a, awg(), {{&b, "10.97.0.1/32"}}, options);
    Net::configure(b, awg(), {{&a, "10.97.0.2/32", false}});
    a.device->initiateHandshake(0, sec(1));
    QVERIFY(!a.outbox.empty());
    net.run(sec(1));
    QCOMPARE(a.device->counters(0).latestHandshake, kWallStart + 1);
    QCOMPARE(events.size(), std::size_t(1));
    QCOMPARE(events[0].first, PeerId(0));
    QVERIFY(events[0].second == PeerEvent::SessionMade);
    // At once again, 2 s later (rekey-timeout is 5 s): a second session.
    a.device->initiateHandshake(0, sec(3));
    net.run(sec(3));
    QCOMPARE(a.device->counters(0).latestHandshake, kWallStart + 3);
    QCOMPARE(events.size(), std::size_t(2));
    QVERIFY(events[1].second == PeerEvent::SessionMade);
    // B goes away: data from A goes unanswered, the handshake that follows is given up after
    // rekey-attempt-time, once.
    b.device.reset();
    a.device->onPacket(ipv4(kA, kB, 64), sec(4));
    net.runUntil(sec(4), sec(150));
    QCOMPARE(events.size(), std::size_t(3));
    QVERIFY(events[2].second == PeerEvent::AttemptGivenUp);
    // Asked for again now: a new attempt, given up on its own after another 90 s.
    const std::size_t before = net.log.size();
    a.device->initiateHandshake(0, sec(200));
    QVERIFY(!a.outbox.empty());
    net.runUntil(sec(200), sec(285));
    QCOMPARE(events.size(), std::size_t(3));
    net.runUntil(sec(285), sec(300));
    QCOMPARE(events.size(), std::size_t(4));
    QVERIFY(events[3].second == PeerEvent::AttemptGivenUp);
    QVERIFY(net.log.size() > before);
  }

  void refusedKeys() {
    // Our own public key as a peer: refused with the peer's line.
    Node n(0x10, at(2));
    const std::string text = "[Interface]\nPrivateKey = " + formatKey(countingSecret(0x10).view()) +
                             "\n\n[Peer]\nPublicKey = " + formatKey(n.publicKey()) + "\n";
    ConfigError error;
    const auto config = parseConfig(text, error);
    QVERIFY(config);
    std::string why;
    QVERIFY(!Device::create(*config, n.random, n, {}, why));
    QCOMPARE(QString::fromStdString(why), QStringLiteral("the peer on line 4 has this interface's own public key"));
  }

  void onWorkerPool() {
    // B's data crypto on 4 workers: 50 packets from A, one of them arriving twice before either copy
    // completed (both pass the window's first look), all opened on the pool and completed in order:
    // each delivered once in A's order, the replay refused at completion and counted once; B's answers
    // sealed on the pool reach A in order, the counters as inline.
    Pair p(Obfuscation{});
    p.ping(sec(1));
    PoolOptions po;
    po.threads = 4;
    po.slots = 256;
    CryptoPool pool(po);
    p.b->device->attachPool(&pool);
    const auto completeAll = [&] {
      std::array<CryptoJob *, 64> done{};
      while (p.b->device->jobsOut() > 0) {
        const std::size_t n = pool.collect(done, true);
        p.b->device->completeJobs(std::span<CryptoJob *const>(done.data(), n), sec(2));
      }
    };
    const auto rxBefore = p.b->device->counters(0);
    const auto droppedBefore = p.b->device->deviceCounters().datagramsDropped;
    for (std::uint8_t i = 0; i < 50; ++i) p.a->device->onPacket(ipv4(kA, kB, 100 + i, i), sec(2));
    std::vector<Sent> data = std::move(p.a->outbox);
    p.a->outbox.clear();
    QCOMPARE(data.size(), std::size_t(50));
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
      p.b->device->onDatagram(data[i].from, data[i].bytes, sec(2));
      bytes += data[i].bytes.size();
      if (i == 10) p.b->device->onDatagram(data[i].from, data[i].bytes, sec(2));
    }
    QCOMPARE(p.b->device->jobsOut(), std::size_t(51));
    completeAll();
    QCOMPARE(p.b->delivered.size(), std::size_t(1 + 50));
    for (std::uint8_t i = 0; i < 50; ++i) QVERIFY(p.b->delivered[1 + i] == ipv4(kA, kB, 100 + i, i));
    QCOMPARE(p.b->device->deviceCounters().datagramsDropped, droppedBefore + 1);
    const auto rx = p.b->device->counters(0);
    QCOMPARE(rx.rxPackets, rxBefore.rxPackets + 50);
    QCOMPARE(rx.rxBytes, rxBefore.rxBytes + bytes);

    for (std::uint8_t i = 0; i < 50; ++i) p.b->device->onPacket(ipv4(kB, kA, 200 + i, i), sec(2));
    QVERIFY(p.b->outbox.empty()); // sealed on the workers, sent at completion
    completeAll();
    QCOMPARE(p.b->outbox.size(), std::size_t(50));
    QCOMPARE(p.b->device->counters(0).txPackets, rx.txPackets + 50);
    p.net.run(sec(2));
    QCOMPARE(p.a->delivered.size(), std::size_t(1 + 50));
    for (std::uint8_t i = 0; i < 50; ++i) QVERIFY(p.a->delivered[1 + i] == ipv4(kB, kA, 200 + i, i));
    p.b->device->attachPool(nullptr);
  }
};

QTEST_GUILESS_MAIN(TestEngineDevice)
#include "tst_enginedevice.moc"
