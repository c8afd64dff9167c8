// The UDP underlay on the loopback addresses (127.0.0.1 and ::1) only: batches both ways with their
// sources, truncated datagrams flagged, the port reported, sockets adopted from descriptors (also
// passed over a Unix socket), send errors per slot, buffers and the firewall mark read back, and the
// kernel's segmentation offloads where it has them.
#include "allocations.h"
#include "iotest.h"

#include "engine/io_fdpass.h"
#include "engine/io_udp.h"

#include <QtTest>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <thread>

using namespace tessel::engine;
using namespace tessel::test;

namespace {

const SocketAddress kV4 = SocketAddress::ipv4({127, 0, 0, 1}, 0);
const SocketAddress kV6 = SocketAddress::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0);

std::unique_ptr<UdpBind> openOn(const SocketAddress &local, const UdpOptions &options = {}) {
  IoError error;
  auto b = local.isV4() ? UdpBind::open(local, SocketAddress(), options, error)
                        : UdpBind::open(SocketAddress(), local, options, error);
  if (!b) qWarning("%s", error.message().c_str());
  return b;
}

// The bind's address as a peer sees it.
SocketAddress addressOf(UdpBind &b) { return b.socket(0).localAddress(); }

int plainSocket(const SocketAddress &local, int type = SOCK_DGRAM) {
  const int fd = socket(local.family(), type | SOCK_CLOEXEC, 0);
  if (fd >= 0 && bind(fd, local.sockaddrPtr(), local.length()) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `sizes` datagrams from `from` to `to`; receives them on `to` into slots of `capacity` bytes.
int exchange(UdpBind &from, UdpBind &to, const std::vector<std::size_t> &sizes, Ring<DatagramSlot> &in,
             std::size_t capacity = 2048) {
  Ring<DatagramSlot> out(sizes.size(), capacity);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    fill(out.slots[i].data, sizes[i], i);
    out.slots[i].size = sizes[i];
    out.slots[i].peer = addressOf(to);
  }
  const SendResult sent = from.sendBatch(out.slots);
  if (!sent.complete(sizes.size())) return -1000 - sent.error;
  return receiveUntil(to.fd(0), static_cast<int>(sizes.size()), [&](int offset) {
    return to.receiveBatch(0, std::span(in.slots).subspan(static_cast<std::size_t>(offset)));
  });
}

} // namespace

