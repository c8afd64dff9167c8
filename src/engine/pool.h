#pragma once
// The data path's encryption and decryption on a fixed set of worker threads, with each peer's order
// kept.
//
// The pool owns a fixed set of job slots, each with its packet buffer, made at construction; nothing is
// allocated per packet. One thread (the data path) takes free slots (acquire), fills them and hands them
// in (submit); the workers seal or open them in parallel, each with its own AeadContext; one thread (the
// same or another) takes the finished ones back (collect), uses them and gives them back (release).
//
// Order: jobs of one flow (a peer) are collected strictly in the order they were submitted, a failed
// open in its place, so that a peer's packets leave in the order they came and its replay window is
// moved in order. Jobs of different flows may overtake each other: a slow job holds back its own flow
// only.
//
// Buffers: the message sits at the start of the buffer and the packet at kPacketOffset (behind the data
// header), so both directions work in place. Seal: the caller puts the packet at packet() and sets
// `size` to its length; after it `size` is the message's. Open: the caller puts the datagram at the
// buffer's start and sets `size` to its length; after it the padded packet is at packet() and `size` is
// its length.
//
// Back-pressure: acquire() gives at most as many slots as are free, and submit() takes at most as many
// as the order ring has room for (a flow held back by a slow job keeps its later positions); both say how
// many they took, and the caller keeps (or drops) the rest.
//
// Threads: acquire/submit/stop from one thread; collect/release from one thread (it may be the same).
// With 0 or 1 threads the jobs run on the submitting thread inside submit(), with the same results.
#include "crypto.h"
#include "messages.h"
#include "session.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace tessel::engine {

enum class CryptoOp : std::uint8_t { Seal, Open };

enum class JobStatus : std::uint8_t {
  Pending, // submitted, not finished
  Done,    // sealed or opened
  Failed,  // did not verify (open: the packet part is zeroed), or did not fit or its counter was spent (seal)
  Dropped  // the pool stopped before a worker took it
};

struct alignas(64) CryptoJob {
  static constexpr std::size_t kPacketOffset = kDataHeaderSize;

  // Filled in by the submitter.
  CryptoOp op = CryptoOp::Seal;
  std::uint64_t flow = 0;           // jobs of one flow (a peer) come back in submission order
  std::shared_ptr<Keypair> keypair; // the session's keys, held while the job is out
  std::uint32_t receiverIndex = 0;  // seal: the peer's index for us
  std::uint32_t header = 4;         // seal: the data message's header value (obfuscation's h4)
  std::uint64_t counter = 0;        // seal: taken from the keypair; open: read from the message
  std::size_t mtu = 1420;           // seal: for the padding
  std::size_t size = 0;             // in: the packet's (seal) or datagram's (open) length; out: see above
  std::uint64_t tag = 0;            // the caller's own (an endpoint's slot, a peer's index, ...)

  std::uint8_t *buffer() const { return data; }
  std::size_t capacity() const { return bytes; }
  std::uint8_t *packet() const { return data + kPacketOffset; }
  std::size_t packetCapacity() const { return bytes - kPacketOffset; }
  JobStatus status() const { return state.load(std::memory_order_acquire); }

private:
  friend class CryptoPool;
  std::uint8_t *data = nullptr;
  std::size_t bytes = 0;
  std::uint32_t slot = 0;
  std::atomic<JobStatus> state{JobStatus::Pending};
};

struct PoolOptions {
  unsigned threads = 0;          // worker threads; 0 or 1: inline on the submitting thread
  std::size_t slots = 1024;      // jobs out at once (acquired, in flight or collected, until released)
  std::size_t bufferSize = 2048; // each slot's buffer: a datagram for a 1420-byte MTU fits with room
  std::size_t claimBatch = 16;   // jobs a worker takes at a time
  // Called by a worker after it finished a batch (not in inline mode): the consumer's wake-up (an
  // eventfd written, a condition signalled). It must be cheap and must not call into the pool.
  std::function<void()> onReady;
  // For tests only: called on the worker (or inline) before each job, to give jobs random costs or hold
  // one back. Unset on the data path.
  std::function<void(const CryptoJob &)> beforeJob;
};

