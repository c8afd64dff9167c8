// The engine's UDP underlay on the loopback: datagrams of 1420 bytes moved from one bind to another
// per system call batch (recvmmsg/sendmmsg), and with the kernel's segmentation offload to a
// coalescing receiver; and the cutting of a TCP run read from the tun with offloads. Items are
// datagrams or packets; the figures are in docs/performance.md.
#include "engine/io_offload.h"
#include "engine/io_tun.h"
#include "engine/io_udp.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace tessel::engine;

namespace {

constexpr std::size_t kDatagram = 1420;

struct Pair {
  explicit Pair(const UdpOptions &options) {
    IoError error;
    const SocketAddress local = SocketAddress::ipv4({127, 0, 0, 1}, 0);
    a = UdpBind::open(local, SocketAddress(), options, error);
    b = UdpBind::open(local, SocketAddress(), options, error);
  }
  std::unique_ptr<UdpBind> a, b;
};

struct Slots {
  Slots(std::size_t count, std::size_t capacity) : storage(count * capacity), slots(count) {
    for (std::size_t i = 0; i < count; ++i) slots[i] = DatagramSlot{storage.data() + i * capacity, capacity};
  }
  std::vector<std::uint8_t> storage;
  std::vector<DatagramSlot> slots;
};

// Receives until `want` datagrams (counting coalesced pieces) have arrived.
bool drain(UdpBind &b, Slots &in, std::size_t want) {
  std::size_t got = 0;
  for (int spins = 0; got < want && spins < 1000000; ++spins) {
    const int n = b.receiveBatch(0, in.slots);
    if (n < 0) return false;
    for (int i = 0; i < n; ++i) {
      const DatagramSlot &s = in.slots[static_cast<std::size_t>(i)];
      got += s.segmentSize ? (s.size + s.segmentSize - 1) / s.segmentSize : 1;
    }
  }
  return got == want;
}

void BM_UdpBatch(benchmark::State &state) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  UdpOptions options;
  options.maxBatch = batch;
  Pair p(options);
  if (!p.a || !p.b) return state.SkipWithError("bind");
  Slots out(batch, kDatagram), in(batch, 2048);
  for (auto &s : out.slots) {
    s.size = kDatagram;
    s.peer = p.b->socket(0).localAddress();
  }
  for (auto _ : state) {
    if (!p.a->sendBatch(out.slots).complete(batch)) return state.SkipWithError("send");
    if (!drain(*p.b, in, batch)) return state.SkipWithError("receive");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * kDatagram));
}
BENCHMARK(BM_UdpBatch)->Arg(1)->Arg(8)->Arg(32)->Arg(128);

void BM_UdpSegmented(benchmark::State &state) {
  if (!UdpSocket::kernelHasGso() || !UdpSocket::kernelHasGro()) return state.SkipWithError("no GSO/GRO");
  const auto segments = static_cast<std::size_t>(state.range(0));
  UdpOptions options;
  options.gso = options.gro = true;
  Pair p(options);
  if (!p.a || !p.b) return state.SkipWithError("bind");
  Slots out(1, segments * kDatagram), in(8, 65535);
  out.slots[0].size = segments * kDatagram;
  out.slots[0].segmentSize = kDatagram;
  out.slots[0].peer = p.b->socket(0).localAddress();
  for (auto _ : state) {
    if (!p.a->sendBatch(out.slots).complete(1)) return state.SkipWithError("send");
    if (!drain(*p.b, in, segments)) return state.SkipWithError("receive");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * segments));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * segments * kDatagram));
}
BENCHMARK(BM_UdpSegmented)->Arg(8)->Arg(32)->Arg(44);

// A TCP run over IPv4 of `segments` segments of 1380 bytes, as the tun hands it with TSO, cut into
// plain packets with their checksums.
void BM_SplitOffloaded(benchmark::State &state) {
  const auto segments = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kMss = 1380, kHeaders = 40;
  std::vector<std::uint8_t> run(kVirtioNetHeaderSize + kHeaders + segments * kMss, 0x5a);
  VirtioNetHeader h;
  h.flags = VirtioNetHeader::kNeedsChecksum;
  h.gsoType = VirtioNetHeader::GsoTcpV4;
  h.headerLength = kHeaders;
  h.gsoSize = kMss;
  h.checksumStart = 20;
  h.checksumOffset = 16;
  h.write(run);
  std::uint8_t *ip = run.data() + kVirtioNetHeaderSize;
  ip[0] = 0x45;
  ip[9] = 6;
  ip[20 + 12] = 0x50;
  Slots out(segments, 1500);
  std::vector<PacketSlot> slots(segments);
  for (std::size_t i = 0; i < segments; ++i) slots[i] = PacketSlot{out.slots[i].data, 1500};
  for (auto _ : state) {
    if (splitOffloaded(run, slots) != static_cast<int>(segments)) return state.SkipWithError("split");
    benchmark::DoNotOptimize(slots[0].data[36]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * segments));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * segments * kMss));
}
BENCHMARK(BM_SplitOffloaded)->Arg(5)->Arg(44);

} // namespace
