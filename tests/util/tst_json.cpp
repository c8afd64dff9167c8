// Whole numbers in stored records: which JSON number texts read as a signed 64-bit value and which make
// the record unreadable.
#include "core/util/json.h"

#include <QtTest>

using namespace tessel;

namespace {

// The smallest record with one whole-number field, read the way every state file is read.
struct Counter {
  qint64 n = 0;
  static Counter fromJson(const Json &j) {
    json::requireObject(j);
    return Counter{json::req<qint64>(j, "n")};
  }
};

// How the parser classifies a number text: the rule leans on this, so a parser that changed it would
// show up here first.
QString kindOf(const Json &v) {
  if (v.is_number_unsigned()) return QStringLiteral("unsigned");
  if (v.is_number_integer()) return QStringLiteral("integer");
  if (v.is_number_float()) return QStringLiteral("float");
  return QStringLiteral("other");
}

} // namespace

class TestJson : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void wholeNumbers_data();
  void wholeNumbers();
  void wholeNumbersOutsideRecords();
};

void TestJson::wholeNumbers_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<QString>("kind"); // what the parser makes of it; "none" = not JSON at all
  QTest::addColumn<bool>("readable");
  QTest::addColumn<qint64>("value");
  const qint64 max = std::numeric_limits<qint64>::max();
  const qint64 min = std::numeric_limits<qint64>::min();
  QTest::newRow("2^63-1") << QByteArray("9223372036854775807") << "unsigned" << true << max;
  QTest::newRow("2^63") << QByteArray("9223372036854775808") << "unsigned" << false << qint64(0);
  QTest::newRow("2^64-1") << QByteArray("18446744073709551615") << "unsigned" << false << qint64(0);
  QTest::newRow("2^64 (parsed as a float)") << QByteArray("18446744073709551616") << "float" << false << qint64(0);
  QTest::newRow("-2^63") << QByteArray("-9223372036854775808") << "integer" << true << min;
  QTest::newRow("-2^63-1 (parsed as a float)") << QByteArray("-9223372036854775809") << "float" << false << qint64(0);
  QTest::newRow("-2^63 written as a float") << QByteArray("-9223372036854775808.0") << "float" << false << qint64(0);
  QTest::newRow("2^63-1 written as a float") << QByteArray("9223372036854775807.0") << "float" << false << qint64(0);
  QTest::newRow("zero") << QByteArray("0") << "unsigned" << true << qint64(0);
  QTest::newRow("-0") << QByteArray("-0") << "integer" << true << qint64(0);
  QTest::newRow("-0.0") << QByteArray("-0.0") << "float" << true << qint64(0);
  QTest::newRow("-1") << QByteArray("-1") << "integer" << true << qint64(-1);
  QTest::newRow("1e3") << QByteArray("1e3") << "float" << true << qint64(1000);
  QTest::newRow("1E+3") << QByteArray("1E+3") << "float" << true << qint64(1000);
  QTest::newRow("1000.0") << QByteArray("1000.0") << "float" << true << qint64(1000);
  QTest::newRow("-25.000") << QByteArray("-25.000") << "float" << true << qint64(-25);
  QTest::newRow("2^53-1 as a float") << QByteArray("9007199254740991.0") << "float" << true << qint64(9007199254740991);
  QTest::newRow("-(2^53-1) as a float") << QByteArray("-9007199254740991.0") << "float" << true
                                        << qint64(-9007199254740991);
  QTest::newRow("2^53 as a float") << QByteArray("9007199254740992.0") << "float" << false << qint64(0);
  QTest::newRow("-2^53 as a float") << QByteArray("-9007199254740992.0") << "float" << false << qint64(0);
  QTest::newRow("2^53+1 as a float (would round)") << QByteArray("9007199254740993.0") << "float" << false << qint64(0);
  QTest::newRow("2^53+1 as an integer") << QByteArray("9007199254740993") << "unsigned" << true
                                        << qint64(9007199254740993);
  QTest::newRow("1.5") << QByteArray("1.5") << "float" << false << qint64(0);
  QTest::newRow("-1.5") << QByteArray("-1.5") << "float" << false << qint64(0);
  QTest::newRow("0.5") << QByteArray("0.5") << "float" << false << qint64(0);
  QTest::newRow("2^51+0.5") << QByteArray("2251799813685248.5") << "float" << false << qint64(0);
  // (A fraction finer than a double can hold, such as 2^52+0.5, is already a whole double when the
  // parser hands it over; that is the parser's rounding, not something the reader can see.)
  QTest::newRow("1e18 as a float") << QByteArray("1e18") << "float" << false << qint64(0);
  QTest::newRow("1e308") << QByteArray("1e308") << "float" << false << qint64(0);
  QTest::newRow("huge exponent") << QByteArray("1e400") << "none" << false << qint64(0);
  QTest::newRow("huge negative exponent") << QByteArray("-1e400") << "none" << false << qint64(0);
  QTest::newRow("text") << QByteArray("\"5\"") << "other" << false << qint64(0);
  QTest::newRow("flag") << QByteArray("true") << "other" << false << qint64(0);
  QTest::newRow("null") << QByteArray("null") << "other" << false << qint64(0);
}

void TestJson::wholeNumbers() {
  QFETCH(QByteArray, text);
  QFETCH(QString, kind);
  QFETCH(bool, readable);
  QFETCH(qint64, value);
  const auto parsed = json::parse(text);
  QCOMPARE(parsed ? kindOf(*parsed) : QStringLiteral("none"), kind);

  const auto record = json::decode<Counter>("{\"n\":" + text + "}");
  QCOMPARE(record.has_value(), readable);
  if (readable) QCOMPARE(record->n, value);
  // In a list the one bad element spoils the whole record as well.
  const auto list = json::decode<ListOf<Counter>>("[{\"n\":1},{\"n\":" + text + "}]");
  QCOMPARE(list.has_value(), readable);
}

void TestJson::wholeNumbersOutsideRecords() {
  // Values built in code rather than parsed go through the same rule.
  const auto read = [](const Json &v) -> std::optional<qint64> {
    try {
      return json::Get<qint64>::from(v);
    } catch (const DecodeError &) {
      return std::nullopt;
    }
  };
  QCOMPARE(read(Json(std::numeric_limits<double>::quiet_NaN())), std::nullopt);
  QCOMPARE(read(Json(std::numeric_limits<double>::infinity())), std::nullopt);
  QCOMPARE(read(Json(-std::numeric_limits<double>::infinity())), std::nullopt);
  QCOMPARE(read(Json(std::uint64_t(1) << 63)), std::nullopt);
  QCOMPARE(read(Json(std::int64_t(-5))), std::optional<qint64>(-5));
  QCOMPARE(read(Json(42.0)), std::optional<qint64>(42));
}

QTEST_GUILESS_MAIN(TestJson)
#include "tst_json.moc"
