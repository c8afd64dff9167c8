// The worker pool that seals and opens data messages: results byte for byte those of sealData/openData on
// one thread, inline and with workers alike; each flow's order kept under many threads and random job
// costs while a slow flow holds back no other; a tampered message failing in its place; back-pressure of
// the slots and of the order ring; stopping with jobs in flight.
#include "engineio/allocations.h"
#include "enginetest.h"

#include "engine/pool.h"
#include "engine/transport.h"

#include <QtTest>

#include <chrono>
#include <map>
#include <random>
#include <thread>

using namespace tessel::engine;
using namespace tessel::test;

namespace {

std::shared_ptr<Keypair> keypairOf(std::uint8_t seed) {
  SessionKeys k;
  // The same key both ways, so that what a pool seals it can open again.
  k.sending = countingSecret(seed);
  k.receiving = countingSecret(seed);
  k.localIndex = seed;
  k.remoteIndex = seed + 1000u;
  return std::make_shared<Keypair>(k, Instant{});
}

struct Input {
  CryptoOp op = CryptoOp::Seal;
  std::uint64_t flow = 0;
  std::shared_ptr<Keypair> keypair;
  std::uint64_t counter = 0;
  std::vector<std::uint8_t> bytes; // the packet (seal) or the message (open)
};

struct Result {
  std::uint64_t tag = 0;
  std::uint64_t flow = 0;
  JobStatus status = JobStatus::Pending;
  std::uint64_t counter = 0;
  std::vector<std::uint8_t> bytes; // the message (seal) or the padded packet (open)
  bool operator==(const Result &) const = default;
};

constexpr std::size_t kMtu = 1420;

// What one thread with no pool makes of an input.
Result plain(const Input &in, std::uint64_t tag) {
  Result r{tag, in.flow, JobStatus::Failed, in.counter, {}};
  if (in.op == CryptoOp::Seal) {
    std::vector<std::uint8_t> out(dataMessageSize(in.bytes.size(), kMtu));
    const std::size_t n =
        sealData(in.keypair->keys.sending, in.keypair->keys.remoteIndex, in.counter, 4, in.bytes, kMtu, out);
    if (n == 0) return r;
    out.resize(n);
    r.status = JobStatus::Done;
    r.bytes = std::move(out);
    return r;
  }
  std::vector<std::uint8_t> out(in.bytes.size());
  r.counter = peekData(in.bytes)->counter;
  const auto n = openData(in.keypair->keys.receiving, in.bytes, out);
  if (!n) return r;
  out.resize(*n);
  r.status = JobStatus::Done;
  r.bytes = std::move(out);
  return r;
}

void fill(CryptoJob &job, const Input &in, std::uint64_t tag) {
  job.op = in.op;
  job.flow = in.flow;
  job.keypair = in.keypair;
  job.receiverIndex = in.keypair->keys.remoteIndex;
  job.header = 4;
  job.counter = in.counter;
  job.mtu = kMtu;
  job.size = in.bytes.size();
  job.tag = tag;
  std::uint8_t *at = in.op == CryptoOp::Seal ? job.packet() : job.buffer();
  std::copy(in.bytes.begin(), in.bytes.end(), at);
}

Result resultOf(const CryptoJob &job) {
  Result r{job.tag, job.flow, job.status(), job.counter, {}};
  if (r.status == JobStatus::Done) {
    const std::uint8_t *at = job.op == CryptoOp::Seal ? job.buffer() : job.packet();
    r.bytes.assign(at, at + job.size);
  }
  return r;
}

// Every input through the pool in order, in batches, as the data path would: slots acquired and filled,
// submitted as far as the pool takes them, finished ones collected and released. Results in the order
// collected.
std::vector<Result> pump(CryptoPool &pool, const std::vector<Input> &inputs, std::size_t batchSize = 32) {
  std::vector<CryptoJob *> slots(batchSize), done(batchSize), waiting;
  std::vector<Result> results;
  std::size_t next = 0;
  while (results.size() < inputs.size()) {
    bool moved = false;
    if (waiting.empty() && next < inputs.size()) {
      const std::size_t k = pool.acquire(std::span(slots).first(std::min(batchSize, inputs.size() - next)));
      for (std::size_t i = 0; i < k; ++i, ++next) fill(*slots[i], inputs[next], next);
      waiting.assign(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(k));
      moved = k > 0;
    }
    if (!waiting.empty()) {
      const std::size_t s = pool.submit(waiting);
      waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(s));
      moved = moved || s > 0;
    }
    const std::size_t c = pool.collect(done, !moved);
    for (std::size_t i = 0; i < c; ++i) results.push_back(resultOf(*done[i]));
    pool.release(std::span(done).first(c));
  }
  return results;
}

