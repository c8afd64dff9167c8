// The plausibility test for a downloaded domain list, and the UTF-8 check it shares with the readers.
#include "core/lists/listurl.h"
#include "core/lists/utf8.h"

#include <QtTest>

using namespace tessel;

namespace {
// Exactly `size` bytes of valid names ("aaaa.com\n" lines), the last line cut to fit.
QByteArray listOfSize(qsizetype size) {
  QByteArray out;
  out.reserve(size);
  // 21 bytes a line. Whole lines are added while they fit, so at most 20 bytes remain to fill.
  const QByteArray line("abcdefgh.example.com\n");
  while (out.size() + line.size() <= size) out += line;
  // Fills the rest with x and no line break. For 100,000 bytes that is 4,761 lines (99,981 bytes)
  // and 19 x.
  out += QByteArray(size - out.size(), 'x');
  return out;
}
} // namespace

// Both tests call a plain function on bytes, with no files or network. The rows come in near pairs
// on either side of a rule, so a shifted limit shows up as one failing row.
class TestListURL : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void accepts_data();
  void accepts();
  void isValidUtf8_data();
  void isValidUtf8();
};

void TestListURL::accepts_data() {
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<bool>("accepted");
  // The limit is inclusive: a body of kMaxBytes passes, and the next row with one byte more does
  // not.
  QTest::newRow("exactly the largest size") << listOfSize(ListURL::kMaxBytes) << true;
  QTest::newRow("one byte over") << listOfSize(ListURL::kMaxBytes + 1) << false;
  QTest::newRow("empty") << QByteArray() << false;
  QTest::newRow("smallest name") << QByteArray("a.b") << true;
  QTest::newRow("no valid name") << QByteArray("# list\nlocalhost\n\n") << false;
  QTest::newRow("login page") << QByteArray("<!DOCTYPE html>\n<html><body>\nexample.com\n</body></html>\n") << false;
  // The tag comes after 100,000 bytes of good names, so the whole body has to be searched,
  // ignoring case, and not just its beginning.
  QTest::newRow("html tag in capitals, late") << (listOfSize(100000) + "\n<HTML>\n") << false;
  QTest::newRow("doctype in mixed case") << QByteArray("a.com\n<!DocType x>\n") << false;
  // "<html" is matched as a prefix: whatever follows the word, here an x, makes no difference.
  QTest::newRow("html as an attribute-like word") << QByteArray("a.com\n<htmlx\n") << false;
  QTest::newRow("other markup is fine") << QByteArray("a.com\n<b>\n<htm\n<!doc\n") << true;
  // The body ends in the middle of a possible match, so the search must stop at the last byte and
  // treat the fragment as no match.
  QTest::newRow("cut off before the word ends") << QByteArray("a.com\n<ht") << true;
  QTest::newRow("not UTF-8") << QByteArray("a.com\n\xFF\n") << false;
  QTest::newRow("UTF-8 text around names")
      << QByteArray("# \xD1\x81\xD0\xBF\xD0\xB8\xD1\x81\xD0\xBE\xD0\xBA\na.com\n") << true;
}

void TestListURL::accepts() {
  QFETCH(QByteArray, body);
  QFETCH(bool, accepted);
  QCOMPARE(ListURL::accepts(body), accepted);
}

void TestListURL::isValidUtf8_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<bool>("valid");
  QTest::newRow("ASCII longer than a word") << QByteArray("abcdefghijklmnopqrstuvwxyz") << true;
  QTest::newRow("two, three and four bytes") << QByteArray("\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80") << true;
  QTest::newRow("largest code point") << QByteArray("\xF4\x8F\xBF\xBF") << true;
  // One past the row above: after the lead F4 the second byte may go up to 8F, and 90 would
  // already be U+110000.
  QTest::newRow("above U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false;
  // C0 AF would decode to 2F, a slash that fits in one byte. Longer forms of the same character
  // are refused, here and in the three-byte row below.
  QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << false;
  QTest::newRow("overlong three bytes") << QByteArray("\xE0\x80\xAF") << false;
  // ED A0 80 would decode to U+D800, which is reserved for UTF-16 and has no valid UTF-8 form.
  QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << false;
  // Eight ASCII bytes come first, so a check that skips ASCII a word at a time still has to look
  // at the byte after the word.
  QTest::newRow("lone continuation") << QByteArray("abcdefgh\x80") << false;
  QTest::newRow("truncated at the end") << QByteArray("abc\xE2\x82") << false;
  QTest::newRow("bad continuation") << QByteArray("\xE2\x28\xA1") << false;
  QTest::newRow("five-byte lead") << QByteArray("\xF8\x88\x80\x80\x80") << false;
  // The length is given because the constructor would otherwise stop at the NUL and test just "a".
  QTest::newRow("NUL is valid") << QByteArray("a\0b", 3) << true;
}

void TestListURL::isValidUtf8() {
  QFETCH(QByteArray, bytes);
  QFETCH(bool, valid);
  QCOMPARE(Utf8::isValid(bytes), valid);
}

QTEST_GUILESS_MAIN(TestListURL)
#include "tst_listurl.moc"
