// The tun device and its link settings by netlink. Each test body runs in a forked child that first
// enters a network namespace of its own (gone with the child), so the host's namespace is never
// touched; the parent checks the child's exit status and its message. Addresses: 10.97.0.0/16 only.
// Needs root and /dev/net/tun; skipped without them.
#include "iotest.h"

#include "engine/io_fdpass.h"
#include "engine/io_offload.h"
#include "engine/io_tun.h"
#include "engine/io_udp.h"

#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

using namespace tessel::engine;
using namespace tessel::test;

namespace {

#define RUN_IN_NAMESPACE(...)                                                                                          \
  do {                                                                                                                 \
    if (geteuid() != 0) QSKIP("a tun device needs root");                                                              \
    if (access("/dev/net/tun", R_OK | W_OK) != 0) QSKIP("no /dev/net/tun");                                            \
    bool skip_ = false;                                                                                                \
    const std::string failure_ = inChild(__VA_ARGS__, true, &skip_);                                                   \
    if (skip_) QSKIP("no network namespace of its own (unshare refused)");                                             \
    QVERIFY2(failure_.empty(), failure_.c_str());                                                                      \
  } while (0)

const InterfaceAddress kDeviceAddress = InterfaceAddress::ipv4({10, 97, 0, 1}, 16);
constexpr std::uint8_t kLocal[4] = {10, 97, 0, 1};
constexpr std::uint8_t kRemote[4] = {10, 97, 0, 2};

std::uint16_t checksum(const std::uint8_t *data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (size & 1) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void put16(std::uint8_t *at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}
std::uint16_t get16(const std::uint8_t *at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

// An IPv4 header of 20 bytes for a packet of `total` bytes; returns the payload's start.
std::uint8_t *ipv4(std::uint8_t *p, std::size_t total, std::uint8_t protocol, const std::uint8_t *src,
                   const std::uint8_t *dst) {
  std::memset(p, 0, 20);
  p[0] = 0x45;
  put16(p + 2, static_cast<std::uint16_t>(total));
  p[8] = 64;
  p[9] = protocol;
  std::memcpy(p + 12, src, 4);
  std::memcpy(p + 16, dst, 4);
  put16(p + 10, checksum(p, 20));
  return p + 20;
}

// An ICMP echo request from 10.97.0.2 to the device's own 10.97.0.1.
std::size_t echoRequest(std::uint8_t *p, std::uint16_t sequence, std::size_t payload) {
  const std::size_t total = 20 + 8 + payload;
  std::uint8_t *icmp = ipv4(p, total, IPPROTO_ICMP, kRemote, kLocal);
  std::memset(icmp, 0, 8);
  icmp[0] = 8; // echo request
  put16(icmp + 4, 0x7e57);
  put16(icmp + 6, sequence);
  fill(icmp + 8, payload, sequence);
  put16(icmp + 2, checksum(icmp, 8 + payload));
  return total;
}

bool isEchoReply(const std::uint8_t *p, std::size_t size, std::uint16_t sequence) {
  return size >= 28 && p[0] == 0x45 && p[9] == IPPROTO_ICMP && std::memcmp(p + 12, kLocal, 4) == 0 &&
         std::memcmp(p + 16, kRemote, 4) == 0 && p[20] == 0 && get16(p + 24) == 0x7e57 && get16(p + 26) == sequence;
}

// Reads packets from the device until `keep` has taken `want` of them (others, such as the kernel's
// own IPv6 chatter on a new link, are passed over) or two seconds pass; returns how many it took.
int readUntil(PacketTun &tun, int want, std::size_t capacity,
              const std::function<bool(const PacketSlot &, int taken)> &keep) {
  Ring<PacketSlot> ring(8, capacity);
  int taken = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (taken < want && std::chrono::steady_clock::now() < deadline) {
    if (!waitReadable(tun.fd(), 100)) continue;
    const int n = tun.readBatch(ring.slots);
    if (n < 0) return n;
    for (int i = 0; i < n && taken < want; ++i)
      if (keep(ring.slots[static_cast<std::size_t>(i)], taken)) ++taken;
  }
  return taken;
}

void put32(std::uint8_t *at, std::uint32_t v) {
  put16(at, static_cast<std::uint16_t>(v >> 16));
  put16(at + 2, static_cast<std::uint16_t>(v));
}
std::uint32_t get32(const std::uint8_t *at) { return static_cast<std::uint32_t>(get16(at)) << 16 | get16(at + 2); }

// The IPv4 pseudo-header's sum for a transport segment of `length` bytes.
std::uint32_t pseudoSum(const std::uint8_t *ip, std::uint8_t protocol, std::size_t length) {
  return checksumAdd({ip + 12, 8}) + protocol + static_cast<std::uint32_t>(length);
}

bool tcpChecksumsHold(const std::uint8_t *p, std::size_t size) {
  return checksumFinish(checksumAdd({p, 20})) == 0 &&
         checksumFinish(checksumAdd({p + 20, size - 20}, pseudoSum(p, IPPROTO_TCP, size - 20))) == 0;
}

bool waitWritable(int fd, int ms) {
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, ms) == 1 && (p.revents & POLLOUT);
}

std::unique_ptr<TunDevice> configured(const std::string &name, IoError &error, bool vnet = false) {
  TunOptions options;
  options.name = name;
  options.vnetHeader = vnet;
  auto t = TunDevice::open(options, error);
  if (!t) return nullptr;
  TunConfig config;
  config.mtu = 1420;
  config.addresses = {kDeviceAddress};
  if ((error = t->configure(config))) return nullptr;
  return t;
}

std::string run(const std::string &command) {
  std::string out;
  if (FILE *f = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof(buffer), f)) > 0;) out.append(buffer, n);
    pclose(f);
  }
  return out;
}

} // namespace