// Random packets of `flows` flows (one keypair each), each flow's counters counting up from 0.
std::vector<Input> randomPackets(std::size_t count, std::size_t flows, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::shared_ptr<Keypair>> keypairs;
  for (std::size_t f = 0; f < flows; ++f) keypairs.push_back(keypairOf(static_cast<std::uint8_t>(0x40 + 8 * f)));
  std::vector<std::uint64_t> counters(flows, 0);
  std::vector<Input> inputs(count);
  for (auto &in : inputs) {
    const std::size_t f = random() % flows;
    in.flow = f;
    in.keypair = keypairs[f];
    in.counter = counters[f]++;
    // Keepalives (empty), small packets and full ones.
    const std::size_t size = random() % 4 == 0 ? random() % 2 * kMtu : random() % (kMtu + 1);
    in.bytes.resize(size);
    for (auto &b : in.bytes) b = static_cast<std::uint8_t>(random());
  }
  return inputs;
}

std::vector<Input> sealedOf(const std::vector<Input> &packets) {
  std::vector<Input> messages = packets;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    messages[i].op = CryptoOp::Open;
    messages[i].bytes = plain(packets[i], i).bytes;
  }
  return messages;
}

// Each tag once, and each flow's tags in increasing order (inputs are submitted in tag order).
void checkOrder(const std::vector<Result> &results, std::size_t count) {
  std::vector<int> seen(count, 0);
  std::map<std::uint64_t, std::int64_t> last;
  for (const auto &r : results) {
    QVERIFY(r.tag < count);
    QCOMPARE(++seen[r.tag], 1);
    auto it = last.find(r.flow);
    if (it != last.end()) QVERIFY2(static_cast<std::int64_t>(r.tag) > it->second, "a flow's order broken");
    last[r.flow] = static_cast<std::int64_t>(r.tag);
  }
  QCOMPARE(results.size(), count);
}

std::vector<Result> byTag(std::vector<Result> results) {
  std::sort(results.begin(), results.end(), [](const Result &a, const Result &b) { return a.tag < b.tag; });
  return results;
}

// A cost that differs from job to job: mostly nothing, sometimes a spin, now and then a sleep.
void randomCost(const CryptoJob &job) {
  const std::uint64_t h = (job.tag + 1) * 0x9e3779b97f4a7c15ULL >> 40;
  if (h % 61 == 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(50 + h % 200));
  } else if (h % 5 == 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(h % 20);
    while (std::chrono::steady_clock::now() < until) {
    }
  } else if (h % 7 == 0) {
    std::this_thread::yield();
  }
}

// A gate the hook waits at until the test opens it.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> waiting{0};
  void pass() {
    waiting.fetch_add(1);
    while (!open.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    waiting.fetch_sub(1);
  }
};

// Opens the gate when the test leaves, also on a failed check, so that the pool's workers can be joined.
struct OpenOnExit {
  Gate &gate;
  ~OpenOnExit() { gate.open = true; }
};

// Polls until cond holds or 20 s went by (a guard against a hang, not a timing).
template <class F> bool eventually(F cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

} // namespace