class TestEngineUdp : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void batchesBothWays_data() {
    QTest::addColumn<bool>("v6");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("maxBatch");
    for (bool v6 : {false, true}) {
      const char *f = v6 ? "::1" : "127.0.0.1";
      QTest::addRow("%s: one", f) << v6 << 1 << 128;
      QTest::addRow("%s: seven", f) << v6 << 7 << 128;
      QTest::addRow("%s: a full batch", f) << v6 << 128 << 128;
      // More slots than one system call moves: several calls, in order.
      QTest::addRow("%s: 300 in batches of 64", f) << v6 << 300 << 64;
    }
  }
  void batchesBothWays() {
    QFETCH(bool, v6);
    QFETCH(int, count);
    QFETCH(int, maxBatch);
    UdpOptions options;
    options.maxBatch = static_cast<std::size_t>(maxBatch);
    auto a = openOn(v6 ? kV6 : kV4, options);
    auto b = openOn(v6 ? kV6 : kV4, options);
    QVERIFY(a && b);
    QCOMPARE(a->socketCount(), 1u);
    QCOMPARE(a->family(0), sa_family_t(v6 ? AF_INET6 : AF_INET));

    std::vector<std::size_t> sizes;
    for (int i = 0; i < count; ++i) sizes.push_back(static_cast<std::size_t>(1 + (i * 97) % 1420));
    Ring<DatagramSlot> atB(static_cast<std::size_t>(count), 2048);
    QCOMPARE(exchange(*a, *b, sizes, atB), count);
    for (int i = 0; i < count; ++i) {
      const DatagramSlot &s = atB.slots[static_cast<std::size_t>(i)];
      QCOMPARE(s.size, sizes[static_cast<std::size_t>(i)]);
      QVERIFY(!s.truncated);
      QCOMPARE(s.segmentSize, 0);
      QVERIFY2(matches(s.data, s.size, static_cast<std::size_t>(i)), qPrintable(QString::number(i)));
      QCOMPARE(s.peer.toString(), addressOf(*a).toString());
      QVERIFY(s.peer == addressOf(*a));
    }

    // The answers go back in one batch to the sources as received, in place.
    for (auto &s : atB.slots)
      for (std::size_t j = 0; j < s.size; ++j) s.data[j] = static_cast<std::uint8_t>(~s.data[j]);
    QVERIFY(b->sendBatch(atB.slots).complete(atB.slots.size()));
    Ring<DatagramSlot> atA(static_cast<std::size_t>(count), 2048);
    QCOMPARE(receiveUntil(a->fd(0), count,
                          [&](int offset) {
                            return a->receiveBatch(0, std::span(atA.slots).subspan(static_cast<std::size_t>(offset)));
                          }),
             count);
    for (int i = 0; i < count; ++i) {
      const DatagramSlot &s = atA.slots[static_cast<std::size_t>(i)];
      QCOMPARE(s.size, sizes[static_cast<std::size_t>(i)]);
      QVERIFY(s.peer == addressOf(*b));
      QCOMPARE(static_cast<std::uint8_t>(~s.data[0]), pattern(static_cast<std::size_t>(i), 0));
    }
    // Nothing more waits: a receive returns 0, not an error.
    QCOMPARE(a->receiveBatch(0, atA.slots), 0);
  }

  void contract_data() {
    QTest::addColumn<bool>("v6");
    QTest::newRow("127.0.0.1") << false;
    QTest::newRow("::1") << true;
  }
  void contract() {
    QFETCH(bool, v6);
    auto a = openOn(v6 ? kV6 : kV4);
    auto b = openOn(v6 ? kV6 : kV4);
    QVERIFY(a && b);
    const std::string failure = checkBindContract(*a, addressOf(*a), *b, addressOf(*b));
    QVERIFY2(failure.empty(), failure.c_str());
  }

  void noAllocationPerPacket() {
    if (!allocationsCounted()) QSKIP("allocations are not counted under AddressSanitizer");
    UdpOptions gso;
    gso.gso = true;
    gso.gro = true;
    gso.maxBatch = 16;
    auto a = openOn(kV4, gso);
    auto b = openOn(kV4, gso);
    QVERIFY(a && b);
    Ring<DatagramSlot> out(64, 1500), in(64, 65535);
    for (auto &s : out.slots) {
      s.size = 1400;
      s.peer = addressOf(*b);
    }
    out.slots[5].size = 1500;
    out.slots[5].segmentSize = a->gsoEnabled() ? 500 : 0;
    // Batches larger than one call, both ways, with offloads where the kernel has them.
    const long before = heapAllocations.load();
    for (int round = 0; round < 20; ++round) {
      if (!a->sendBatch(out.slots).complete(out.slots.size())) QFAIL("send");
      int got = 0;
      while (got < 64 && waitReadable(b->fd(0), 1000)) {
        const int n = b->receiveBatch(0, std::span(in.slots).subspan(static_cast<std::size_t>(got)));
        if (n < 0) QFAIL("receive");
        got += n;
      }
      if (got < 64 - (a->gsoEnabled() ? 2 : 0)) QFAIL("not all received");
    }
    QCOMPARE(heapAllocations.load() - before, 0);
  }

  void sendAndReceiveAtOnce() {
    // One thread sends on a socket while another receives on it, as the contract allows: a's sender
    // to b, b's sender to a, a's receiver, all at once.
    auto a = openOn(kV4);
    auto b = openOn(kV4);
    QVERIFY(a && b);
    constexpr int kRounds = 100, kBatch = 32, kTotal = kRounds * kBatch;
    auto sender = [](UdpBind &from, UdpBind &to, std::size_t seed) {
      Ring<DatagramSlot> out(kBatch, 256);
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < kBatch; ++i) {
          fill(out.slots[i].data, 100, seed);
          out.slots[i].size = 100;
          out.slots[i].peer = addressOf(to);
        }
        std::size_t sent = 0;
        while (sent < kBatch) {
          const SendResult r = from.sendBatch(std::span(out.slots).subspan(sent));
          sent += r.sent;
          if (r.error && r.error != EAGAIN) return r.error;
          // Room comes as the receiver drains; the other side's receive buffer is large.
        }
      }
      return 0;
    };
    std::atomic<int> aGot{0}, aBad{0};
    std::thread receiver([&] {
      Ring<DatagramSlot> in(kBatch, 256);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (aGot < kTotal && std::chrono::steady_clock::now() < deadline) {
        if (!waitReadable(a->fd(0), 100)) continue;
        const int n = a->receiveBatch(0, in.slots);
        for (int i = 0; i < n; ++i) {
          const DatagramSlot &d = in.slots[static_cast<std::size_t>(i)];
          if (d.size != 100 || !matches(d.data, 100, 2) || !(d.peer == addressOf(*b))) ++aBad;
        }
        aGot += std::max(n, 0);
      }
    });
    int bError = 0;
    std::thread fromB([&] { bError = sender(*b, *a, 2); });
    const int aError = sender(*a, *b, 1);
    fromB.join();
    receiver.join();
    QCOMPARE(aError, 0);
    QCOMPARE(bError, 0);
    QCOMPARE(aBad.load(), 0);
    // All of them fit in a's forced buffer even if its receiver fell behind; without root the system's
    // maximum may be smaller, and UDP drops what does not fit.
    if (geteuid() == 0) QCOMPARE(aGot.load(), kTotal);
    else QVERIFY(aGot.load() > 0);
  }

  void bothFamiliesOnOnePort() {
    // An ephemeral port, the same for both families, reported as bound.
    IoError error;
    auto b = UdpBind::open(kV4, kV6, {}, error);
    QVERIFY2(b, error.message().c_str());
    QCOMPARE(b->socketCount(), 2u);
    QVERIFY(b->port() != 0);
    QCOMPARE(b->socket(0).port(), b->port());
    QCOMPARE(b->socket(1).port(), b->port());
    QCOMPARE(b->family(0), sa_family_t(AF_INET));
    QCOMPARE(b->family(1), sa_family_t(AF_INET6));
    for (std::size_t i = 0; i < 2; ++i) {
      SocketAddress bound;
      socklen_t length = SocketAddress::capacity();
      QCOMPARE(getsockname(b->fd(i), bound.sockaddrPtr(), &length), 0);
      QCOMPARE(bound.port(), b->port());
    }

    // A mixed batch goes out on the socket of each destination's family.
    auto peer4 = openOn(kV4);
    auto peer6 = openOn(kV6);
    QVERIFY(peer4 && peer6);
    Ring<DatagramSlot> out(4, 64);
    const SocketAddress to[] = {addressOf(*peer4), addressOf(*peer6), addressOf(*peer6), addressOf(*peer4)};
    for (std::size_t i = 0; i < 4; ++i) {
      fill(out.slots[i].data, 10, i);
      out.slots[i].size = 10;
      out.slots[i].peer = to[i];
    }
    QVERIFY(b->sendBatch(out.slots).complete(4));
    Ring<DatagramSlot> in4(2, 64), in6(2, 64);
    QCOMPARE(
        receiveUntil(peer4->fd(0), 2, [&](int o) { return peer4->receiveBatch(0, std::span(in4.slots).subspan(o)); }),
        2);
    QCOMPARE(
        receiveUntil(peer6->fd(0), 2, [&](int o) { return peer6->receiveBatch(0, std::span(in6.slots).subspan(o)); }),
        2);
    QVERIFY(matches(in4.slots[0].data, 10, 0) && matches(in4.slots[1].data, 10, 3));
    QVERIFY(matches(in6.slots[0].data, 10, 1) && matches(in6.slots[1].data, 10, 2));
    QCOMPARE(in4.slots[0].peer.port(), b->port());
    QCOMPARE(in6.slots[0].peer.port(), b->port());
    QVERIFY(in6.slots[0].peer.isV6());
  }

  void givenPortUsed() {
    auto a = openOn(kV4);
    QVERIFY(a);
    // The port in use: a second bind on it fails and says why.
    IoError error;
    SocketAddress same = kV4;
    same.setPort(a->port());
    QVERIFY(!UdpBind::open(same, SocketAddress(), {}, error));
    QCOMPARE(error.code, EADDRINUSE);
    QVERIFY2(QString::fromStdString(error.message()).contains(QString::fromStdString(same.toString())),
             error.message().c_str());
    // Freed, it is taken as given.
    const std::uint16_t port = a->port();
    a.reset();
    auto b = openOn(same);
    QVERIFY(b);
    QCOMPARE(b->port(), port);
  }

  void truncationFlagged_data() {
    QTest::addColumn<bool>("v6");
    QTest::newRow("127.0.0.1") << false;
    QTest::newRow("::1") << true;
  }
  void truncationFlagged() {
    QFETCH(bool, v6);
    auto a = openOn(v6 ? kV6 : kV4);
    auto b = openOn(v6 ? kV6 : kV4);
    QVERIFY(a && b);
    // Buffers of 1000 bytes: the 2000- and 1001-byte datagrams do not fit, the 1000-byte one does.
    const std::vector<std::size_t> sizes = {100, 2000, 1000, 1001, 50};
    Ring<DatagramSlot> in(sizes.size(), 1000);
    QCOMPARE(exchange(*a, *b, sizes, in), static_cast<int>(sizes.size()));
    const bool truncated[] = {false, true, false, true, false};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const DatagramSlot &s = in.slots[i];
      QCOMPARE(s.truncated, truncated[i]);
      QCOMPARE(s.size, std::min<std::size_t>(sizes[i], 1000));
      // What was stored is the datagram's start, and the next datagram is whole in its own slot.
      QVERIFY(matches(s.data, s.size, i));
      QVERIFY(s.peer == addressOf(*a));
    }
  }

  void sendErrorsPerSlot() {
    auto a = openOn(kV4);
    auto b = openOn(kV4);
    QVERIFY(a && b);
    Ring<DatagramSlot> out(4, 64);
    for (std::size_t i = 0; i < 4; ++i) {
      out.slots[i].size = 8;
      out.slots[i].peer = addressOf(*b);
    }
    // An IPv6 destination on an IPv4-only bind: the first two go, the third is refused by itself.
    out.slots[2].peer = SocketAddress::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9);
    SendResult r = a->sendBatch(out.slots);
    QCOMPARE(r.sent, 2u);
    QCOMPARE(r.error, EAFNOSUPPORT);
    // The caller drops it and goes on with the next.
    r = a->sendBatch(std::span(out.slots).subspan(3));
    QVERIFY(r.complete(1));
    // A segment size with GSO off would reach the peer as one long datagram: refused.
    out.slots[0].segmentSize = 4;
    r = a->sendBatch(std::span(out.slots).first(2));
    QCOMPARE(r.sent, 0u);
    QCOMPARE(r.error, EOPNOTSUPP);
    // No destination at all.
    out.slots[0] = DatagramSlot{out.slots[1].data, 64, 8, SocketAddress(), 0, false};
    r = a->sendBatch(std::span(out.slots).first(1));
    QCOMPARE(r.sent, 0u);
    QCOMPARE(r.error, EAFNOSUPPORT);
    Ring<DatagramSlot> in(8, 64);
    QCOMPARE(receiveUntil(b->fd(0), 3, [&](int o) { return b->receiveBatch(0, std::span(in.slots).subspan(o)); }), 3);
  }

  void adoptDescriptor_data() {
    QTest::addColumn<bool>("v6");
    QTest::addColumn<bool>("passed"); // over a Unix socket, as the root service hands it in
    QTest::newRow("127.0.0.1") << false << false;
    QTest::newRow("::1") << true << false;
    QTest::newRow("127.0.0.1, passed by SCM_RIGHTS") << false << true;
    QTest::newRow("::1, passed by SCM_RIGHTS") << true << true;
  }
  void adoptDescriptor() {
    QFETCH(bool, v6);
    QFETCH(bool, passed);
    int fd = plainSocket(v6 ? kV6 : kV4);
    QVERIFY(fd >= 0);
    SocketAddress bound;
    socklen_t length = SocketAddress::capacity();
    QCOMPARE(getsockname(fd, bound.sockaddrPtr(), &length), 0);
    if (passed) {
      int pair[2];
      QCOMPARE(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      const std::uint8_t tag[] = {'u'};
      QVERIFY(!sendDescriptors(pair[0], std::span(&fd, 1), tag));
      close(fd);
      int got[2] = {-1, -1};
      std::uint8_t payload[4] = {};
      IoError error;
      const ReceivedDescriptors r = receiveDescriptors(pair[1], got, payload, error);
      close(pair[0]);
      close(pair[1]);
      QVERIFY2(!error, error.message().c_str());
      QCOMPARE(r.count, 1u);
      QCOMPARE(r.payloadSize, 1u);
      QCOMPARE(payload[0], 'u');
      fd = got[0];
      QVERIFY(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    IoError error;
    const int fds[] = {fd};
    auto b = UdpBind::adopt(fds, {}, error);
    QVERIFY2(b, error.message().c_str());
    QCOMPARE(b->port(), bound.port());
    QVERIFY(fcntl(b->fd(0), F_GETFL) & O_NONBLOCK);
    auto peer = openOn(v6 ? kV6 : kV4);
    QVERIFY(peer);
    Ring<DatagramSlot> in(3, 2048);
    QCOMPARE(exchange(*peer, *b, {1, 500, 1400}, in), 3);
    QVERIFY(in.slots[1].peer == addressOf(*peer) && matches(in.slots[1].data, 500, 1));
    QCOMPARE(exchange(*b, *peer, {3, 4}, in), 2);
    QCOMPARE(in.slots[0].peer.port(), bound.port());
  }

  void adoptRefused() {
    IoError error;
    // A TCP socket.
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(!UdpBind::adopt(std::span(&tcp, 1), {}, error));
    QCOMPARE(error.code, ENOTSOCK);
    // A UDP socket never bound (no port to report).
    int unbound = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    QVERIFY(!UdpBind::adopt(std::span(&unbound, 1), {}, error));
    QCOMPARE(error.code, EINVAL);
    // Two of one family.
    const int two[] = {plainSocket(kV4), plainSocket(kV4)};
    QVERIFY(!UdpBind::adopt(two, {}, error));
    QCOMPARE(error.code, EINVAL);
    // Each was taken over, so each is closed.
    for (int fd : {tcp, unbound, two[0], two[1]}) QCOMPARE(fcntl(fd, F_GETFD), -1);
  }

  void buffersSized() {
    UdpOptions options;
    options.receiveBuffer = 6 << 20;
    options.sendBuffer = 5 << 20;
    auto b = openOn(kV4, options);
    QVERIFY(b);
    if (geteuid() != 0) QSKIP("sizes past the system's maximum need root");
    // Forced past net.core.rmem_max; the kernel reports twice what it was given.
    QCOMPARE(b->socket(0).receiveBufferSize(), 2 * (6 << 20));
    QCOMPARE(b->socket(0).sendBufferSize(), 2 * (5 << 20));
  }

  void markSetAndReadBack() {
    UdpOptions options;
    options.fwmark = 0x5a17;
    IoError error;
    auto b = UdpBind::open(kV4, kV6, options, error);
    if (geteuid() != 0) {
      // Without the capability the mark cannot be set, and the bind says so instead of going unmarked.
      QVERIFY(!b);
      QCOMPARE(error.code, EPERM);
      return;
    }
    QVERIFY2(b, error.message().c_str());
    for (std::size_t i = 0; i < b->socketCount(); ++i)
      QCOMPARE(b->socket(i).mark(), std::optional<std::uint32_t>(0x5a17));
    auto unmarked = openOn(kV4);
    QCOMPARE(unmarked->socket(0).mark(), std::optional<std::uint32_t>(0));
    // An adopted socket takes the mark too.
    int fd = plainSocket(kV6);
    auto adopted = UdpBind::adopt(std::span(&fd, 1), options, error);
    QVERIFY(adopted);
    QCOMPARE(adopted->socket(0).mark(), std::optional<std::uint32_t>(0x5a17));
  }

  void adoptedWithoutPrivileges() {
    if (geteuid() != 0) QSKIP("needs root to prepare the socket and then drop to another user");
    // As the root service hands sockets to the engine: marked and sized by root, adopted after the
    // engine dropped to an unprivileged user with the same options.
    bool skip = false;
    const std::string failure = inChild(
        []() -> std::string {
          UdpOptions options;
          options.fwmark = 0x5a17;
          options.receiveBuffer = 6 << 20;
          IoError error;
          auto prepared = UdpSocket::open(kV4, options, error);
          CHECK_OK(error);
          const int fd = fcntl(prepared->fd(), F_DUPFD_CLOEXEC, 0);
          prepared.reset();
          CHECK(setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                setresuid(65534, 65534, 65534) == 0);
          // No capability left: the privileged options cannot be set anew.
          CHECK(!UdpSocket::open(kV4, options, error) && error.code == EPERM);
          const int fds[] = {fd};
          auto adopted = UdpBind::adopt(fds, options, error);
          CHECK_OK(error);
          CHECK(adopted->socket(0).mark() == std::optional<std::uint32_t>(0x5a17));
          CHECK(adopted->socket(0).receiveBufferSize() == 2 * (6 << 20));
          auto peer = UdpBind::open(kV4, SocketAddress(), {}, error);
          CHECK_OK(error);
          Ring<DatagramSlot> in(2, 2048);
          CHECK(exchange(*peer, *adopted, {100, 200}, in) == 2);
          CHECK(in.slots[1].size == 200 && in.slots[1].peer == addressOf(*peer));
          return {};
        },
        false, &skip);
    QVERIFY2(failure.empty(), failure.c_str());
  }

  void offloadsOffByDefault() {
    auto b = openOn(kV4);
    QVERIFY(b);
    QVERIFY(!b->gsoEnabled());
    QVERIFY(!b->groEnabled());
  }

  void segmentationOffload_data() {
    QTest::addColumn<bool>("v6");
    QTest::newRow("127.0.0.1") << false;
    QTest::newRow("::1") << true;
  }
  void segmentationOffload() {
    QFETCH(bool, v6);
    if (!UdpSocket::kernelHasGso()) QSKIP("the kernel has no UDP_SEGMENT");
    UdpOptions gso;
    gso.gso = true;
    auto a = openOn(v6 ? kV6 : kV4, gso);
    auto b = openOn(v6 ? kV6 : kV4);
    QVERIFY(a && b);
    QVERIFY(a->gsoEnabled());
    // One buffer of 3 × 500 + 200 bytes, cut by the kernel into four datagrams.
    std::vector<std::uint8_t> big(1700);
    for (std::size_t j = 0; j < big.size(); ++j) big[j] = pattern(j / 500, j % 500);
    DatagramSlot slot{big.data(), big.size(), big.size(), addressOf(*b), 500, false};
    QVERIFY(a->sendBatch(std::span(&slot, 1)).complete(1));
    Ring<DatagramSlot> in(4, 2048);
    QCOMPARE(receiveUntil(b->fd(0), 4, [&](int o) { return b->receiveBatch(0, std::span(in.slots).subspan(o)); }), 4);
    for (std::size_t i = 0; i < 4; ++i) {
      QCOMPARE(in.slots[i].size, i < 3 ? 500u : 200u);
      QVERIFY(matches(in.slots[i].data, in.slots[i].size, i));
      QVERIFY(in.slots[i].peer == addressOf(*a));
    }

    if (!UdpSocket::kernelHasGro()) return;
    // With receive coalescing on, the run may arrive as one buffer with its segment size (on the
    // loopback the kernel keeps it whole): either way the same datagrams come out.
    UdpOptions gro;
    gro.gro = true;
    auto c = openOn(v6 ? kV6 : kV4, gro);
    QVERIFY(c && c->groEnabled());
    slot.peer = addressOf(*c);
    QVERIFY(a->sendBatch(std::span(&slot, 1)).complete(1));
    Ring<DatagramSlot> coalesced(4, 65535);
    std::vector<std::size_t> pieces;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (pieces.size() < 4 && std::chrono::steady_clock::now() < deadline) {
      if (!waitReadable(c->fd(0), 100)) continue;
      const int n = c->receiveBatch(0, coalesced.slots);
      QVERIFY(n >= 0);
      for (int k = 0; k < n; ++k) {
        const DatagramSlot &s = coalesced.slots[static_cast<std::size_t>(k)];
        QVERIFY(!s.truncated);
        const std::size_t step = s.segmentSize ? s.segmentSize : s.size;
        for (std::size_t at = 0; at < s.size; at += step) {
          const std::size_t size = std::min(step, s.size - at);
          QVERIFY(matches(s.data + at, size, pieces.size()));
          pieces.push_back(size);
        }
      }
    }
    QCOMPARE(pieces, (std::vector<std::size_t>{500, 500, 500, 200}));
  }

  void socketAddressText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("IPv4") << "192.0.2.1:51820" << true;
    QTest::newRow("IPv6") << "[2001:db8::1]:51820" << true;
    QTest::newRow("port 0") << "198.18.0.1:0" << true;
    QTest::newRow("no port") << "192.0.2.1" << false;
    QTest::newRow("IPv6 without brackets") << "2001:db8::1:51820" << false;
    QTest::newRow("port past 65535") << "192.0.2.1:65536" << false;
    QTest::newRow("leading zero") << "192.0.2.1:051820" << false;
    QTest::newRow("name") << "example.invalid:1" << false;
    QTest::newRow("scope") << "[fe80::1%1]:1" << false;
    QTest::newRow("empty") << "" << false;
  }
  void socketAddressText() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const auto a = SocketAddress::parse(text.toStdString());
    QCOMPARE(a.has_value(), valid);
    if (valid) QCOMPARE(QString::fromStdString(a->toString()), text);
  }
};

QTEST_APPLESS_MAIN(TestEngineUdp)
#include "tst_engineudp.moc"
