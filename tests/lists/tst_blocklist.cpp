// The domain list: the line rule, reading it from the state folders, coverage of a domain and dropping
// the user's domains that the list covers.
#include "core/lists/blocklist.h"
#include "core/state/appfiles.h"
#include "support/testroot.h"

#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

using namespace tessel;
using tessel::test::TestRoot;

namespace {

// Turns the parsed name list into plain strings, so that QCOMPARE can set it against an expected
// QStringList and print both sides when they differ.
QStringList namesOf(const QByteArray &text) { return BlockList::names(text).toStringList(); }

// The line rule written the plain way, to check the scanner against on many random lines.
QStringList referenceNames(const QByteArray &text) {
  // The pattern needs at least one dot and a non-empty label on both sides of every dot, so
  // "localhost" and "a..com" fail while "-.-" passes. It is static because the block-edge test
  // alone calls this function thousands of times.
  static const QRegularExpression re(QStringLiteral("^[a-z0-9-]+(\\.[a-z0-9-]+)+$"));
  QStringList out;
  // Only "\n" ends a line. A "\r" stays in the piece, where the trim removes it at the ends and
  // the pattern rejects it in the middle.
  for (const QByteArray &piece : text.split('\n')) {
    if (piece.isEmpty()) continue;
    // Decoding has to come before trimming and lower-casing: both then work on Unicode characters,
    // so a no-break space is trimmed and a Kelvin sign becomes a plain "k" that the pattern
    // accepts.
    const QString s = QString::fromUtf8(piece).trimmed().toLower();
    if (re.match(s).hasMatch()) out.append(s);
  }
  return out;
}

// The id is built from the value alone, so entries of different kinds with the same value would
// share an id. The test lists below use distinct values.
UserExclusion entry(const QString &kind, const QString &value) {
  return UserExclusion{QStringLiteral("ID-") + value, kind, value, QString(), true};
}

// Flattens the entries to "kind:value" in their stored order, so a comparison checks which entries
// remain and how they are ordered, but not their ids or other fields.
QStringList values(const Overrides &o) {
  QStringList out;
  for (const auto &e : o.mine) out.append(e.kind + ':' + e.value);
  return out;
}

} // namespace

// QtTest runs the private slots as test functions. A slot ending in "_data" fills the table for
// the slot of the same name, which then runs once per row. Cases that touch files create their own
// TestRoot.
class TestBlockList : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void scannerInUse();
  void names_data();
  void names();
  void namesAgreeWithTheRuleOnRandomLines();
  void namesAgreeWithTheRuleAtBlockEdges();
  void joinedRoundTrips();
  void read_data();
  void read();
  void covers_data();
  void covers();
  void coversReadsTheStoredList();
  void droppingCovered_data();
  void droppingCovered();
  void droppingCoveredWriteFailureStillDrops();
};

void TestBlockList::scannerInUse() {
  // This file is also built against the byte-wise scanner; make sure each program runs the one it means.
#if defined(TESSEL_LISTS_SCALAR) || !defined(__SSE2__)
  QCOMPARE(BlockList::scanner(), "scalar");
#else
  // Without this check a wrong build setting would go unnoticed, since both scanners must give the
  // same names and the other tests would still pass.
  QCOMPARE(BlockList::scanner(), "sse2");
#endif
}

