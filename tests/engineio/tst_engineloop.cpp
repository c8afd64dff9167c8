// The I/O loop: two Devices, each on its own Loop thread over a real UDP bind on 127.0.0.1 and a tun
// stand-in (a SOCK_SEQPACKET socket pair: one packet per read or write, a descriptor to wait on).
// Packets cross both ways (the handshake driven by the loop's own timer and reads), a host name in an
// endpoint is resolved, the loop stops on stop(), and the steady state allocates nothing; each inline and
// with the crypto on 4 worker threads (rows "inline" and "threads 4").
#include "allocations.h"

#include "engine/config.h"
#include "engine/device.h"
#include "engine/io_udp.h"
#include "engine/keys.h"
#include "engine/loop.h"

#include <QtTest>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

using namespace tessel::engine;

namespace {

// A PacketTun over one end of a socket pair; the test plays the system on the other end.
class PairTun final : public PacketTun {
public:
  PairTun() {
    int fds[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
    engineEnd = fds[0];
    systemEnd = fds[1];
    const int size = 4 << 20;
    for (int fd : fds) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }
  // A small queue towards the system, so that a system that does not read makes writes stop on EAGAIN.
  void narrow() {
    const int size = 4096;
    setsockopt(engineEnd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  ~PairTun() override {
    ::close(engineEnd);
    ::close(systemEnd);
  }
  int fd() const override { return engineEnd; }
  int readBatch(std::span<PacketSlot> slots) override {
    int n = 0;
    for (auto &s : slots) {
      const ssize_t r = ::recv(engineEnd, s.data, s.capacity, MSG_TRUNC);
      if (r < 0) return n ? n : (errno == EAGAIN ? 0 : -errno);
      s.truncated = static_cast<std::size_t>(r) > s.capacity;
      s.size = std::min(static_cast<std::size_t>(r), s.capacity);
      ++n;
    }
    return n;
  }
  SendResult writeBatch(std::span<const PacketSlot> slots) override {
    SendResult result;
    for (const auto &s : slots) {
      if (::send(engineEnd, s.data, s.size, MSG_NOSIGNAL) < 0) {
        result.error = errno;
        return result;
      }
      ++result.sent;
    }
    return result;
  }
  int mtu() const override { return 1420; }

  int systemEnd = -1;

private:
  int engineEnd = -1;
};

std::vector<std::uint8_t> ipv4Packet(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst, std::size_t size,
                                     std::uint32_t tag) {
  std::vector<std::uint8_t> p(size, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  for (std::size_t i = 20; i < size; ++i) p[i] = static_cast<std::uint8_t>(tag * 31 + i);
  std::memcpy(p.data() + 20, &tag, sizeof tag);
  return p;
}

LoopOptions optionsFor(unsigned threads) {
  LoopOptions o;
  o.threads = threads;
  return o;
}

void threadRows() {
  QTest::addColumn<unsigned>("threads");
  QTest::newRow("inline") << 1u;
  QTest::newRow("threads 4") << 4u;
}

// The same with UDP segmentation and receive coalescing on: runs of equal datagrams go as one send
// and arrive as one read.
void offloadRows() {
  QTest::addColumn<unsigned>("threads");
  QTest::addColumn<bool>("udpOffloads");
  QTest::newRow("inline") << 1u << false;
  QTest::newRow("threads 4") << 4u << false;
  QTest::newRow("inline, UDP offloads") << 1u << true;
  QTest::newRow("threads 4, UDP offloads") << 4u << true;
}

UdpOptions udpOptions(bool offloads) {
  UdpOptions o;
  o.gso = o.gro = offloads;
  return o;
}

struct Node {
  Secret key;
  PublicKey publicKey{};
  std::unique_ptr<UdpBind> bind;
  PairTun tun;
  Loop loop;
  SystemRandom random;
  std::unique_ptr<Device> device;
  std::thread thread;
  int result = 1;
  std::string error;

  explicit Node(unsigned threads = 1, bool udpOffloads = false) : loop(optionsFor(threads)) {
    generatePrivateKey(key);
    publicKeyOf(key, publicKey);
    IoError e;
    bind = UdpBind::open(*SocketAddress::parse("127.0.0.1:0"), SocketAddress(), udpOptions(udpOffloads), e);
  }
  ~Node() { stop(); }
  bool configure(const Node &peer, const std::string &peerAddress, const std::string &host) {
    const std::string text = "[Interface]\nPrivateKey = " + formatKey(key.view()) +
                             "\nListenPort = " + std::to_string(bind->port()) +
                             "\n[Peer]\nPublicKey = " + formatKey(peer.publicKey) + "\nAllowedIPs = " + peerAddress +
                             "/32\nEndpoint = " + host + ":" + std::to_string(peer.bind->port()) + "\n";
    ConfigError ce;
    const auto config = parseConfig(text, ce);
    if (!config) return false;
    DeviceOptions options;
    options.wallOffset = wallOffsetNow();
    device = Device::create(*config, random, loop, options, error);
    return device && resolveEndpoints(*config, *device, true, false, error);
  }
  void start() {
    thread = std::thread([this] { result = loop.run(*device, tun, *bind, error); });
  }
  void stop() {
    if (!thread.joinable()) return;
    loop.stop();
    thread.join();
  }
};

// Reads one packet from the system's end within `ms`; empty when none came.
std::vector<std::uint8_t> readPacket(PairTun &tun, int ms) {
  pollfd p{tun.systemEnd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return {};
  std::vector<std::uint8_t> buf(2048);
  const ssize_t n = ::recv(tun.systemEnd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

} // namespace

class TestEngineLoop : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void packetsBothWays_data() { offloadRows(); }
  void packetsBothWays();
  void steadyStateAllocatesNothing_data() { offloadRows(); }
  void steadyStateAllocatesNothing();
  void backPressure();
  void stopsAtOnce_data() { threadRows(); }
  void stopsAtOnce();
  void stopsDuringTraffic_data() { threadRows(); }
  void stopsDuringTraffic();
  void postedTasks_data() { threadRows(); }
  void postedTasks();
  void runsAgainWithAnotherDevice();
};

void TestEngineLoop::packetsBothWays() {
  QFETCH(unsigned, threads);
  QFETCH(bool, udpOffloads);
  Node a(threads, udpOffloads), b(threads, udpOffloads);
  QVERIFY(a.bind && b.bind);
  if (udpOffloads && !(a.bind->gsoEnabled() && a.bind->groEnabled())) QSKIP("this kernel has no UDP GSO/GRO");
  // A's peer by a host name, resolved once at start.
  QVERIFY2(a.configure(b, "10.97.0.2", "localhost"), a.error.c_str());
  QVERIFY2(b.configure(a, "10.97.0.1", "127.0.0.1"), b.error.c_str());
  QCOMPARE(a.device->counters(0).endpoint->toString(), "127.0.0.1:" + std::to_string(b.bind->port()));
  a.start();
  b.start();
  const auto p = ipv4Packet({10, 97, 0, 1}, {10, 97, 0, 2}, 200, 1);
  QCOMPARE(::send(a.tun.systemEnd, p.data(), p.size(), 0), ssize_t(p.size()));
  QCOMPARE(readPacket(b.tun, 5000), p);
  const auto q = ipv4Packet({10, 97, 0, 2}, {10, 97, 0, 1}, 1400, 2);
  QCOMPARE(::send(b.tun.systemEnd, q.data(), q.size(), 0), ssize_t(q.size()));
  QCOMPARE(readPacket(a.tun, 5000), q);
  // A burst larger than a batch arrives whole and in order.
  for (std::uint32_t i = 0; i < 300; ++i) {
    const auto r = ipv4Packet({10, 97, 0, 1}, {10, 97, 0, 2}, 100 + i, 100 + i);
    QCOMPARE(::send(a.tun.systemEnd, r.data(), r.size(), 0), ssize_t(r.size()));
  }
  for (std::uint32_t i = 0; i < 300; ++i)
    QCOMPARE(readPacket(b.tun, 5000), ipv4Packet({10, 97, 0, 1}, {10, 97, 0, 2}, 100 + i, 100 + i));
  // Equal sizes, with a shorter one now and then: runs that a segmented send takes whole, ended by the
  // shorter one, cut back into the same datagrams in the same order.
  for (std::uint32_t i = 0; i < 300; ++i) {
    const auto r = ipv4Packet({10, 97, 0, 1}, {10, 97, 0, 2}, i % 50 == 49 ? 600 : 1000, 1000 + i);
    QCOMPARE(::send(a.tun.systemEnd, r.data(), r.size(), 0), ssize_t(r.size()));
  }
  for (std::uint32_t i = 0; i < 300; ++i)
    QCOMPARE(readPacket(b.tun, 5000), ipv4Packet({10, 97, 0, 1}, {10, 97, 0, 2}, i % 50 == 49 ? 600 : 1000, 1000 + i));
  QVERIFY(a.device->counters(0).latestHandshake != 0);
  a.stop();
  b.stop();
  QCOMPARE(a.result, 0);
  QCOMPARE(b.result, 0);
  QCOMPARE(b.loop.counters().packetsOut, std::uint64_t(601)); // p and the bursts
  QCOMPARE(a.loop.counters().packetsOut, std::uint64_t(1));
  QCOMPARE(a.loop.counters().sendDropped, std::uint64_t(0));
}

void TestEngineLoop::steadyStateAllocatesNothing() {
  QFETCH(unsigned, threads);
  QFETCH(bool, udpOffloads);
  if (!tessel::test::allocationsCounted()) QSKIP("allocations are not counted under AddressSanitizer");
  Node a(threads, udpOffloads), b(threads, udpOffloads);
  QVERIFY2(a.configure(b, "10.97.0.2", "127.0.0.1"), a.error.c_str());
  QVERIFY2(b.configure(a, "10.97.0.1", "127.0.0.1"), b.error.c_str());
  a.start();
  b.start();
  const auto p = ipv4Packet({10, 97, 0, 1}, {10, 97, 0, 2}, 1000, 7);
  QCOMPARE(::send(a.tun.systemEnd, p.data(), p.size(), 0), ssize_t(p.size()));
  QCOMPARE(readPacket(b.tun, 5000), p); // the session is up
  std::vector<std::uint8_t> buf(2048);
  const long before = tessel::test::heapAllocations.load();
  int got = 0;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 40; ++i) ::send(a.tun.systemEnd, p.data(), p.size(), 0);
    for (int i = 0; i < 40; ++i) {
      pollfd pf{b.tun.systemEnd, POLLIN, 0};
      if (poll(&pf, 1, 2000) != 1) break;
      if (::recv(b.tun.systemEnd, buf.data(), buf.size(), 0) == ssize_t(p.size())) ++got;
    }
  }
  const long after = tessel::test::heapAllocations.load();
  QCOMPARE(got, 2000);
  QCOMPARE(after - before, 0L);
}

// The system reads the tun late: the loop's writes stop on EAGAIN, it waits until the queue drains
// and resends from there, so a burst arrives whole and in order; a system that never reads costs the
// packets the wait could not place, and the loop stays responsive.
void TestEngineLoop::backPressure() {
  Node a, b;
  b.tun.narrow();
  QVERIFY2(a.configure(b, "10.97.0.2", "127.0.0.1"), a.error.c_str());
  QVERIFY2(b.configure(a, "10.97.0.1", "127.0.0.1"), b.error.c_str());
  a.start();
  b.start();
  const auto first = ipv4Packet({10, 97, 0, 1}, {10, 97, 0, 2}, 1000, 1);
  QCOMPARE(::send(a.tun.systemEnd, first.data(), first.size(), 0), ssize_t(first.size()));
  QCOMPARE(readPacket(b.tun, 5000), first);
  for (std::uint32_t i = 0; i < 200; ++i) {
    const auto r = ipv4Packet({10, 97, 0, 1}, {10, 97, 0, 2}, 1000, 10 + i);
    QCOMPARE(::send(a.tun.systemEnd, r.data(), r.size(), 0), ssize_t(r.size()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30)); // the queue fills meanwhile
  for (std::uint32_t i = 0; i < 200; ++i)
    QCOMPARE(readPacket(b.tun, 5000), ipv4Packet({10, 97, 0, 1}, {10, 97, 0, 2}, 1000, 10 + i));
  QCOMPARE(b.loop.counters().sendDropped, std::uint64_t(0));
  // Nobody reads: what does not fit after the wait is dropped, counted, and the loop still stops.
  for (std::uint32_t i = 0; i < 100; ++i) ::send(a.tun.systemEnd, first.data(), first.size(), 0);
  QTRY_VERIFY_WITH_TIMEOUT(b.loop.counters().sendDropped > 0, 5000);
  QElapsedTimer t;
  t.start();
  b.stop();
  QCOMPARE(b.result, 0);
  QVERIFY(t.elapsed() < 3000);
}

void TestEngineLoop::stopsAtOnce() {
  QFETCH(unsigned, threads);
  Node a(threads), b(threads);
  QVERIFY(a.configure(b, "10.97.0.2", "127.0.0.1"));
  QElapsedTimer t;
  t.start();
  a.start();
  a.stop();
  QCOMPARE(a.result, 0);
  QVERIFY(t.elapsed() < 1000);
  // stop() before run(): run returns at once as well (a signal during the program's setup).
  QVERIFY(b.configure(a, "10.97.0.1", "127.0.0.1"));
  b.loop.stop();
  b.start();
  b.thread.join();
  QCOMPARE(b.result, 0);
}

// A stop while both ways are busy returns promptly, with the jobs in flight dropped or sent, and the
// counters still add up: every packet the far end wrote came in as a datagram that opened.
void TestEngineLoop::stopsDuringTraffic() {
  QFETCH(unsigned, threads);
  Node a(threads), b(threads);
  QVERIFY2(a.configure(b, "10.97.0.2", "127.0.0.1"), a.error.c_str());
  QVERIFY2(b.configure(a, "10.97.0.1", "127.0.0.1"), b.error.c_str());
  a.start();
  b.start();
  const auto p = ipv4Packet({10, 97, 0, 1}, {10, 97, 0, 2}, 1400, 1);
  const auto q = ipv4Packet({10, 97, 0, 2}, {10, 97, 0, 1}, 1400, 2);
  QCOMPARE(::send(a.tun.systemEnd, p.data(), p.size(), 0), ssize_t(p.size()));
  QCOMPARE(readPacket(b.tun, 5000), p);
  std::atomic<bool> busy{true};
  std::thread drainA([&] {
    std::vector<std::uint8_t> buf(2048);
    while (busy.load()) {
      pollfd pf{a.tun.systemEnd, POLLIN, 0};
      if (poll(&pf, 1, 10) == 1) ::recv(a.tun.systemEnd, buf.data(), buf.size(), 0);
    }
  });
  std::thread drainB([&] {
    std::vector<std::uint8_t> buf(2048);
    while (busy.load()) {
      pollfd pf{b.tun.systemEnd, POLLIN, 0};
      if (poll(&pf, 1, 10) == 1) ::recv(b.tun.systemEnd, buf.data(), buf.size(), 0);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    ::send(a.tun.systemEnd, p.data(), p.size(), MSG_DONTWAIT);
    ::send(b.tun.systemEnd, q.data(), q.size(), MSG_DONTWAIT);
  }
  QElapsedTimer t;
  t.start();
  a.stop();
  b.stop();
  QVERIFY(t.elapsed() < 3000);
  busy = false;
  drainA.join();
  drainB.join();
  QCOMPARE(a.result, 0);
  QCOMPARE(b.result, 0);
  // Each packet written to a tun came from a datagram that opened and was counted, and each datagram
  // the device counted as sent went out or was counted as dropped by the loop.
  for (Node *n : {&a, &b}) {
    const auto c = n->device->counters(0);
    const auto l = n->loop.counters();
    QVERIFY(l.packetsOut <= c.rxPackets);
    QVERIFY(l.datagramsOut <= c.txPackets);
    QVERIFY(c.txPackets <= l.datagramsOut + l.sendDropped + l.oversizeDropped);
  }
}

// Tasks from another thread run on the loop's thread in the order posted, one posted before run() runs
// when it starts, and what a task sends leaves at once: a handshake asked for by a task completes with
// no packet to carry.
void TestEngineLoop::postedTasks() {
  QFETCH(unsigned, threads);
  Node a(threads), b(threads);
  QVERIFY2(a.configure(b, "10.97.0.2", "127.0.0.1"), a.error.c_str());
  QVERIFY2(b.configure(a, "10.97.0.1", "127.0.0.1"), b.error.c_str());
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread::id> ranOn;
  const auto record = [&](int n) {
    return [&, n](Device &, Instant now) {
      QVERIFY(now > Instant(0));
      std::lock_guard lock(m);
      order.push_back(n);
      ranOn.push_back(std::this_thread::get_id());
    };
  };
  a.loop.post(record(1));
  a.start();
  b.start();
  a.loop.post(record(2));
  a.loop.post([](Device &device, Instant now) { device.initiateHandshake(0, now); });
  a.loop.post(record(3));
  QTRY_VERIFY_WITH_TIMEOUT(b.device->counters(0).latestHandshake != 0, 5000);
  QTRY_VERIFY_WITH_TIMEOUT(a.device->counters(0).latestHandshake != 0, 5000);
  a.stop();
  b.stop();
  QCOMPARE(a.result, 0);
  QCOMPARE(order, (std::vector<int>{1, 2, 3}));
  for (const auto &id : ranOn) QVERIFY(id != std::this_thread::get_id());
  // Nothing was written to either tun: the handshake needed no packet.
  QCOMPARE(a.loop.counters().packetsIn, std::uint64_t(0));
  QCOMPARE(b.loop.counters().packetsOut, std::uint64_t(0));
}

// A loop stopped and run again with a new device over the same tun and socket carries packets again
// (how an owner replaces the whole device, its peer and obfuscation, on the same descriptors).
void TestEngineLoop::runsAgainWithAnotherDevice() {
  Node a, b, c;
  QVERIFY2(a.configure(b, "10.97.0.2", "127.0.0.1"), a.error.c_str());
  QVERIFY2(b.configure(a, "10.97.0.1", "127.0.0.1"), b.error.c_str());
  a.start();
  b.start();
  const auto p = ipv4Packet({10, 97, 0, 1}, {10, 97, 0, 2}, 200, 1);
  QCOMPARE(::send(a.tun.systemEnd, p.data(), p.size(), 0), ssize_t(p.size()));
  QCOMPARE(readPacket(b.tun, 5000), p);
  a.stop();
  QCOMPARE(a.result, 0);
  // A's new device has C as its one peer.
  QVERIFY2(a.configure(c, "10.97.0.3", "127.0.0.1"), a.error.c_str());
  QVERIFY2(c.configure(a, "10.97.0.1", "127.0.0.1"), c.error.c_str());
  a.start();
  c.start();
  const auto q = ipv4Packet({10, 97, 0, 1}, {10, 97, 0, 3}, 300, 2);
  QCOMPARE(::send(a.tun.systemEnd, q.data(), q.size(), 0), ssize_t(q.size()));
  QCOMPARE(readPacket(c.tun, 5000), q);
  const auto r = ipv4Packet({10, 97, 0, 3}, {10, 97, 0, 1}, 400, 3);
  QCOMPARE(::send(c.tun.systemEnd, r.data(), r.size(), 0), ssize_t(r.size()));
  QCOMPARE(readPacket(a.tun, 5000), r);
  a.stop();
  QCOMPARE(a.result, 0);
  QCOMPARE(a.loop.counters().packetsIn, std::uint64_t(2));
}

QTEST_GUILESS_MAIN(TestEngineLoop)
#include "tst_engineloop.moc"
