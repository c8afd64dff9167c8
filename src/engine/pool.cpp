#include "pool.h"

#include "transport.h"

#include <algorithm>
#include <bit>

namespace tessel::engine {

namespace {

constexpr std::size_t kBlockedSize = 256; // flows are hashed into it; a collision only holds one back longer

std::size_t blockedIndex(std::uint64_t flow) {
  return static_cast<std::size_t>((flow * 0x9e3779b97f4a7c15ULL) >> 56) & (kBlockedSize - 1);
}

constexpr int kSpins = 2000; // about 10-40 µs of pause instructions

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

} // namespace

CryptoPool::CryptoPool(PoolOptions options) : opts(std::move(options)) {
  slotsTotal = std::max<std::size_t>(opts.slots, 1);
  ringSize = std::bit_ceil(slotsTotal * 2);
  ringMask = ringSize - 1;
  opts.claimBatch = std::max<std::size_t>(opts.claimBatch, 1);
  const std::size_t stride = (std::max<std::size_t>(opts.bufferSize, kDataMinSize + 64) + 63) / 64 * 64;

  jobs = std::make_unique<CryptoJob[]>(slotsTotal);
  buffers = std::make_unique<std::uint8_t[]>(stride * slotsTotal);
  order = std::make_unique<std::uint32_t[]>(ringSize);
  taken = std::make_unique<std::uint8_t[]>(ringSize);
  freeRing = std::make_unique<std::uint32_t[]>(ringSize);
  blocked.assign(kBlockedSize, 0);
  for (std::size_t i = 0; i < slotsTotal; ++i) {
    jobs[i].data = buffers.get() + i * stride;
    jobs[i].bytes = stride;
    jobs[i].slot = static_cast<std::uint32_t>(i);
    freeRing[i] = static_cast<std::uint32_t>(i);
  }
  freeIn.store(slotsTotal, std::memory_order_release);

  if (opts.threads >= 2) {
    workers.reserve(opts.threads);
    for (unsigned i = 0; i < opts.threads; ++i) workers.emplace_back([this] { workerLoop(); });
  }
}

CryptoPool::~CryptoPool() { stop(StopMode::Drop); }

std::size_t CryptoPool::acquire(std::span<CryptoJob *> out) {
  if (stopping.load(std::memory_order_relaxed)) return 0;
  const std::uint64_t from = freeOut.load(std::memory_order_relaxed);
  const std::uint64_t available = freeIn.load(std::memory_order_acquire) - from;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(available, out.size()));
  for (std::size_t i = 0; i < n; ++i) {
    CryptoJob &job = jobs[freeRing[(from + i) & ringMask]];
    job.state.store(JobStatus::Pending, std::memory_order_relaxed);
    out[i] = &job;
  }
  freeOut.store(from + n, std::memory_order_release);
  return n;
}

std::size_t CryptoPool::submit(std::span<CryptoJob *const> batch) {
  if (stopping.load(std::memory_order_relaxed)) return 0;
  const std::uint64_t h = head.load(std::memory_order_relaxed);
  const std::uint64_t room = ringSize - (h - tail.load(std::memory_order_acquire));
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, batch.size()));
  if (n == 0) return 0;
  for (std::size_t i = 0; i < n; ++i) {
    CryptoJob &job = *batch[i];
    job.state.store(JobStatus::Pending, std::memory_order_relaxed);
    order[(h + i) & ringMask] = job.slot;
  }
  if (workers.empty()) {
    for (std::size_t i = 0; i < n; ++i) run(*batch[i], inlineContext);
    head.store(h + n, std::memory_order_release);
    completed.fetch_add(n, std::memory_order_release);
    completed.notify_one();
    return n;
  }
  head.store(h + n, std::memory_order_release);
  wake.fetch_add(1, std::memory_order_release);
  // A worker that finds more than its share wakes the next one (workerLoop).
  wake.notify_one();
  return n;
}

void CryptoPool::workerLoop() {
  AeadContext context;
  const std::uint64_t share = opts.threads;
  for (;;) {
    const std::uint32_t seen = wake.load(std::memory_order_acquire);
    for (;;) {
      if (dropping.load(std::memory_order_relaxed)) return;
      const std::uint64_t h = head.load(std::memory_order_acquire);
      std::uint64_t c = claimed.load(std::memory_order_relaxed);
      if (c >= h) break;
      const std::uint64_t n = std::clamp<std::uint64_t>((h - c + share - 1) / share, 1, opts.claimBatch);
      if (!claimed.compare_exchange_weak(c, c + n, std::memory_order_acq_rel, std::memory_order_relaxed)) continue;
      if (c + n < h) {
        wake.fetch_add(1, std::memory_order_release);
        wake.notify_one();
      }
      for (std::uint64_t p = c; p < c + n; ++p) {
        CryptoJob &job = jobs[order[p & ringMask]];
        if (dropping.load(std::memory_order_relaxed)) finish(job, JobStatus::Dropped);
        else run(job, context);
      }
      completed.fetch_add(n, std::memory_order_release);
      completed.notify_one();
      if (opts.onReady) opts.onReady();
    }
    if (stopping.load(std::memory_order_acquire) &&
        claimed.load(std::memory_order_acquire) >= head.load(std::memory_order_acquire))
      return;
    // A short spin first: under load the next batch comes within microseconds, and a sleep and wake-up
    // through the kernel cost more than that.
    for (int i = 0; i < kSpins && wake.load(std::memory_order_acquire) == seen; ++i) pause();
    wake.wait(seen, std::memory_order_acquire);
  }
}

