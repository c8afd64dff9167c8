// Whole numbers in stored records: which JSON number texts read as a signed 64-bit value and which make
// the record unreadable. Objects: member order and repeated keys as decoded and encoded again, against
// nlohmann's plain insertion-ordered object as the reference.
#include "core/util/json.h"

#include <QRandomGenerator>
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

// An object of n members "k<i>" in descending order, so that no sorting could pass for insertion order.
// The members end with `tail` (null: "end":0; empty: nothing, after a trailing comma).
QByteArray wide(int n, const QByteArray &tail = QByteArray()) {
  QByteArray text = "{";
  for (int i = n - 1; i >= 0; --i) text += "\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i) + ',';
  text += tail.isNull() ? QByteArray("\"end\":0") : tail;
  return text + '}';
}

const Json::object_t &objectOf(const Json &j) { return *j.get_ptr<const Json::object_t *>(); }

} // namespace

class TestJson : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void wholeNumbers_data();
  void wholeNumbers();
  void wholeNumbersOutsideRecords();
  void objectOrder_data();
  void objectOrder();
  void editsKeepLookupsRight();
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

void TestJson::objectOrder_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<QByteArray>("encoded");
  QTest::newRow("order as received") << QByteArray(R"({"b":1,"a":2,"c":{"z":1,"y":2}})")
                                     << QByteArray(R"({"b":1,"a":2,"c":{"z":1,"y":2}})");
  QTest::newRow("repeated key: first place, last value")
      << QByteArray(R"({"a":1,"b":2,"a":3})") << QByteArray(R"({"a":3,"b":2})");
  QTest::newRow("repeated key, nested") << QByteArray(R"({"o":{"x":1},"p":0,"o":{"y":2,"y":3}})")
                                        << QByteArray(R"({"o":{"y":3},"p":0})");
  QTest::newRow("empty key and escapes") << QByteArray(R"({"":1,"\u0061":2,"a":3})") << QByteArray(R"({"":1,"a":3})");
  QTest::newRow("wide object") << wide(5000) << wide(5000);
  // The first member again at the end: it keeps its place and takes the later value.
  QTest::newRow("wide object, first key again at the end")
      << wide(5000, R"("k4999":"last")")
      << wide(5000, "").replace(R"("k4999":4999)", R"("k4999":"last")").replace(R"("k0":0,)", R"("k0":0)");
  QTest::newRow("wide object, repeated keys throughout") << wide(300, R"("k0":"a","k150":"b","k299":"c","k0":"d")")
                                                         << wide(300, "")
                                                                .replace(R"("k0":0,)", R"("k0":"d")")
                                                                .replace(R"("k150":150)", R"("k150":"b")")
                                                                .replace(R"("k299":299)", R"("k299":"c")");
}

void TestJson::objectOrder() {
  QFETCH(QByteArray, text);
  QFETCH(QByteArray, encoded);
  const auto parsed = json::parse(text);
  QVERIFY(parsed);
  QCOMPARE(json::encode(*parsed), encoded);
  // The same as the plain insertion-ordered object decodes and encodes.
  if (text.size() < 100000) {
    const auto reference = nlohmann::ordered_json::parse(text.constData(), text.constData() + text.size());
    QCOMPARE(QByteArray::fromStdString(reference.dump()), encoded);
    for (const auto &[key, value] : reference.items()) QCOMPARE(parsed->at(key).dump(), value.dump());
  }
  // Every member is found by its key; an absent one is not.
  const Json again = Json::parse(encoded.constData(), encoded.constData() + encoded.size());
  for (const auto &[key, value] : again.items()) {
    QVERIFY(parsed->contains(key));
    QVERIFY((*parsed)[key] == value);
  }
  QVERIFY(!parsed->contains("absent"));
  QCOMPARE(objectOf(*parsed).indexed(), parsed->size() >= Json::object_t::kIndexFrom);
}

void TestJson::editsKeepLookupsRight() {
  // Inserts, overwrites and erases in a random order, across the size where lookups start using the
  // index, against the reference object.
  QRandomGenerator random(20270104);
  Json mine = Json::object();
  nlohmann::ordered_json reference = nlohmann::ordered_json::object();
  for (int step = 0; step < 4000; ++step) {
    const std::string key = "k" + std::to_string(random.bounded(step < 2000 ? 60 : 8));
    switch (random.bounded(4)) {
    case 0: QCOMPARE(mine.erase(key), reference.erase(key)); break;
    case 1: {
      const auto at = mine.find(key);
      if (at != mine.end()) mine.erase(at);
      reference.erase(key);
      break;
    }
    default: mine[key] = step; reference[key] = step;
    }
    QCOMPARE(mine.dump(), reference.dump());
    for (const auto &[k, v] : reference.items()) {
      QVERIFY(mine.contains(k));
      QCOMPARE(mine.at(k).get<int>(), v.get<int>());
    }
    QCOMPARE(objectOf(mine).indexed(), mine.size() >= Json::object_t::kIndexFrom);
  }
  // Copies and swaps carry their index along.
  Json copy = mine;
  Json other = *json::parse(wide(100));
  std::swap(copy, other);
  QCOMPARE(other.dump(), mine.dump());
  std::swap(*copy.get_ptr<Json::object_t *>(), *other.get_ptr<Json::object_t *>());
  QCOMPARE(copy.dump(), mine.dump());
  for (const auto &[k, v] : mine.items()) QVERIFY(copy.contains(k) && copy[k] == v);
  QVERIFY(other.contains("k99") && other.contains("end") && !other.contains("k100"));
  QCOMPARE(other["k57"].get<int>(), 57);
  other.clear();
  QVERIFY(other.empty() && !other.contains("k57"));
  other["k1"] = 1;
  QCOMPARE(other.dump(), std::string(R"({"k1":1})"));
}

QTEST_GUILESS_MAIN(TestJson)
#include "tst_json.moc"