class TestEnginePool : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void matchesPlain_data();
  void matchesPlain();
  void orderPerFlow_data();
  void orderPerFlow();
  void slowFlowHoldsBackOnlyItself();
  void tamperedInMiddle_data();
  void tamperedInMiddle();
  void sealRefusedInPlace();
  void noAllocationPerPacket();
  void backPressure();
  void stopDrains();
  void stopDrops();
};

void TestEnginePool::matchesPlain_data() {
  QTest::addColumn<unsigned>("threads");
  QTest::newRow("inline, 0") << 0u;
  QTest::newRow("inline, 1") << 1u;
  QTest::newRow("2 threads") << 2u;
  QTest::newRow("4 threads") << 4u;
  QTest::newRow("8 threads") << 8u;
}

void TestEnginePool::matchesPlain() {
  QFETCH(unsigned, threads);
  const auto packets = randomPackets(1500, 3, 7);
  const auto messages = sealedOf(packets);

  std::vector<Result> sealedPlain, openedPlain;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    sealedPlain.push_back(plain(packets[i], i));
    openedPlain.push_back(plain(messages[i], i));
    QCOMPARE(openedPlain.back().status, JobStatus::Done);
  }

  CryptoPool pool({.threads = threads, .slots = 64});
  QCOMPARE(pool.threads(), threads >= 2 ? threads : 0u);
  const auto sealed = pump(pool, packets);
  checkOrder(sealed, packets.size());
  QVERIFY(byTag(sealed) == sealedPlain);
  const auto opened = pump(pool, messages);
  checkOrder(opened, messages.size());
  QVERIFY(byTag(opened) == openedPlain);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // The opened packet is the original with its padding.
    const auto &p = packets[i].bytes;
    QCOMPARE(openedPlain[i].bytes.size(), paddedSize(p.size(), kMtu));
    QVERIFY(std::equal(p.begin(), p.end(), openedPlain[i].bytes.begin()));
  }

  // Inline gives what workers give, in the same per-flow order.
  CryptoPool single({.threads = 0, .slots = 64});
  QVERIFY(byTag(pump(single, packets)) == byTag(sealed));
  QCOMPARE(pool.inFlight(), std::size_t(0));
}

void TestEnginePool::orderPerFlow_data() {
  QTest::addColumn<unsigned>("threads");
  QTest::addColumn<int>("flows");
  QTest::addColumn<int>("jobs");
  QTest::addColumn<int>("slots");
  QTest::addColumn<int>("batch");
  QTest::newRow("4 threads, one flow") << 4u << 1 << 5000 << 64 << 32;
  QTest::newRow("8 threads, 5 flows") << 8u << 5 << 20000 << 256 << 64;
  QTest::newRow("4 threads, 16 flows") << 4u << 16 << 20000 << 128 << 32;
  QTest::newRow("3 threads, 7 flows, few slots") << 3u << 7 << 10000 << 16 << 8;
  QTest::newRow("6 threads, 300 flows") << 6u << 300 << 20000 << 512 << 128;
}

void TestEnginePool::orderPerFlow() {
  QFETCH(unsigned, threads);
  QFETCH(int, flows);
  QFETCH(int, jobs);
  QFETCH(int, slots);
  QFETCH(int, batch);
  const auto packets = randomPackets(static_cast<std::size_t>(jobs), static_cast<std::size_t>(flows), 11);
  CryptoPool pool(
      {.threads = threads, .slots = static_cast<std::size_t>(slots), .claimBatch = 4, .beforeJob = randomCost});
  const auto sealed = pump(pool, packets, static_cast<std::size_t>(batch));
  checkOrder(sealed, packets.size());
  // Each flow's counters come back 0, 1, 2, ...: its replay window would move in order.
  std::map<std::uint64_t, std::uint64_t> nextCounter;
  for (const auto &r : sealed) {
    QCOMPARE(r.status, JobStatus::Done);
    QCOMPARE(r.counter, nextCounter[r.flow]++);
  }
  for (const auto &r : sealed) QVERIFY(r == plain(packets[r.tag], r.tag));

  const auto opened = pump(pool, sealedOf(packets), static_cast<std::size_t>(batch));
  checkOrder(opened, packets.size());
  std::map<std::uint64_t, ReplayWindow> windows;
  for (const auto &r : opened) {
    QCOMPARE(r.status, JobStatus::Done);
    QVERIFY(windows[r.flow].accept(r.counter));
  }
}

