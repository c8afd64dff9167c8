// The service's IPv4 ranges: the range parser and the reader of "ranges.txt".
#include "core/lists/routeranges.h"
#include "support/testroot.h"

#include <QtTest>

using namespace tessel;
using tessel::test::TestRoot;

// Exercises the range parser on single texts, then the reader that applies it to the lines of a
// stored file. parse() yields a network and a mask as 32-bit numbers or nothing at all, while
// read() returns the accepted lines as text. The reader tests need a TestRoot alive during the
// call, since read() takes no argument and finds its folders through the surroundings the root
// sets up.
class TestRouteRanges : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void parse_data();
  void parse();
  void read_data();
  void read();
  void readWithoutFolders();
};

void TestRouteRanges::parse_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("valid");
  QTest::addColumn<QString>("network"); // dotted quad
  QTest::addColumn<QString>("mask");
  QTest::newRow("host bits cleared") << "10.1.2.3/8" << true << "10.0.0.0"
                                     << "255.0.0.0";
  QTest::newRow("prefix 32 keeps every bit") << "1.2.3.4/32" << true << "1.2.3.4"
                                             << "255.255.255.255";
  // 200 has its top bit set, so with a single bit kept the network is 128.0.0.0.
  QTest::newRow("prefix 1") << "200.2.3.4/1" << true << "128.0.0.0"
                            << "128.0.0.0";
  // The mask ends inside the third octet: 255 under 254 gives 254.
  QTest::newRow("odd prefix") << "192.168.255.1/23" << true << "192.168.254.0"
                              << "255.255.254.0";
  // Pieces that are not numbers are passed over before the octets are counted: 1, 2, 3 and 4
  // remain.
  QTest::newRow("non-numbers skipped") << "1.2.x.3.4/8" << true << "1.0.0.0"
                                       << "255.0.0.0";
  // Empty pieces are dropped at both separators: the slashes leave "10..0.0.0" and "16", and the
  // dots then leave 10, 0, 0, 0.
  QTest::newRow("empty pieces dropped") << "/10..0.0.0//16/" << true << "10.0.0.0"
                                        << "255.255.0.0";
  QTest::newRow("number too large to read is skipped") << "1.2.99999999999999999999.3.4/24" << true << "1.2.3.0"
                                                       << "255.255.255.0";
  // Numbers are read as decimal with an optional plus, so 002 is 2 and +08 is 8, not octal.
  QTest::newRow("signs and leading zeros") << "+1.002.3.4/+08" << true << "1.0.0.0"
                                           << "255.0.0.0";
  // Prefixes run from 1 to 32; 0, which would cover every address, is refused, as is 33 below.
  QTest::newRow("prefix 0") << "10.0.0.0/0" << false << ""
                            << "";
  QTest::newRow("prefix 33") << "10.0.0.0/33" << false << ""
                             << "";
  QTest::newRow("negative prefix") << "10.0.0.0/-8" << false << ""
                                   << "";
  QTest::newRow("prefix with a space") << "10.0.0.0/ 8" << false << ""
                                       << "";
  QTest::newRow("prefix not a number") << "10.0.0.0/x" << false << ""
                                       << "";
  // 256 can be read as a number but does not fit an octet, so the whole range is refused. It is
  // not skipped the way an unreadable piece is.
  QTest::newRow("octet 256") << "256.0.0.0/8" << false << ""
                             << "";
  QTest::newRow("three octets") << "10.0.0/8" << false << ""
                                << "";
  QTest::newRow("five octets") << "1.2.3.4.5/8" << false << ""
                               << "";
  // The -1 is skipped like a non-number, which leaves 2, 3 and 4: one octet too few.
  QTest::newRow("negative octet skipped leaves three") << "-1.2.3.4/8" << false << ""
                                                       << "";
  QTest::newRow("no prefix") << "10.0.0.0" << false << ""
                             << "";
  QTest::newRow("three pieces") << "10.0.0.0/8/1" << false << ""
                                << "";
  QTest::newRow("empty") << "" << false << ""
                         << "";
  // The carriage return makes the prefix "8\r", which is not a number. The reader's line-break row
  // below rests on this.
  QTest::newRow("trailing carriage return") << "10.0.0.0/8\r" << false << ""
                                            << "";
}

