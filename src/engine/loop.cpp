#include "loop.h"

#include "io_offload.h"

#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace tessel::engine {

namespace {

Instant readClock(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

NetEndpoint toNet(const SocketAddress &a) {
  const auto bytes = a.addressBytes();
  if (a.isV4()) return NetEndpoint::ipv4({bytes[0], bytes[1], bytes[2], bytes[3]}, a.port());
  std::array<std::uint8_t, 16> v6{};
  std::copy(bytes.begin(), bytes.end(), v6.begin());
  return NetEndpoint::ipv6(v6, a.port());
}

SocketAddress toSocket(const NetEndpoint &e) {
  if (!e.v6) return SocketAddress::ipv4({e.address[0], e.address[1], e.address[2], e.address[3]}, e.port);
  return SocketAddress::ipv6(e.address, e.port);
}

// Closes a descriptor when it goes.
struct Closer {
  int fd = -1;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr std::uint64_t kTagStop = ~std::uint64_t(0), kTagTimer = ~std::uint64_t(0) - 1,
                        kTagTun = ~std::uint64_t(0) - 2, kTagReady = ~std::uint64_t(0) - 3,
                        kTagPost = ~std::uint64_t(0) - 4;

// A device's pool detached however run() ends (the pool is run()'s own).
struct Detach {
  Device &device;
  ~Detach() { device.attachPool(nullptr); }
};

} // namespace

Instant bootTime() { return readClock(CLOCK_BOOTTIME); }
Instant wallOffsetNow() { return readClock(CLOCK_REALTIME) - readClock(CLOCK_BOOTTIME); }

bool resolveEndpoints(const Config &config, Device &device, bool haveV4, bool haveV6, std::string &error) {
  for (const auto &peer : config.peers) {
    if (!peer.endpoint) continue;
    const auto id = device.peerOf(peer.publicKey);
    if (!id) continue;
    if (auto literal = NetEndpoint::fromConfig(*peer.endpoint)) {
      device.setEndpoint(*id, *literal);
      continue;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(peer.endpoint->host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
      error = "cannot resolve " + peer.endpoint->host + ": " + gai_strerror(rc);
      return false;
    }
    std::optional<SocketAddress> v4, v6;
    for (addrinfo *a = found; a; a = a->ai_next) {
      auto s = SocketAddress::fromSockaddr(a->ai_addr, a->ai_addrlen);
      if (!s) continue;
      if (s->isV4() && !v4) v4 = s;
      if (s->isV6() && !v6) v6 = s;
    }
    freeaddrinfo(found);
    std::optional<SocketAddress> chosen = haveV4 && v4 ? v4 : haveV6 && v6 ? v6 : std::nullopt;
    if (!chosen) {
      error = "no usable address for " + peer.endpoint->host;
      return false;
    }
    chosen->setPort(peer.endpoint->port);
    device.setEndpoint(*id, toNet(*chosen));
  }
  return true;
}

Loop::Loop(const LoopOptions &o) : options(o) {
  stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  readyFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  postFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Loop::~Loop() {
  if (stopFd >= 0) ::close(stopFd);
  if (readyFd >= 0) ::close(readyFd);
  if (postFd >= 0) ::close(postFd);
}

void Loop::post(Task task) {
  {
    std::lock_guard lock(postMutex);
    posted.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(postFd, &one, sizeof one);
}

void Loop::runPosted(Device &device) {
  std::uint64_t v;
  [[maybe_unused]] ssize_t r = ::read(postFd, &v, sizeof v);
  {
    std::lock_guard lock(postMutex);
    running.swap(posted);
  }
  for (auto &task : running) {
    makeRoom(device);
    task(device, now);
  }
  running.clear();
}

void Loop::stop() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stopFd, &one, sizeof one);
}

LoopCounters Loop::counters() const {
  return {datagramsIn.load(std::memory_order_relaxed), datagramsOut.load(std::memory_order_relaxed),
          packetsIn.load(std::memory_order_relaxed),   packetsOut.load(std::memory_order_relaxed),
          sendDropped.load(std::memory_order_relaxed), oversizeDropped.load(std::memory_order_relaxed)};
}

namespace {

// Kernel limits of one UDP segmentation send: segments and bytes.
constexpr std::size_t kMaxRunSegments = 64, kMaxRunBytes = 65507;
// The largest read of a tun with segmentation offloads: the virtio header and 64 KiB of IP packet.
constexpr std::size_t kOffloadedRead = 65535;

std::unique_ptr<std::uint8_t[]> storage(std::size_t bytes) {
  return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[bytes]);
}

} // namespace

void Loop::allocate(const PacketTun &t) {
  const std::size_t n = std::max<std::size_t>(options.batch, 1);
  const std::size_t header = t.packetHeaderSize();
  const std::size_t mtuPacket = std::max<std::size_t>(static_cast<std::size_t>(std::max(t.mtu(), 0)), 1500);
  std::size_t packet = options.packetCapacity;
  if (packet == 0) packet = mtuPacket + header;
  std::size_t datagram = options.datagramCapacity;
  if (datagram == 0) datagram = std::max<std::size_t>(packet + 80, 2048);
  // Reads of a tun with the virtio header may be segmented: fewer slots, each a whole 64 KiB run, and
  // the packets cut from one read in `split` (one MTU-sized slot per segment).
  std::size_t inCount = n, inPacket = packet;
  if (header > 0) {
    inCount = std::max<std::size_t>(std::min(options.offloadBatch, n), 1);
    inPacket = std::max(packet, kOffloadedRead + header);
    splitPackets = storage(kMaxRunSegments * (mtuPacket + 128));
    split.assign(kMaxRunSegments, {});
    for (std::size_t i = 0; i < kMaxRunSegments; ++i) {
      split[i].data = splitPackets.get() + i * (mtuPacket + 128);
      split[i].capacity = mtuPacket + 128;
    }
  } else {
    split.clear();
  }
  // Coalesced receives hold a whole run.
  const std::size_t inDatagram = bind && bind->groEnabled() ? std::max<std::size_t>(datagram, 65535) : datagram;
  inPackets = storage(inCount * inPacket);
  outPackets = storage(n * packet);
  inDatagrams = storage(n * inDatagram);
  outDatagrams = storage(n * datagram);
  tunIn.assign(inCount, {});
  tunOut.assign(n, {});
  udpIn.assign(n, {});
  udpOut.assign(n, {});
  for (std::size_t i = 0; i < inCount; ++i) {
    tunIn[i].data = inPackets.get() + i * inPacket;
    tunIn[i].capacity = inPacket;
  }
  for (std::size_t i = 0; i < n; ++i) {
    tunOut[i].data = outPackets.get() + i * packet;
    tunOut[i].capacity = packet;
    udpIn[i].data = inDatagrams.get() + i * inDatagram;
    udpIn[i].capacity = inDatagram;
    udpOut[i].data = outDatagrams.get() + i * datagram;
    udpOut[i].capacity = datagram;
  }
  if (bind && bind->gsoEnabled()) {
    sendRuns = storage(n * kMaxRunBytes);
    runs.assign(n, {});
    runCounts.assign(n, 0);
  } else {
    sendRuns.reset();
    runs.clear();
    runCounts.clear();
  }
  tunOutCount = udpOutCount = 0;
}

void Loop::onTunRead(Device &device, const PacketSlot &slot) {
  const std::size_t h = tun->packetHeaderSize();
  if (slot.size <= h) return;
  if (h == 0) {
    packetsIn.fetch_add(1, std::memory_order_relaxed);
    device.onPacket({slot.data, slot.size}, now);
    return;
  }
  // Behind the virtio header: a plain packet, one with its checksum to finish, or a TCP run to cut.
  const int count = splitOffloaded({slot.data, slot.size}, split);
  if (count < 0) {
    oversizeDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  packetsIn.fetch_add(static_cast<std::uint64_t>(count), std::memory_order_relaxed);
  for (int k = 0; k < count; ++k) device.onPacket({split[k].data, split[k].size}, now);
}

int Loop::run(Device &device, PacketTun &t, DatagramBind &b, std::string &error) {
  tun = &t;
  bind = &b;
  allocate(t);
  Closer epoll{epoll_create1(EPOLL_CLOEXEC)};
  Closer timer{timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC)};
  if (epoll.fd < 0 || timer.fd < 0 || stopFd < 0 || postFd < 0) {
    error = std::string("epoll/timerfd/eventfd: ") + std::strerror(errno);
    return -errno;
  }
  auto watch = [&](int fd, std::uint64_t tag) {
    if (fd < 0) return true; // a fake that is always ready is not waited on
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return epoll_ctl(epoll.fd, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  bool ok = watch(stopFd, kTagStop) && watch(timer.fd, kTagTimer) && watch(t.fd(), kTagTun) && watch(postFd, kTagPost);

  std::unique_ptr<CryptoPool> workers;
  Detach detach{device};
  if (options.threads > 1) {
    if (readyFd < 0) {
      error = std::string("eventfd: ") + std::strerror(errno);
      return -errno;
    }
    PoolOptions po;
    po.threads = options.threads;
    po.slots = std::max<std::size_t>(options.poolSlots, 4 * std::max<std::size_t>(options.batch, 1) + 256);
    // One datagram or one packet with its header, padding and tag: the jobs are single messages (a
    // coalesced receive or a segmented tun read is cut before the device), whatever the read slots hold.
    po.bufferSize = std::max(udpOut[0].capacity, tunOut[0].capacity + 64);
    const int fd = readyFd;
    po.onReady = [fd] {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    };
    workers = std::make_unique<CryptoPool>(std::move(po));
    collected.assign(std::max<std::size_t>(options.batch, 1), nullptr);
    ok = ok && watch(readyFd, kTagReady);
    device.attachPool(workers.get());
  }
  pool = workers.get();
  for (std::size_t s = 0; ok && s < b.socketCount(); ++s) ok = watch(b.fd(s), s);
  if (!ok) {
    error = std::string("epoll_ctl: ") + std::strerror(errno);
    return -errno;
  }

  // What the timer is armed for (Instant::max(): disarmed), so that it is set only when that changes.
  Instant armed = Instant::max();
  bool armedValid = false;
  epoll_event events[8];
  for (;;) {
    now = bootTime();
    device.setWallOffset(wallOffsetNow());
    // The timers first: a deadline that has passed (or "at once") is served before waiting.
    for (int round = 0; round < 4; ++round) {
      const auto due = device.nextDeadline();
      if (!due || *due > now) break;
      makeRoom(device);
      device.onTimer(now);
      now = bootTime();
    }
    if (pool) completeReady(device, false);
    flushDatagrams();
    flushPackets();
    const auto due = device.nextDeadline();
    const Instant want = due ? *due : Instant::max();
    if (!armedValid || want != armed) {
      itimerspec alarm{};
      if (due) {
        const Instant at = std::max(*due, Instant(1));
        alarm.it_value.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(at).count());
        alarm.it_value.tv_nsec = static_cast<long>((at % std::chrono::seconds(1)).count());
      }
      timerfd_settime(timer.fd, TFD_TIMER_ABSTIME, &alarm, nullptr);
      armed = want;
      armedValid = true;
    }
    const int n = epoll_wait(epoll.fd, events, 8, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::string("epoll_wait: ") + std::strerror(errno);
      return -errno;
    }
    now = bootTime();
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == kTagStop) {
        std::uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(stopFd, &v, sizeof v);
        if (pool) {
          // What a worker has not taken is dropped; what finished still goes out.
          pool->stop(CryptoPool::StopMode::Drop);
          completeReady(device, false);
        }
        flushDatagrams();
        flushPackets();
        return 0;
      }
      if (tag == kTagReady) {
        std::uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(readyFd, &v, sizeof v);
        completeReady(device, false);
        continue;
      }
      if (tag == kTagPost) {
        runPosted(device);
        continue;
      }
      if (tag == kTagTimer) {
        std::uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(timer.fd, &v, sizeof v);
        armedValid = false; // re-armed above after the timers ran
        continue;
      }
      if (tag == kTagTun) {
        int rc = 0;
        // Read until the device has nothing more, each batch sealed and sent before the next.
        for (;;) {
          makeRoom(device);
          rc = t.readBatch(tunIn);
          if (rc <= 0) break;
          for (int k = 0; k < rc; ++k) {
            if (tunIn[k].truncated) {
              oversizeDropped.fetch_add(1, std::memory_order_relaxed);
              continue;
            }
            onTunRead(device, tunIn[k]);
          }
          // What the workers finished meanwhile goes out with this batch.
          if (pool) completeReady(device, false);
          flushDatagrams();
          flushPackets();
          if (static_cast<std::size_t>(rc) < tunIn.size()) break;
        }
        if (rc < 0 && rc != -EAGAIN && rc != -EINTR) {
          error = std::string("tun read: ") + std::strerror(-rc);
          return rc;
        }
        continue;
      }
      const std::size_t s = static_cast<std::size_t>(tag);
      int rc = 0;
      for (;;) {
        makeRoom(device);
        rc = b.receiveBatch(s, udpIn);
        if (rc <= 0) break;
        for (int k = 0; k < rc; ++k) {
          DatagramSlot &slot = udpIn[k];
          if (slot.truncated) {
            oversizeDropped.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          datagramsIn.fetch_add(1, std::memory_order_relaxed);
          const NetEndpoint from = toNet(slot.peer);
          if (slot.segmentSize == 0) {
            device.onDatagram(from, {slot.data, slot.size}, now);
            continue;
          }
          for (std::size_t off = 0; off < slot.size; off += slot.segmentSize) {
            const std::size_t len = std::min<std::size_t>(slot.segmentSize, slot.size - off);
            device.onDatagram(from, {slot.data + off, len}, now);
          }
        }
        if (pool) completeReady(device, false);
        flushPackets();
        flushDatagrams();
        if (static_cast<std::size_t>(rc) < udpIn.size()) break;
      }
      if (rc < 0 && rc != -EAGAIN && rc != -EINTR) {
        error = std::string("udp receive: ") + std::strerror(-rc);
        return rc;
      }
    }
  }
}

void Loop::completeReady(Device &device, bool wait) {
  if (!pool) return;
  for (;;) {
    const std::size_t n = pool->collect(collected, wait);
    if (n == 0) return;
    device.completeJobs(std::span<CryptoJob *const>(collected.data(), n), now);
    wait = false;
    if (n < collected.size()) return;
  }
}

void Loop::makeRoom(Device &device) {
  if (!pool) return;
  // A batch's packets, and a handshake's queue flushed in it, find free slots: the workers always
  // finish, so this wait is short.
  const std::size_t want = std::max<std::size_t>(options.batch, 1) + 160;
  while (pool->slotCount() - device.jobsOut() < want && device.jobsOut() > 0) {
    const std::size_t n = pool->collect(collected, true);
    if (n == 0) break;
    device.completeJobs(std::span<CryptoJob *const>(collected.data(), n), now);
  }
}

void Loop::sendDatagram(const NetEndpoint &to, std::span<const std::uint8_t> bytes) {
  if (udpOut.empty()) return;
  if (udpOutCount == udpOut.size()) flushDatagrams();
  DatagramSlot &slot = udpOut[udpOutCount];
  if (bytes.size() > slot.capacity) {
    oversizeDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::memcpy(slot.data, bytes.data(), bytes.size());
  slot.size = bytes.size();
  slot.peer = toSocket(to);
  slot.segmentSize = 0;
  ++udpOutCount;
}

void Loop::deliverPacket(std::span<const std::uint8_t> packet) {
  if (tunOut.empty()) return;
  if (tunOutCount == tunOut.size()) flushPackets();
  PacketSlot &slot = tunOut[tunOutCount];
  const std::size_t h = tun ? tun->packetHeaderSize() : 0;
  if (packet.size() + h > slot.capacity) {
    oversizeDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // With the virtio header, an all-zero one: "not segmented, checksum complete".
  std::memset(slot.data, 0, h);
  std::memcpy(slot.data + h, packet.data(), packet.size());
  slot.size = packet.size() + h;
  ++tunOutCount;
}

bool Loop::waitWritable(int fd) {
  if (fd < 0) return true;
  // A stop asked meanwhile ends the wait (the eventfd stays readable for the loop to see).
  pollfd p[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
  const int n = poll(p, 2, options.sendWaitMilliseconds);
  return n > 0 && (p[0].revents & POLLOUT) && !(p[1].revents & POLLIN);
}

std::size_t Loop::coalesceDatagrams() {
  // Consecutive datagrams to one peer of one size (the last of a run may be shorter) go as one
  // segmented send: one system call and one trip down the stack for up to 64 of them.
  std::size_t count = 0;
  std::uint8_t *buffer = sendRuns.get();
  for (std::size_t i = 0; i < udpOutCount;) {
    const DatagramSlot &first = udpOut[i];
    std::size_t j = i + 1, bytes = first.size;
    while (j < udpOutCount && j - i < kMaxRunSegments && udpOut[j].peer == first.peer && udpOut[j].size <= first.size &&
           bytes + udpOut[j].size <= kMaxRunBytes) {
      bytes += udpOut[j].size;
      ++j;
      if (udpOut[j - 1].size < first.size) break; // a shorter one ends the run
    }
    DatagramSlot &run = runs[count];
    if (j - i == 1) {
      run = first;
    } else {
      std::uint8_t *p = buffer + count * kMaxRunBytes;
      std::size_t off = 0;
      for (std::size_t k = i; k < j; ++k) {
        std::memcpy(p + off, udpOut[k].data, udpOut[k].size);
        off += udpOut[k].size;
      }
      run.data = p;
      run.capacity = kMaxRunBytes;
      run.size = off;
      run.peer = first.peer;
      run.segmentSize = static_cast<std::uint16_t>(first.size);
      run.truncated = false;
    }
    runCounts[count] = static_cast<std::uint16_t>(j - i);
    ++count;
    i = j;
  }
  return count;
}

void Loop::flushDatagrams() {
  const bool joined = !runs.empty() && udpOutCount > 1;
  const std::size_t total = joined ? coalesceDatagrams() : udpOutCount;
  const DatagramSlot *slots = joined ? runs.data() : udpOut.data();
  // Datagrams in the slots [a, b).
  auto datagrams = [&](std::size_t a, std::size_t b) -> std::uint64_t {
    if (!joined) return b - a;
    std::uint64_t d = 0;
    for (std::size_t k = a; k < b; ++k) d += runCounts[k];
    return d;
  };
  std::size_t from = 0;
  while (from < total) {
    const std::span<const DatagramSlot> rest(slots + from, total - from);
    const SendResult r = bind->sendBatch(rest);
    datagramsOut.fetch_add(datagrams(from, from + r.sent), std::memory_order_relaxed);
    from += r.sent;
    if (from == total) break;
    if (r.error == EAGAIN || r.error == EWOULDBLOCK) {
      int fd = -1;
      for (std::size_t s = 0; s < bind->socketCount(); ++s)
        if (bind->family(s) == slots[from].peer.family()) fd = bind->fd(s);
      if (waitWritable(fd)) continue;
      // Still full after the wait (or stopping): the rest of this batch is dropped, so that one stuck
      // queue costs one wait per batch, not one per datagram.
      sendDropped.fetch_add(datagrams(from, total), std::memory_order_relaxed);
      break;
    }
    sendDropped.fetch_add(datagrams(from, from + 1), std::memory_order_relaxed);
    ++from;
  }
  udpOutCount = 0;
}

void Loop::flushPackets() {
  std::size_t from = 0;
  while (from < tunOutCount) {
    const std::span<const PacketSlot> rest(tunOut.data() + from, tunOutCount - from);
    const SendResult r = tun->writeBatch(rest);
    packetsOut.fetch_add(r.sent, std::memory_order_relaxed);
    from += r.sent;
    if (from == tunOutCount) break;
    if (r.error == EAGAIN || r.error == EWOULDBLOCK) {
      if (waitWritable(tun->fd())) continue;
      sendDropped.fetch_add(tunOutCount - from, std::memory_order_relaxed);
      break;
    }
    sendDropped.fetch_add(1, std::memory_order_relaxed);
    ++from;
  }
  tunOutCount = 0;
}

} // namespace tessel::engine