void TestEnginePool::slowFlowHoldsBackOnlyItself() {
  // Flow 1's first job is held on a worker; flow 2's jobs, submitted after it, come back meanwhile, and
  // flow 1's second job waits for its first.
  Gate gate;
  CryptoPool pool({.threads = 2, .slots = 32, .claimBatch = 1, .beforeJob = [&](const CryptoJob &job) {
                     if (job.tag == 0) gate.pass();
                   }});
  const OpenOnExit opener{gate};
  auto packets = randomPackets(12, 1, 3);
  const auto other = keypairOf(0x77);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    packets[i].flow = i < 2 ? 1 : 2;
    if (i >= 2) packets[i].keypair = other;
    packets[i].counter = i < 2 ? i : i - 2;
  }
  std::vector<CryptoJob *> slots(12), done(12);
  QCOMPARE(pool.acquire(slots), std::size_t(12));
  for (std::size_t i = 0; i < 12; ++i) fill(*slots[i], packets[i], i);
  QCOMPARE(pool.submit(std::span(slots).first(1)), std::size_t(1));
  QVERIFY(eventually([&] { return gate.waiting.load() == 1; }));
  QCOMPARE(pool.submit(std::span(slots).subspan(1)), std::size_t(11));

  std::vector<Result> results;
  QVERIFY(eventually([&] {
    const std::size_t c = pool.collect(done);
    for (std::size_t i = 0; i < c; ++i) results.push_back(resultOf(*done[i]));
    pool.release(std::span(done).first(c));
    return results.size() == 10;
  }));
  for (std::size_t i = 0; i < 10; ++i) QCOMPARE(results[i].flow, std::uint64_t(2));
  QCOMPARE(pool.collect(done), std::size_t(0));

  gate.open = true;
  while (results.size() < 12) {
    const std::size_t c = pool.collect(done, true);
    for (std::size_t i = 0; i < c; ++i) results.push_back(resultOf(*done[i]));
    pool.release(std::span(done).first(c));
  }
  QCOMPARE(results[10].tag, std::uint64_t(0));
  QCOMPARE(results[11].tag, std::uint64_t(1));
  checkOrder(results, 12);
  for (const auto &r : results) QVERIFY(r == plain(packets[r.tag], r.tag));
  QCOMPARE(pool.inFlight(), std::size_t(0));
}

void TestEnginePool::tamperedInMiddle_data() {
  QTest::addColumn<unsigned>("threads");
  QTest::newRow("inline") << 0u;
  QTest::newRow("4 threads") << 4u;
}

