// Data messages and the receive window: padding, sealing and opening with the keys of a handshake,
// tampering, the counter's limit, and the replay window as a table of counter sequences.
#include "enginetest.h"

#include "engine/packet.h"
#include "engine/replay.h"
#include "engine/transport.h"

#include <QtTest>

#include <random>
#include <set>

using namespace tessel::engine;
using namespace tessel::test;

Q_DECLARE_METATYPE(std::vector<std::uint64_t>)
Q_DECLARE_METATYPE(std::vector<bool>)

class TestDataMessage : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void padding_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("mtu");
    QTest::addColumn<int>("padded");
    QTest::newRow("keepalive") << 0 << 1420 << 0;
    QTest::newRow("1 byte") << 1 << 1420 << 16;
    QTest::newRow("16 bytes") << 16 << 1420 << 16;
    QTest::newRow("17 bytes") << 17 << 1420 << 32;
    QTest::newRow("84-byte ping") << 84 << 1420 << 96;
    QTest::newRow("up to the MTU, not past it") << 1410 << 1420 << 1420;
    QTest::newRow("at the MTU") << 1420 << 1420 << 1420;
    QTest::newRow("past the MTU: unpadded") << 1421 << 1420 << 1421;
  }
  void padding() {
    QFETCH(int, size);
    QFETCH(int, mtu);
    QFETCH(int, padded);
    QCOMPARE(paddedSize(std::size_t(size), std::size_t(mtu)), std::size_t(padded));
    QCOMPARE(dataMessageSize(std::size_t(size), std::size_t(mtu)), std::size_t(padded) + 32);
  }

  void sealAndOpen() {
    const Secret key = countingSecret(0x21);
    std::vector<std::uint8_t> packet(84);
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i);
    std::vector<std::uint8_t> msg(dataMessageSize(packet.size(), 1420));
    QCOMPARE(sealData(key, 0xabcdef01, 7, 4, packet, 1420, msg), msg.size());
    QCOMPARE(toHex(std::span(msg).first(16)), QStringLiteral("0400000001efcdab0700000000000000"));
    const auto header = peekData(msg);
    QVERIFY(header.has_value());
    QCOMPARE(header->receiverIndex, 0xabcdef01u);
    QCOMPARE(header->counter, std::uint64_t(7));
    std::vector<std::uint8_t> out(msg.size());
    const auto opened = openData(key, msg, out);
    QVERIFY(opened.has_value());
    QCOMPARE(*opened, std::size_t(96));
    QVERIFY(std::equal(packet.begin(), packet.end(), out.begin()));
    QVERIFY(std::all_of(out.begin() + 84, out.begin() + 96, [](std::uint8_t b) { return b == 0; }));

    // A keepalive: only the header and the tag.
    std::vector<std::uint8_t> keepalive(kDataMinSize);
    QCOMPARE(sealData(key, 1, 8, 4, {}, 1420, keepalive), kDataMinSize);
    QCOMPARE(openData(key, keepalive, out), std::optional<std::size_t>(0));

    // In place: the packet already behind the header.
    std::vector<std::uint8_t> buffer(msg.size());
    std::copy(packet.begin(), packet.end(), buffer.begin() + 16);
    QCOMPARE(sealData(key, 0xabcdef01, 7, 4, std::span(buffer).subspan(16, packet.size()), 1420, buffer), msg.size());
    QCOMPARE(toHex(buffer), toHex(msg));
  }

  void reusedContext() {
    // A context kept across packets, keys and directions seals and opens exactly as a fresh one does.
    AeadContext context;
    std::vector<std::uint8_t> packet(1380);
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 13);
    for (std::uint8_t k : {0x21, 0x41}) {
      const Secret key = countingSecret(k);
      for (std::uint64_t counter : {std::uint64_t(0), std::uint64_t(1), std::uint64_t(1) << 40}) {
        std::vector<std::uint8_t> fresh(dataMessageSize(packet.size(), 1420)), reused(fresh.size());
        QVERIFY(sealData(key, 5, counter, 4, packet, 1420, fresh) > 0);
        QVERIFY(sealData(key, 5, counter, 4, packet, 1420, reused, &context) > 0);
        QCOMPARE(toHex(reused), toHex(fresh));
        std::vector<std::uint8_t> out(fresh.size());
        QCOMPARE(openData(key, fresh, out, &context), std::optional<std::size_t>(1392));
        QVERIFY(std::equal(packet.begin(), packet.end(), out.begin()));
        fresh[20] ^= 1;
        QVERIFY(!openData(key, fresh, out, &context).has_value());
      }
      context.clear();
    }
  }

  void tamperedRefused_data() {
    QTest::addColumn<int>("offset");
    // The counter is the nonce; the body and tag are sealed.
    QTest::newRow("counter") << 8;
    QTest::newRow("counter's high byte") << 15;
    QTest::newRow("body") << 16;
    QTest::newRow("tag") << 16 + 32 + 15;
  }
  void tamperedRefused() {
    QFETCH(int, offset);
    const Secret key = countingSecret(0x21);
    std::vector<std::uint8_t> packet(20, 0x55);
    std::vector<std::uint8_t> msg(dataMessageSize(packet.size(), 1420));
    QVERIFY(sealData(key, 1, 2, 4, packet, 1420, msg) > 0);
    msg[offset] ^= 0x01;
    std::vector<std::uint8_t> out(msg.size(), 0xff);
    QVERIFY(!openData(key, msg, out).has_value());
    QVERIFY(std::all_of(out.begin(), out.begin() + 32, [](std::uint8_t b) { return b == 0; }));
  }

  void otherKeyOrShortRefused() {
    const Secret key = countingSecret(0x21);
    std::vector<std::uint8_t> msg(kDataMinSize + 16);
    std::vector<std::uint8_t> packet(16, 1);
    QVERIFY(sealData(key, 1, 2, 4, packet, 1420, msg) > 0);
    std::vector<std::uint8_t> out(msg.size());
    QVERIFY(!openData(countingSecret(0x22), msg, out).has_value());
    QVERIFY(!openData(key, std::span(msg).first(kDataMinSize - 1), out).has_value());
    QVERIFY(!peekData(std::span(msg).first(kDataMinSize - 1)).has_value());
    // Too small a buffer to seal into, or to open into.
    QCOMPARE(sealData(key, 1, 2, 4, packet, 1420, std::span(msg).first(msg.size() - 1)), std::size_t(0));
    QVERIFY(!openData(key, msg, std::span(out).first(15)).has_value());
  }

  void counterLimit() {
    const Secret key = countingSecret(0x21);
    std::vector<std::uint8_t> msg(kDataMinSize);
    QCOMPARE(sealData(key, 1, kRejectAfterMessages - 1, 4, {}, 1420, msg), kDataMinSize);
    QCOMPARE(sealData(key, 1, kRejectAfterMessages, 4, {}, 1420, msg), std::size_t(0));
    QCOMPARE(sealData(key, 1, ~std::uint64_t(0), 4, {}, 1420, msg), std::size_t(0));
  }

  void innerPacket_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("length"); // -1: refused
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("destination");
    // IPv4, 28 bytes (a header and an ICMP header), 10.97.0.2 -> 198.51.100.7, then padding.
    const QByteArray v4 = QByteArray::fromHex("4500001c000040004001000"
                                              "00a610002c6336407"
                                              "0800f7ff00000000");
    const QByteArray v6 = QByteArray::fromHex("6000000000080640"
                                              "fd000097000000000000000000000002"
                                              "20010db8000000000000000000000009"
                                              "0001000200000000");
    QTest::newRow("IPv4") << v4 << 28 << "0a610002"
                          << "c6336407";
    QTest::newRow("IPv4 with padding") << v4 + QByteArray(4, 0) << 28 << "0a610002"
                                       << "c6336407";
    QTest::newRow("IPv4 cut short") << v4.left(27) << -1 << QString() << QString();
    QTest::newRow("IPv4 header only 19 bytes") << v4.left(19) << -1 << QString() << QString();
    QByteArray ihl = v4;
    ihl[0] = char(0x44);
    QTest::newRow("IPv4 header length 16") << ihl << -1 << QString() << QString();
    QByteArray shortTotal = v4;
    shortTotal[3] = char(19);
    QTest::newRow("IPv4 total under its header") << shortTotal << -1 << QString() << QString();
    QTest::newRow("IPv6 with padding") << v6 + QByteArray(8, 0) << 48 << "fd000097000000000000000000000002"
                                       << "20010db8000000000000000000000009";
    QTest::newRow("IPv6 cut short") << v6.left(47) << -1 << QString() << QString();
    QTest::newRow("IPv6 header only") << v6.left(39) << -1 << QString() << QString();
    QByteArray other = v4;
    other[0] = char(0x55);
    QTest::newRow("version 5") << other << -1 << QString() << QString();
    QTest::newRow("empty") << QByteArray() << -1 << QString() << QString();
  }
  void innerPacket() {
    QFETCH(QByteArray, data);
    QFETCH(int, length);
    QFETCH(QString, source);
    QFETCH(QString, destination);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t *>(data.constData()),
                                              static_cast<std::size_t>(data.size()));
    const auto p = parseInnerPacket(bytes);
    if (length < 0) {
      QVERIFY(!p.has_value());
      return;
    }
    QVERIFY(p.has_value());
    QCOMPARE(p->bytes.size(), std::size_t(length));
    QCOMPARE(static_cast<const void *>(p->bytes.data()), static_cast<const void *>(data.constData()));
    QCOMPARE(toHex(p->source), source);
    QCOMPARE(toHex(p->destination), destination);
    QCOMPARE(p->v6, source.size() == 32);
  }

  void replayWindow_data() {
    using C = std::vector<std::uint64_t>;
    using A = std::vector<bool>;
    QTest::addColumn<C>("counters");
    QTest::addColumn<A>("accepted");
    const std::uint64_t w = kReplayWindow;
    QTest::newRow("in order") << C{0, 1, 2, 3, 4} << A{true, true, true, true, true};
    QTest::newRow("first counter not zero") << C{7, 0, 7} << A{true, true, false};
    QTest::newRow("reordered within the window")
        << C{5, 3, 4, 0, 6, 2, 1} << A{true, true, true, true, true, true, true};
    QTest::newRow("duplicates") << C{0, 1, 1, 0, 2, 1} << A{true, true, false, false, true, false};
    QTest::newRow("the window's edge") << C{10000, 10000 - (w - 1), 10000 - w, 10000 - w - 1}
                                       << A{true, true, false, false};
    QTest::newRow("far behind") << C{100000, 5, 0} << A{true, false, false};
    QTest::newRow("counter jump") << C{0, 1, 100000, 1, 99999, 100000, 100001, 100001 - (w - 1), 100001 - w}
                                  << A{true, true, true, false, true, false, true, true, false};
    // After a jump of exactly the ring's size the old bit's word is reused: it must read as unseen.
    QTest::newRow("ring reused") << C{100, 100 + (w / 64 + 1) * 64, 100 + (w / 64 + 1) * 64 - (w - 1), 100}
                                 << A{true, true, true, false};
    QTest::newRow("jump by one word at a time")
        << C{63, 64, 127, 128, 64 + w - 1, 64, 65, 63} << A{true, true, true, true, true, false, true, false};
    QTest::newRow("the last usable counter")
        << C{kRejectAfterMessages - 2, kRejectAfterMessages - 1, kRejectAfterMessages, ~std::uint64_t(0)}
        << A{true, true, false, false};
  }
  void replayWindow() {
    QFETCH(std::vector<std::uint64_t>, counters);
    QFETCH(std::vector<bool>, accepted);
    QCOMPARE(counters.size(), accepted.size());
    ReplayWindow window;
    for (std::size_t i = 0; i < counters.size(); ++i) {
      const bool asked = window.wouldAccept(counters[i]);
      // Asking moves nothing.
      QCOMPARE(window.wouldAccept(counters[i]), asked);
      QVERIFY2(asked == accepted[i], qPrintable(QStringLiteral("counter %1 (step %2)").arg(counters[i]).arg(i)));
      QCOMPARE(window.accept(counters[i]), asked);
    }
  }

  void replayWindowAgainstModel() {
    // A plain model (every counter seen, and the newest) against the bitmap, over a long random walk of
    // small steps both ways, duplicates and jumps of up to three windows.
    ReplayWindow window;
    std::set<std::uint64_t> seen;
    std::uint64_t newest = 0;
    std::mt19937_64 random(20270104);
    std::uint64_t at = 0;
    for (int i = 0; i < 200000; ++i) {
      const std::uint64_t r = random() % 100;
      if (r < 60) at += random() % 8;
      else if (r < 90) at -= std::min<std::uint64_t>(at, random() % (kReplayWindow + 64));
      else if (r < 97) at = newest + random() % 64;
      else at = newest + random() % (3 * kReplayWindow);
      const bool model = seen.empty() || at > newest || (newest - at < kReplayWindow && !seen.count(at));
      QVERIFY2(window.accept(at) == model, qPrintable(QStringLiteral("counter %1 (step %2)").arg(at).arg(i)));
      if (model) {
        seen.insert(at);
        newest = std::max(newest, at);
      }
    }
  }

  void replayWindowWhole() {
    // Every counter of two windows' span, in a shuffled order, is taken once and only once.
    ReplayWindow window;
    const std::uint64_t n = 2 * kReplayWindow;
    std::vector<std::uint64_t> order;
    for (std::uint64_t c = 0; c < n; ++c) order.push_back(c);
    // Reordered only locally (blocks of 64 reversed), as a network reorders.
    for (std::size_t i = 0; i + 64 <= order.size(); i += 64) std::reverse(order.begin() + i, order.begin() + i + 64);
    for (std::uint64_t c : order) QVERIFY(window.accept(c));
    for (std::uint64_t c = n - kReplayWindow; c < n; ++c) QVERIFY(!window.accept(c));
    window.reset();
    QVERIFY(window.accept(0));
  }
};

QTEST_GUILESS_MAIN(TestDataMessage)
#include "tst_datamessage.moc"
