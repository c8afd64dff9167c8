// The gateway's records on their own: which ports an entry listens on, and how a directory's entries
// are found.
#include "core/gate/gaterecords.h"

#include <QtTest>

using namespace tessel;

// Registers the types with Qt's meta-type system, so that they can be used as data columns and
// read back with QFETCH.
Q_DECLARE_METATYPE(std::vector<qint64>)
Q_DECLARE_METATYPE(tessel::Json)

namespace {
// Leaves out the ports list, which rows add when they need it. The h values all differ, so reading
// h4 as 14 proves that the right key was used.
Json entryJson(const char *ip) {
  return Json{{"ip", ip}, {"port", 443}, {"api", 1}, {"publicKey", "pk"}, {"jc", 4},  {"jmin", 40}, {"jmax", 70},
              {"s1", 1},  {"s2", 2},     {"h1", 11}, {"h2", 12},          {"h3", 13}, {"h4", 14}};
}
} // namespace

class TestGateRecords : public QObject {
  Q_OBJECT

private Q_SLOTS:
  // Valid ports are 1 to 65535. In the first row 0 and 70000 are out of range and the second 443
  // is a repeat, leaving 443 and 8443; the main port is not added, since it counts only when the
  // list yields nothing.
  void listenPorts_data() {
    QTest::addColumn<Json>("ports"); // null: key absent
    QTest::addColumn<qint64>("port");
    QTest::addColumn<std::vector<qint64>>("expected");
    QTest::newRow("out of range and repeats dropped")
        << Json::array({0, 443, 443, 70000, 8443}) << qint64(51820) << std::vector<qint64>{443, 8443};
    QTest::newRow("absent list: the main port") << Json() << qint64(51820) << std::vector<qint64>{51820};
    QTest::newRow("empty list, port 0: none") << Json::array() << qint64(0) << std::vector<qint64>{};
    QTest::newRow("only invalid ports: the main port")
        << Json::array({-1, 0, 65536}) << qint64(443) << std::vector<qint64>{443};
    // Nothing is sorted, and of two equal ports the first stays: the last 1 is dropped.
    QTest::newRow("order kept") << Json::array({8443, 1, 65535, 1}) << qint64(443)
                                << std::vector<qint64>{8443, 1, 65535};
    // The fallback passes the same range check, so the result can be empty.
    QTest::newRow("invalid main port: none") << Json() << qint64(70000) << std::vector<qint64>{};
  }
  void listenPorts() {
    QFETCH(Json, ports);
    QFETCH(qint64, port);
    QFETCH(std::vector<qint64>, expected);
    Json j = entryJson("203.0.113.1");
    j["port"] = port;
    // A null leaves the key out altogether, which is a different input from an empty array.
    if (!ports.is_null()) j["ports"] = ports;
    QCOMPARE(GateEntry::fromJson(j).listenPorts(), expected);
  }

  void entriesOrTopLevel() {
    Json two{{"version", 7}, {"entries", Json::array({entryJson("203.0.113.1"), entryJson("203.0.113.2")})}};
    const GateObject listed = GateObject::fromJson(two);
    QCOMPARE(listed.version, qint64(7));
    QCOMPARE(listed.entries.size(), std::size_t(2));
    QCOMPARE(listed.entries[1].ip, QStringLiteral("203.0.113.2"));
    // Writing a directory out and reading it back must lose nothing.
    QCOMPARE(GateObject::fromJson(listed.toJson()), listed);

    Json top = entryJson("198.51.100.9");
    top["version"] = 3;
    top["entries"] = Json::array();
    const GateObject single = GateObject::fromJson(top);
    QCOMPARE(single.entries.size(), std::size_t(1));
    QCOMPARE(single.entries[0].ip, QStringLiteral("198.51.100.9"));
    QCOMPARE(single.entries[0].h4, qint64(14));

    // With an empty list and no entry fields beside it there is nothing to fall back on, so
    // decoding fails instead of giving a directory without entries.
    QVERIFY_THROWS_EXCEPTION(DecodeError, GateObject::fromJson(Json{{"version", 3}, {"entries", Json::array()}}));
    QVERIFY_THROWS_EXCEPTION(DecodeError, GateObject::fromJson(Json{{"version", 3}, {"entries", "x"}}));
  }

  // Unknown keys are ignored and four fields may be absent, but a missing private key or a names
  // field of the wrong type still throws.
  void sessionDefaults() {
    const GateSession s =
        GateSession::fromJson(Json{{"userId", "u"}, {"privateKey", "k"}, {"address", "10.97.0.2/32"}, {"extra", 1}});
    QCOMPARE(s.names, QStringList());
    QCOMPARE(s.ranges, QStringList());
    QCOMPARE(s.message, QString());
    QCOMPARE(s.secret, QString());
    QVERIFY_THROWS_EXCEPTION(DecodeError, GateSession::fromJson(Json{{"userId", "u"}, {"address", "a"}}));
    QVERIFY_THROWS_EXCEPTION(DecodeError, GateSession::fromJson(Json{
                                              {"userId", "u"}, {"privateKey", "k"}, {"address", "a"}, {"names", "x"}}));
  }
};

QTEST_GUILESS_MAIN(TestGateRecords)
#include "tst_gaterecords.moc"