class TestEngineTun : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void createConfigureRemove() {
    RUN_IN_NAMESPACE([]() -> std::string {
      IoError error;
      // The default name.
      auto t = TunDevice::open({}, error);
      CHECK_OK(error);
      CHECK(t && t->name() == "tessel0");
      CHECK(t->index() > 0 && static_cast<unsigned>(t->index()) == if_nametoindex("tessel0"));
      CHECK(t->mtu() == 1500);
      CHECK(t->packetHeaderSize() == 0);
      CHECK(fcntl(t->fd(), F_GETFL) & O_NONBLOCK);

      TunConfig config;
      config.mtu = 1420;
      config.addresses = {kDeviceAddress, InterfaceAddress::ipv4({198, 18, 0, 1}, 15)};
      CHECK_OK(t->configure(config));
      CHECK(t->mtu() == 1420);
      // An address given again replaces itself: not an error.
      CHECK_OK(t->addAddress(kDeviceAddress));

      // Read back by netlink...
      auto n = Rtnetlink::open(error);
      CHECK(n);
      const auto link = n->link(t->index(), &error);
      CHECK_OK(error);
      CHECK(link && link->name == "tessel0" && link->mtu == 1420 && (link->flags & IFF_UP));
      const auto addresses = n->addresses(t->index(), &error);
      CHECK_OK(error);
      int v4 = 0;
      for (const auto &a : addresses)
        if (!a.v6) ++v4;
      CHECK(v4 == 2);
      CHECK(std::find(addresses.begin(), addresses.end(), kDeviceAddress) != addresses.end());
      CHECK(std::find(addresses.begin(), addresses.end(), InterfaceAddress::ipv4({198, 18, 0, 1}, 15)) !=
            addresses.end());
      // ... and by `ip`, an independent reader, in this namespace (where it is installed).
      if (!run("command -v ip").empty()) {
        const std::string ip = run("ip -j addr show dev tessel0 2>&1");
        CHECK(ip.find("\"mtu\":1420") != std::string::npos);
        CHECK(ip.find("\"local\":\"10.97.0.1\",\"prefixlen\":16") != std::string::npos);
        CHECK(ip.find("\"local\":\"198.18.0.1\",\"prefixlen\":15") != std::string::npos);
        CHECK(ip.find("\"UP\"") != std::string::npos);
      }

      // The kernel's refusal comes with its errno and, where it gives one, its text.
      const IoError tooLarge = t->setMtu(1 << 20);
      CHECK(tooLarge.code == EINVAL);
      CHECK(t->mtu() == 1420);
      CHECK(!n->link(std::string("tessel9")) && !n->link(99999));

      // Down, then closed: the device is removed.
      CHECK_OK(t->setUp(false));
      CHECK(!(n->link(t->index())->flags & IFF_UP));
      t->close();
      CHECK(t->fd() == -1);
      CHECK(!n->link(std::string("tessel0"), &error));
      CHECK_OK(error);
      // A numbered name gets its number from the kernel.
      TunOptions numbered;
      numbered.name = "tst%d";
      auto u = TunDevice::open(numbered, error);
      CHECK(u && u->name() == "tst0");
      // Refused names.
      numbered.name = "a-name-too-long-for-a-link";
      CHECK(!TunDevice::open(numbered, error) && error.code == EINVAL);
      return {};
    });
  }

  void packetsBothWays() {
    RUN_IN_NAMESPACE([]() -> std::string {
      IoError error;
      // Down, the device gets nothing (once up, the kernel's own IPv6 chatter may come at any time).
      TunOptions options;
      options.name = "tst0";
      auto t = TunDevice::open(options, error);
      CHECK_OK(error);
      Ring<PacketSlot> empty(4, 1500);
      CHECK(t->readBatch(empty.slots) == 0);
      TunConfig config;
      config.mtu = 1420;
      config.addresses = {kDeviceAddress};
      CHECK_OK(t->configure(config));

      // Out of the device: datagrams the system sends to another address of its subnet.
      const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9999);
      std::memcpy(&to.sin_addr, kRemote, 4);
      for (std::size_t i = 0; i < 5; ++i) {
        std::uint8_t payload[100];
        fill(payload, 10 + i, i);
        CHECK(sendto(udp, payload, 10 + i, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) ==
              static_cast<ssize_t>(10 + i));
      }
      const int got = readUntil(*t, 5, 1500, [](const PacketSlot &s, int taken) {
        const std::uint8_t *p = s.data;
        const auto i = static_cast<std::size_t>(taken);
        return !s.truncated && s.size == 28 + 10 + i && p[0] == 0x45 && p[9] == IPPROTO_UDP &&
               std::memcmp(p + 12, kLocal, 4) == 0 && std::memcmp(p + 16, kRemote, 4) == 0 && get16(p + 22) == 9999 &&
               matches(p + 28, 10 + i, i);
      });
      close(udp);
      CHECK(got == 5);

      // Into the device: echo requests to the device's address, written as one batch, answered.
      Ring<PacketSlot> out(8, 1500);
      for (std::uint16_t i = 0; i < 8; ++i) out.slots[i].size = echoRequest(out.slots[i].data, i, 56);
      const SendResult sent = t->writeBatch(out.slots);
      CHECK(sent.complete(8));
      CHECK(readUntil(*t, 8, 1500, [](const PacketSlot &s, int taken) {
              return isEchoReply(s.data, s.size, static_cast<std::uint16_t>(taken)) &&
                     matches(s.data + 28, 56, static_cast<std::size_t>(taken));
            }) == 8);

      // A datagram written into the device reaches a UDP socket bound on its address, from its source.
      auto bind = UdpBind::open(SocketAddress::ipv4({10, 97, 0, 1}, 0), SocketAddress(), {}, error);
      CHECK_OK(error);
      std::uint8_t packet[64];
      std::uint8_t *u = ipv4(packet, 28 + 12, IPPROTO_UDP, kRemote, kLocal);
      put16(u, 4000);
      put16(u + 2, bind->port());
      put16(u + 4, 8 + 12);
      put16(u + 6, 0); // no checksum (allowed over IPv4)
      fill(u + 8, 12, 3);
      PacketSlot slot{packet, sizeof(packet), 28 + 12, false};
      CHECK(t->writeBatch(std::span(&slot, 1)).complete(1));
      Ring<DatagramSlot> in(1, 100);
      CHECK(receiveUntil(bind->fd(0), 1, [&](int) { return bind->receiveBatch(0, in.slots); }) == 1);
      CHECK(in.slots[0].size == 12 && matches(in.slots[0].data, 12, 3));
      CHECK(in.slots[0].peer.toString() == "10.97.0.2:4000");

      // A ping to 10.97.0.2 comes out of the device; the answer written back reaches the pinger.
      const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
      CHECK(raw >= 0);
      std::uint8_t echo[8 + 16] = {8, 0, 0, 0, 0x12, 0x34, 0, 1};
      fill(echo + 8, 16, 7);
      put16(echo + 2, checksum(echo, sizeof(echo)));
      to.sin_port = 0;
      CHECK(sendto(raw, echo, sizeof(echo), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == sizeof(echo));
      Ring<PacketSlot> request(1, 1500);
      CHECK(readUntil(*t, 1, 1500, [&](const PacketSlot &s, int) {
              const bool ping = s.size == 20 + sizeof(echo) && s.data[9] == IPPROTO_ICMP &&
                                std::memcmp(s.data + 12, kLocal, 4) == 0 && std::memcmp(s.data + 16, kRemote, 4) == 0 &&
                                std::memcmp(s.data + 20, echo, sizeof(echo)) == 0;
              if (ping) std::memcpy(request.slots[0].data, s.data, s.size);
              return ping;
            }) == 1);
      std::uint8_t *reply = ipv4(request.slots[0].data, 20 + sizeof(echo), IPPROTO_ICMP, kRemote, kLocal);
      reply[0] = 0; // echo reply
      put16(reply + 2, 0);
      put16(reply + 2, checksum(reply, sizeof(echo)));
      request.slots[0].size = 20 + sizeof(echo);
      CHECK(t->writeBatch(request.slots).complete(1));
      CHECK(waitReadable(raw, 2000));
      std::uint8_t answer[100];
      const ssize_t answered = recv(raw, answer, sizeof(answer), MSG_DONTWAIT);
      close(raw);
      CHECK(answered == static_cast<ssize_t>(20 + sizeof(echo)) && answer[20] == 0 && get16(answer + 24) == 0x1234 &&
            matches(answer + 28, 16, 7));

      // A malformed packet fails its own slot; the caller goes on with the next.
      out.slots[1].data[0] = 0x00;
      const SendResult partial = t->writeBatch(std::span(out.slots).first(3));
      CHECK(partial.sent == 1 && partial.error == EINVAL);
      CHECK(t->writeBatch(std::span(out.slots).subspan(2, 1)).complete(1));
      CHECK(readUntil(*t, 2, 1500, [](const PacketSlot &s, int taken) {
              return isEchoReply(s.data, s.size, taken == 0 ? 0 : 2);
            }) == 2);

      // A reply longer than its buffer is flagged, not cut silently, and the next one is whole.
      out.slots[0].size = echoRequest(out.slots[0].data, 20, 1000);
      out.slots[1].size = echoRequest(out.slots[1].data, 21, 10);
      CHECK(t->writeBatch(std::span(out.slots).first(2)).complete(2));
      int seen = 0;
      CHECK(readUntil(*t, 2, 200, [&](const PacketSlot &s, int) {
              if (seen == 0 && s.truncated && s.size == 200 && isEchoReply(s.data, s.size, 20)) return ++seen, true;
              if (seen == 1 && !s.truncated && s.size == 38 && isEchoReply(s.data, s.size, 21)) return ++seen, true;
              return false;
            }) == 2);
      // A packet exactly the buffer's size is not truncated.
      out.slots[0].size = echoRequest(out.slots[0].data, 22, 200 - 28);
      CHECK(t->writeBatch(std::span(out.slots).first(1)).complete(1));
      CHECK(readUntil(*t, 1, 200, [](const PacketSlot &s, int) {
              return !s.truncated && s.size == 200 && isEchoReply(s.data, s.size, 22);
            }) == 1);
      return {};
    });
  }

  void adoptDescriptor() {
    RUN_IN_NAMESPACE([]() -> std::string {
      IoError error;
      auto t = configured("tst0", error);
      CHECK_OK(error);
      CHECK(t);
      // Handed over a Unix socket as the root service does.
      int pair[2];
      CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0);
      const int fd = t->fd();
      const std::uint8_t tag[] = {'t'};
      CHECK_OK(sendDescriptors(pair[0], std::span(&fd, 1), tag));
      int got[1] = {-1};
      std::uint8_t payload[1];
      const ReceivedDescriptors r = receiveDescriptors(pair[1], got, payload, error);
      CHECK_OK(error);
      CHECK(r.count == 1);
      close(pair[0]);
      close(pair[1]);
      auto adopted = TunDevice::adopt(got[0], error);
      CHECK_OK(error);
      CHECK(adopted && adopted->name() == "tst0" && adopted->index() == t->index() && adopted->mtu() == 1420);

      CHECK_OK(adopted->setUp(true));
      Ring<PacketSlot> out(1, 1500);
      out.slots[0].size = echoRequest(out.slots[0].data, 5, 32);
      CHECK(adopted->writeBatch(out.slots).complete(1));
      CHECK(readUntil(*adopted, 1, 1500, [](const PacketSlot &s, int) { return isEchoReply(s.data, s.size, 5); }) == 1);
      // Closing an adopted descriptor leaves the device to its creator.
      adopted.reset();
      auto n = Rtnetlink::open(error);
      CHECK(n && n->link(std::string("tst0")));
      // The creator's close removes it, although another copy of the descriptor is still open.
      const int copy = fcntl(t->fd(), F_DUPFD_CLOEXEC, 0);
      t.reset();
      CHECK(!n->link(std::string("tst0")));
      std::uint8_t byte;
      CHECK(read(copy, &byte, 1) < 0 && errno == EBADFD);
      close(copy);

      // Adopted as owned, its close removes it.
      auto u = configured("tst1", error);
      CHECK(u);
      auto owned = TunDevice::adopt(fcntl(u->fd(), F_DUPFD_CLOEXEC, 0), error, true);
      CHECK_OK(error);
      owned.reset();
      CHECK(!n->link(std::string("tst1")));

      // Not a tun device.
      const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
      CHECK(!TunDevice::adopt(null, error) && error.code == ENOTTY);
      CHECK(fcntl(null, F_GETFD) == -1); // taken over, so closed

      // Adopted by a process that dropped to an unprivileged user first, as the engine runs.
      auto prepared = configured("tst2", error);
      CHECK(prepared);
      const int handed = fcntl(prepared->fd(), F_DUPFD_CLOEXEC, 0);
      CHECK(setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0);
      auto unprivileged = TunDevice::adopt(handed, error);
      CHECK_OK(error);
      CHECK(unprivileged->name() == "tst2" && unprivileged->mtu() == 1420);
      CHECK(unprivileged->setMtu(1280).code == EPERM);
      out.slots[0].size = echoRequest(out.slots[0].data, 6, 32);
      CHECK(unprivileged->writeBatch(out.slots).complete(1));
      CHECK(readUntil(*unprivileged, 1, 1500,
                      [](const PacketSlot &s, int) { return isEchoReply(s.data, s.size, 6); }) == 1);
      return {};
    });
  }

  void multiQueue() {
    RUN_IN_NAMESPACE([]() -> std::string {
      IoError error;
      TunOptions options;
      options.name = "tst0";
      options.multiQueue = true;
      auto first = TunDevice::open(options, error);
      CHECK_OK(error);
      CHECK(first->multiQueue());
      auto second = first->openQueue(error);
      CHECK_OK(error);
      CHECK(second && second->name() == "tst0" && second->index() == first->index() && second->multiQueue());
      TunConfig config;
      config.mtu = 1420;
      config.addresses = {kDeviceAddress};
      CHECK_OK(first->configure(config));
      // The system's flows are spread across the queues: 32 flows, each from a socket of its own.
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr, kRemote, 4);
      for (int flow = 0; flow < 32; ++flow) {
        const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        to.sin_port = htons(static_cast<std::uint16_t>(7000 + flow));
        const std::uint8_t byte = 1;
        CHECK(sendto(udp, &byte, 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 1);
        close(udp);
      }
      int onFirst = 0, onSecond = 0;
      auto isFlow = [](const PacketSlot &s, int) { return s.size == 29 && s.data[9] == IPPROTO_UDP; };
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      Ring<PacketSlot> in(64, 1500);
      while (onFirst + onSecond < 32 && std::chrono::steady_clock::now() < deadline) {
        pollfd p[2] = {{first->fd(), POLLIN, 0}, {second->fd(), POLLIN, 0}};
        if (poll(p, 2, 100) <= 0) continue;
        for (int q = 0; q < 2; ++q) {
          const int n = (q ? *second : *first).readBatch(in.slots);
          for (int i = 0; i < n; ++i) (q ? onSecond : onFirst) += isFlow(in.slots[static_cast<std::size_t>(i)], 0);
        }
      }
      CHECK(onFirst + onSecond == 32);
      CHECK(onFirst > 0 && onSecond > 0);
      // The extra queue writes too (its answer may come on either queue).
      Ring<PacketSlot> out(1, 1500);
      out.slots[0].size = echoRequest(out.slots[0].data, 8, 16);
      CHECK(second->writeBatch(out.slots).complete(1));
      bool answered = false;
      for (int round = 0; !answered && round < 20; ++round) {
        pollfd p[2] = {{first->fd(), POLLIN, 0}, {second->fd(), POLLIN, 0}};
        if (poll(p, 2, 100) <= 0) continue;
        for (int q = 0; q < 2; ++q) {
          const int n = (q ? *second : *first).readBatch(in.slots);
          for (int i = 0; i < n; ++i) {
            const PacketSlot &slot = in.slots[static_cast<std::size_t>(i)];
            answered = answered || isEchoReply(slot.data, slot.size, 8);
          }
        }
      }
      CHECK(answered);
      // Closing the extra queue leaves the device, whose first queue then takes everything.
      second.reset();
      auto n = Rtnetlink::open(error);
      CHECK(n && n->link(std::string("tst0")));
      out.slots[0].size = echoRequest(out.slots[0].data, 9, 16);
      CHECK(first->writeBatch(out.slots).complete(1));
      CHECK(readUntil(*first, 1, 1500, [](const PacketSlot &s, int) { return isEchoReply(s.data, s.size, 9); }) == 1);
      // A single-queue device has no other queue.
      options.name = "tst1";
      options.multiQueue = false;
      auto single = TunDevice::open(options, error);
      CHECK(single && !single->openQueue(error) && error.code == EINVAL);
      return {};
    });
  }

  void tcpOffloadFromKernel() {
    // The system's own TCP run through a device with offloads: one read carries several segments,
    // and splitOffloaded() gives them back as plain packets with valid checksums, in stream order.
    RUN_IN_NAMESPACE([]() -> std::string {
      IoError error;
      auto t = configured("tst0", error, true);
      CHECK_OK(error);
      CHECK_OK(t->setOffloads(kTunOffloadChecksum | kTunOffloadTso4 | kTunOffloadTso6));
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(80);
      std::memcpy(&to.sin_addr, kRemote, 4);
      CHECK(::connect(c, reinterpret_cast<sockaddr *>(&to), sizeof(to)) < 0 && errno == EINPROGRESS);

      Ring<PacketSlot> reads(8, 65536 + kVirtioNetHeaderSize), plain(64, 1500);
      bool sawRun = false;
      // Calls each(plain packet) for every TCP packet the system sends to 10.97.0.2:80 until done().
      auto collect = [&](const std::function<void(const std::uint8_t *, std::size_t)> &each,
                         const std::function<bool()> &done) -> std::string {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
          if (!waitReadable(t->fd(), 100)) continue;
          const int n = t->readBatch(reads.slots);
          CHECK(n >= 0);
          for (int i = 0; i < n; ++i) {
            const PacketSlot &r = reads.slots[static_cast<std::size_t>(i)];
            CHECK(!r.truncated);
            const int m = splitOffloaded({r.data, r.size}, plain.slots);
            CHECK(m > 0);
            if (r.data[1] != VirtioNetHeader::GsoNone && m > 1) sawRun = true;
            for (int k = 0; k < m; ++k) {
              const PacketSlot &p = plain.slots[static_cast<std::size_t>(k)];
              if (p.size < 40 || p.data[0] != 0x45 || p.data[9] != IPPROTO_TCP || get16(p.data + 22) != 80) continue;
              CHECK(tcpChecksumsHold(p.data, p.size));
              each(p.data, p.size);
            }
          }
        }
        CHECK(done());
        return {};
      };

      // The SYN, answered from the far side with an MSS of 1400.
      std::uint16_t port = 0;
      std::uint32_t isn = 0;
      std::string failed = collect(
          [&](const std::uint8_t *p, std::size_t) {
            if (p[33] & 0x02) {
              port = get16(p + 20);
              isn = get32(p + 24);
            }
          },
          [&] { return port != 0; });
      if (!failed.empty()) return failed;
      std::uint8_t synAck[kVirtioNetHeaderSize + 44] = {};
      std::uint8_t *ip = ipv4(synAck + kVirtioNetHeaderSize, 44, IPPROTO_TCP, kRemote, kLocal) - 20;
      std::uint8_t *tcp = ip + 20;
      put16(tcp, 80);
      put16(tcp + 2, port);
      put32(tcp + 4, 5000);
      put32(tcp + 8, isn + 1);
      tcp[12] = 0x60;
      tcp[13] = 0x12; // SYN, ACK
      put16(tcp + 14, 65535);
      const std::uint8_t mss[4] = {2, 4, 0x05, 0x78};
      std::memcpy(tcp + 20, mss, 4);
      put16(tcp + 16, checksumFinish(checksumAdd({tcp, 24}, pseudoSum(ip, IPPROTO_TCP, 24))));
      PacketSlot answer{synAck, sizeof(synAck), sizeof(synAck), false};
      CHECK(t->writeBatch(std::span(&answer, 1)).complete(1));

      // Connected: 30,000 bytes sent at once go out as runs, up to the first congestion window.
      CHECK(waitWritable(c, 2000));
      std::vector<std::uint8_t> data(30000);
      fill(data.data(), data.size(), 0);
      CHECK(send(c, data.data(), data.size(), MSG_NOSIGNAL) > 0);
      std::vector<std::uint8_t> stream;
      failed = collect(
          [&](const std::uint8_t *p, std::size_t size) {
            const std::size_t headers = 20 + static_cast<std::size_t>(p[32] >> 4) * 4;
            const std::uint32_t at = get32(p + 24) - (isn + 1);
            if (size > headers && at == stream.size()) stream.insert(stream.end(), p + headers, p + size);
          },
          [&] { return stream.size() >= 4 * 1380; });
      close(c);
      if (!failed.empty()) return failed;
      CHECK(sawRun);
      CHECK(matches(stream.data(), stream.size(), 0));
      return {};
    });
  }

  void virtioHeaderSeam() {
    RUN_IN_NAMESPACE([]() -> std::string {
      IoError error;
      auto t = configured("tst0", error, true);
      CHECK_OK(error);
      CHECK(t && t->packetHeaderSize() == kVirtioNetHeaderSize);
      // Each packet comes after a header that says "not segmented"; one written likewise goes in.
      Ring<PacketSlot> out(1, 1500);
      std::memset(out.slots[0].data, 0, kVirtioNetHeaderSize);
      out.slots[0].size = kVirtioNetHeaderSize + echoRequest(out.slots[0].data + kVirtioNetHeaderSize, 9, 40);
      CHECK(t->writeBatch(out.slots).complete(1));
      CHECK(readUntil(*t, 1, 1500, [](const PacketSlot &s, int) {
              return s.size > kVirtioNetHeaderSize && s.data[1] == 0 /* VIRTIO_NET_HDR_GSO_NONE */ &&
                     isEchoReply(s.data + kVirtioNetHeaderSize, s.size - kVirtioNetHeaderSize, 9);
            }) == 1);
      // Adopted, the header size is read from the descriptor.
      auto again = TunDevice::adopt(fcntl(t->fd(), F_DUPFD_CLOEXEC, 0), error);
      CHECK(again && again->packetHeaderSize() == kVirtioNetHeaderSize);
      return {};
    });
  }
};

QTEST_APPLESS_MAIN(TestEngineTun)
#include "tst_enginetun.moc"
