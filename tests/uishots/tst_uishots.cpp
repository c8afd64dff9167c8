// The screenshot tool from the outside: what it draws and the named items it lists for the screens of
// this build, and how it refuses bad arguments and bad state files.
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

// Runs the tool as a child process and waits for its exit code and its captured output and error
// text. UISHOTS_EXE has to be a string literal supplied by the build, because QStringLiteral
// pastes it in at compile time. The child gets this process's environment, so variables set for
// the test run reach the tool too.
Run uishots(const QStringList &args) {
  return runProcess(QStringLiteral(UISHOTS_EXE), args, QProcessEnvironment::systemEnvironment(), 120000);
}

// Returns an empty object for a file that can't be opened, for malformed JSON and for JSON whose
// top level is not an object. The failure therefore shows up later as a missing value, not here. A
// test that asserts something is absent needs to know from another check that the list was really
// read.
QJsonObject readJson(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(f.readAll()).object();
}

// The first item of that name, or an empty object.
QJsonObject item(const QJsonObject &items, const QString &name) {
  // toArray() returns the array by value and the range-for keeps it alive for the whole loop, so
  // no named copy is needed. Names are compared exactly, including case.
  for (const auto &v : items.value(QLatin1String("items")).toArray())
    if (v.toObject().value(QLatin1String("objectName")).toString() == name) return v.toObject();
  // Values read from the empty object fall back to false, 0 and an empty string. A missing item
  // thus looks like a hidden one at the origin, which is why several tests check isEmpty() before
  // they compare anything else.
  return {};
}

} // namespace tessel::test

using namespace tessel::test;

// Qt Test runs initTestCase first; it lists the scenes and draws them in one --all run. Many tests
// then read those shared pictures and item lists through png() and items() without starting the
// tool again. Tests of options, state files and errors start it themselves and put their files in
// dir_. If initTestCase fails, the other tests do not run. A slot with a matching _data slot runs
// once per row of that table.
class TestUishots : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  // A subdirectory of dir_, empty until initTestCase sets it. Keeping it apart means that pictures
  // written by single tests, such as own.png or a.png, can't overwrite those of the shared run.
  QString all_;           // the --all pictures
  QStringList available_; // scenes of this build
  QStringList absent_;    // scenes whose QML is not in the module yet

  // The tool names its --all files after the scene, dots included: "home.notray" becomes
  // home.notray.png, with home.notray.items.json beside it for items().
  QString png(const QString &scene) const { return QDir(all_).filePath(scene + QStringLiteral(".png")); }
  QJsonObject items(const QString &scene) const {
    return readJson(QDir(all_).filePath(scene + QStringLiteral(".items.json")));
  }
  // WriteOnly truncates, so a name can be used again with new text, as invalidState does for each
  // row. The file is closed when f goes out of scope on return, so the text is on disk before the
  // caller starts the tool. If the file can't be opened the path still comes back, and the tool
  // then meets a missing file.
  QString writeState(const QString &name, const QByteArray &text) const {
    QString path = dir_.filePath(name);
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(text);
    return path;
  }

