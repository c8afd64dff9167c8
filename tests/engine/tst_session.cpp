// The sessions of one peer: rotation for the initiator and the responder, the responder's next session
// confirmed by the first data on it, lookups by index, the send side's limits, and keypairs outliving
// their slot while a packet holds them.
#include "enginetest.h"

#include "engine/session.h"

#include <QtTest>

#include <thread>

using namespace tessel::engine;
using namespace tessel::test;

namespace {

constexpr Instant sec(long long v) { return std::chrono::seconds(v); }

SessionKeys keys(std::uint32_t local, bool initiator, std::uint8_t seed) {
  SessionKeys k;
  k.sending = countingSecret(seed);
  k.receiving = countingSecret(static_cast<std::uint8_t>(seed + 1));
  k.localIndex = local;
  k.remoteIndex = local + 1000;
  k.initiator = initiator;
  return k;
}

} // namespace

class TestSession : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void initiatorRotates() {
    Sessions s;
    QVERIFY(!s.sending(sec(0), sec(180)));
    s.derived(keys(1, true, 0x10), sec(0));
    QCOMPARE(s.sending(sec(0), sec(180))->keys.localIndex, 1u);
    s.derived(keys(2, true, 0x20), sec(120));
    QCOMPARE(s.current()->keys.localIndex, 2u);
    QCOMPARE(s.previous()->keys.localIndex, 1u);
    QVERIFY(!s.next());
    // The previous still receives; a third session pushes it out.
    Sessions::Slot slot = Sessions::Slot::Current;
    QCOMPARE(s.forIndex(1, &slot)->keys.localIndex, 1u);
    QCOMPARE(slot, Sessions::Slot::Previous);
    s.derived(keys(3, true, 0x30), sec(240));
    QVERIFY(!s.forIndex(1));
    QCOMPARE(s.forIndex(2, &slot)->keys.localIndex, 2u);
    QCOMPARE(slot, Sessions::Slot::Previous);
    QVERIFY(!s.forIndex(99));
  }

  void responderWaitsForConfirmation() {
    Sessions s;
    s.derived(keys(1, true, 0x10), sec(0));
    s.derived(keys(5, false, 0x50), sec(100));
    // Sent on the old current until the initiator uses the new one.
    QCOMPARE(s.sending(sec(100), sec(180))->keys.localIndex, 1u);
    Sessions::Slot slot = Sessions::Slot::Current;
    const auto next = s.forIndex(5, &slot);
    QCOMPARE(slot, Sessions::Slot::Next);
    // Data on the current confirms nothing.
    QVERIFY(!s.received(s.forIndex(1)));
    QVERIFY(s.received(next));
    QCOMPARE(s.current()->keys.localIndex, 5u);
    QCOMPARE(s.previous()->keys.localIndex, 1u);
    QVERIFY(!s.next());
    QCOMPARE(s.sending(sec(101), sec(180))->keys.localIndex, 5u);
    QVERIFY(!s.received(next)); // once
  }

  void unconfirmedNextReplaced() {
    Sessions s;
    s.derived(keys(5, false, 0x50), sec(0));
    QVERIFY(!s.sending(sec(0), sec(180)));
    // A second responder handshake before any data: the newer next replaces the older.
    s.derived(keys(6, false, 0x60), sec(1));
    QVERIFY(!s.forIndex(5));
    QVERIFY(s.received(s.forIndex(6)));
    QCOMPARE(s.current()->keys.localIndex, 6u);
    QVERIFY(!s.previous());
    // Both ends initiated at once: our own session becomes current, theirs waits as next and is
    // confirmed by their data.
    s.derived(keys(7, false, 0x70), sec(2));
    s.derived(keys(8, true, 0x80), sec(3));
    QCOMPARE(s.current()->keys.localIndex, 8u);
    QCOMPARE(s.previous()->keys.localIndex, 6u);
    QCOMPARE(s.next()->keys.localIndex, 7u);
    QVERIFY(s.received(s.forIndex(7)));
    QCOMPARE(s.current()->keys.localIndex, 7u);
    QCOMPARE(s.previous()->keys.localIndex, 8u);
  }

  void sendLimits() {
    Sessions s;
    s.derived(keys(1, true, 0x10), sec(0));
    QVERIFY(s.sending(sec(179), sec(180)));
    QVERIFY(!s.sending(sec(180), sec(180)));
    auto k = s.current();
    QCOMPARE(k->takeCounter(), std::optional<std::uint64_t>(0));
    QCOMPARE(k->takeCounter(), std::optional<std::uint64_t>(1));
    k->sendCounter = kRejectAfterMessages - 1;
    QCOMPARE(k->takeCounter(), std::optional<std::uint64_t>(kRejectAfterMessages - 1));
    QCOMPARE(k->takeCounter(), std::optional<std::uint64_t>());
    QVERIFY(!s.sending(sec(1), sec(180)));
  }

  void countersFromManyThreads() {
    // Workers taking counters at once get each exactly once.
    Keypair k(keys(1, true, 0x10), sec(0));
    std::vector<std::vector<std::uint64_t>> taken(4);
    std::vector<std::thread> threads;
    for (auto &t : taken)
      threads.emplace_back([&k, &t] {
        for (int i = 0; i < 20000; ++i) t.push_back(*k.takeCounter());
      });
    for (auto &t : threads) t.join();
    std::vector<std::uint64_t> all;
    for (const auto &t : taken) all.insert(all.end(), t.begin(), t.end());
    std::sort(all.begin(), all.end());
    QCOMPARE(all.size(), std::size_t(80000));
    for (std::size_t i = 0; i < all.size(); ++i) QCOMPARE(all[i], std::uint64_t(i));
  }

  void keypairOutlivesItsSlot() {
    Sessions s;
    s.derived(keys(1, true, 0x10), sec(0));
    const auto held = s.current(); // a packet in flight
    s.wipe();
    QVERIFY(!s.current());
    QVERIFY(!s.forIndex(1));
    QVERIFY(!s.sending(sec(1), sec(180)));
    QVERIFY(!held->keys.sending.isZero());
  }
};

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
