// The engine's protocol core alone (no I/O): a data message sealed and opened with a fresh libcrypto
// context per packet and with one kept per worker, a whole handshake, and data messages sealed through the
// worker pool (inline, and on 2, 4 and 8 threads). Figures in docs/performance.md.
#include "engine/engine.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace tessel::engine;

namespace {

Secret counting(std::uint8_t first) {
  std::array<std::uint8_t, 32> a;
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(first + i);
  return Secret(a);
}

void BM_SealData(benchmark::State &state) {
  const bool reuse = state.range(1) != 0;
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const Secret key = counting(0x21);
  std::vector<std::uint8_t> packet(size, 0x45), out(dataMessageSize(size, 1420));
  AeadContext context;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    const auto n = sealData(key, 1, counter++, 4, packet, 1420, out, reuse ? &context : nullptr);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_SealData)->ArgNames({"bytes", "reused"})->Args({1420, 0})->Args({1420, 1})->Args({64, 0})->Args({64, 1});

void BM_OpenData(benchmark::State &state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const Secret key = counting(0x21);
  std::vector<std::uint8_t> packet(size, 0x45), msg(dataMessageSize(size, 1420)), out(msg.size());
  AeadContext context;
  sealData(key, 1, 7, 4, packet, 1420, msg, &context);
  ReplayWindow window;
  for (auto _ : state) {
    window.reset();
    const auto h = peekData(msg);
    const bool fresh = window.wouldAccept(h->counter);
    const auto n = openData(key, msg, out, &context);
    window.accept(h->counter);
    benchmark::DoNotOptimize(fresh);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_OpenData)->ArgName("bytes")->Arg(1420)->Arg(64);

void BM_Handshake(benchmark::State &state) {
  // Initiation, its mac1 check and consumption, the response, its check and consumption: both ends'
  // whole work for one session, fresh ephemerals drawn each time.
  const Identity initiator = *Identity::fromPrivate(counting(0x10));
  const Identity responder = *Identity::fromPrivate(counting(0x30));
  const PeerKeys toResponder = *PeerKeys::make(initiator, responder.publicKey);
  HandshakePeer toInitiator{*PeerKeys::make(responder, initiator.publicKey), {}};
  CookieJar ijar, rjar;
  CookieChecker rchecks(responder), ichecks(initiator);
  std::int64_t seconds = 1700000000;
  for (auto _ : state) {
    Secret ei, er;
    generatePrivateKey(ei);
    generatePrivateKey(er);
    std::array<std::uint8_t, kInitiationSize> init;
    std::array<std::uint8_t, kResponseSize> resp;
    HandshakeState is, rs;
    HandshakePeer *matched = nullptr;
    SessionKeys ik, rk;
    createInitiation(initiator, toResponder, 1, ei, Timestamp::fromUnix(++seconds, 0), 1, init, is);
    ijar.stamp(init, toResponder.mac1Key, Instant(0));
    rchecks.check(init, {}, Instant(0));
    consumeInitiation(
        responder, init, Instant(std::chrono::seconds(seconds)), [&](const PublicKey &) { return &toInitiator; }, rs,
        &matched);
    createResponse(rs, toInitiator.keys, 2, er, 2, resp, rk);
    rjar.stamp(resp, toInitiator.keys.mac1Key, Instant(0));
    ichecks.check(resp, {}, Instant(0));
    const bool ok = consumeResponse(is, initiator, toResponder, resp, ik);
    if (!ok) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshake);

void BM_PoolSeal(benchmark::State &state) {
  // The data path's pattern: slots acquired a batch at a time, the packet copied in (as a tun read would
  // put it), submitted, the finished ones collected in order and released. Packets of 4 peers; wall time,
  // as the work is on the workers. 1 thread is inline (on the submitting thread), as 0 is.
  const unsigned threads = static_cast<unsigned>(state.range(0));
  constexpr std::size_t kSize = 1420, kBatch = 64, kPeers = 4;
  CryptoPool pool({.threads = threads, .slots = 1024});
  std::vector<std::shared_ptr<Keypair>> keypairs;
  for (std::size_t p = 0; p < kPeers; ++p) {
    SessionKeys k;
    k.sending = counting(static_cast<std::uint8_t>(0x21 + p));
    k.remoteIndex = static_cast<std::uint32_t>(p + 1);
    keypairs.push_back(std::make_shared<Keypair>(k, Instant{}));
  }
  std::vector<std::uint8_t> packet(kSize, 0x45);
  std::vector<CryptoJob *> slots(kBatch), done(kBatch), waiting;
  std::uint64_t counter = 0;
  std::int64_t sealed = 0;
  for (auto _ : state) {
    bool moved = false;
    if (waiting.empty()) {
      const std::size_t k = pool.acquire(slots);
      for (std::size_t i = 0; i < k; ++i) {
        CryptoJob &job = *slots[i];
        const std::size_t peer = counter % kPeers;
        job.op = CryptoOp::Seal;
        job.flow = peer;
        job.keypair = keypairs[peer];
        job.receiverIndex = static_cast<std::uint32_t>(peer + 1);
        job.counter = counter++ / kPeers;
        job.size = kSize;
        std::memcpy(job.packet(), packet.data(), kSize);
      }
      waiting.assign(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(k));
      moved = k > 0;
    }
    const std::size_t s = pool.submit(waiting);
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(s));
    const std::size_t c = pool.collect(done, !moved && s == 0);
    for (std::size_t i = 0; i < c; ++i)
      if (done[i]->status() != JobStatus::Done) state.SkipWithError("seal failed");
    pool.release(std::span(done).first(c));
    sealed += static_cast<std::int64_t>(c);
  }
  state.SetItemsProcessed(sealed);
  state.SetBytesProcessed(sealed * static_cast<std::int64_t>(kSize));
}
BENCHMARK(BM_PoolSeal)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

} // namespace
