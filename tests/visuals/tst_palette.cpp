// The palette: each named colour from its fractions (and so its hex form), the two plain extras, and a
// scan of the front end's QML for colours written anywhere but the palette.
#include "support/testroot.h"
#include "ui/palette/palette.h"

#include <QColor>
#include <QDirIterator>
#include <QFile>
#include <QMetaProperty>
#include <QRegularExpression>
#include <QTest>

using tessel::ui::Palette;

namespace tessel::test {

// QML files allowed to hold colour values of their own (paths under src/ui): the lists screen's table
// of tile colours.
const QStringList kColourTables = {QStringLiteral("lists/TileColors.qml")};

// The QML text without its comments (string contents kept), so that words in comments do not count.
QString withoutComments(const QString &text) {
  QString out;
  // The result is never longer than the input, since even an empty line comment turns two
  // characters into one.
  out.reserve(text.size());
  // Null outside a string, otherwise the character that opened it; only that same character closes
  // it, so an apostrophe inside double quotes changes nothing.
  QChar quote;
  for (qsizetype k = 0; k < text.size(); ++k) {
    const QChar c = text[k];
    const QChar next = k + 1 < text.size() ? text[k + 1] : QChar();
    if (!quote.isNull()) {
      out += c;
      // An escaped character is copied together with its backslash, so `\"` does not end the
      // string.
      if (c == u'\\' && k + 1 < text.size()) {
        out += next;
        ++k;
      } else if (c == quote) {
        quote = QChar();
      }
    } else if (c == u'"' || c == u'\'' || c == u'`') {
      quote = c;
      out += c;
    } else if (c == u'/' && next == u'/') {
      while (k < text.size() && text[k] != u'\n') ++k;
      // The skip stops on the newline and the outer loop steps over it, so it is written back here
      // to keep the lines apart.
      out += u'\n';
    } else if (c == u'/' && next == u'*') {
      k += 2;
      while (k + 1 < text.size() && !(text[k] == u'*' && text[k + 1] == u'/')) ++k;
      // Moves from the closing star to its slash, and the outer loop goes on from there. In an
      // unclosed comment this runs past the end and the outer loop stops.
      ++k;
    } else {
      out += c;
    }
  }
  return out;
}

// Colour values written in QML: "#rgb", "#rrggbb", "#aarrggbb" (and "#argb"), Qt.rgba/hsla/hsva calls and
// quoted colour names. "transparent" is no colour (it is what draws nothing) and stays allowed.
QStringList colourLiterals(const QString &qml) {
  // The quotes must enclose the digits directly, so `"#1 of 3"` is no match, nor are five or seven
  // digits.
  static const QRegularExpression hex(QStringLiteral("[\"'`]#([0-9A-Fa-f]{3,4}|[0-9A-Fa-f]{6}|[0-9A-Fa-f]{8})[\"'`]"));
  static const QRegularExpression call(QStringLiteral("\\bQt\\s*\\.\\s*(rgba|hsla|hsva)\\s*\\("));
  // Catches any quoted word made of letters alone; the name list then decides whether it is a
  // colour.
  static const QRegularExpression quoted(QStringLiteral("[\"'`]([A-Za-z]+)[\"'`]"));
  // Built once, on the first call. Qt's names are in lower case, which is why the captured word is
  // lowered before the lookup.
  static const QStringList names = [] {
    QStringList out = QColor::colorNames();
    out.removeAll(QStringLiteral("transparent"));
    return out;
  }();
  const QString code = withoutComments(qml);
  QStringList found;
  // Hits are grouped by kind, with hex values first, then calls, then names, and not by their
  // place in the text.
  for (const auto *re : {&hex, &call}) {
    auto it = re->globalMatch(code);
    while (it.hasNext()) found << it.next().captured(0);
  }
  auto it = quoted.globalMatch(code);
  while (it.hasNext()) {
    const auto m = it.next();
    // The lookup uses the bare word, while the reported hit keeps its quotes.
    if (names.contains(m.captured(1).toLower())) found << m.captured(0);
  }
  return found;
}

} // namespace tessel::test