void TestEnginePool::tamperedInMiddle() {
  // Two flows interleaved; flow 0's message 30 has a flipped bit in its payload, 31 in its tag, 32 a
  // counter that is not the one it was sealed with. Each fails in its place; the rest open, in order.
  QFETCH(unsigned, threads);
  auto packets = randomPackets(128, 2, 5);
  auto messages = sealedOf(packets);
  std::vector<std::size_t> flow0;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i].flow == 0) flow0.push_back(i);
  QVERIFY(flow0.size() > 40);
  const std::size_t bad[3] = {flow0[30], flow0[31], flow0[32]};
  messages[bad[0]].bytes[kDataHeaderSize] ^= 0x01;
  messages[bad[1]].bytes.back() ^= 0x80;
  messages[bad[2]].bytes[8] ^= 0x01;

  CryptoPool pool({.threads = threads, .slots = 16, .beforeJob = randomCost});
  const auto opened = pump(pool, messages, 8);
  checkOrder(opened, messages.size());
  std::map<std::uint64_t, ReplayWindow> windows;
  std::vector<std::uint64_t> failed;
  for (const auto &r : opened) {
    if (r.status == JobStatus::Failed) {
      failed.push_back(r.tag);
      continue;
    }
    QCOMPARE(r.status, JobStatus::Done);
    QVERIFY(r == plain(messages[r.tag], r.tag));
    QVERIFY(windows[r.flow].accept(r.counter));
  }
  QCOMPARE(failed, (std::vector<std::uint64_t>{bad[0], bad[1], bad[2]}));
  // The window never saw the forged ones: the genuine 30 and 31 would still be taken.
  QVERIFY(windows[0].wouldAccept(packets[bad[0]].counter));
  QVERIFY(windows[0].wouldAccept(packets[bad[1]].counter));
}

void TestEnginePool::sealRefusedInPlace() {
  // A spent counter and a packet too long for the slot fail in their places; the jobs around them seal.
  auto packets = randomPackets(40, 1, 21);
  CryptoPool pool({.threads = 3, .slots = 8, .bufferSize = 1600, .beforeJob = randomCost});
  packets[10].counter = kRejectAfterMessages;
  std::vector<CryptoJob *> one(1);
  QCOMPARE(pool.acquire(one), std::size_t(1));
  const std::size_t tooLong = one[0]->packetCapacity() + 1;
  pool.release(one);
  std::vector<CryptoJob *> slots(40), done(40);
  std::vector<Result> results;
  std::size_t next = 0;
  while (results.size() < packets.size()) {
    const std::size_t k = pool.acquire(std::span(slots).first(std::min<std::size_t>(4, packets.size() - next)));
    for (std::size_t i = 0; i < k; ++i, ++next) {
      fill(*slots[i], packets[next], next);
      if (next == 20) slots[i]->size = tooLong;
    }
    QCOMPARE(pool.submit(std::span(slots).first(k)), k);
    const std::size_t c = pool.collect(done, true);
    for (std::size_t i = 0; i < c; ++i) results.push_back(resultOf(*done[i]));
    pool.release(std::span(done).first(c));
  }
  checkOrder(results, packets.size());
  for (const auto &r : results) {
    if (r.tag == 10 || r.tag == 20) {
      QCOMPARE(r.status, JobStatus::Failed);
      continue;
    }
    QVERIFY(r == plain(packets[r.tag], r.tag));
  }
}

void TestEnginePool::noAllocationPerPacket() {
  if (!allocationsCounted()) QSKIP("operator new is the sanitizer's here");
  // The steady state of the cycle, with workers and inline: no heap allocation for 4000 packets.
  for (const unsigned threads : {0u, 4u}) {
    CryptoPool pool({.threads = threads, .slots = 256});
    const auto keypair = keypairOf(0x51);
    std::vector<std::uint8_t> packet(kMtu, 0x45);
    std::vector<CryptoJob *> slots(64), done(64);
    std::uint64_t counter = 0, sealed = 0;
    long before = 0;
    for (int round = 0; round < 2; ++round) {
      // Round 0 warms up (the workers' first wait, libcrypto's first use), round 1 is counted.
      if (round == 1) before = heapAllocations.load();
      const std::uint64_t until = sealed + 4000;
      while (sealed < until) {
        const std::size_t k = pool.acquire(slots);
        for (std::size_t i = 0; i < k; ++i) {
          CryptoJob &job = *slots[i];
          job.op = CryptoOp::Seal;
          job.flow = counter % 3;
          job.keypair = keypair;
          job.counter = counter++;
          job.size = packet.size();
          std::memcpy(job.packet(), packet.data(), packet.size());
        }
        QCOMPARE(pool.submit(std::span(slots).first(k)), k);
        const std::size_t c = pool.collect(done, k == 0);
        for (std::size_t i = 0; i < c; ++i) QCOMPARE(done[i]->status(), JobStatus::Done);
        pool.release(std::span(done).first(c));
        sealed += c;
      }
    }
    QCOMPARE(heapAllocations.load() - before, 0L);
  }
}

