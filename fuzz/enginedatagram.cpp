// The engine's datagram path (classifier, cookie checks, handshake and data decoders) through a Device:
// two devices bring up a session, then the input is fed to them as datagrams from anywhere, raw or as
// genuine messages cut, lengthened or altered. Nothing of it authenticates, so neither end delivers a
// packet, no counter or endpoint moves, and the tunnel still carries a packet each way after.
#include "engine/device.h"
#include "enginefuzz.h"

#include <random>

using namespace tessel;
using namespace tessel::engine;

namespace {

using Bytes = std::vector<std::uint8_t>;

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

struct End final : DeviceSink {
  NetEndpoint address;
  SeededRandom random;
  std::unique_ptr<Device> device;
  std::vector<std::pair<NetEndpoint, Bytes>> outbox;
  std::vector<Bytes> delivered;

  End(std::uint8_t host, std::uint32_t seed) : address(NetEndpoint::ipv4({192, 0, 2, host}, 51820)), random(seed) {}
  void sendDatagram(const NetEndpoint &to, std::span<const std::uint8_t> bytes) override {
    outbox.emplace_back(to, Bytes(bytes.begin(), bytes.end()));
  }
  void deliverPacket(std::span<const std::uint8_t> packet) override {
    delivered.emplace_back(packet.begin(), packet.end());
  }
};

Secret keyOf(std::uint8_t first) {
  std::array<std::uint8_t, 32> a;
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(first + i);
  return Secret(a);
}

Config configFor(std::uint8_t self, std::uint8_t peer, const NetEndpoint &peerAddress, std::uint8_t peerNet,
                 const Obfuscation &o) {
  Config c;
  c.interface.privateKey = keyOf(self);
  c.interface.obfuscation = o;
  PeerConfig p;
  p.publicKey = Identity::fromPrivate(keyOf(peer))->publicKey;
  p.endpoint = Endpoint{peerAddress.toString().substr(0, peerAddress.toString().rfind(':')), peerAddress.port,
                        Endpoint::Kind::IPv4};
  p.allowedIps.push_back(*Prefix::parse("10.97.0." + std::to_string(peerNet) + "/32"));
  c.peers.push_back(std::move(p));
  return c;
}

Bytes ping(std::uint8_t from, std::uint8_t to) {
  Bytes p(48);
  p[0] = 0x45;
  p[3] = static_cast<std::uint8_t>(p.size());
  p[9] = 1;
  const std::uint8_t src[4] = {10, 97, 0, from}, dst[4] = {10, 97, 0, to};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  return p;
}

// Carries what is waiting between the two ends; every datagram seen is kept.
void run(End &a, End &b, Instant now, std::vector<Bytes> *seen) {
  for (int round = 0; round < 10; ++round) {
    std::vector<std::pair<End *, std::pair<NetEndpoint, Bytes>>> moving;
    for (End *e : {&a, &b}) {
      for (auto &d : e->outbox) moving.emplace_back(e, std::move(d));
      e->outbox.clear();
    }
    if (moving.empty()) return;
    for (auto &[from, d] : moving) {
      if (seen) seen->push_back(d.second);
      End *to = d.first == a.address ? &a : d.first == b.address ? &b : nullptr;
      if (to) to->device->onDatagram(from->address, d.second, now);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  Obfuscation o;
  if (data[0] & 1) {
    o.jc = 2;
    o.jmin = 10;
    o.jmax = 40;
    o.s1 = 7;
    o.s2 = 13;
    o.headers = {0x11223344, 0x55667788, 0x99aabbcc, 0xddeeff00};
  }
  End a(2, 1), b(1, 2);
  std::string error;
  a.device = Device::create(configFor(0x10, 0x30, b.address, 1, o), a.random, a, {}, error);
  b.device = Device::create(configFor(0x30, 0x10, a.address, 2, o), b.random, b, {}, error);
  fuzz::check(a.device && b.device, "devices made");
  const Instant now = std::chrono::seconds(10);
  std::vector<Bytes> genuine;
  a.device->onPacket(ping(2, 1), now);
  run(a, b, now, &genuine);
  b.device->onPacket(ping(1, 2), now);
  run(a, b, now, &genuine);
  fuzz::check(a.delivered.size() == 1 && b.delivered.size() == 1, "the tunnel comes up");
  const auto aBefore = a.device->counters(0), bBefore = b.device->counters(0);

  // Records: op, length (one byte), then that many bytes. op picks the receiver (bit 0), the source
  // (bit 1: the peer's own address, else a stranger's) and the form (bits 2-3: raw bytes; a genuine
  // message XOR the bytes; a genuine message cut to the length; a genuine message with the bytes after it).
  const NetEndpoint stranger = NetEndpoint::ipv4({203, 0, 113, 9}, 4444);
  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::uint8_t op = data[at];
    const std::size_t n = std::min<std::size_t>(data[at + 1], size - at - 2);
    const std::span<const std::uint8_t> bytes(data + at + 2, n);
    at += 2 + n;
    End &to = (op & 1) ? a : b;
    const NetEndpoint &from = (op & 2) ? ((op & 1) ? b.address : a.address) : stranger;
    Bytes d;
    const Bytes &base = genuine[(op >> 4) % genuine.size()];
    switch ((op >> 2) & 3) {
    case 0: d.assign(bytes.begin(), bytes.end()); break;
    case 1:
      d = base;
      for (std::size_t i = 0; i < n && i < d.size(); ++i) d[i] ^= bytes[i];
      break;
    case 2: d.assign(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(std::min(n, base.size()))); break;
    case 3:
      d = base;
      d.insert(d.end(), bytes.begin(), bytes.end());
      break;
    }
    to.device->onDatagram(from, d, now);
    // Whatever the ends answer (cookie replies to a stranger) is not carried.
    a.outbox.clear();
    b.outbox.clear();
  }
  fuzz::check(a.delivered.size() == 1 && b.delivered.size() == 1, "nothing delivered");
  fuzz::check(a.device->counters(0) == aBefore && b.device->counters(0) == bBefore, "counters unchanged");
  a.device->onPacket(ping(2, 1), now);
  run(a, b, now, nullptr);
  b.device->onPacket(ping(1, 2), now);
  run(a, b, now, nullptr);
  fuzz::check(a.delivered.size() == 2 && b.delivered.size() == 2, "the tunnel keeps working");
  return 0;
}
