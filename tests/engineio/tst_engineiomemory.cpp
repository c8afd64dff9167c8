// The in-memory backends of the seams: the same contract as the real ones (tst_engineudp runs it on
// the loopback), back-pressure when a queue is full, and the tun's malformed packets refused.
#include "allocations.h"
#include "iotest.h"

#include "engine/io_memory.h"

#include <QtTest>

using namespace tessel::engine;
using namespace tessel::test;

class TestEngineIoMemory : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void bindContract_data() {
    QTest::addColumn<bool>("v6");
    QTest::newRow("IPv4") << false;
    QTest::newRow("IPv6") << true;
  }
  void bindContract() {
    QFETCH(bool, v6);
    const SocketAddress at =
        v6 ? *SocketAddress::parse("[2001:db8::1]:51820") : *SocketAddress::parse("192.0.2.1:51820");
    const SocketAddress bt = v6 ? *SocketAddress::parse("[2001:db8::2]:4000") : *SocketAddress::parse("192.0.2.2:4000");
    MemoryBind a(at), b(bt);
    a.connect(b);
    b.connect(a);
    const std::string failure = checkBindContract(a, at, b, bt);
    QVERIFY2(failure.empty(), failure.c_str());
    QCOMPARE(a.port(), 51820);
    QVERIFY(a.outbox().empty());
  }

  void bindOutboxAndBackPressure() {
    MemoryBind a(*SocketAddress::parse("192.0.2.1:1"), 3);
    Ring<DatagramSlot> out(5, 64);
    for (std::size_t i = 0; i < 5; ++i) {
      fill(out.slots[i].data, 10, i);
      out.slots[i].size = 10;
      out.slots[i].peer = *SocketAddress::parse("198.51.100.7:" + std::to_string(100 + i));
    }
    // Three fit; the fourth waits for room, as on a full socket.
    const SendResult r = a.sendBatch(out.slots);
    QCOMPARE(r.sent, 3u);
    QCOMPARE(r.error, EAGAIN);
    QCOMPARE(a.outbox().size(), 3u);
    QCOMPARE(a.outbox().frontAddress().toString(), "198.51.100.7:100");
    QVERIFY(matches(a.outbox().front().data(), 10, 0));
    a.outbox().pop();
    QVERIFY(a.sendBatch(std::span(out.slots).subspan(3, 1)).complete(1));
    // No offload here.
    out.slots[4].segmentSize = 5;
    a.outbox().clear();
    QCOMPARE(a.sendBatch(std::span(out.slots).subspan(4)).error, EOPNOTSUPP);
  }

  void noAllocationPerPacket() {
    if (!allocationsCounted()) QSKIP("allocations are not counted under AddressSanitizer");
    MemoryBind a(*SocketAddress::parse("192.0.2.1:1"), 64, 1500), b(*SocketAddress::parse("192.0.2.2:2"), 64, 1500);
    a.connect(b);
    MemoryTun t(1420, 64);
    Ring<DatagramSlot> out(64, 1500), in(64, 1500);
    Ring<PacketSlot> packets(64, 1420);
    for (auto &s : out.slots) {
      s.size = 1400;
      s.peer = b.localAddress();
    }
    for (auto &s : packets.slots) s.size = 1400;
    const long before = heapAllocations.load();
    for (int round = 0; round < 20; ++round) {
      if (!a.sendBatch(out.slots).complete(64) || b.receiveBatch(0, in.slots) != 64) QFAIL("bind");
      if (!t.writeBatch(packets.slots).complete(64)) QFAIL("tun write");
      t.toSystem().clear();
      for (int i = 0; i < 64; ++i) t.fromSystem().push(std::span(packets.storage[0]).first(1400));
      if (t.readBatch(packets.slots) != 64) QFAIL("tun read");
    }
    QCOMPARE(heapAllocations.load() - before, 0);
  }

  void tun() {
    MemoryTun t(1420, 4);
    QCOMPARE(t.fd(), -1);
    QCOMPARE(t.mtu(), 1420);
    std::vector<std::uint8_t> packet(1420);
    fill(packet.data(), packet.size(), 1);
    QVERIFY(t.fromSystem().push(packet));
    QVERIFY(t.fromSystem().push(std::span(packet).first(40)));
    QVERIFY(!t.fromSystem().push(std::vector<std::uint8_t>(1421))); // past the MTU: dropped
    QCOMPARE(t.fromSystem().dropped(), 1u);
    Ring<PacketSlot> in(4, 1000);
    QCOMPARE(t.readBatch(in.slots), 2);
    QVERIFY(in.slots[0].truncated);
    QCOMPARE(in.slots[0].size, 1000u);
    QVERIFY(!in.slots[1].truncated);
    QCOMPARE(in.slots[1].size, 40u);
    QVERIFY(matches(in.slots[1].data, 40, 1));
    QCOMPARE(t.readBatch(in.slots), 0);

    // Written packets reach the system's side; an empty one fails its own slot.
    in.slots[1].size = 0;
    const SendResult r = t.writeBatch(in.slots);
    QCOMPARE(r.sent, 1u);
    QCOMPARE(r.error, EINVAL);
    QCOMPARE(t.toSystem().size(), 1u);
    QCOMPARE(t.toSystem().front().size(), 1000u);
  }
};

QTEST_APPLESS_MAIN(TestEngineIoMemory)
#include "tst_engineiomemory.moc"