void TestRouteRanges::parse() {
  QFETCH(QString, text);
  QFETCH(bool, valid);
  QFETCH(QString, network);
  QFETCH(QString, mask);
  const auto r = RouteRanges::parse(text);
  QCOMPARE(r.has_value(), valid);
  // A refused text has no network or mask to compare, and its two columns are empty.
  if (!r) return;
  auto quad = [](quint32 v) {
    return QStringLiteral("%1.%2.%3.%4").arg(v >> 24).arg((v >> 16) & 255).arg((v >> 8) & 255).arg(v & 255);
  };
  QCOMPARE(quad(r->network), network);
  QCOMPARE(quad(r->mask), mask);
}

void TestRouteRanges::read_data() {
  QTest::addColumn<QByteArray>("container"); // "-" = no file
  QTest::addColumn<QByteArray>("support");
  QTest::addColumn<QStringList>("expected");
  QTest::newRow("valid lines trimmed of spaces and tabs, as written")
      << QByteArray(" 10.1.0.0/8\t\n\nbad\n1.2.3.4/33\n\t192.168.0.0/16 \n") << QByteArray("-")
      << QStringList{"10.1.0.0/8", "192.168.0.0/16"};
  // C2 A0 is the no-break space in UTF-8. The literal is split in two because the digits of "10"
  // would otherwise be read as part of the \xA0 escape.
  QTest::newRow("no-break space is a space") << QByteArray("\xC2\xA0"
                                                           "10.0.0.0/8\n")
                                             << QByteArray("-") << QStringList{"10.0.0.0/8"};
  // The first line keeps its carriage return and fails to parse, so just the second one is
  // returned.
  QTest::newRow("line breaks are not trimmed")
      << QByteArray("10.0.0.0/8\r\n172.16.0.0/12\n") << QByteArray("-") << QStringList{"172.16.0.0/12"};
  // The first folder exists but holds no file. That gives an empty result, and the second folder's
  // range is not used in its place.
  QTest::newRow("only the first folder is read") << QByteArray("-") << QByteArray("10.0.0.0/8\n") << QStringList{};
  // One invalid byte discards the whole file, including the good line before it.
  QTest::newRow("not UTF-8") << QByteArray("10.0.0.0/8\n\xFF\n") << QByteArray("-") << QStringList{};
}

void TestRouteRanges::read() {
  QFETCH(QByteArray, container);
  QFETCH(QByteArray, support);
  QFETCH(QStringList, expected);
  TestRoot r;
  // "-" writes no file at all, which is a different case from writing an empty one.
  if (container != "-") TestRoot::writeFile(r.container() + "/ranges.txt", container);
  if (support != "-") TestRoot::writeFile(r.privateSupport() + "/ranges.txt", support);
  QCOMPARE(RouteRanges::read(), expected);
}

void TestRouteRanges::readWithoutFolders() {
  TestRoot r;
  TestRoot::writeFile(r.privateSupport() + "/ranges.txt", "10.0.0.0/8\n");
  // With the container gone the support folder moves up to first place. In the rows of read_data()
  // both folders exist, and there the same file would be ignored.
  r.paths().groupContainer.reset();
  QCOMPARE(RouteRanges::read(), QStringList{"10.0.0.0/8"}); // the support folder is now the first
  r.paths().privateSupport.reset();
  // With no folder left the result is an empty list, the same as for a missing file.
  QCOMPARE(RouteRanges::read(), QStringList{});
}

QTEST_GUILESS_MAIN(TestRouteRanges)
#include "tst_routeranges.moc"
