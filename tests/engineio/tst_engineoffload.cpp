// The tun offloads' packets cut into plain ones: TCP segments over IPv4 and IPv6 with their headers,
// sequence numbers, flags and checksums, checksums left to finish, and malformed input refused. Built
// in memory (documentation and 10.97.0.0/16 addresses, nothing is sent); the kernel's own output is
// checked in tst_enginetun.
#include "iotest.h"

#include "engine/io_offload.h"
#include "engine/io_tun.h"

#include <QtTest>

#include <cstring>

using namespace tessel::engine;
using namespace tessel::test;

namespace {

void put16(std::uint8_t *p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t *p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t *p) { return static_cast<std::uint32_t>(get16(p)) << 16 | get16(p + 2); }

// The pseudo-header's sum for a transport segment of `length` bytes.
std::uint32_t pseudo(const std::uint8_t *ip, bool v6, std::uint8_t protocol, std::size_t length) {
  std::uint32_t sum = v6 ? checksumAdd({ip + 8, 32}) : checksumAdd({ip + 12, 8});
  return sum + protocol + static_cast<std::uint32_t>(length >> 16) + static_cast<std::uint32_t>(length & 0xffff);
}

// Whether a plain packet's IP (IPv4) and TCP checksums verify.
bool checksumsHold(const std::uint8_t *p, std::size_t size, bool v6) {
  const std::size_t ipBytes = v6 ? 40 : static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (!v6 && checksumFinish(checksumAdd({p, ipBytes})) != 0) return false;
  const std::size_t segment = size - ipBytes;
  return checksumFinish(checksumAdd({p + ipBytes, segment}, pseudo(p, v6, 6, segment))) == 0;
}

// A TCP packet as the kernel hands it with TSO: one header for `payload` bytes, the checksum field
// holding the pseudo-header's sum (for the first segment's length, as the kernel leaves it).
std::vector<std::uint8_t> superPacket(bool v6, std::size_t payload, std::uint16_t mss, std::uint8_t flags) {
  const std::size_t ipBytes = v6 ? 40 : 20, tcpBytes = 32;
  std::vector<std::uint8_t> b(kVirtioNetHeaderSize + ipBytes + tcpBytes + payload);
  VirtioNetHeader h;
  h.flags = VirtioNetHeader::kNeedsChecksum;
  h.gsoType = v6 ? VirtioNetHeader::GsoTcpV6 : VirtioNetHeader::GsoTcpV4;
  h.headerLength = static_cast<std::uint16_t>(ipBytes + tcpBytes);
  h.gsoSize = mss;
  h.checksumStart = static_cast<std::uint16_t>(ipBytes);
  h.checksumOffset = 16;
  h.write(b);
  std::uint8_t *ip = b.data() + kVirtioNetHeaderSize;
  if (v6) {
    ip[0] = 0x60;
    put16(ip + 4, static_cast<std::uint16_t>(tcpBytes + payload));
    ip[6] = 6;
    ip[7] = 64;
    const std::uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    std::memcpy(ip + 8, src, 16);
    std::memcpy(ip + 24, dst, 16);
  } else {
    ip[0] = 0x45;
    put16(ip + 2, static_cast<std::uint16_t>(20 + tcpBytes + payload));
    put16(ip + 4, 0x1000);
    ip[6] = 0x40; // DF
    ip[8] = 64;
    ip[9] = 6;
    const std::uint8_t src[4] = {10, 97, 0, 1}, dst[4] = {10, 97, 0, 2};
    std::memcpy(ip + 12, src, 4);
    std::memcpy(ip + 16, dst, 4);
    put16(ip + 10, checksumFinish(checksumAdd({ip, 20})));
  }
  std::uint8_t *tcp = ip + ipBytes;
  put16(tcp, 40000);
  put16(tcp + 2, 80);
  put32(tcp + 4, 0xfffff000); // wraps within the run
  put32(tcp + 8, 77);
  tcp[12] = static_cast<std::uint8_t>((tcpBytes / 4) << 4);
  tcp[13] = flags;
  put16(tcp + 14, 65535);
  std::memset(tcp + 20, 1, 12); // options: no-operations
  fill(tcp + tcpBytes, payload, 0);
  const std::uint32_t partial = pseudo(ip, v6, 6, tcpBytes + mss);
  put16(tcp + 16, static_cast<std::uint16_t>(~checksumFinish(partial)));
  return b;
}

} // namespace