// Each row pairs raw file bytes with the names expected from them, in file order. An empty
// expected list also means that hasNames must answer false.
void TestBlockList::names_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<QStringList>("expected");
  QTest::newRow("carriage return, comment, empty line, trailing space, single label")
      << QByteArray("Example.com\r\n# comment.com\n\nsub.example.com \nlocalhost\n")
      << QStringList{"example.com", "sub.example.com"};
  QTest::newRow("last line without newline") << QByteArray("a.com\nb.org") << QStringList{"a.com", "b.org"};
  QTest::newRow("only the last line") << QByteArray("  x.y\t") << QStringList{"x.y"};
  QTest::newRow("duplicates kept in file order")
      << QByteArray("b.com\na.com\nb.com\n") << QStringList{"b.com", "a.com", "b.com"};
  QTest::newRow("white space of every ASCII kind at both ends")
      << QByteArray(" \t\v\f\rA.B-C.D \t\v\f\r\n") << QStringList{"a.b-c.d"};
  QTest::newRow("empty labels and dots at the ends") << QByteArray("a..com\n.a.com\na.com.\n.\n..\n") << QStringList{};
  QTest::newRow("characters outside the rule")
      << QByteArray("a_b.com\nhttps://a.com/\na.com/x\n*.a.com\na .com\na.com#x\na.c\x01m\n") << QStringList{};
  // The rule looks only at characters and dots, not at whether a name could be registered: a label
  // may start or end with a hyphen or be nothing but digits.
  QTest::newRow("hyphens and digits anywhere")
      << QByteArray("-.-\n0.1\n--a--.b--\n") << QStringList{"-.-", "0.1", "--a--.b--"};
  QTest::newRow("nothing but line breaks") << QByteArray("\n\n\r\n\n") << QStringList{};
  QTest::newRow("empty text") << QByteArray() << QStringList{};
  // The explicit length of 13 is needed because a QByteArray built from a plain literal stops at
  // the first NUL and would hold just "a.c", which is a name.
  QTest::newRow("NUL inside a line") << QByteArray("a.c\0om\nb.com\n", 13) << QStringList{"b.com"};
  // Lines with non-ASCII bytes take the exact Unicode path; the names around them must not move.
  QTest::newRow("no-break space trimmed")
      << QByteArray("a.com\nb.com\xC2\xA0\nc.com\n") << QStringList{"a.com", "b.com", "c.com"};
  QTest::newRow("ideographic space and NEL at the ends")
      << QByteArray("\xE3\x80\x80x.org\xC2\x85\ny.org\n") << QStringList{"x.org", "y.org"};
  // The three bytes are one non-ASCII character whose lower-case form is ASCII "k", so a line can
  // hold non-ASCII bytes and still give a name.
  QTest::newRow("Kelvin sign lower-cases to k") << QByteArray("\xE2\x84\xAA.com\n") << QStringList{"k.com"};
  QTest::newRow("internationalised names are not names here")
      << QByteArray("\xD0\xBF\xD1\x80\xD0\xB8.\xD1\x80\xD1\x84\nb\xC3\xA4.com\nok.com\n") << QStringList{"ok.com"};
  QTest::newRow("no-break space inside stays") << QByteArray("a\xC2\xA0.com\n") << QStringList{};
  // The 5000-character label shows that the line rule puts no limit on length.
  QTest::newRow("long line") << (QByteArray(5000, 'a') + ".com\n") << QStringList{QString(5000, 'a') + ".com"};
}

void TestBlockList::names() {
  QFETCH(QByteArray, text);
  QFETCH(QStringList, expected);
  QCOMPARE(namesOf(text), expected);
  // hasNames is asked about the same bytes and must agree with the full parse on whether there is
  // any name.
  QCOMPARE(BlockList::hasNames(text), !expected.isEmpty());
}

void TestBlockList::namesAgreeWithTheRuleOnRandomLines() {
  // Lines over an alphabet that hits every branch (label characters, dots, ASCII and Unicode spaces,
  // CR, upper case, a Kelvin sign, characters outside the rule), half of them well-formed names with at
  // most one flaw, some longer than the 16 and 64 bytes the scanner works in.
  const QList<QByteArray> atoms = {"a",        "z", "Q", "0",  "9",  "-", ".",        ".",
                                   "a",        "b", " ", "\t", "\r", "_", "\xC2\xA0", "\xE2\x84\xAA",
                                   "\xC3\xA4", "c", "d", "."};
  const QList<QByteArray> labelAtoms = {"a", "b", "x", "Y", "0", "7", "-", "ab", "cdn", "Mail"};
  // The fixed seed makes every run produce the same lines, so a failure can be repeated.
  QRandomGenerator rng(20240501);
  int found = 0;
  for (int round = 0; round < 40; ++round) {
    QByteArray text;
    for (int line = 0; line < 500; ++line) {
      if (rng.bounded(2)) {
        // One time in eight the upper bound is 20 labels, otherwise 4, so long names turn up among
        // short ones. A draw of a single label gives a line without a dot, which is normally no
        // name.
        const int labels = 1 + int(rng.bounded(rng.bounded(8) == 0 ? 20 : 4));
        for (int l = 0; l < labels; ++l) {
          if (l) text += '.';
          for (int i = 0, n = 1 + int(rng.bounded(6)); i < n; ++i)
            text += labelAtoms[int(rng.bounded(labelAtoms.size()))];
        }
        // The position is drawn from the whole text built so far in this round, so the atom can
        // also land in an earlier line. The +1 allows the very end.
        if (rng.bounded(4) == 0)
          text.insert(qsizetype(rng.bounded(text.size() + 1)), atoms[int(rng.bounded(atoms.size()))]);
        if (rng.bounded(6) == 0) text += "\r";
      } else {
        // Lengths are 0 to 69 atoms one time in eight and 0 to 11 otherwise. Zero gives an empty
        // line, and some atoms are two or three bytes long, so a line can have more bytes than
        // atoms.
        const int len = int(rng.bounded(rng.bounded(8) == 0 ? 70 : 12));
        for (int i = 0; i < len; ++i) text += atoms[int(rng.bounded(atoms.size()))];
      }
      text += '\n';
    }
    if (round % 2) text.chop(1); // the last line without its "\n" every other round
    const QStringList expected = referenceNames(text);
    found += int(expected.size());
    QCOMPARE(namesOf(text), expected);
    QCOMPARE(BlockList::hasNames(text), !expected.isEmpty());
  }
  // The 40 rounds hold 20000 lines, and more than 4000 of them must be names. Otherwise both sides
  // could agree on nearly empty results and the comparison would prove little.
  QVERIFY2(found > 40 * 100, qPrintable(QString::number(found))); // the data does hold names
}

