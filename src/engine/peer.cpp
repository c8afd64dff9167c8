#include "peer.h"

#include <arpa/inet.h>

namespace tessel::engine {

NetEndpoint NetEndpoint::ipv4(std::array<std::uint8_t, 4> a, std::uint16_t p) {
  NetEndpoint e;
  std::copy(a.begin(), a.end(), e.address.begin());
  e.port = p;
  return e;
}

NetEndpoint NetEndpoint::ipv6(const std::array<std::uint8_t, 16> &a, std::uint16_t p) {
  NetEndpoint e;
  e.v6 = true;
  e.address = a;
  e.port = p;
  return e;
}

std::optional<NetEndpoint> NetEndpoint::fromConfig(const Endpoint &e) {
  if (e.kind == Endpoint::Kind::Name || e.port == 0) return std::nullopt;
  NetEndpoint out;
  out.v6 = e.kind == Endpoint::Kind::IPv6;
  out.port = e.port;
  if (inet_pton(out.v6 ? AF_INET6 : AF_INET, e.host.c_str(), out.address.data()) != 1) return std::nullopt;
  return out;
}

std::string NetEndpoint::toString() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(v6 ? AF_INET6 : AF_INET, address.data(), text, sizeof text)) return {};
  return v6 ? "[" + std::string(text) + "]:" + std::to_string(port) : std::string(text) + ":" + std::to_string(port);
}

std::size_t NetEndpoint::subject(std::array<std::uint8_t, 18> &out) const {
  const std::size_t n = v6 ? 16 : 4;
  std::copy(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(n), out.begin());
  out[n] = static_cast<std::uint8_t>(port >> 8);
  out[n + 1] = static_cast<std::uint8_t>(port);
  return n + 2;
}

void PeerStats::received(std::size_t bytes) {
  rxBytes.fetch_add(bytes, std::memory_order_relaxed);
  rxPackets.fetch_add(1, std::memory_order_relaxed);
}

void PeerStats::sent(std::size_t bytes) {
  txBytes.fetch_add(bytes, std::memory_order_relaxed);
  txPackets.fetch_add(1, std::memory_order_relaxed);
}

void PeerStats::setEndpoint(const std::optional<NetEndpoint> &e) {
  // One writer (the device's thread); readers retry while the count is odd or has moved.
  const std::uint32_t s = sequence.load(std::memory_order_relaxed);
  sequence.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  std::uint64_t w[2] = {0, 0};
  std::uint32_t port = 0;
  if (e) {
    for (int i = 0; i < 16; ++i) w[i / 8] |= std::uint64_t(e->address[static_cast<std::size_t>(i)]) << (8 * (i % 8));
    port = e->port | (e->v6 ? 1u << 16 : 0u) | 1u << 17;
  }
  endpointWords[0].store(w[0], std::memory_order_relaxed);
  endpointWords[1].store(w[1], std::memory_order_relaxed);
  endpointPort.store(port, std::memory_order_relaxed);
  sequence.store(s + 2, std::memory_order_release);
}

PeerCounters PeerStats::read() const {
  PeerCounters c;
  c.rxBytes = rxBytes.load(std::memory_order_relaxed);
  c.txBytes = txBytes.load(std::memory_order_relaxed);
  c.rxPackets = rxPackets.load(std::memory_order_relaxed);
  c.txPackets = txPackets.load(std::memory_order_relaxed);
  c.latestHandshake = latestHandshake.load(std::memory_order_relaxed);
  std::uint64_t w[2];
  std::uint32_t port;
  for (;;) {
    const std::uint32_t before = sequence.load(std::memory_order_acquire);
    w[0] = endpointWords[0].load(std::memory_order_relaxed);
    w[1] = endpointWords[1].load(std::memory_order_relaxed);
    port = endpointPort.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (!(before & 1) && sequence.load(std::memory_order_relaxed) == before) break;
  }
  if (port & (1u << 17)) {
    NetEndpoint e;
    e.v6 = (port & (1u << 16)) != 0;
    e.port = static_cast<std::uint16_t>(port);
    for (int i = 0; i < 16; ++i)
      e.address[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(w[i / 8] >> (8 * (i % 8)));
    c.endpoint = e;
  }
  return c;
}

} // namespace tessel::engine