private Q_SLOTS:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    // Has to come before the comparisons with qtTrId. That function returns the bare id when it
    // finds no translation, so without the texts in this process "action.connect" would be
    // compared with the label the tool really shows.
    QVERIFY(tessel::Strings::install());
    const Run list = uishots({QStringLiteral("--list")});
    QCOMPARE(list.code, 0);
    // The output ends in a newline or may hold blank lines, and split() turns those into empty
    // pieces; they are skipped so that no scene with an empty name gets into the lists.
    for (const QByteArray &line : list.out.split('\n')) {
      if (line.isEmpty()) continue;
      // The name is what stands before the first tab, or the whole line if it has none. The marker
      // for an absent scene is searched for in the full line, so its column doesn't matter.
      const QString name = QString::fromUtf8(line.split('\t').first());
      (line.contains("(not in this build)") ? absent_ : available_) << name;
    }
    QVERIFY(available_.contains(QStringLiteral("home")));
    QVERIFY(available_.contains(QStringLiteral("home.notray")));
    // Scenes that the tests below read without asking whether they exist. The guide scenes are
    // left out on purpose: they may be absent, and their tests look in absent_ and skip. A scene
    // used by a new test belongs either in this list or behind such a check.
    for (const char *scene :
         {"home.off", "home.busy", "home.connected", "home.error", "home.whitelist", "home.limit", "home.composer",
          "home.cards", "home.menu", "home.menu.notray", "update", "update.busy", "update.note"})
      QVERIFY2(available_.contains(QString::fromLatin1(scene)), scene);

    all_ = dir_.filePath(QStringLiteral("all"));
    const Run run = uishots({QStringLiteral("--all"), QStringLiteral("--out-dir"), all_});
    // Exit code 0 is required even when absent_ has entries: with --all an absent scene is skipped
    // with a message, whereas asking for it by name is an error, as missingScene shows.
    QVERIFY2(run.code == 0, run.err.constData());
    // Every scene of the build is drawn and its picture path printed; every absent one is named.
    for (const QString &scene : std::as_const(available_)) {
      // The path is searched for in the local 8-bit encoding, the form in which it is expected on
      // the tool's output, and it has to appear exactly as png() builds it.
      QVERIFY2(run.out.contains(png(scene).toLocal8Bit()), qPrintable(scene));
      const QImage picture(png(scene));
      // A QImage loaded from a missing or undecodable file is null, so this covers both cases.
      QVERIFY2(!picture.isNull(), qPrintable(scene));
      // Later tests rely on this: a check that an item is absent or hidden would also hold for a
      // list that could not be read.
      QVERIFY2(!items(scene).isEmpty(), qPrintable(scene));
    }
    for (const QString &scene : std::as_const(absent_)) {
      // An absent scene has to be named on the error output and must leave no picture behind, so a
      // reader of the directory can't take an old or blank file for it.
      QVERIFY2(run.err.contains(scene.toUtf8() + ": skipped"), run.err.constData());
      QVERIFY(!QFile::exists(png(scene)));
    }
  }

  // Squares of the field sit at offsets 0–13 of their 32-px cell and are at most 12 px: the columns
  // 25–31 of every cell never hold one, whatever the time. x = 30 in the bottom padding is such a spot.
  void homeBackground() {
    const QImage picture(png(QStringLiteral("home")));
    QVERIFY(picture.height() >= 600);
    // A square starting at offset 13 and 12 wide covers columns 13 to 24, so column 30 stays free.
    // The three heights, 20, 10 and 2 px from the bottom, lie within the 22 px bottom padding,
    // where no content is drawn. The colour name has no alpha part, so plain #rrggbb is compared.
    for (const int y : {picture.height() - 20, picture.height() - 10, picture.height() - 2})
      QCOMPARE(QColor(picture.pixel(30, y)).name(), QStringLiteral("#f8f9fa"));
    QCOMPARE(items(QStringLiteral("home"))
                 .value(QLatin1String("window"))
                 .toObject()
                 .value(QLatin1String("color"))
                 .toString(),
             QStringLiteral("#f8f9fa"));
  }

  void homeGeometry() {
    const QJsonObject home = items(QStringLiteral("home"));
    const QJsonObject window = home.value(QLatin1String("window")).toObject();
    QCOMPARE(window.value(QLatin1String("objectName")).toString(), QStringLiteral("home"));
    // toInt() gives 0 for a number that is not whole, so this also rejects a width such as 480.5.
    // The height has only a lower bound because the window grows with its content.
    QCOMPARE(window.value(QLatin1String("w")).toInt(), 480);
    QVERIFY(window.value(QLatin1String("h")).toInt() >= 600);
    const QImage picture(png(QStringLiteral("home")));
    QCOMPARE(picture.width(), 480);

    // The header sits 8 below the 36 top padding; the name is centred in it.
    const QJsonObject header = item(home, QStringLiteral("home.header"));
    // List positions are measured from the window's top left corner: 28 is the side margin and 44
    // is 36 + 8.
    QCOMPARE(header.value(QLatin1String("x")).toDouble(), 28.0);
    QCOMPARE(header.value(QLatin1String("y")).toDouble(), 44.0);
    const QJsonObject title = item(home, QStringLiteral("home.title"));
    QVERIFY(!title.isEmpty());
    QCOMPARE(title.value(QLatin1String("text")).toString(), QStringLiteral("ВармоVPN"));
    QCOMPARE(title.value(QLatin1String("color")).toString(), QStringLiteral("#1d1d1f"));
    const QJsonObject font = title.value(QLatin1String("font")).toObject();
    QCOMPARE(font.value(QLatin1String("pixelSize")).toInt(), 28);
    QVERIFY(font.value(QLatin1String("bold")).toBool());
    QCOMPARE(title.value(QLatin1String("x")).toDouble(), 28.0);
    // The header row is 36 high like the menu button in it, so its middle is at 44 + 36 / 2 = 62.
    // A title 34 high would start at 45 and have its middle at 62.
    const double titleMid = title.value(QLatin1String("y")).toDouble() + title.value(QLatin1String("h")).toDouble() / 2;
    QVERIFY2(qAbs(titleMid - 62.0) <= 1.0, qPrintable(QString::number(titleMid)));
    // The top may differ by up to 4 because the height of a text line depends on the font. The
    // middle is held to 1 px, so together the two checks allow a taller or shorter line but not a
    // shifted one.
    QVERIFY2(qAbs(title.value(QLatin1String("y")).toDouble() - 44.0) <= 4.0, qPrintable(QJsonDocument(title).toJson()));
    // The name is drawn: ink in its box.
    const QImage picture2 = picture.copy(int(title.value(QLatin1String("x")).toDouble()), 44, 120, 36);
    // Counts pixels darker than grey 100. The title colour #1d1d1f has grey 29 and the background
    // #f8f9fa has 248, so lightly covered edge pixels don't count. More than 100 of the 120 × 36 =
    // 4320 pixels must be dark, which an empty text box can't reach.
    int dark = 0;
    for (int y = 0; y < picture2.height(); ++y)
      for (int x = 0; x < picture2.width(); ++x) dark += qGray(picture2.pixel(x, y)) < 100;
    QVERIFY2(dark > 100, qPrintable(QString::number(dark)));
  }

  void menuButton_data() {
    QTest::addColumn<QString>("scene");
    QTest::addColumn<bool>("visible");
    // The header menu carries the lists, support and exclusion items whether or not a tray exists.
    QTest::newRow("home") << QStringLiteral("home") << true;
    QTest::newRow("home.notray") << QStringLiteral("home.notray") << true;
  }
  // Checks the button twice, in the item list and in the picture, since an item can be listed as
  // visible and still not be painted.
  void menuButton() {
    QFETCH(QString, scene);
    QFETCH(bool, visible);
    const QJsonObject button = item(items(scene), QStringLiteral("home.menu"));
    QVERIFY(!button.isEmpty());
    // The button ends at the right margin: 480 - 28 - 36 = 416. Its top is 44, the same as the
    // header's.
    QCOMPARE(button.value(QLatin1String("x")).toDouble(), 416.0);
    QCOMPARE(button.value(QLatin1String("y")).toDouble(), 44.0);
    QCOMPARE(button.value(QLatin1String("w")).toDouble(), 36.0);
    QCOMPARE(button.value(QLatin1String("h")).toDouble(), 36.0);
    QCOMPARE(button.value(QLatin1String("visible")).toBool(), visible);
    QCOMPARE(button.value(QLatin1String("color")).toString(), QStringLiteral("#f2f2f7"));
    QCOMPARE(button.value(QLatin1String("accessibleName")).toString().isEmpty(), false);
    // The circle's fill is in the picture only when it is shown (left of the dots, inside the circle).
    const QImage picture(png(scene));
    // The point (422, 54) is 12 left of and 8 above the circle's centre (434, 62), about 14.4 px
    // away, so inside the radius of 18. Comparing two booleans covers both cases: a shown button
    // must have its fill there and a hidden one must not.
    QCOMPARE(QColor(picture.pixel(416 + 6, 44 + 10)).name() == QStringLiteral("#f2f2f7"), visible);
  }

  // The state file reaches the shell and the controller: without a tray the opened header menu has
  // start-at-login and quit (the scene itself has a tray), and status 3 is the connected button.
  void stateDrivesShell() {
    // Both keys differ from what the home.menu scene shows by itself, so the result can only come
    // from the file. The keys given replace those of the scene, and the scene still decides that
    // the menu is open.
    const QString state = writeState(QStringLiteral("notray.json"), R"({"trayAvailable": false, "status": 3})");
    const QString out = dir_.filePath(QStringLiteral("state-notray.png"));
    const QString list = dir_.filePath(QStringLiteral("state-notray.json"));
    // With --scene the picture and the item list go to the exact paths given by --out and --items;
    // the naming by scene applies to --all.
    const Run run = uishots({QStringLiteral("--scene"), QStringLiteral("home.menu"), QStringLiteral("--state"), state,
                             QStringLiteral("--out"), out, QStringLiteral("--items"), list});
    QVERIFY2(run.code == 0, run.err.constData());
    const QJsonObject shot = readJson(list);
    QVERIFY(item(shot, QStringLiteral("menu.quit")).value(QLatin1String("visible")).toBool());
    QVERIFY(item(shot, QStringLiteral("menu.autostart")).value(QLatin1String("visible")).toBool());
    // The same name is expected in powerButton for the home.connected scene, so status 3 from a
    // file and that scene must lead to the same button.
    QCOMPARE(item(shot, QStringLiteral("home.power")).value(QLatin1String("accessibleName")).toString(),
             qtTrId("action.disconnect"));
    // The same scene on its own has a tray.
    QVERIFY(!item(items(QStringLiteral("home.menu")), QStringLiteral("menu.quit"))
                 .value(QLatin1String("visible"))
                 .toBool());
  }

  // The header menu: the lists, support and exclusion items always; start-at-login and quit only
  // without a tray.
  void headerMenu_data() {
    QTest::addColumn<QString>("scene");
    QTest::addColumn<bool>("trayItems");
    // The flag says whether start-at-login and quit are expected in the window's menu, not whether
    // there is a tray. It is therefore false in the row with a tray.
    QTest::newRow("tray") << QStringLiteral("home.menu") << false;
    QTest::newRow("no tray") << QStringLiteral("home.menu.notray") << true;
  }
  void headerMenu() {
    QFETCH(QString, scene);
    QFETCH(bool, trayItems);
    const QJsonObject list = items(scene);
    // Each id serves twice, as the object name of the menu item and as the translation id of its
    // label, so the two have to stay equal for these entries.
    for (const char *id : {"menu.lists", "menu.support", "exclusions.add"}) {
      const QJsonObject entry = item(list, QString::fromLatin1(id));
      QVERIFY2(entry.value(QLatin1String("visible")).toBool(), id);
      QCOMPARE(entry.value(QLatin1String("text")).toString(), qtTrId(id));
    }
    // Walks down the menu: each entry must start at or below the bottom of the one before it.
    // Entries may touch but not overlap, and their order must be that of this list.
    double bottom = 0;
    for (const char *id : {"menu.lists", "menu.support", "exclusions.add"}) {
      const QJsonObject entry = item(list, QString::fromLatin1(id));
      QVERIFY2(entry.value(QLatin1String("y")).toDouble() >= bottom, id);
      bottom = entry.value(QLatin1String("y")).toDouble() + entry.value(QLatin1String("h")).toDouble();
    }
    for (const char *id : {"menu.autostart", "menu.quit"}) {
      const QJsonObject entry = item(list, QString::fromLatin1(id));
      // A missing item also reads as not visible, so its presence is checked first. With a tray
      // these two entries must be in the list but hidden, not left out of it.
      QVERIFY2(!entry.isEmpty(), id);
      QCOMPARE(entry.value(QLatin1String("visible")).toBool(), trayItems);
      // A hidden item leaves no gap.
      if (!trayItems) QCOMPARE(entry.value(QLatin1String("h")).toDouble(), 0.0);
    }
  }

  // The power button: 168 × 168, centred 24 below the header; its fill (sampled 60 px left of the
  // centre, away from the glyph), glyph colour and accessible name follow the state.
  void powerButton_data() {
    // The name column holds a translation id, which powerButton turns into text. The shadow and
    // strength columns are the colour and the opacity of the separate shadow item behind the
    // button.
    QTest::addColumn<QString>("scene");
    QTest::addColumn<QString>("fill");
    QTest::addColumn<QString>("glyph");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shadow");
    QTest::addColumn<double>("strength");
    const QString off = QStringLiteral("#e5e5ea"), offInk = QStringLiteral("#aeaeb2"),
                  black = QStringLiteral("#000000");
    const QString green = QStringLiteral("#34c759"), white = QStringLiteral("#ffffff");
    // The first three rows expect the same look: an error alone doesn't change the button, which
    // offers to connect again just as when off.
    QTest::newRow("home") << QStringLiteral("home") << off << offInk << QStringLiteral("action.connect") << black
                          << 0.06;
    QTest::newRow("off") << QStringLiteral("home.off") << off << offInk << QStringLiteral("action.connect") << black
                         << 0.06;
    QTest::newRow("error") << QStringLiteral("home.error") << off << offInk << QStringLiteral("action.connect") << black
                           << 0.06;
    // The one row with status.connecting as its name. powerButton takes that id as the sign of the
    // busy state and expects the rings there and in no other row, so changing the id here changes
    // that check too. The shadow takes the colour of the fill, as it does when connected.
    QTest::newRow("busy") << QStringLiteral("home.busy") << QStringLiteral("#ffcc00") << QStringLiteral("#1d1d1f")
                          << QStringLiteral("status.connecting") << QStringLiteral("#ffcc00") << 0.32;
    QTest::newRow("connected") << QStringLiteral("home.connected") << green << white
                               << QStringLiteral("action.disconnect") << green << 0.28;
    QTest::newRow("whitelist") << QStringLiteral("home.whitelist") << green << white
                               << QStringLiteral("action.disconnect") << green << 0.28;
  }
  void powerButton() {
    QFETCH(QString, scene);
    QFETCH(QString, fill);
    QFETCH(QString, glyph);
    QFETCH(QString, name);
    QFETCH(QString, shadow);
    QFETCH(double, strength);
    const QJsonObject list = items(scene);
    const QJsonObject shade = item(list, QStringLiteral("home.power.shadow"));
    QCOMPARE(shade.value(QLatin1String("color")).toString(), shadow);
    // The tolerance is there because fractions such as 0.06 have no exact binary form and may be
    // rounded differently on the way through the tool. It is far smaller than the steps between
    // 0.06, 0.28 and 0.32.
    QVERIFY2(qAbs(shade.value(QLatin1String("opacity")).toDouble() - strength) < 1e-6, qPrintable(scene));
    const QJsonObject button = item(list, QStringLiteral("home.power"));
    QVERIFY(!button.isEmpty());
    // Centred across the window: (480 - 168) / 2 = 156. The expected top below is 44 + 36 + 24 =
    // 104, the header's top and height plus the gap.
    QCOMPARE(button.value(QLatin1String("x")).toDouble(), 156.0);
    QVERIFY2(qAbs(button.value(QLatin1String("y")).toDouble() - 104.0) <= 1.0,
             qPrintable(QJsonDocument(button).toJson()));
    QCOMPARE(button.value(QLatin1String("w")).toDouble(), 168.0);
    QCOMPARE(button.value(QLatin1String("h")).toDouble(), 168.0);
    // qtTrId takes a C string. The bytes made by qPrintable live until the end of the full
    // expression, so the id is valid for the whole call.
    QCOMPARE(button.value(QLatin1String("accessibleName")).toString(), qtTrId(qPrintable(name)));
    const QJsonObject drawn = item(list, QStringLiteral("home.power.glyph"));
    QCOMPARE(drawn.value(QLatin1String("color")).toString(), glyph);
    QCOMPARE(drawn.value(QLatin1String("w")).toDouble(), 42.0);
    const QImage picture(png(scene));
    // The centre is (240, 188). The sample at (180, 188) is inside the radius of 84 and well
    // outside the glyph, which is 42 wide and so reaches 21 px to each side.
    QCOMPARE(QColor(picture.pixel(240 - 60, 104 + 84)).name(), fill);
    // The glyph is drawn in its colour: near it, at the bar's top part.
    bool inked = false;
    // Looks through a strip 5 px wide and 16 px high that ends just above the centre, and stops at
    // the first exact match. Searching a strip instead of one point is needed because smoothed
    // edges mix the glyph colour with the fill.
    for (int y = 104 + 84 - 16; y < 104 + 84 && !inked; ++y)
      for (int x = 238; x <= 242 && !inked; ++x) inked = QColor(picture.pixel(x, y)).name() == glyph;
    QVERIFY2(inked, qPrintable(scene));
    // The rings only while busy.
    QCOMPARE(!item(list, QStringLiteral("ring.first")).isEmpty(), name == QLatin1String("status.connecting"));
  }

  // Rows under the button: each only when it applies, at its distance from the row above.
  void homeRows_data() {
    // Each flag says whether one row is visible, with "block" standing for the report block
    // home.report. The limit scene sets two of them, so it also tests the distance between two
    // rows shown together.
    QTest::addColumn<QString>("scene");
    QTest::addColumn<bool>("limit");
    QTest::addColumn<bool>("block");
    QTest::addColumn<bool>("whitelist");
    QTest::addColumn<bool>("error");
    QTest::newRow("off") << QStringLiteral("home.off") << false << false << false << false;
    QTest::newRow("connected") << QStringLiteral("home.connected") << false << false << false << false;
    QTest::newRow("error") << QStringLiteral("home.error") << false << false << false << true;
    QTest::newRow("whitelist") << QStringLiteral("home.whitelist") << false << false << true << false;
    QTest::newRow("limit") << QStringLiteral("home.limit") << true << true << false << false;
    QTest::newRow("composer") << QStringLiteral("home.composer") << false << true << false << false;
    QTest::newRow("cards") << QStringLiteral("home.cards") << false << true << false << false;
  }
  // Checks which rows are shown, then their positions from top to bottom, then the text and style
  // of those shown. Visibility comes first because the later steps take the flags as the truth
  // about the scene.
  void homeRows() {
    QFETCH(QString, scene);
    QFETCH(bool, limit);
    QFETCH(bool, block);
    QFETCH(bool, whitelist);
    QFETCH(bool, error);
    const QJsonObject list = items(scene);
    // A row that was never created and one that is merely hidden both give false, so the test
    // accepts either way of leaving a row out.
    auto shown = [&](const char *name) {
      return item(list, QString::fromLatin1(name)).value(QLatin1String("visible")).toBool();
    };
    QCOMPARE(shown("home.limit"), limit);
    QCOMPARE(shown("home.report"), block);
    QCOMPARE(shown("home.whitelist"), whitelist);
    QCOMPARE(shown("home.error"), error);
    // Each shown row starts at its distance below the bottom of the one above (the button's bottom
    // at 104 + 168).
    double bottom = 272;
    // Listed from top to bottom; the gap belongs to the row itself and is the space above it. In
    // the limit scene home.limit must start at 272 + 28 = 300, and home.report 22 below its
    // measured bottom. In the error scene home.error must start at 272 + 16 = 288.
    const struct {
      const char *name;
      double gap;
      bool on;
    } rows[]{{"home.limit", 28, limit},
             {"home.report", 22, block},
             {"home.whitelist", 20, whitelist},
             {"home.error", 16, error}};
    for (const auto &row : rows) {
      // A row that is off leaves bottom unchanged, so the next one is measured from the last row
      // that is shown. This is what makes a hidden row leave no gap.
      if (!row.on) continue;
      const QJsonObject o = item(list, QString::fromLatin1(row.name));
      QCOMPARE(o.value(QLatin1String("x")).toDouble(), 28.0);
      QVERIFY2(qAbs(o.value(QLatin1String("y")).toDouble() - (bottom + row.gap)) <= 0.5,
               qPrintable(QStringLiteral("%1 at %2, expected %3")
                              .arg(QString::fromLatin1(row.name))
                              .arg(o.value(QLatin1String("y")).toDouble())
                              .arg(bottom + row.gap)));
      // Continues from the measured bottom, not from the expected one. Heights depend on fonts and
      // are not known here, and the half pixel allowed for one row doesn't add up over the
      // following ones.
      bottom = o.value(QLatin1String("y")).toDouble() + o.value(QLatin1String("h")).toDouble();
    }
    // The window holds every row with its 22 bottom padding.
    QVERIFY(list.value(QLatin1String("window")).toObject().value(QLatin1String("h")).toDouble() >= bottom + 22);
    auto font = [&](const char *name) {
      return item(list, QString::fromLatin1(name)).value(QLatin1String("font")).toObject();
    };
    if (limit) {
      QCOMPARE(item(list, QStringLiteral("home.limit")).value(QLatin1String("text")).toString(),
               qtTrId("report.limit"));
      QCOMPARE(item(list, QStringLiteral("home.limit")).value(QLatin1String("color")).toString(),
               QStringLiteral("#ff3b30"));
      QCOMPARE(font("home.limit").value(QLatin1String("pixelSize")).toInt(), 15);
    }
    if (whitelist) {
      QCOMPARE(item(list, QStringLiteral("home.whitelist")).value(QLatin1String("text")).toString(),
               qtTrId("whitelist.text"));
      QCOMPARE(item(list, QStringLiteral("home.whitelist")).value(QLatin1String("color")).toString(),
               QStringLiteral("#1d1d1f"));
      QCOMPARE(font("home.whitelist").value(QLatin1String("pixelSize")).toInt(), 15);
    }
    if (error) {
      QCOMPARE(item(list, QStringLiteral("home.error")).value(QLatin1String("text")).toString(),
               QStringLiteral("Не удалось подключиться"));
      QCOMPARE(item(list, QStringLiteral("home.error")).value(QLatin1String("color")).toString(),
               QStringLiteral("#ff3b30"));
      QCOMPARE(font("home.error").value(QLatin1String("pixelSize")).toInt(), 13);
    }
  }

  // The report block: the button (with a key), the composer in its place while open, the cards.
  void reportButton() {
    const QJsonObject list = items(QStringLiteral("home.limit"));
    const QJsonObject button = item(list, QStringLiteral("report.button"));
    QVERIFY(button.value(QLatin1String("visible")).toBool());
    QCOMPARE(button.value(QLatin1String("text")).toString(), qtTrId("report.button"));
    QCOMPARE(button.value(QLatin1String("x")).toDouble(), 28.0);
    // While closed, the composer must be missing from the list altogether, not just hidden.
    QVERIFY(item(list, QStringLiteral("report.composer")).isEmpty());
  }

  void composer() {
    const QJsonObject list = items(QStringLiteral("home.composer"));
    // The button gives way to the composer. Here a hidden button and a missing one are both
    // accepted.
    QVERIFY(!item(list, QStringLiteral("report.button")).value(QLatin1String("visible")).toBool());
    QVERIFY(item(list, QStringLiteral("report.composer")).value(QLatin1String("visible")).toBool());
    QCOMPARE(item(list, QStringLiteral("report.title")).value(QLatin1String("text")).toString(),
             qtTrId("report.title"));
    const QJsonObject hint = item(list, QStringLiteral("report.hint"));
    QCOMPARE(hint.value(QLatin1String("text")).toString(), qtTrId("report.hint"));
    QCOMPARE(hint.value(QLatin1String("color")).toString(), QStringLiteral("#6e6e73"));
    QCOMPARE(hint.value(QLatin1String("font")).toObject().value(QLatin1String("pixelSize")).toInt(), 14);
    const QJsonObject field = item(list, QStringLiteral("report.field"));
    QCOMPARE(field.value(QLatin1String("text")).toString(), QStringLiteral("Не открывается сайт"));
    QCOMPARE(field.value(QLatin1String("h")).toDouble(), 44.0);
    // The field spans the column between the side margins: 480 - 2 × 28 = 424.
    QCOMPARE(field.value(QLatin1String("w")).toDouble(), 424.0);
    QCOMPARE(field.value(QLatin1String("font")).toObject().value(QLatin1String("pixelSize")).toInt(), 16);
    const QImage picture(png(QStringLiteral("home.composer")));
    // List positions can be used directly as pixel positions because the pinned screen has a
    // device pixel ratio of 1. At a ratio of 2 each would have to be doubled.
    const int fx = int(field.value(QLatin1String("x")).toDouble()),
              fy = int(field.value(QLatin1String("y")).toDouble());
    // Samples the field's fill 4 px from its right edge (420 of 424) and at half its height (22 of
    // 44). The short text starts at the other end, and rounded corners don't reach the middle of
    // the side.
    QCOMPARE(QColor(picture.pixel(fx + 420, fy + 22)).name(), QStringLiteral("#f2f2f7"));
    const QJsonObject close = item(list, QStringLiteral("report.composer.close"));
    QCOMPARE(close.value(QLatin1String("w")).toDouble(), 28.0);
    QCOMPARE(close.value(QLatin1String("h")).toDouble(), 28.0);
    const QJsonObject mark = item(list, QStringLiteral("report.composer.close.glyph"));
    QCOMPARE(mark.value(QLatin1String("color")).toString(), QStringLiteral("#6e6e73"));
    QCOMPARE(mark.value(QLatin1String("w")).toDouble(), 12.0);
    const QJsonObject error = item(list, QStringLiteral("report.error"));
    QVERIFY(error.value(QLatin1String("visible")).toBool());
    QCOMPARE(error.value(QLatin1String("text")).toString(), QStringLiteral("Не удалось отправить"));
    QCOMPARE(error.value(QLatin1String("color")).toString(), QStringLiteral("#ff3b30"));
    QCOMPARE(error.value(QLatin1String("font")).toObject().value(QLatin1String("pixelSize")).toInt(), 13);
    const QJsonObject send = item(list, QStringLiteral("report.send"));
    QVERIFY(send.value(QLatin1String("visible")).toBool());
    QCOMPARE(send.value(QLatin1String("text")).toString(), qtTrId("report.send"));
    // Rows 12 apart, in order.
    QVERIFY(item(list, QStringLiteral("report.hint")).value(QLatin1String("y")).toDouble() >
            close.value(QLatin1String("y")).toDouble());
    QVERIFY(field.value(QLatin1String("y")).toDouble() > hint.value(QLatin1String("y")).toDouble());
    // The send button is measured from the error line, which this scene shows. The bottom of that
    // line depends on its text height, so the distance of 12 is checked and not a fixed position.
    QVERIFY2(qAbs(send.value(QLatin1String("y")).toDouble() - (error.value(QLatin1String("y")).toDouble() +
                                                               error.value(QLatin1String("h")).toDouble() + 12)) <= 0.5,
             qPrintable(QJsonDocument(send).toJson()));
  }

  void cards() {
    const QJsonObject list = items(QStringLiteral("home.cards"));
    // Cards are numbered from 0. With no card 2 here, and cards 0 and 1 examined below, the scene
    // must show exactly two.
    QVERIFY(item(list, QStringLiteral("report.card.2")).isEmpty());
    auto text = [&](const char *name) {
      return item(list, QString::fromLatin1(name)).value(QLatin1String("text")).toString();
    };
    auto colour = [&](const char *name) {
      return item(list, QString::fromLatin1(name)).value(QLatin1String("color")).toString();
    };
    // Answered and confirmed: the check, the title, the detail, the line with its day.
    QCOMPARE(text("report.card.0.title"), qtTrId("report.processed"));
    QCOMPARE(text("report.card.0.detail"), qtTrId("report.confirmed"));
    QVERIFY(item(list, QStringLiteral("report.card.0.detail")).value(QLatin1String("visible")).toBool());
    // The report's text and its day are joined by a middle dot. The pending card below has no day,
    // and there neither the dot nor an empty remainder may be left over.
    QCOMPARE(text("report.card.0.line"), QStringLiteral("Не открывается сайт · 1 мая"));
    QCOMPARE(colour("report.card.0.icon"), QStringLiteral("#34c759"));
    QCOMPARE(colour("report.card.0.line"), QStringLiteral("#6e6e73"));
    QCOMPARE(item(list, QStringLiteral("report.card.0.icon")).value(QLatin1String("w")).toDouble(), 22.0);
    // Pending: the clock, no detail, the text alone.
    QCOMPARE(text("report.card.1.title"), qtTrId("report.sent"));
    // The title has already shown that card 1 exists; the detail may be either hidden or missing.
    QVERIFY(!item(list, QStringLiteral("report.card.1.detail")).value(QLatin1String("visible")).toBool());
    QCOMPARE(text("report.card.1.line"), QStringLiteral("Медленно"));
    QCOMPARE(colour("report.card.1.icon"), QStringLiteral("#6e6e73"));
    QCOMPARE(item(list, QStringLiteral("report.card.1.close")).value(QLatin1String("accessibleName")).toString(),
             qtTrId("report.close"));
    // The button, then the cards, 12 apart.
    const QJsonObject button = item(list, QStringLiteral("report.button"));
    const QJsonObject first = item(list, QStringLiteral("report.card.0"));
    const QJsonObject second = item(list, QStringLiteral("report.card.1"));
    // Both distances use the measured height of the element above, so a card can grow with its
    // text without breaking the test. The second card follows the first in the order of their
    // numbers.
    QCOMPARE(first.value(QLatin1String("y")).toDouble(),
             button.value(QLatin1String("y")).toDouble() + button.value(QLatin1String("h")).toDouble() + 12);
    QCOMPARE(second.value(QLatin1String("y")).toDouble(),
             first.value(QLatin1String("y")).toDouble() + first.value(QLatin1String("h")).toDouble() + 12);
  }

  // Every row at once is taller than 600: the window grows to hold the last row and the 22 padding.
  void windowGrowsWithContent() {
    // The open composer, two reports, the whitelist text and the error together fill the column.
    // Keys not given here keep the values of the home scene.
    const QString state = writeState(QStringLiteral("tall.json"), R"({"profile": {"servers": []},
      "lastError": "Ошибка", "whitelistActive": true, "reports": [{"id": "a", "text": "x", "pending": true},
      {"id": "b", "text": "y", "pending": false, "confirmed": false, "note": "Нет"}], "view": {"reporting": true}})");
    const QString out = dir_.filePath(QStringLiteral("tall.png")),
                  list = dir_.filePath(QStringLiteral("tall.json.out"));
    const Run run = uishots({QStringLiteral("--scene"), QStringLiteral("home"), QStringLiteral("--state"), state,
                             QStringLiteral("--out"), out, QStringLiteral("--items"), list});
    QVERIFY2(run.code == 0, run.err.constData());
    const QJsonObject tall = readJson(list);
    const QJsonObject error = item(tall, QStringLiteral("home.error"));
    QVERIFY(error.value(QLatin1String("visible")).toBool());
    // The error is the lowest of the rows, so its bottom is the end of the content.
    const double bottom = error.value(QLatin1String("y")).toDouble() + error.value(QLatin1String("h")).toDouble();
    // Makes sure the test means something: up to a bottom of 578 the minimum height of 600 would
    // hold the content and its 22 padding, and the window would have no reason to grow.
    QVERIFY2(bottom > 600 - 22, qPrintable(QString::number(bottom)));
    // Equality is needed, since a window that is too tall is wrong here as well. With a bottom of
    // 640, for example, both the window and the picture must be 662 high.
    QCOMPARE(tall.value(QLatin1String("window")).toObject().value(QLatin1String("h")).toDouble(), bottom + 22);
    QCOMPARE(QImage(out).height(), int(bottom + 22));
  }

  // The update screen replaces home: no power button; the card with its button across the column.
  void updateScreen_data() {
    // The button column is a translation id, while note is the expected text itself. An empty note
    // means that the note line must not be visible.
    QTest::addColumn<QString>("scene");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("note");
    QTest::newRow("update") << QStringLiteral("update") << QStringLiteral("home.update.action") << QString();
    QTest::newRow("busy") << QStringLiteral("update.busy") << QStringLiteral("home.update.busy") << QString();
    QTest::newRow("note") << QStringLiteral("update.note") << QStringLiteral("home.update.action")
                          << QStringLiteral("Не удалось загрузить обновление");
  }
  void updateScreen() {
    QFETCH(QString, scene);
    QFETCH(QString, button);
    QFETCH(QString, note);
    const QJsonObject list = items(scene);
    // Home must not exist at all behind this screen. As a list without any items would pass these
    // two checks as well, update.screen is then required to be present.
    QVERIFY(item(list, QStringLiteral("home.power")).isEmpty());
    QVERIFY(item(list, QStringLiteral("home.screen")).isEmpty());
    QVERIFY(!item(list, QStringLiteral("update.screen")).isEmpty());
    const QJsonObject name = item(list, QStringLiteral("update.name"));
    QCOMPARE(name.value(QLatin1String("text")).toString(), QStringLiteral("ВармоVPN"));
    QCOMPARE(name.value(QLatin1String("x")).toDouble(), 22.0);
    QCOMPARE(name.value(QLatin1String("font")).toObject().value(QLatin1String("pixelSize")).toInt(), 28);
    QVERIFY(name.value(QLatin1String("font")).toObject().value(QLatin1String("bold")).toBool());
    const QJsonObject title = item(list, QStringLiteral("update.title"));
    QCOMPARE(title.value(QLatin1String("text")).toString(), qtTrId("home.update.title"));
    QCOMPARE(title.value(QLatin1String("font")).toObject().value(QLatin1String("pixelSize")).toInt(), 17);
    QCOMPARE(item(list, QStringLiteral("update.lock")).value(QLatin1String("w")).toDouble(), 16.0);
    QCOMPARE(item(list, QStringLiteral("update.text")).value(QLatin1String("text")).toString(),
             qtTrId("home.update.text.mac"));
    const QJsonObject card = item(list, QStringLiteral("update.card"));
    QCOMPARE(card.value(QLatin1String("x")).toDouble(), 22.0);
    // This screen has margins of 22, not the 28 of home: 480 - 2 × 22 = 436. The card and the
    // button both fill that column.
    QCOMPARE(card.value(QLatin1String("w")).toDouble(), 436.0);
    const QJsonObject action = item(list, QStringLiteral("update.button"));
    QCOMPARE(action.value(QLatin1String("x")).toDouble(), 22.0);
    QCOMPARE(action.value(QLatin1String("w")).toDouble(), 436.0);
    QCOMPARE(action.value(QLatin1String("h")).toDouble(), 44.0);
    QCOMPARE(action.value(QLatin1String("text")).toString(), qtTrId(qPrintable(button)));
    const QJsonObject shownNote = item(list, QStringLiteral("update.note"));
    // The comparison works in both directions: a note that appears in the first two rows is as
    // wrong as one that is lost in the third.
    QCOMPARE(shownNote.value(QLatin1String("visible")).toBool(), !note.isEmpty());
    if (!note.isEmpty()) {
      QCOMPARE(shownNote.value(QLatin1String("text")).toString(), note);
      QCOMPARE(shownNote.value(QLatin1String("color")).toString(), QStringLiteral("#ff3b30"));
      QCOMPARE(shownNote.value(QLatin1String("font")).toObject().value(QLatin1String("pixelSize")).toInt(), 13);
    }
    // The button's accent fill, beside its label.
    const QImage picture(png(scene));
    // The point is 10 px inside the button's left edge and at half its height of 44, away from the
    // label in the middle. The busy row expects the same fill.
    QCOMPARE(QColor(picture.pixel(22 + 10, int(action.value(QLatin1String("y")).toDouble()) + 22)).name(),
             QStringLiteral("#ffcc00"));
    // The card lies within the window with the 12 bottom padding.
    QVERIFY(card.value(QLatin1String("y")).toDouble() + card.value(QLatin1String("h")).toDouble() + 12 <=
            list.value(QLatin1String("window")).toObject().value(QLatin1String("h")).toDouble());
  }

  // The pinned screen is 1440×900; --screens replaces it.
  void screens() {
    // Read from the shared run, which was started without --screens, so these are the values the
    // tool uses by itself.
    const QJsonObject pinned = items(QStringLiteral("home")).value(QLatin1String("screen")).toObject();
    QCOMPARE(pinned.value(QLatin1String("w")).toInt(), 1440);
    QCOMPARE(pinned.value(QLatin1String("h")).toInt(), 900);
    QCOMPARE(pinned.value(QLatin1String("dpr")).toDouble(), 1.0);

    // The two raw strings are joined into one JSON text by the compiler. Both dimensions differ
    // from 1440 × 900, so a tool that ignored the file would fail the comparison.
    const QString screens =
        writeState(QStringLiteral("screens.json"), R"({"screens":[{"name":"s1","x":0,"y":0,"width":1024,"height":700,)"
                                                   R"("logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})");
    const QString out = dir_.filePath(QStringLiteral("own.png")), list = dir_.filePath(QStringLiteral("own.json"));
    const Run run = uishots({QStringLiteral("--scene"), QStringLiteral("home"), QStringLiteral("--screens"), screens,
                             QStringLiteral("--out"), out, QStringLiteral("--items"), list});
    QVERIFY2(run.code == 0, run.err.constData());
    const QJsonObject own = readJson(list).value(QLatin1String("screen")).toObject();
    QCOMPARE(own.value(QLatin1String("w")).toInt(), 1024);
    QCOMPARE(own.value(QLatin1String("h")).toInt(), 700);
    // A smaller screen doesn't change the width of the window, and at ratio 1 the picture is as
    // wide as the window.
    QCOMPARE(QImage(out).width(), 480);
  }

  // The same arguments give the same picture.
  void repeatable() {
    // The list ends in --out so that appending a path completes the command, and the two runs
    // differ in nothing else. The clock is set with --at and the animation time with --advance-ms;
    // without the fixed clock, the moving squares of the background could differ between the runs.
    QStringList args{QStringLiteral("--scene"),      QStringLiteral("home.notray"),  QStringLiteral("--at"),
                     QStringLiteral("812345678.25"), QStringLiteral("--advance-ms"), QStringLiteral("700"),
                     QStringLiteral("--out")};
    const QString a = dir_.filePath(QStringLiteral("a.png")), b = dir_.filePath(QStringLiteral("b.png"));
    QCOMPARE(uishots(args + QStringList{a}).code, 0);
    QCOMPARE(uishots(args + QStringList{b}).code, 0);
    // Compares the decoded pixels, not the bytes of the files. The exit codes above make sure that
    // both runs succeeded.
    QCOMPARE(QImage(a), QImage(b));
  }

  void guide_data() {
    QTest::addColumn<QString>("scene");
    QTest::newRow("before") << QStringLiteral("guide.before");
    QTest::newRow("settings") << QStringLiteral("guide.settings");
    QTest::newRow("allow") << QStringLiteral("guide.allow");
  }
  void guide() {
    QFETCH(QString, scene);
    // An absent scene has no picture and no list from the shared run, so the checks below would
    // fail for a reason that has nothing to do with the guide.
    if (absent_.contains(scene)) QSKIP("GuideWindow.qml is not in the module of this build");
    const QJsonObject list = items(scene);
    const QJsonObject window = list.value(QLatin1String("window")).toObject();
    QCOMPARE(window.value(QLatin1String("w")).toInt(), 440);
    QVERIFY(!item(list, QStringLiteral("guide.outline")).isEmpty());
    QVERIFY(item(list, QStringLiteral("guide.outline")).value(QLatin1String("visible")).toBool());
    // The picture is drawn: a good share of its pixels is not the background.
    const QImage picture(png(scene));
    QCOMPARE(picture.width(), 440);
    const QRgb bg = QColor(window.value(QLatin1String("color")).toString()).rgb();
    // Counts pixels that differ from the window's own colour. The mask removes the alpha byte, so
    // only red, green and blue are compared.
    qsizetype other = 0;
    for (int y = 0; y < picture.height(); ++y)
      for (int x = 0; x < picture.width(); ++x) other += (picture.pixel(x, y) & 0xFFFFFF) != (bg & 0xFFFFFF);
    // One pixel in 50 is 2 %. A picture 440 × 500, for example, has 220000 pixels, of which more
    // than 4400 must differ; an empty window with just the outline of a small control would stay
    // below that.
    QVERIFY2(other > picture.width() * picture.height() / 50, qPrintable(QString::number(other)));
  }

  // The guide's outline pulses (0.8 s each way) for as long as the window is open: advancing the
  // animation clock by 800 ms gives another picture, the same one on every run; without advancing,
  // the picture is the one of time zero.
  void advanceMovesAnimations() {
    if (absent_.contains(QStringLiteral("guide.allow"))) QSKIP("GuideWindow.qml is not in the module of this build");
    // Returns a null image if the tool fails, because a QVERIFY inside a lambda would only leave
    // the lambda. Each call gets its own file name, so no picture can be mistaken for that of an
    // earlier run.
    auto draw = [this](const QString &ms, const QString &name) {
      const QString out = dir_.filePath(name);
      const Run run = uishots({QStringLiteral("--scene"), QStringLiteral("guide.allow"), QStringLiteral("--advance-ms"),
                               ms, QStringLiteral("--out"), out});
      return run.code == 0 ? QImage(out) : QImage();
    };
    const QImage still = draw(QStringLiteral("0"), QStringLiteral("pulse0.png"));
    // 800 ms is one full way of the pulse, where it is furthest from its start. A full cycle of
    // 1600 ms would bring back the first picture and show no difference.
    const QImage moved = draw(QStringLiteral("800"), QStringLiteral("pulse800.png"));
    const QImage again = draw(QStringLiteral("800"), QStringLiteral("pulse800b.png"));
    // The third image needs no check of its own: it is compared with moved, which is known not to
    // be null here.
    QVERIFY(!still.isNull() && !moved.isNull());
    // Ties the explicit 0 to the default: the shared run passed no --advance-ms and must have
    // drawn the same moment.
    QCOMPARE(still, QImage(png(QStringLiteral("guide.allow"))));
    QVERIFY(moved != still);
    QCOMPARE(again, moved);
  }

  // Exit code 1 is for a scene the tool knows but can't draw in this build. Bad arguments,
  // including a scene name it doesn't know, give 2.
  void missingScene() {
    if (absent_.isEmpty()) QSKIP("every scene is in this build");
    const Run run = uishots(
        {QStringLiteral("--scene"), absent_.first(), QStringLiteral("--out"), dir_.filePath(QStringLiteral("x.png"))});
    QCOMPARE(run.code, 1);
    QVERIFY2(run.err.contains("is not in this build's Tessel.UI module"), run.err.constData());
  }

  void usageErrors_data() {
    QTest::addColumn<QStringList>("args");
    // The directory doesn't exist, so an argument list that was accepted by mistake can't leave a
    // picture behind.
    const QString out = QStringLiteral("/nonexistent/out.png");
    QTest::newRow("nothing") << QStringList{};
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--scene"), QStringLiteral("home"),
                                                   QStringLiteral("--out"), out, QStringLiteral("--fast")};
    QTest::newRow("unknown scene") << QStringList{QStringLiteral("--scene"), QStringLiteral("nowhere"),
                                                  QStringLiteral("--out"), out};
    // From here on, some rows leave out a required part and others combine options that exclude
    // each other. Each should contain a single mistake, otherwise it no longer shows which rule
    // refused it.
    QTest::newRow("scene without out") << QStringList{QStringLiteral("--scene"), QStringLiteral("home")};
    QTest::newRow("option without value")
        << QStringList{QStringLiteral("--scene"), QStringLiteral("home"), QStringLiteral("--out")};
    QTest::newRow("all without out-dir") << QStringList{QStringLiteral("--all")};
    QTest::newRow("all with out") << QStringList{QStringLiteral("--all"), QStringLiteral("--out-dir"),
                                                 QStringLiteral("/tmp"), QStringLiteral("--out"), out};
    QTest::newRow("scene and all") << QStringList{QStringLiteral("--all"), QStringLiteral("--out-dir"),
                                                  QStringLiteral("/tmp"), QStringLiteral("--scene"),
                                                  QStringLiteral("home")};
    QTest::newRow("at not a number") << QStringList{QStringLiteral("--scene"), QStringLiteral("home"),
                                                    QStringLiteral("--out"),   out,
                                                    QStringLiteral("--at"),    QStringLiteral("noon")};
    // A row of its own because "inf" can be read as a number by the usual conversion; it has to be
    // refused by a check of the value, unlike "noon".
    QTest::newRow("at not finite") << QStringList{QStringLiteral("--scene"), QStringLiteral("home"),
                                                  QStringLiteral("--out"),   out,
                                                  QStringLiteral("--at"),    QStringLiteral("inf")};
    QTest::newRow("negative advance") << QStringList{QStringLiteral("--scene"),      QStringLiteral("home"),
                                                     QStringLiteral("--out"),        out,
                                                     QStringLiteral("--advance-ms"), QStringLiteral("-5")};
    // A screens file that can't be read counts as a usage error, with the same exit code and usage
    // text as a wrong option.
    QTest::newRow("missing screens file")
        << QStringList{QStringLiteral("--scene"),   QStringLiteral("home"),
                       QStringLiteral("--out"),     out,
                       QStringLiteral("--screens"), QStringLiteral("/nonexistent/screens.json")};
  }
  // Usage errors must give both exit code 2 and the usage text on the error output. invalidState
  // expects the same code but looks for the reason in the message.
  void usageErrors() {
    QFETCH(QStringList, args);
    const Run run = uishots(args);
    QCOMPARE(run.code, 2);
    QVERIFY(run.err.contains("usage:"));
  }

  // The second column is a piece of text that the message must contain, in most rows the quoted
  // key. This makes sure that the file was refused for the intended reason and that the user is
  // told where to look.
  void invalidState_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("says");
    QTest::newRow("unknown key") << QByteArray(R"({"status": 1, "colour": "red"})")
                                 << QByteArray("unknown key \"colour\"");
    QTest::newRow("status as text") << QByteArray(R"({"status": "connected"})") << QByteArray("\"status\"");
    // Right type, wrong value: 6 lies outside the accepted range, while 2 and 3 are used as valid
    // values in other tests. The next row is a number in range but not whole.
    QTest::newRow("status out of range") << QByteArray(R"({"status": 6})") << QByteArray("\"status\"");
    QTest::newRow("status not whole") << QByteArray(R"({"status": 1.5})") << QByteArray("\"status\"");
    QTest::newRow("profile as text") << QByteArray(R"({"profile": "yes"})") << QByteArray("\"profile\"");
    QTest::newRow("intent unknown") << QByteArray(R"({"intent": "maybe"})") << QByteArray("\"intent\"");
    QTest::newRow("names not strings") << QByteArray(R"({"sharedNames": ["a", 2]})") << QByteArray("\"sharedNames\"");
    QTest::newRow("negative counter") << QByteArray(R"({"received": -1})") << QByteArray("\"received\"");
    QTest::newRow("tray as text") << QByteArray(R"({"trayAvailable": "no"})") << QByteArray("\"trayAvailable\"");
    // Each value is acceptable by itself; the combination is refused, since a key can't be present
    // without a profile. fullState gives both together.
    QTest::newRow("key without profile") << QByteArray(R"({"profile": null, "hasKey": true})")
                                         << QByteArray("\"hasKey\"");
    // Broken JSON is reported with a position, as there is no key to name. The next row is valid
    // JSON with the wrong top level, which needs a message of its own.
    QTest::newRow("not JSON") << QByteArray("{status: 1") << QByteArray("offset");
    QTest::newRow("not an object") << QByteArray("[1, 2]") << QByteArray("JSON object");
  }
  void invalidState() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, says);
    const QString state = writeState(QStringLiteral("bad.json"), text);
    const Run run = uishots({QStringLiteral("--scene"), QStringLiteral("home"), QStringLiteral("--state"), state,
                             QStringLiteral("--out"), dir_.filePath(QStringLiteral("bad.png"))});
    QCOMPARE(run.code, 2);
    QVERIFY2(run.err.contains(says), run.err.constData());
    // The state has to be checked before anything is drawn. The rows share this name, so a picture
    // left by one row would also be noticed in the rows after it.
    QVERIFY(!QFile::exists(dir_.filePath(QStringLiteral("bad.png"))));
  }

  void missingStateFile() {
    const Run run = uishots({QStringLiteral("--scene"), QStringLiteral("home"), QStringLiteral("--state"),
                             dir_.filePath(QStringLiteral("none.json")), QStringLiteral("--out"),
                             dir_.filePath(QStringLiteral("n.png"))});
    // The file name is never written by another test in this directory. A state file that can't be
    // read ends with the same code as one with wrong content.
    QCOMPARE(run.code, 2);
  }

  // Everything `tesselctl state` prints, less "build", is a valid state (the development run hands it
  // over that way).
  void fullState() {
    // Covers the keys together in one file, with profile and hasKey in agreement as the rules
    // require. When a new key is added to the printed state, it belongs here too, since unknown
    // keys are refused.
    const QString state = writeState(QStringLiteral("full.json"), R"({
      "status": 2, "profile": {"privateKey": "…", "servers": []}, "accessKey": "K", "overrides": {"mine": []},
      "sharedNames": ["a.example"], "lastError": "Нет сети", "preparing": true, "intent": "connect",
      "account": {"id": "x"}, "updateRequired": false, "reports": [{"id": "r1"}], "reportSlots": 2,
      "reportError": "", "received": 1024, "sent": 2048, "whitelistActive": true, "hasKey": true,
      "trayAvailable": true, "launchAtLogin": true})");
    const Run run = uishots({QStringLiteral("--scene"), QStringLiteral("home"), QStringLiteral("--state"), state,
                             QStringLiteral("--out"), dir_.filePath(QStringLiteral("full.png"))});
    QVERIFY2(run.code == 0, run.err.constData());
    QVERIFY(!QImage(dir_.filePath(QStringLiteral("full.png"))).isNull());
  }
};

// No GUI application is needed in this process: it only decodes pictures and compares colours,
// which QImage and QColor do without one. The drawing takes place in the child process. The moc
// file has to be included below because the Q_OBJECT class is defined in this source file and not
// in a header.
QTEST_GUILESS_MAIN(TestUishots)
#include "tst_uishots.moc"
