// The lists screen and the add-exclusion sheet as tessel-uishots draws them: geometry, fonts and colours
// of the named items, and the pixels where they matter (white background, tile fill, hairline, the
// refusal text only when refused).
#include "core/util/strings.h"
#include "support/cliprocess.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace tessel::test {

// A file that cannot be opened or parsed gives an empty object. The lookups below then return
// empty values, so the failure appears in a comparison and not as a crash.
QJsonObject readItems(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(f.readAll()).object();
}

// The first item of that name, or an empty object.
QJsonObject named(const QJsonObject &items, const QString &name) {
  for (const auto &v : items.value(QLatin1String("items")).toArray())
    if (v.toObject().value(QLatin1String("objectName")).toString() == name) return v.toObject();
  return {};
}

// Keeps the order of the items file and any duplicates, which fullList relies on when it counts
// titles. An unreadable file also gives an empty list, so a check for absence needs a positive
// check beside it.
QStringList namesStartingWith(const QJsonObject &items, const QString &prefix) {
  QStringList out;
  for (const auto &v : items.value(QLatin1String("items")).toArray()) {
    const QString n = v.toObject().value(QLatin1String("objectName")).toString();
    if (n.startsWith(prefix)) out << n;
  }
  return out;
}

// A missing key or an empty item reads as 0 here and as an empty string in str, so a misspelt name
// fails any comparison with a non-zero number or a non-empty text.
double num(const QJsonObject &item, const char *key) { return item.value(QLatin1String(key)).toDouble(); }
QString str(const QJsonObject &item, const char *key) { return item.value(QLatin1String(key)).toString(); }
int fontSize(const QJsonObject &item) {
  return item.value(QLatin1String("font")).toObject().value(QLatin1String("pixelSize")).toInt();
}
int fontWeight(const QJsonObject &item) {
  return item.value(QLatin1String("font")).toObject().value(QLatin1String("weight")).toInt();
}
// Coordinates are cut to whole pixels, so 22.5 reads column 22, and they must lie inside the
// image. Item positions serve as pixel positions directly, which holds while the picture is as
// wide as the window, 480. QColor::name gives lower-case #rrggbb, so expected colours must be
// written that way.
QString pixel(const QImage &image, double x, double y) { return QColor(image.pixel(int(x), int(y))).name(); }

} // namespace tessel::test

using namespace tessel::test;

// initTestCase draws each scene once into a temporary directory, and the tests only read the
// resulting picture and items file. They therefore do not depend on each other's order, but a new
// scene has to be added to the list in initTestCase first.
class TestListScenes : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  // The file names are built from the scene name alone; initTestCase writes to the same names that
  // these two helpers read.
  QString png(const QString &scene) const { return dir_.filePath(scene + QStringLiteral(".png")); }
  QJsonObject items(const QString &scene) const { return readItems(dir_.filePath(scene + QStringLiteral(".json"))); }