void TestBlockList::namesAgreeWithTheRuleAtBlockEdges() {
  // Lines that are almost names, shifted byte by byte across the scanner's 16- and 64-byte steps, so
  // that every misplaced dot, stray CR and odd byte lands on each position of a block, at a block's
  // end and at the text's end (where wide stores must stay inside the buffer).
  const QList<QByteArray> tricky = {"a.b\r",
                                    "a..b",
                                    ".a.b",
                                    "a.b.",
                                    "a.b\r\r",
                                    "a.\rb",
                                    "\ra.b",
                                    "A.B ",
                                    " a.b",
                                    "a.b\xC2\xA0",
                                    "ab",
                                    "a-b.c-d",
                                    "x.y.z.w.v.u.t.s.r.q.p.o.n.m.l.k.j.i",
                                    "a.b\x01",
                                    "a.\x80"
                                    "b",
                                    "\r",
                                    ".",
                                    "a.b\t",
                                    QByteArray("a.\0b", 4),
                                    QByteArray(40, 'm') + ".n" + QByteArray(30, 'o')};
  int checked = 0;
  // Pads of 0 to 139 bytes move the following lines past two full 64-byte steps, so every offset
  // within a block occurs more than once.
  for (int pad = 0; pad < 140; ++pad) {
    // The bare run of "q" is never a name, while the run with ".c" is one for any pad above 0. The
    // tricky lines are thus met both with and without a name already found.
    for (const QByteArray &head : {QByteArray(pad, 'q'), QByteArray(pad, 'q') + ".c"}) {
      for (const QByteArray &t : tricky) {
        // Each tricky line appears alone, doubled and as the unterminated last line. Doubling
        // moves an end character inside: "a.b\r" is a name after trimming, but "a.b\ra.b" is not.
        // The "z.z" line is always a name, so a scanner that loses its place after a bad line is
        // noticed.
        const QByteArray text = head + "\n" + t + "\n" + t + t + "\nz.z\n" + t;
        const QStringList expected = referenceNames(text);
        const QStringList got = namesOf(text);
        // Compared by hand rather than with QCOMPARE so that the failure message can give the pad
        // and the line. Percent-encoding keeps CR, NUL and other unprintable bytes readable there.
        if (got != expected || BlockList::hasNames(text) != !expected.isEmpty())
          QFAIL(qPrintable(QStringLiteral("pad %1, line %2: %3 instead of %4")
                               .arg(pad)
                               .arg(QString::fromLatin1(t.toPercentEncoding()), got.join(','), expected.join(','))));
        ++checked;
      }
    }
  }
  // Proves that the loops really ran through every combination: 140 pads, two heads and 20 tricky
  // lines make 5600 texts.
  QCOMPARE(checked, 140 * 2 * int(tricky.size()));
}

void TestBlockList::joinedRoundTrips() {
  const QByteArray text("B.com\n# x\nc.org  \n");
  const BlockList::NameList list = BlockList::names(text);
  // The joined form is the normalised one: lower case, trimmed, without the comment line, and with
  // "\n" after every name including the last.
  QCOMPARE(list.joined(), QByteArray("b.com\nc.org\n"));
  // Parsing the joined text must give an equal list, so writing a list out and reading it back
  // changes nothing. The next check makes sure that equality notices a missing name.
  QVERIFY(BlockList::names(list.joined()) == list);
  QVERIFY(!(BlockList::names("b.com\n") == list));
}