// The first checks compare the palette with a fixed table and its property list; the later ones
// try the scanner on small samples before it is turned on the real QML.
class TestPalette : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void members_data();
  void members();
  void onlyElevenRolesAndTwoExtras();
  void bgIsSlightlyBlue();
  void scannerFinds_data();
  void scannerFinds();
  void noColourLiteralInQml();
};

// Each fraction times 255, rounded, gives the hex byte: for ink, 0.114 gives 29.07, so 29 or 1D,
// and 0.122 gives 31.11, so 31 or 1F.
void TestPalette::members_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<double>("red");
  QTest::addColumn<double>("green");
  QTest::addColumn<double>("blue");
  QTest::addColumn<QString>("hex");
  QTest::newRow("ink") << "ink" << 0.114 << 0.114 << 0.122 << "#1D1D1F";
  QTest::newRow("muted") << "muted" << 0.431 << 0.431 << 0.451 << "#6E6E73";
  QTest::newRow("faint") << "faint" << 0.682 << 0.682 << 0.698 << "#AEAEB2";
  QTest::newRow("line") << "line" << 0.902 << 0.902 << 0.91 << "#E6E6E8";
  QTest::newRow("fill") << "fill" << 0.949 << 0.949 << 0.969 << "#F2F2F7";
  QTest::newRow("blue") << "blue" << 0.0 << 0.478 << 1.0 << "#007AFF";
  QTest::newRow("green") << "green" << 0.204 << 0.78 << 0.349 << "#34C759";
  QTest::newRow("yellow") << "yellow" << 1.0 << 0.8 << 0.0 << "#FFCC00";
  QTest::newRow("gray") << "gray" << 0.898 << 0.898 << 0.918 << "#E5E5EA";
  QTest::newRow("red") << "red" << 1.0 << 0.231 << 0.188 << "#FF3B30";
  QTest::newRow("bg") << "bg" << 0.973 << 0.975 << 0.98 << "#F8F9FA";
  QTest::newRow("white (extra)") << "white" << 1.0 << 1.0 << 1.0 << "#FFFFFF";
  QTest::newRow("black (extra)") << "black" << 0.0 << 0.0 << 0.0 << "#000000";
}

void TestPalette::members() {
  QFETCH(QString, name);
  QFETCH(double, red);
  QFETCH(double, green);
  QFETCH(double, blue);
  QFETCH(QString, hex);
  // What QML reads: the singleton's property of that name.
  Palette palette;
  // A misspelt or missing property yields an invalid colour, which the next check catches.
  const QColor seen = palette.property(name.toLatin1().constData()).value<QColor>();
  QVERIFY(seen.isValid());
  // The hex form leaves out alpha, so opacity is checked separately below.
  QCOMPARE(seen.name(QColor::HexRgb).toUpper(), hex);
  QCOMPARE(seen.alpha(), 255);
  // Each byte is the nearest of 255 steps to its fraction.
  QCOMPARE(seen.red(), int(std::lround(red * 255)));
  QCOMPARE(seen.green(), int(std::lround(green * 255)));
  QCOMPARE(seen.blue(), int(std::lround(blue * 255)));
  const bool role = name != QLatin1String("white") && name != QLatin1String("black");
  // Lookup by name knows only the roles; white and black exist as properties but must come back
  // invalid here.
  QCOMPARE(tessel::ui::paletteColor(name).isValid(), role);
  if (role) QCOMPARE(tessel::ui::paletteColor(name), seen);
}