private Q_SLOTS:
  // QtTest runs this before the other slots and skips them if a check here fails, so the tests can
  // assume that the pictures exist.
  void initTestCase() {
    QVERIFY(dir_.isValid());
    // The expected texts come from qtTrId, which returns the bare id when no translation is
    // installed, so the strings must be in place before any comparison.
    QVERIFY(tessel::Strings::install());
    for (const char *scene : {"lists.empty", "lists.full", "sheet.domain", "sheet.invalid"}) {
      const QString name = QString::fromLatin1(scene);
      const Run run = runProcess(QStringLiteral(UISHOTS_EXE),
                                 {QStringLiteral("--scene"), name, QStringLiteral("--out"), png(name),
                                  QStringLiteral("--items"), dir_.filePath(name + QStringLiteral(".json"))},
                                 QProcessEnvironment::systemEnvironment(), 120000);
      // The tool's error output becomes the failure message.
      QVERIFY2(run.code == 0, run.err.constData());
      // A zero exit code alone does not show that a readable picture was written.
      QVERIFY2(!QImage(png(name)).isNull(), scene);
    }
  }

  void window_data() {
    QTest::addColumn<QString>("scene");
    QTest::newRow("lists.empty") << "lists.empty";
    QTest::newRow("lists.full") << "lists.full";
  }
  // 480 wide, at most 680 high, white under every edge.
  void window() {
    QFETCH(QString, scene);
    const QJsonObject window = items(scene).value(QLatin1String("window")).toObject();
    QCOMPARE(num(window, "w"), 480.0);
    QVERIFY(num(window, "h") <= 680);
    QCOMPARE(str(window, "color"), QStringLiteral("#ffffff"));
    const QImage picture(png(scene));
    QCOMPARE(picture.width(), 480);
    // Samples the bottom row from corner to corner; 479 is the last column of a picture 480 wide.
    for (const int x : {0, 10, 240, 469, 479})
      QCOMPARE(pixel(picture, x, picture.height() - 1), QStringLiteral("#ffffff"));
    // Row 0 covers both top corners, and the other two rows check the left and right edges further
    // down.
    for (const int y : {0, 10, picture.height() / 2}) {
      QCOMPARE(pixel(picture, 0, y), QStringLiteral("#ffffff"));
      QCOMPARE(pixel(picture, 479, y), QStringLiteral("#ffffff"));
    }
  }

  // Runs over the same two scenes as window, so a scene added there is checked here too.
  void titleRow_data() { window_data(); }
  void titleRow() {
    QFETCH(QString, scene);
    const QJsonObject all = items(scene);
    const QJsonObject head = named(all, QStringLiteral("lists.head"));
    QCOMPARE(num(head, "x"), 22.0);
    QCOMPARE(num(head, "y"), 24.0); // 20 + 4
    // 480 less a margin of 22 on each side.
    QCOMPARE(num(head, "w"), 436.0);
    const QJsonObject title = named(all, QStringLiteral("lists.title"));
    QCOMPARE(str(title, "text"), qtTrId("lists.title"));
    QCOMPARE(fontSize(title), 17);
    QCOMPARE(fontWeight(title), 600);
    QCOMPARE(str(title, "color"), QStringLiteral("#1d1d1f"));
    // The title's centre must lie at 240, half the window's width, whatever the length of the
    // translated text. Half a pixel is allowed for rounding; on failure the item's whole JSON is
    // printed.
    QVERIFY2(qAbs(num(title, "x") + num(title, "w") / 2 - 240) <= 0.5, qPrintable(QJsonDocument(title).toJson()));
    const QJsonObject back = named(all, QStringLiteral("lists.back"));
    QCOMPARE(num(back, "x"), 22.0);
    QCOMPARE(str(back, "accessibleName"), qtTrId("nav.back"));
    const QJsonObject glyph = named(all, QStringLiteral("lists.back.glyph"));
    const QJsonObject text = named(all, QStringLiteral("lists.back.text"));
    QCOMPARE(num(glyph, "w"), 17.0);
    QCOMPARE(str(glyph, "color"), QStringLiteral("#007aff"));
    QCOMPARE(str(text, "text"), qtTrId("nav.back"));
    QCOMPARE(fontSize(text), 17);
    QCOMPARE(fontWeight(text), 400);
    QCOMPARE(str(text, "color"), QStringLiteral("#007aff"));
    // The label follows the glyph's 17 width and a gap of 2, so it starts 19 to the right of the
    // glyph.
    QCOMPARE(num(text, "x"), num(glyph, "x") + 17 + 2);
    // The scroll column starts 12 below the title row and ends 24 above the bottom.
    const QJsonObject list = named(all, QStringLiteral("lists.list"));
    QCOMPARE(num(list, "y"), num(head, "y") + num(head, "h") + 12);
    // Takes the window to be 600 high, so the column must end at 576. The window test is looser
    // and accepts any height up to 680.
    QCOMPARE(num(list, "y") + num(list, "h"), 600.0 - 24);
    const QJsonObject note = named(all, QStringLiteral("lists.note"));
    QCOMPARE(str(note, "text"), qtTrId("lists.note.mac"));
    QCOMPARE(num(note, "x"), 22.0);
    QCOMPARE(num(note, "y"), num(list, "y") + 18);
    QCOMPARE(num(note, "w"), 436.0);
    QCOMPARE(fontSize(note), 15);
    QCOMPARE(str(note, "color"), QStringLiteral("#6e6e73"));
    // The title is drawn: ink pixels in its box.
    const QImage picture(png(scene));
    // The items file tells where the text should be, not that it was painted, so the pixels are
    // counted too. The title's #1d1d1f has a grey value of 29 and white has 255; the limit of 100
    // counts solid strokes and leaves out the faint edges of the letters.
    int dark = 0;
    for (int y = int(num(title, "y")); y < int(num(title, "y") + num(title, "h")); ++y)
      for (int x = int(num(title, "x")); x < int(num(title, "x") + num(title, "w")); ++x)
        dark += qGray(picture.pixel(x, y)) < 100;
    QVERIFY2(dark > 50, qPrintable(QString::number(dark)));
  }

  // Only the title row and the note: no section, not even the leftovers'.
  void emptyList() {
    const QJsonObject all = items(QStringLiteral("lists.empty"));
    // The text holds the number of sections, then of services. This also proves that the items
    // file was read, without which the two empty lists below would pass for nothing.
    QCOMPARE(str(named(all, QStringLiteral("lists.counts")), "text"), QStringLiteral("0 0"));
    QCOMPARE(namesStartingWith(all, QStringLiteral("lists.section.")), QStringList{});
    QCOMPARE(namesStartingWith(all, QStringLiteral("lists.row.")), QStringList{});
    // Below the note everything is white.
    const QJsonObject note = named(all, QStringLiteral("lists.note"));
    const QImage picture(png(QStringLiteral("lists.empty")));
    // Starts 2 below the note to stay clear of its last pixels. The steps of 3 and 7 keep the
    // number of comparisons low, and a mark at least 3 high and 7 wide still cannot slip between
    // the samples.
    for (int y = int(num(note, "y") + num(note, "h")) + 2; y < picture.height(); y += 3)
      for (int x = 0; x < picture.width(); x += 7) QCOMPARE(pixel(picture, x, y), QStringLiteral("#ffffff"));
  }

  void fullList() {
    const QJsonObject all = items(QStringLiteral("lists.full"));
    // The shipped list: the 8 catalog sections with their 61 services and nothing left over.
    QCOMPARE(str(named(all, QStringLiteral("lists.counts")), "text"), QStringLiteral("8 61"));
    // That text is the title of the leftovers' section, so no item may carry it when each service
    // has its own section.
    for (const auto &v : all.value(QLatin1String("items")).toArray())
      QVERIFY(str(v.toObject(), "text") != QStringLiteral("Ещё"));

    const QJsonObject note = named(all, QStringLiteral("lists.note"));
    const QJsonObject section = named(all, QStringLiteral("lists.section.0"));
    QCOMPARE(str(section, "text"), QStringLiteral("Нейросети"));
    QCOMPARE(fontSize(section), 22);
    QCOMPARE(fontWeight(section), 700);
    QCOMPARE(str(section, "color"), QStringLiteral("#1d1d1f"));
    QCOMPARE(num(section, "x"), 22.0);
    // Positions are checked against the item above and not as fixed numbers, so a note that wraps
    // to another line does not break the test.
    QCOMPARE(num(section, "y"), num(note, "y") + num(note, "h") + 28);
    // One title per shown section: the rows after the first carry none.
    QCOMPARE(namesStartingWith(all, QStringLiteral("lists.section.0")).size(), qsizetype(1));

    const QJsonObject row = named(all, QStringLiteral("lists.row.0"));
    QCOMPARE(num(row, "x"), 22.0);
    QCOMPARE(num(row, "w"), 436.0);
    QCOMPARE(num(row, "y"), num(section, "y") + num(section, "h"));
    const QJsonObject tile = named(all, QStringLiteral("lists.tile.0"));
    QCOMPARE(num(tile, "x"), 22.0);
    QCOMPARE(num(tile, "w"), 32.0);
    QCOMPARE(num(tile, "h"), 32.0);
    QCOMPARE(str(tile, "color"), QStringLiteral("#10a37f"));
    // The tile is centred in the row: in a row 60 high it would start 14 below the row's top.
    QCOMPARE(num(tile, "y"), num(row, "y") + (num(row, "h") - 32) / 2);
    const QJsonObject letter = named(all, QStringLiteral("lists.letter.0"));
    QCOMPARE(str(letter, "text"), QStringLiteral("C"));
    QCOMPARE(fontSize(letter), 15);
    QCOMPARE(fontWeight(letter), 700);
    QCOMPARE(str(letter, "color"), QStringLiteral("#ffffff"));
    // Compares the letter's centre with the tile's, which lies 16 from its left edge, again within
    // half a pixel.
    QVERIFY(qAbs(num(letter, "x") + num(letter, "w") / 2 - (num(tile, "x") + 16)) <= 0.5);
    const QJsonObject name = named(all, QStringLiteral("lists.name.0"));
    const QJsonObject domains = named(all, QStringLiteral("lists.domains.0"));
    QCOMPARE(str(name, "text"), QStringLiteral("ChatGPT"));
    QCOMPARE(fontSize(name), 15);
    QCOMPARE(fontWeight(name), 600);
    QCOMPARE(str(name, "color"), QStringLiteral("#1d1d1f"));
    // The column's margin, the tile's width and the gap after it, which puts the text at 66.
    QCOMPARE(num(name, "x"), 22.0 + 32 + 12);
    // Only the first two domains are fixed; the rest of the list may change without touching this
    // test.
    QVERIFY(str(domains, "text").startsWith(QStringLiteral("chatgpt.com, openai.com, ")));
    QCOMPARE(fontSize(domains), 13);
    QCOMPARE(str(domains, "color"), QStringLiteral("#6e6e73"));
    QCOMPARE(num(domains, "x"), num(name, "x"));
    QCOMPARE(num(domains, "y"), num(name, "y") + num(name, "h") + 2);
    // The text column is taller than the tile here: it sets the row's height, 10 above and below.
    QCOMPARE(num(name, "y"), num(row, "y") + 10);
    // With the check above, this makes the row's height 10 + name + 2 + domains + 10.
    QCOMPARE(num(domains, "y") + num(domains, "h"), num(row, "y") + num(row, "h") - 10);
    const QJsonObject line = named(all, QStringLiteral("lists.line.0"));
    QCOMPARE(num(line, "h"), 0.5);
    QCOMPARE(num(line, "w"), 436.0);
    QCOMPARE(str(line, "color"), QStringLiteral("#e6e6e8"));
    // The line lies inside the row and shares its bottom edge, so it adds nothing to the row's
    // height and the next row can follow at once.
    QCOMPARE(num(line, "y") + 0.5, num(row, "y") + num(row, "h"));
    // The next row starts where this one ends.
    QCOMPARE(num(named(all, QStringLiteral("lists.row.1")), "y"), num(row, "y") + num(row, "h"));

    const QImage picture(png(QStringLiteral("lists.full")));
    // The tile's fill, left of its letter, and white left of the tile.
    QCOMPARE(pixel(picture, num(tile, "x") + 4, num(tile, "y") + 16), QStringLiteral("#10a37f"));
    QCOMPARE(pixel(picture, num(tile, "x") - 4, num(tile, "y") + 16), QStringLiteral("#ffffff"));
    // The hairline: half a pixel high, so the software renderer fills the one pixel row it snaps to
    // with the line's colour; white two rows above and below.
    const int lineY = int(num(line, "y"));
    QStringList around;
    for (int y = lineY - 1; y <= lineY + 1; ++y) around << pixel(picture, 200, y);
    QCOMPARE(around.count(QStringLiteral("#e6e6e8")), qsizetype(1));
    QCOMPARE(around.count(QStringLiteral("#ffffff")), qsizetype(2));
    QCOMPARE(pixel(picture, 200, lineY - 2), QStringLiteral("#ffffff"));
    QCOMPARE(pixel(picture, 200, lineY + 3), QStringLiteral("#ffffff"));
    // It runs the width of the column only.
    QCOMPARE(pixel(picture, 10, lineY + 1), QStringLiteral("#ffffff"));
    QCOMPARE(pixel(picture, 470, lineY + 1), QStringLiteral("#ffffff"));
  }

  void sheet_data() {
    QTest::addColumn<QString>("scene");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("invalid");
    // The capitals must survive: the field is expected to show the text as entered, not a
    // normalised form.
    QTest::newRow("sheet.domain") << "sheet.domain"
                                  << "Example.COM" << false;
    QTest::newRow("sheet.invalid") << "sheet.invalid"
                                   << "not a domain" << true;
  }
  void sheet() {
    QFETCH(QString, scene);
    QFETCH(QString, value);
    QFETCH(bool, invalid);
    const QJsonObject all = items(scene);
    const QImage picture(png(scene));
    const QJsonObject card = named(all, QStringLiteral("sheet.card"));
    // A missing card would read as zeros and send the pixel checks to the picture's corner, so the
    // test stops here first.
    QVERIFY(num(card, "w") > 0);
    QCOMPARE(str(card, "color"), QStringLiteral("#ffffff"));
    // Sampled just inside the card's left edge at half its height.
    QCOMPARE(pixel(picture, num(card, "x") + 8, num(card, "y") + num(card, "h") / 2), QStringLiteral("#ffffff"));
    // What lies behind is dimmed.
    QVERIFY(qGray(picture.pixel(4, picture.height() - 4)) < 235);
    QCOMPARE(str(named(all, QStringLiteral("sheet.title")), "text"), qtTrId("exclusions.add"));
    QCOMPARE(str(named(all, QStringLiteral("sheet.cancel")), "text"), qtTrId("exclusions.cancel"));
    QCOMPARE(str(named(all, QStringLiteral("sheet.save")), "text"), qtTrId("exclusions.save"));
    QCOMPARE(str(named(all, QStringLiteral("sheet.kind.label")), "text"), qtTrId("exclusions.kind"));
    QCOMPARE(str(named(all, QStringLiteral("sheet.kind.domain")), "accessibleName"), qtTrId("exclusions.domain"));
    QCOMPARE(str(named(all, QStringLiteral("sheet.kind.cidr")), "accessibleName"), qtTrId("exclusions.cidr"));
    // The chosen kind is raised on white.
    QCOMPARE(str(named(all, QStringLiteral("sheet.kind.domain")), "color"), QStringLiteral("#ffffff"));
    QCOMPARE(str(named(all, QStringLiteral("sheet.kind.cidr")), "color"), QStringLiteral("#f2f2f7"));
    QCOMPARE(str(named(all, QStringLiteral("sheet.value")), "text"), value);

    const QJsonObject refusal = named(all, QStringLiteral("sheet.invalid"));
    // The refusal's text is checked in both scenes, so the item must be listed even while hidden.
    // That matters for the visible check below, since a missing item would also read as false.
    QCOMPARE(str(refusal, "text"), qtTrId("exclusions.invalid"));
    QCOMPARE(str(refusal, "color"), QStringLiteral("#ff3b30"));
    QCOMPARE(refusal.value(QLatin1String("visible")).toBool(), invalid);
    // Red pixels under the refusal's box only when it shows.
    int red = 0;
    // The trailing underscore keeps this item apart from the fetched value.
    const QJsonObject value_ = named(all, QStringLiteral("sheet.value"));
    // The strip searched starts one pixel below the input field and is 24 rows high, across the
    // whole card. Other red content placed there would be counted as well.
    const int top = int(num(value_, "y") + num(value_, "h")) + 1;
    for (int y = top; y < top + 24; ++y)
      for (int x = int(num(card, "x")); x < int(num(card, "x") + num(card, "w")); ++x) {
        const QColor c(picture.pixel(x, y));
        // The refusal's #ff3b30 is 255, 59, 48 and passes. White fails on green and blue, and the
        // half-blended edge of a letter, with green near 157, is left out too.
        red += c.red() > 200 && c.green() < 150 && c.blue() < 150;
      }
    // Works in both directions: more than 20 red pixels are required when the value is refused,
    // and at most 20 are tolerated otherwise.
    QVERIFY2((red > 20) == invalid, qPrintable(QString::number(red)));
  }
};

// No GUI application is needed here, because the scenes are drawn by the separate process and this
// one only loads images and JSON.
QTEST_GUILESS_MAIN(TestListScenes)
#include "tst_listscenes.moc"