// The rows fix the order of the sources: container, then private support folder, then the bundle's
// shipped list. A source that yields no names is passed over, and the first one that does is used
// alone, without merging.
void TestBlockList::read_data() {
  QTest::addColumn<QByteArray>("container"); // "-" = no file
  QTest::addColumn<QByteArray>("support");   // "-" = no file
  QTest::addColumn<bool>("resource");        // the bundle's shipped list present
  QTest::addColumn<QStringList>("expected"); // "<resource>" = the shipped list's names
  const QStringList shipped{"<resource>"};
  QTest::newRow("container first") << QByteArray("a.com\n") << QByteArray("b.com\n") << true << QStringList{"a.com"};
  QTest::newRow("container without names")
      << QByteArray("# only a comment\n") << QByteArray("b.com\n") << true << QStringList{"b.com"};
  // One invalid byte discards the whole container file, including its well-formed "a.com" line,
  // and reading moves on to the next folder.
  QTest::newRow("container not UTF-8") << QByteArray("a.com\n\xFF\n") << QByteArray("b.com\n") << true
                                       << QStringList{"b.com"};
  QTest::newRow("nothing stored: the shipped list") << QByteArray("-") << QByteArray("-") << true << shipped;
  QTest::newRow("empty files: the shipped list") << QByteArray("") << QByteArray("") << true << shipped;
  QTest::newRow("nothing stored, nothing shipped") << QByteArray("-") << QByteArray("-") << false << QStringList{};
}

void TestBlockList::read() {
  QFETCH(QByteArray, container);
  QFETCH(QByteArray, support);
  QFETCH(bool, resource);
  QFETCH(QStringList, expected);
  TestRoot r(resource);
  // "-" stands for a missing file because an empty value already means a file that exists with no
  // content, and both cases have rows.
  if (container != "-") TestRoot::writeFile(r.container() + "/blocked.txt", container);
  if (support != "-") TestRoot::writeFile(r.privateSupport() + "/blocked.txt", support);
  if (expected == QStringList{"<resource>"}) {
    // The expected names come from the source tree's own list, so editing that list does not break
    // this test. The size check keeps an empty or unreadable file from passing as a match.
    expected = namesOf(TestRoot::readFile(test::sourceDir() + "/resources/blocked.txt"));
    QVERIFY(expected.size() > 10);
  }
  QCOMPARE(BlockList::read(r.bundle()).toStringList(), expected);
}

// A domain is covered when it or one of its parents is listed. The rows add the spelling variants
// that must not matter, such as case and stray dots, and the near misses that must stay uncovered.
void TestBlockList::covers_data() {
  QTest::addColumn<QString>("domain");
  QTest::addColumn<bool>("covered");
  QTest::newRow("deeper subdomain") << "a.b.example.com" << true;
  QTest::newRow("itself") << "example.com" << true;
  QTest::newRow("trailing dot") << "example.com." << true;
  QTest::newRow("dots at both ends") << "..example.com.." << true;
  QTest::newRow("upper case") << "Mail.EXAMPLE.Com" << true;
  QTest::newRow("empty label dropped") << "a..example.com" << true;
  QTest::newRow("non-ASCII label above a listed parent") << QString::fromUtf8("пример.example.com") << true;
  // Coverage runs from a listed name down to its subdomains, never up: listing "example.com" says
  // nothing about "com".
  QTest::newRow("top-level label alone") << "com" << false;
  QTest::newRow("top-level label with dots") << ".com." << false;
  QTest::newRow("sibling") << "example.org" << false;
  // The text ends in "example.com" but the match does not start at a label, so a plain suffix
  // comparison would get this row wrong.
  QTest::newRow("not at a label boundary") << "myexample.com" << false;
  QTest::newRow("listed name as a prefix") << "example.com.evil.org" << false;
  QTest::newRow("empty") << "" << false;
  QTest::newRow("only dots") << "..." << false;
}

void TestBlockList::covers() {
  QFETCH(QString, domain);
  QFETCH(bool, covered);
  // "single" has no dot, so the line rule leaves it out and the set holds just "example.com".
  const BlockList::NameSet set(BlockList::names("example.com\nsingle\n"));
  QCOMPARE(BlockList::covers(domain, set), covered);
  // The same question against an empty set is always no.
  QCOMPARE(BlockList::covers(domain, BlockList::NameSet()), false);
}