class CryptoPool {
public:
  explicit CryptoPool(PoolOptions options);
  ~CryptoPool(); // stop(Drop)
  CryptoPool(const CryptoPool &) = delete;
  CryptoPool &operator=(const CryptoPool &) = delete;

  // Free slots into out, from the front; returns how many (0: all slots are out, or the pool stopped).
  std::size_t acquire(std::span<CryptoJob *> out);
  // Hands in jobs from acquire(), filled in; returns how many it took from the front (fewer when the
  // order ring is full, 0 once stopped). The rest stay the caller's (submit them later, or release them).
  std::size_t submit(std::span<CryptoJob *const> jobs);
  // Finished jobs into out, each flow in submission order (status Done, Failed or Dropped); returns how
  // many. With wait, blocks until at least one is ready or nothing is in flight.
  std::size_t collect(std::span<CryptoJob *> out, bool wait = false);
  // Gives slots back (collected ones, or acquired ones never submitted) and drops their keypairs. From
  // either thread: one short lock per call.
  void release(std::span<CryptoJob *const> jobs);

  enum class StopMode { Drain, Drop };
  // Drain: the workers finish every submitted job; Drop: jobs no worker has taken complete as Dropped.
  // Then the workers are joined. The jobs stay collectable; submit() takes nothing after it. Idempotent.
  void stop(StopMode mode = StopMode::Drain);

  // True once stop() has begun (from any thread).
  bool stopRequested() const { return stopping.load(std::memory_order_acquire); }
  unsigned threads() const { return static_cast<unsigned>(workers.size()); }
  std::size_t slotCount() const { return slotsTotal; }
  // Positions of the order ring in use: jobs submitted and not yet collected, and collected ones still
  // behind an older job of another flow (0 when everything submitted was collected).
  std::size_t inFlight() const;

private:
  void workerLoop();
  void run(CryptoJob &job, AeadContext &context);
  void finish(CryptoJob &job, JobStatus status);
  std::size_t scan(std::span<CryptoJob *> out);

  PoolOptions opts;
  std::size_t slotsTotal = 0;
  std::size_t ringSize = 0; // a power of two, twice the slots or more
  std::size_t ringMask = 0;
  std::unique_ptr<CryptoJob[]> jobs;
  std::unique_ptr<std::uint8_t[]> buffers;
  std::unique_ptr<std::uint32_t[]> order;    // submission order: slot per position
  std::unique_ptr<std::uint8_t[]> taken;     // the collector's: positions already handed out
  std::unique_ptr<std::uint32_t[]> freeRing; // free slots
  std::vector<std::uint64_t> blocked;        // the collector's: flows held back in this scan
  std::mutex releasing;
  std::uint64_t scanId = 0;

  // Cursors, each on its own cache line; positions count up and never wrap (64 bits).
  alignas(64) std::atomic<std::uint64_t> head{0};      // submitted (submitter)
  alignas(64) std::atomic<std::uint64_t> claimed{0};   // taken by workers
  alignas(64) std::atomic<std::uint64_t> tail{0};      // every position before it collected (collector)
  alignas(64) std::atomic<std::uint64_t> freeIn{0};    // released (collector)
  alignas(64) std::atomic<std::uint64_t> freeOut{0};   // acquired (submitter)
  alignas(64) std::atomic<std::uint32_t> wake{0};      // the workers sleep on it
  alignas(64) std::atomic<std::uint64_t> completed{0}; // the collector sleeps on it
  std::atomic<bool> stopping{false};
  std::atomic<bool> dropping{false};
  bool stopped = false;

  AeadContext inlineContext;
  std::vector<std::thread> workers;
};

} // namespace tessel::engine