void TestEnginePool::backPressure() {
  const auto packets = randomPackets(64, 1, 9);
  std::vector<CryptoJob *> slots(16), done(16);
  {
    // The slots: all 8 out, none more until some come back.
    Gate gate;
    CryptoPool pool({.threads = 2, .slots = 8, .beforeJob = [&](const CryptoJob &) { gate.pass(); }});
    const OpenOnExit opener{gate};
    QCOMPARE(pool.slotCount(), std::size_t(8));
    QCOMPARE(pool.acquire(slots), std::size_t(8));
    QCOMPARE(pool.acquire(slots), std::size_t(0));
    for (std::size_t i = 0; i < 8; ++i) fill(*slots[i], packets[i], i);
    QCOMPARE(pool.submit(std::span(slots).first(5)), std::size_t(5));
    QCOMPARE(pool.acquire(std::span(slots).subspan(8)), std::size_t(0));
    pool.release(std::span(slots).subspan(5, 3)); // never submitted: given back
    QCOMPARE(pool.acquire(std::span(slots).subspan(8)), std::size_t(3));
    QCOMPARE(pool.acquire(std::span(slots).subspan(11)), std::size_t(0));
    gate.open = true;
    std::vector<std::uint64_t> tags;
    while (tags.size() < 5) {
      const std::size_t c = pool.collect(done, true);
      for (std::size_t i = 0; i < c; ++i) tags.push_back(done[i]->tag);
      pool.release(std::span(done).first(c));
    }
    QCOMPARE(tags, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    QCOMPARE(pool.acquire(std::span(slots).subspan(11)), std::size_t(5));
    pool.release(std::span(slots).subspan(8));
  }
  {
    // The order ring: flow 1's first job is held, flow 2's jobs come back and their slots are reused,
    // but their positions stay taken behind the held one until it finishes. With 4 slots the ring has 8.
    Gate gate;
    CryptoPool pool({.threads = 2, .slots = 4, .claimBatch = 1, .beforeJob = [&](const CryptoJob &job) {
                       if (job.flow == 1) gate.pass();
                     }});
    const OpenOnExit opener{gate};
    Input held = packets[0];
    held.flow = 1;
    QCOMPARE(pool.acquire(std::span(slots).first(1)), std::size_t(1));
    fill(*slots[0], held, 0);
    QCOMPARE(pool.submit(std::span(slots).first(1)), std::size_t(1));
    std::size_t submitted = 1, collected = 0, tag = 1;
    for (;;) {
      const std::size_t k = pool.acquire(std::span(slots).first(3));
      QCOMPARE(k, std::size_t(3));
      for (std::size_t i = 0; i < k; ++i, ++tag) fill(*slots[i], packets[tag], tag);
      const std::size_t s = pool.submit(std::span(slots).first(k));
      submitted += s;
      if (s < k) {
        QCOMPARE(submitted, std::size_t(8));
        QCOMPARE(pool.inFlight(), std::size_t(8));
        // The rest stay the caller's.
        pool.release(std::span(slots).subspan(s, k - s));
      }
      while (collected + 1 < submitted) {
        const std::size_t c = pool.collect(done, true);
        for (std::size_t i = 0; i < c; ++i) QCOMPARE(done[i]->flow, std::uint64_t(0));
        collected += c;
        pool.release(std::span(done).first(c));
      }
      if (s < k) break;
    }
    QCOMPARE(pool.acquire(std::span(slots).first(1)), std::size_t(1));
    QCOMPARE(pool.submit(std::span(slots).first(1)), std::size_t(0));
    gate.open = true;
    QCOMPARE(pool.collect(done, true), std::size_t(1));
    QCOMPARE(done[0]->tag, std::uint64_t(0));
    QCOMPARE(done[0]->status(), JobStatus::Done);
    pool.release(std::span(done).first(1));
    QCOMPARE(pool.inFlight(), std::size_t(0));
    QCOMPARE(pool.submit(std::span(slots).first(1)), std::size_t(1));
    QCOMPARE(pool.collect(done, true), std::size_t(1));
    pool.release(std::span(done).first(1));
  }
}

void TestEnginePool::stopDrains() {
  const auto packets = randomPackets(300, 4, 13);
  CryptoPool pool({.threads = 4, .slots = 300, .beforeJob = randomCost});
  std::vector<CryptoJob *> slots(300), done(300);
  QCOMPARE(pool.acquire(slots), std::size_t(300));
  for (std::size_t i = 0; i < 300; ++i) fill(*slots[i], packets[i], i);
  QCOMPARE(pool.submit(slots), std::size_t(300));
  pool.stop(CryptoPool::StopMode::Drain);
  QVERIFY(pool.stopRequested());
  QCOMPARE(pool.submit(slots), std::size_t(0));
  QCOMPARE(pool.acquire(slots), std::size_t(0));
  std::vector<Result> results;
  for (std::size_t c; (c = pool.collect(done, true)) > 0;) {
    for (std::size_t i = 0; i < c; ++i) results.push_back(resultOf(*done[i]));
    pool.release(std::span(done).first(c));
  }
  checkOrder(results, 300);
  for (const auto &r : results) QVERIFY(r == plain(packets[r.tag], r.tag));
  pool.stop(); // again: nothing
}

void TestEnginePool::stopDrops() {
  const auto packets = randomPackets(100, 3, 17);
  std::vector<CryptoJob *> slots(100), done(100);
  {
    // Both workers held at their first job: stop(Drop) drops everything no worker has begun.
    Gate gate;
    CryptoPool pool({.threads = 2, .slots = 100, .beforeJob = [&](const CryptoJob &) { gate.pass(); }});
    const OpenOnExit opener{gate};
    QCOMPARE(pool.acquire(slots), std::size_t(100));
    for (std::size_t i = 0; i < 100; ++i) fill(*slots[i], packets[i], i);
    QCOMPARE(pool.submit(slots), std::size_t(100));
    QVERIFY(eventually([&] { return gate.waiting.load() >= 1; }));
    std::thread stopper([&] { pool.stop(CryptoPool::StopMode::Drop); });
    QVERIFY(eventually([&] { return pool.stopRequested(); }));
    gate.open = true;
    stopper.join();
    std::vector<Result> results;
    for (std::size_t c; (c = pool.collect(done, true)) > 0;) {
      for (std::size_t i = 0; i < c; ++i) results.push_back(resultOf(*done[i]));
      pool.release(std::span(done).first(c));
    }
    checkOrder(results, 100);
    int finished = 0;
    for (const auto &r : results) {
      if (r.status == JobStatus::Dropped) continue;
      ++finished;
      QVERIFY(r == plain(packets[r.tag], r.tag));
    }
    QVERIFY(finished >= 1 && finished <= 2);
    QCOMPARE(pool.inFlight(), std::size_t(0));
  }
  {
    // Going away with jobs in flight and none collected.
    CryptoPool pool({.threads = 4, .slots = 100, .beforeJob = randomCost});
    QCOMPARE(pool.acquire(slots), std::size_t(100));
    for (std::size_t i = 0; i < 100; ++i) fill(*slots[i], packets[i], i);
    QCOMPARE(pool.submit(slots), std::size_t(100));
  }
}

QTEST_GUILESS_MAIN(TestEnginePool)
#include "tst_enginepool.moc"