void TestBlockList::coversReadsTheStoredList() {
  TestRoot r;
  TestRoot::writeFile(r.container() + "/blocked.txt", "example.com\n");
  QVERIFY(BlockList::covers(u"www.example.com", r.bundle()));
  QVERIFY(!BlockList::covers(u"example.org", r.bundle()));
  // Replaces the first list under the same path, so an answer kept from the earlier calls would
  // show up as a failure.
  TestRoot::writeFile(r.container() + "/blocked.txt", "example.org\n");
  QVERIFY(BlockList::covers(u"example.org", r.bundle())); // read again on each call
}

void TestBlockList::droppingCovered_data() {
  QTest::addColumn<QByteArray>("list"); // "-" = no list anywhere, nothing shipped
  QTest::addColumn<QStringList>("kept");
  QTest::addColumn<bool>("written");
  // Must match the entries built in droppingCovered, in the same order. With "example.com" listed,
  // the first entry goes as a subdomain and the last despite its capitals and trailing dot, while
  // "cidr:example.com" stays because only the "domain" kind is checked against the list.
  const QStringList all{"domain:mail.example.com", "cidr:example.com", "domain:example.org", "cidr:10.0.0.0/8",
                        "domain:EXAMPLE.COM."};
  QTest::newRow("covered domains dropped, order kept")
      << QByteArray("example.com\n") << QStringList{"cidr:example.com", "domain:example.org", "cidr:10.0.0.0/8"}
      << true;
  // When nothing is dropped the entries come back unchanged and no overrides.json is written.
  QTest::newRow("nothing covered") << QByteArray("other.net\n") << all << false;
  QTest::newRow("no list at all") << QByteArray("-") << all << false;
  QTest::newRow("list without names") << QByteArray("# none\n") << all << false;
}

void TestBlockList::droppingCovered() {
  QFETCH(QByteArray, list);
  QFETCH(QStringList, kept);
  QFETCH(bool, written);
  // The "-" row starts without a shipped list, so no source has any names.
  TestRoot r(list != "-");
  if (list != "-") {
    TestRoot::writeFile(r.container() + "/blocked.txt", list);
    // Without names of its own the stored list falls back to the bundle's, which must not cover these.
    QFile::remove(r.bundle().bundlePath() + "/Contents/Resources/blocked.txt");
  }
  Overrides o;
  for (const char *v : {"domain:mail.example.com", "cidr:example.com", "domain:example.org", "cidr:10.0.0.0/8",
                        "domain:EXAMPLE.COM."}) {
    // Only the first two parts are used, so a value containing a colon would be cut short. None of
    // the values here has one.
    const auto kv = QString::fromLatin1(v).split(':');
    o.mine.push_back(entry(kv[0], kv[1]));
  }
  const Overrides result = BlockList::droppingCovered(o, r.bundle());
  QCOMPARE(values(result), kept);
  const auto stored = AppFiles::read<Overrides>("overrides.json");
  // The file exists exactly when something was dropped, so a call that changes nothing must leave
  // the state folders alone.
  QCOMPARE(stored.has_value(), written);
  // Compares the complete stored object, ids and remaining fields included, with what the caller
  // received.
  if (written) QVERIFY(*stored == result);
}

void TestBlockList::droppingCoveredWriteFailureStillDrops() {
  TestRoot r;
  TestRoot::writeFile(r.container() + "/blocked.txt", "example.com\n");
  // A folder where "overrides.json" should be: no folder accepts the write.
  QDir().mkpath(r.container() + "/overrides.json");
  // Both folders have to be blocked, or the write could still succeed in the other one.
  QDir().mkpath(r.privateSupport() + "/overrides.json");
  Overrides o;
  o.mine = {entry("domain", "a.example.com"), entry("domain", "b.net")};
  // The caller gets the reduced list even though it could not be saved: "a.example.com" is gone
  // and "b.net" remains.
  QCOMPARE(values(BlockList::droppingCovered(o, r.bundle())), QStringList{"domain:b.net"});
}

// These tests need no window system, so the guiless main is enough. The moc include after it is
// required because the Q_OBJECT class is defined in this source file rather than in a header.
QTEST_GUILESS_MAIN(TestBlockList)
#include "tst_blocklist.moc"