void CryptoPool::run(CryptoJob &job, AeadContext &context) {
  if (opts.beforeJob) opts.beforeJob(job);
  const Keypair *keypair = job.keypair.get();
  if (!keypair) return finish(job, JobStatus::Failed);
  if (job.op == CryptoOp::Seal) {
    if (job.size > job.packetCapacity()) return finish(job, JobStatus::Failed);
    const std::size_t n = sealData(keypair->keys.sending, job.receiverIndex, job.counter, job.header,
                                   {job.packet(), job.size}, job.mtu, {job.data, job.bytes}, &context);
    if (n == 0) return finish(job, JobStatus::Failed);
    job.size = n;
    return finish(job, JobStatus::Done);
  }
  if (job.size > job.bytes || job.size < kDataMinSize) return finish(job, JobStatus::Failed);
  const std::span<const std::uint8_t> msg(job.data, job.size);
  job.counter = peekData(msg)->counter;
  // In place: the payload is opened where it lies, behind the header.
  const auto n = openData(keypair->keys.receiving, msg, {job.packet(), job.packetCapacity()}, &context);
  if (!n) return finish(job, JobStatus::Failed);
  job.size = *n;
  finish(job, JobStatus::Done);
}

void CryptoPool::finish(CryptoJob &job, JobStatus status) { job.state.store(status, std::memory_order_release); }

std::size_t CryptoPool::scan(std::span<CryptoJob *> out) {
  const std::uint64_t h = head.load(std::memory_order_acquire);
  std::uint64_t t = tail.load(std::memory_order_relaxed);
  bool advancing = true; // every position before p is handed out
  std::size_t k = 0;
  ++scanId;
  for (std::uint64_t p = t; p < h && k < out.size(); ++p) {
    std::uint8_t &handed = taken[p & ringMask];
    if (handed) {
      if (advancing) {
        handed = 0;
        t = p + 1;
      }
      continue;
    }
    CryptoJob &job = jobs[order[p & ringMask]];
    std::uint64_t &held = blocked[blockedIndex(job.flow)];
    if (held == scanId || job.state.load(std::memory_order_acquire) == JobStatus::Pending) {
      // The flow's later jobs wait behind this one.
      held = scanId;
      advancing = false;
      continue;
    }
    out[k++] = &job;
    if (advancing) t = p + 1;
    else handed = 1;
  }
  // Positions already handed out right behind the last one taken.
  while (advancing && t < h && taken[t & ringMask]) taken[t++ & ringMask] = 0;
  tail.store(t, std::memory_order_release);
  return k;
}

std::size_t CryptoPool::collect(std::span<CryptoJob *> out, bool wait) {
  for (;;) {
    const std::uint64_t seen = completed.load(std::memory_order_acquire);
    const std::size_t n = scan(out);
    if (n > 0 || !wait || out.empty()) return n;
    if (tail.load(std::memory_order_relaxed) == head.load(std::memory_order_acquire)) return 0;
    for (int i = 0; i < kSpins && completed.load(std::memory_order_acquire) == seen; ++i) pause();
    completed.wait(seen, std::memory_order_acquire);
  }
}

void CryptoPool::release(std::span<CryptoJob *const> batch) {
  const std::lock_guard lock(releasing);
  const std::uint64_t at = freeIn.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i]->keypair.reset();
    freeRing[(at + i) & ringMask] = batch[i]->slot;
  }
  freeIn.store(at + batch.size(), std::memory_order_release);
}

void CryptoPool::stop(StopMode mode) {
  if (stopped) return;
  stopped = true;
  if (mode == StopMode::Drop) dropping.store(true, std::memory_order_relaxed);
  stopping.store(true, std::memory_order_release);
  wake.fetch_add(1, std::memory_order_release);
  wake.notify_all();
  for (auto &worker : workers) worker.join();
  // Jobs no worker took (Drop) complete as Dropped, so that they can be collected and released.
  const std::uint64_t h = head.load(std::memory_order_relaxed);
  std::uint64_t c = claimed.load(std::memory_order_relaxed);
  if (c < h) {
    for (; c < h; ++c) finish(jobs[order[c & ringMask]], JobStatus::Dropped);
    claimed.store(h, std::memory_order_relaxed);
    completed.fetch_add(1, std::memory_order_release);
    completed.notify_all();
  }
  inlineContext.clear();
}

std::size_t CryptoPool::inFlight() const {
  return static_cast<std::size_t>(head.load(std::memory_order_acquire) - tail.load(std::memory_order_acquire));
}

} // namespace tessel::engine