class TestEngineOffload : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void tcpSegments_data() {
    QTest::addColumn<bool>("v6");
    QTest::addColumn<int>("payload");
    QTest::addColumn<int>("mss");
    QTest::addColumn<int>("segments");
    for (bool v6 : {false, true}) {
      const char *f = v6 ? "IPv6" : "IPv4";
      QTest::addRow("%s: 3000 by 1400", f) << v6 << 3000 << 1400 << 3;
      QTest::addRow("%s: 2800 by 1400, even", f) << v6 << 2800 << 1400 << 2;
      QTest::addRow("%s: 64 KiB by 1380", f) << v6 << 65000 << 1380 << 48;
      QTest::addRow("%s: one segment", f) << v6 << 500 << 1400 << 1;
    }
  }
  void tcpSegments() {
    QFETCH(bool, v6);
    QFETCH(int, payload);
    QFETCH(int, mss);
    QFETCH(int, segments);
    const std::uint8_t flags = 0x80 | 0x10 | 0x08 | 0x01; // CWR, ACK, PSH, FIN
    const auto packet = superPacket(v6, static_cast<std::size_t>(payload), static_cast<std::uint16_t>(mss), flags);
    Ring<PacketSlot> out(64, 1500);
    QCOMPARE(splitOffloaded(packet, out.slots), segments);
    const std::size_t ipBytes = v6 ? 40 : 20, headers = ipBytes + 32;
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < segments; ++i) {
      const PacketSlot &s = out.slots[static_cast<std::size_t>(i)];
      const std::size_t chunk =
          std::min<std::size_t>(static_cast<std::size_t>(mss), static_cast<std::size_t>(payload - i * mss));
      QCOMPARE(s.size, headers + chunk);
      QVERIFY2(checksumsHold(s.data, s.size, v6), qPrintable(QString::number(i)));
      if (v6) {
        QCOMPARE(get16(s.data + 4), static_cast<std::uint16_t>(32 + chunk));
      } else {
        QCOMPARE(get16(s.data + 2), static_cast<std::uint16_t>(headers + chunk));
        QCOMPARE(get16(s.data + 4), static_cast<std::uint16_t>(0x1000 + i));
      }
      const std::uint8_t *tcp = s.data + ipBytes;
      QCOMPARE(get32(tcp + 4), static_cast<std::uint32_t>(0xfffff000u + static_cast<std::uint32_t>(i * mss)));
      QCOMPARE(get32(tcp + 8), 77u);
      const bool last = i == segments - 1, first = i == 0;
      QCOMPARE((tcp[13] & 0x09) != 0, last);  // FIN, PSH only at the end
      QCOMPARE((tcp[13] & 0x80) != 0, first); // CWR only at the start
      QVERIFY(tcp[13] & 0x10);
      QVERIFY(std::memcmp(tcp + 20, packet.data() + kVirtioNetHeaderSize + ipBytes + 20, 12) == 0);
      stream.insert(stream.end(), s.data + headers, s.data + s.size);
    }
    QCOMPARE(stream.size(), static_cast<std::size_t>(payload));
    QVERIFY(matches(stream.data(), stream.size(), 0));
  }

  void checksumFinished_data() {
    QTest::addColumn<int>("protocol");
    QTest::newRow("UDP") << 17;
    QTest::newRow("TCP") << 6;
  }
  void checksumFinished() {
    QFETCH(int, protocol);
    const bool udp = protocol == 17;
    const std::size_t transport = udp ? 8 + 333 : 20 + 333;
    std::vector<std::uint8_t> b(kVirtioNetHeaderSize + 20 + transport);
    VirtioNetHeader h;
    h.flags = VirtioNetHeader::kNeedsChecksum;
    h.checksumStart = 20;
    h.checksumOffset = udp ? 6 : 16;
    h.write(b);
    std::uint8_t *ip = b.data() + kVirtioNetHeaderSize;
    ip[0] = 0x45;
    put16(ip + 2, static_cast<std::uint16_t>(20 + transport));
    ip[8] = 64;
    ip[9] = static_cast<std::uint8_t>(protocol);
    const std::uint8_t src[4] = {192, 0, 2, 1}, dst[4] = {198, 51, 100, 2};
    std::memcpy(ip + 12, src, 4);
    std::memcpy(ip + 16, dst, 4);
    put16(ip + 10, checksumFinish(checksumAdd({ip, 20})));
    std::uint8_t *t = ip + 20;
    put16(t, 1234);
    put16(t + 2, 53);
    if (udp) put16(t + 4, static_cast<std::uint16_t>(transport));
    else t[12] = 0x50;
    fill(t + (udp ? 8 : 20), 333, 4);
    put16(t + h.checksumOffset, static_cast<std::uint16_t>(~checksumFinish(
                                    pseudo(ip, false, static_cast<std::uint8_t>(protocol), transport))));
    Ring<PacketSlot> out(1, 1500);
    QCOMPARE(splitOffloaded(b, out.slots), 1);
    QCOMPARE(out.slots[0].size, 20 + transport);
    QCOMPARE(
        checksumFinish(checksumAdd({out.slots[0].data + 20, transport},
                                   pseudo(out.slots[0].data, false, static_cast<std::uint8_t>(protocol), transport))),
        0);
    // Without the flag the packet is handed on as it is.
    b[0] = 0;
    QCOMPARE(splitOffloaded(b, out.slots), 1);
    QVERIFY(std::memcmp(out.slots[0].data, b.data() + kVirtioNetHeaderSize, b.size() - kVirtioNetHeaderSize) == 0);
  }

  void refused() {
    Ring<PacketSlot> out(64, 1500), few(2, 1500), small(64, 600);
    const auto good = superPacket(false, 3000, 1400, 0x10);
    QCOMPARE(splitOffloaded(std::span(good).first(5), out.slots), -EINVAL);                    // no whole virtio header
    QCOMPARE(splitOffloaded(std::span(good).first(kVirtioNetHeaderSize), out.slots), -EINVAL); // no packet
    QCOMPARE(splitOffloaded(std::span(good).first(kVirtioNetHeaderSize + 30), out.slots), -EINVAL); // cut TCP header
    QCOMPARE(splitOffloaded(good, few.slots), -ENOBUFS);
    QCOMPARE(splitOffloaded(good, small.slots), -ENOBUFS);
    auto bad = good;
    bad[4] = bad[5] = 0; // segment size 0
    QCOMPARE(splitOffloaded(bad, out.slots), -EINVAL);
    bad = good;
    bad[1] = VirtioNetHeader::GsoTcpV6; // an IPv4 packet
    QCOMPARE(splitOffloaded(bad, out.slots), -EINVAL);
    bad = good;
    bad[kVirtioNetHeaderSize + 9] = 17; // not TCP
    QCOMPARE(splitOffloaded(bad, out.slots), -EINVAL);
    bad = good;
    bad[kVirtioNetHeaderSize] = 0x4f; // an IPv4 header past the packet's TCP
    QCOMPARE(splitOffloaded(std::span(bad).first(kVirtioNetHeaderSize + 70), out.slots), -EINVAL);
    bad = good;
    bad[kVirtioNetHeaderSize + 20 + 12] = 0xf0; // a TCP header of 60 bytes: fits, still cut right
    QVERIFY(splitOffloaded(bad, out.slots) > 0);
    bad = good;
    bad[1] = VirtioNetHeader::GsoUdpL4;
    QCOMPARE(splitOffloaded(bad, out.slots), -EOPNOTSUPP);
    bad[1] = 9; // unknown
    QCOMPARE(splitOffloaded(bad, out.slots), -EINVAL);
    // A checksum field past the end.
    bad = superPacket(false, 300, 1400, 0x10);
    bad[1] = VirtioNetHeader::GsoNone;
    std::uint16_t start = 4000;
    std::memcpy(bad.data() + 6, &start, 2);
    QCOMPARE(splitOffloaded(bad, out.slots), -EINVAL);
  }
};

QTEST_APPLESS_MAIN(TestEngineOffload)
#include "tst_engineoffload.moc"