void TestPalette::onlyElevenRolesAndTwoExtras() {
  QCOMPARE(tessel::ui::paletteEntries().size(), size_t(11));
  const QMetaObject &meta = Palette::staticMetaObject;
  QStringList colours;
  // Starting at the offset skips properties inherited from the base class, such as `objectName`.
  for (int k = meta.propertyOffset(); k < meta.propertyCount(); ++k) {
    const QMetaProperty p = meta.property(k);
    // This holds for properties of other types too, although only colours are collected below.
    QVERIFY2(p.isConstant() && !p.isWritable(), p.name());
    if (p.metaType() == QMetaType::fromType<QColor>()) colours << QString::fromLatin1(p.name());
  }
  // The comparison includes order, so adding or moving a colour property in the class means
  // changing this list as well.
  QCOMPARE(colours, (QStringList{"ink", "muted", "faint", "line", "fill", "blue", "green", "yellow", "gray", "red",
                                 "bg", "white", "black"}));
}

void TestPalette::bgIsSlightlyBlue() {
  const QColor bg = Palette::bg();
  // In bytes this is 250 over 249 over 248, so a shift of a single step in one channel can break
  // it.
  QVERIFY(bg.blue() > bg.green() && bg.green() > bg.red());
}

void TestPalette::scannerFinds_data() {
  QTest::addColumn<QString>("qml");
  QTest::addColumn<int>("hits");
  QTest::newRow("hex 6") << "color: \"#007AFF\"" << 1;
  QTest::newRow("hex 3") << "color: '#fff'" << 1;
  QTest::newRow("hex 8") << "color: \"#80FF0000\"" << 1;
  QTest::newRow("rgba") << "color: Qt.rgba(0, 0, 0, 0.06)" << 1;
  QTest::newRow("hsla") << "color: Qt.hsla(0.5, 1, 1, 1)" << 1;
  QTest::newRow("name") << "border.color: \"white\"" << 1;
  // The capital letter shows that names match whatever their case.
  QTest::newRow("name in a ternary") << "color: on ? \"Black\" : Colors.ink" << 1;
  QTest::newRow("two") << "a: \"red\"; b: \"#123\"" << 2;
  QTest::newRow("palette") << "color: Colors.ink" << 0;
  QTest::newRow("transparent") << "color: \"transparent\"" << 0;
  QTest::newRow("other strings") << "name: \"power\"; property: \"scale\"; text: qsTrId(\"home.menu\")" << 0;
  QTest::newRow("id-like hash") << "text: \"#1 of 3\"" << 0;
  // Covers both comment styles, with colours that would count as three hits if the comments were
  // kept.
  QTest::newRow("in a comment") << "// the power glyph in \"white\" on \"#007AFF\"\nx: 1 /* \"red\" */" << 0;
  // Code after a line comment must still be scanned.
  QTest::newRow("after a comment") << "// x\ncolor: \"#fff\"" << 1;
}

void TestPalette::scannerFinds() {
  QFETCH(QString, qml);
  QFETCH(int, hits);
  QCOMPARE(tessel::test::colourLiterals(qml).size(), hits);
}

void TestPalette::noColourLiteralInQml() {
  const QString root = tessel::test::sourceDir() + QStringLiteral("/src/ui");
  QDirIterator it(root, {QStringLiteral("*.qml")}, QDir::Files, QDirIterator::Subdirectories);
  int files = 0;
  QStringList offences;
  while (it.hasNext()) {
    const QString path = it.next();
    // Cuts off the root and its slash, leaving a path such as `lists/TileColors.qml` in the form
    // the exemption list uses.
    const QString relative = path.mid(root.size() + 1);
    // Exempt files are skipped before counting, so they don't help to meet the minimum below.
    if (tessel::test::kColourTables.contains(relative)) continue;
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    ++files;
    for (const QString &hit : tessel::test::colourLiterals(QString::fromUtf8(f.readAll())))
      offences << relative + QStringLiteral(": ") + hit;
  }
  // A wrong root would find no files and so no offences; the minimum keeps such an empty scan from
  // passing.
  QVERIFY2(files >= 2, qPrintable(root));
  // Offences are gathered over all files first, so one failure names every hit with its file.
  QVERIFY2(offences.isEmpty(), qPrintable(offences.join(QStringLiteral("; "))));
}

// No application object is created.
QTEST_APPLESS_MAIN(TestPalette)
#include "tst_palette.moc"
