// Build numbers as the app, its installer service and the update check read them: an optional sign and
// ASCII digits within signed 64 bits, nothing else.
#include "shared/buildnumber.h"

#include <QtTest>

using namespace tessel;

// Feeds a table of texts to parseBuild, one row per run. parse_data() fills the columns and Qt
// Test then calls parse() once for each row, which fetches them by name. Rows marked invalid carry
// a 0 that is not compared.
class TestBuildNumber : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void parse_data();
  void parse();
};

void TestBuildNumber::parse_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("valid");
  QTest::addColumn<qint64>("build");
  QTest::newRow("plain") << "100" << true << qint64(100);
  QTest::newRow("zero") << "0" << true << qint64(0);
  QTest::newRow("minus zero") << "-0" << true << qint64(0);
  QTest::newRow("leading zeros") << "007" << true << qint64(7);
  QTest::newRow("plus") << "+7" << true << qint64(7);
  QTest::newRow("minus") << "-3" << true << qint64(-3);
  QTest::newRow("empty") << "" << false << qint64(0);
  QTest::newRow("sign alone") << "+" << false << qint64(0);
  QTest::newRow("minus alone") << "-" << false << qint64(0);
  QTest::newRow("two signs") << "+-1" << false << qint64(0);
  QTest::newRow("leading space") << " 100" << false << qint64(0);
  QTest::newRow("trailing space") << "100 " << false << qint64(0);
  QTest::newRow("trailing newline") << "100\n" << false << qint64(0);
  QTest::newRow("dotted") << "1.2" << false << qint64(0);
  QTest::newRow("letters") << "12a" << false << qint64(0);
  QTest::newRow("hex") << "0x10" << false << qint64(0);
  QTest::newRow("exponent") << "1e3" << false << qint64(0);
  // The limits are tried from both sides: 2^63-1 must parse, and one more must give no value
  // rather than wrap or clamp.
  QTest::newRow("largest") << "9223372036854775807" << true << std::numeric_limits<qint64>::max();
  QTest::newRow("largest + 1") << "9223372036854775808" << false << qint64(0);
  QTest::newRow("largest with plus") << "+9223372036854775807" << true << std::numeric_limits<qint64>::max();
  // The negative range reaches one further than the positive, so reading the digits as a positive
  // qint64 and negating afterwards would lose this value.
  QTest::newRow("smallest") << "-9223372036854775808" << true << std::numeric_limits<qint64>::min();
  QTest::newRow("smallest - 1") << "-9223372036854775809" << false << qint64(0);
  QTest::newRow("far too long") << "99999999999999999999999" << false << qint64(0);
  // QChar::isDigit() is true for these digits, so a check built on it would let this row and the
  // next through.
  QTest::newRow("full-width digits") << QString::fromUtf8("１００") << false << qint64(0);
  QTest::newRow("Arabic-Indic digits") << QString::fromUtf8("١٠٠") << false << qint64(0);
  QTest::newRow("superscript two") << QString::fromUtf8("1²") << false << qint64(0);
  // The length of 3 keeps the NUL and the 2 in the text; without it the text would end at a valid
  // "1". The split literal stops "\02" from being read as one octal escape.
  QTest::newRow("NUL inside") << QString::fromUtf8("1\0"
                                                   "2",
                                                   3)
                              << false << qint64(0);
}

void TestBuildNumber::parse() {
  QFETCH(QString, text);
  QFETCH(bool, valid);
  QFETCH(qint64, build);
  const auto got = parseBuild(text);
  QCOMPARE(got.has_value(), valid);
  if (valid) QCOMPARE(*got, build);
}

QTEST_GUILESS_MAIN(TestBuildNumber)
#include "tst_buildnumber.moc"
