// The visual components in real scenes, rendered offscreen by the software renderer, with QML
// animations on the fixed animation clock: the breathing and the rings (their timings and restarts),
// the pressed spring, the square field's frame timer (off for hidden and minimised windows), and the
// pixels of the shadow, the glyphs, the app icon and the tray's power glyph.
#include "ui/support/steppedanimation.h"
#include "ui/visuals/powerglyph.h"
#include "ui/visuals/spring.h"
#include "ui/visuals/squarefield.h"

#include <QAccessible>
#include <QEasingCurve>
#include <QElapsedTimer>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <memory>

Q_IMPORT_QML_PLUGIN(Tessel_UIPlugin)

namespace tessel::test {

// One window made from QML text, with its own engine.
class Scene {
public:
  explicit Scene(const QByteArray &body, const QByteArray &window = "width: 400; height: 400; visible: true") {
    engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine_);
    component.setData("import QtQuick\nimport Tessel.UI\nWindow {\n" + window + "\ncolor: \"#ffffff\"\n" + body +
                          "\n}\n",
                      QUrl(QStringLiteral("qrc:/tests/scene.qml")));
    object_.reset(component.create());
    if (!object_) qWarning("%s", qPrintable(component.errorString()));
    window_ = qobject_cast<QQuickWindow *>(object_.get());
  }
  QQuickWindow *window() const { return window_; }
  template <class T = QQuickItem> T *item(const char *name) const {
    if (!window_) return nullptr;
    // Declared items are the window's children; what a Loader makes hangs below the content item.
    const QString wanted = QString::fromLatin1(name);
    if (auto *found = window_->findChild<T *>(wanted)) return found;
    return window_->contentItem()->findChild<T *>(wanted);
  }
  QImage grab() const { return window_->grabWindow(); }

private:
  QQmlEngine engine_;
  std::unique_ptr<QObject> object_;
  QQuickWindow *window_ = nullptr;
};

// Ease-out as the rings use it (cubic Bézier 0, 0, 0.58, 1).
double easeOut(double progress) {
  QEasingCurve c(QEasingCurve::BezierSpline);
  c.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
  return c.valueForProgress(progress);
}

int grey(QRgb pixel) { return qGray(pixel); }

} // namespace tessel::test

using tessel::test::Scene;

class TestVisualItems : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void initTestCase();
  void breatheSwellsOnlyWhileActive();
  void ringsTimingsAndRestart();
  void animationsStopInAHiddenWindow();
  void pressSpring();
  void pressableActivates_data();
  void pressableActivates();
  void fieldTicksOnlyWhileSeen();
  void fieldFrameRateAndClicks();
  void shadowDrawsAroundTheShape();
  void glyphs_data();
  void glyphs();
  void appIcon();
  void powerGlyphImage_data();
  void powerGlyphImage();

private:
  // Lets started animations register with the clock, then moves it forward.
  void advance(qint64 ms, qint64 step = 1) {
    settle();
    clock_->advanceBy(ms, step);
    settle();
  }
  // Starting an animation takes two hops through the event queue (the animation's timer, then Qt's
  // shared one) before the clock drives it.
  static void settle() {
    for (int k = 0; k < 3; ++k) QCoreApplication::processEvents();
  }
  tessel::ui::SteppedAnimationDriver *clock_ = nullptr;
};

void TestVisualItems::initTestCase() {
  {
    Scene scene("");
    QVERIFY(scene.window());
    QVERIFY(QTest::qWaitForWindowExposed(scene.window()));
    QCOMPARE(scene.window()->rendererInterface()->graphicsApi(), QSGRendererInterface::Software);
  }
  clock_ = new tessel::ui::SteppedAnimationDriver(this);
  clock_->install();
}

void TestVisualItems::breatheSwellsOnlyWhileActive() {
  Scene scene(R"(
    Breathe {
      objectName: "breathe"; x: 100; y: 100; width: 168; height: 168; active: false
      Rectangle { anchors.fill: parent; radius: 84; color: "#34C759" }
    })");
  auto *breathe = scene.item("breathe");
  QVERIFY(breathe);
  advance(1000, 16);
  QCOMPARE(breathe->scale(), 1.0);
  QCOMPARE(breathe->property("breathing").toBool(), false);

  breathe->setProperty("active", true);
  advance(425);
  // Half of the way up (ease-in-out is symmetric): 1.0225.
  QVERIFY2(std::abs(breathe->scale() - 1.0225) < 0.002, qPrintable(QString::number(breathe->scale())));
  advance(425);
  QVERIFY2(std::abs(breathe->scale() - 1.045) < 0.0005, qPrintable(QString::number(breathe->scale())));
  advance(850);
  QVERIFY2(std::abs(breathe->scale() - 1.0) < 0.0005, qPrintable(QString::number(breathe->scale())));
  advance(850);
  QVERIFY(std::abs(breathe->scale() - 1.045) < 0.0005);

  // Off at the top of a swell: the spring pulls it back, past 1.0 by its overshoot, and it settles there.
  breathe->setProperty("active", false);
  const tessel::ui::Spring spring{0.35, 0.82};
  advance(qint64(std::lround(spring.peakTime() * 1000)));
  const double expected = 1.045 - 0.045 * (1 + spring.overshoot());
  QVERIFY2(std::abs(breathe->scale() - expected) < 0.0005, qPrintable(QString::number(breathe->scale())));
  QVERIFY(breathe->scale() < 1.0);
  advance(spring.durationMs());
  QCOMPARE(breathe->scale(), 1.0);
  QCOMPARE(breathe->property("breathing").toBool(), false);
  advance(2000, 16);
  QCOMPARE(breathe->scale(), 1.0);
}

void TestVisualItems::ringsTimingsAndRestart() {
  Scene scene(R"(ConnectingRings { objectName: "rings"; x: 100; y: 100; active: false })");
  auto *rings = scene.item("rings");
  QVERIFY(rings);
  advance(500, 16);
  QVERIFY(!scene.item("ring.first"));
  QVERIFY(!scene.item("ring.second"));

  const double mid = tessel::test::easeOut(0.5);
  QPointer<QQuickItem> firstBefore;
  for (int round = 0; round < 2; ++round) {
    rings->setProperty("active", true);
    QCoreApplication::processEvents();
    QPointer<QQuickItem> first = scene.item("ring.first");
    QPointer<QQuickItem> second = scene.item("ring.second");
    QVERIFY(first && second);
    QCOMPARE(first->width(), 168.0);
    if (round == 1) QVERIFY2(!firstBefore, "the rings are made afresh");
    QCOMPARE(first->scale(), 1.0);
    QCOMPARE(first->opacity(), 0.85);

    advance(700);
    // Ring 1 halfway through its first cycle, ring 2 just about to start.
    QVERIFY2(std::abs(first->scale() - (1 + 0.36 * mid)) < 0.003, qPrintable(QString::number(first->scale())));
    QVERIFY(std::abs(first->opacity() - 0.85 * (1 - mid)) < 0.005);
    QVERIFY2(second->scale() < 1.001, qPrintable(QString::number(second->scale())));
    QVERIFY(second->opacity() > 0.849);

    advance(700);
    // Ring 1 starts over; ring 2 is halfway, 0.7 s behind.
    QVERIFY2(first->scale() < 1.01, qPrintable(QString::number(first->scale())));
    QVERIFY(first->opacity() > 0.83);
    QVERIFY2(std::abs(second->scale() - (1 + 0.36 * mid)) < 0.003, qPrintable(QString::number(second->scale())));
    QVERIFY(std::abs(second->opacity() - 0.85 * (1 - mid)) < 0.005);

    // Repeating without reversing: three cycles later the same picture.
    advance(3 * 1400);
    QVERIFY(first->scale() < 1.01);
    QVERIFY(std::abs(second->scale() - (1 + 0.36 * mid)) < 0.003);

    // Off mid-cycle: nothing is drawn.
    advance(350);
    rings->setProperty("active", false);
    QCoreApplication::processEvents();
    QTRY_VERIFY(!first);
    QVERIFY(!scene.item("ring.first"));
    QVERIFY(!scene.item("ring.second"));
    firstBefore = first;
  }
}

void TestVisualItems::animationsStopInAHiddenWindow() {
  Scene scene(R"(
    Breathe { objectName: "breathe"; width: 168; height: 168; active: true }
    ConnectingRings { objectName: "rings"; active: true })");
  auto *breathe = scene.item("breathe");
  QVERIFY(breathe);
  auto *second = scene.item("ring.second");
  QVERIFY(second);
  advance(800);
  QVERIFY(breathe->property("breathing").toBool());
  QVERIFY(second->property("expand").toBool());

  scene.window()->hide();
  QCoreApplication::processEvents();
  QCOMPARE(breathe->property("breathing").toBool(), false);
  QCOMPARE(second->property("expand").toBool(), false);
  QCOMPARE(breathe->scale(), 1.0);
  const double frozen = second->scale();
  advance(1000);
  QCOMPARE(second->scale(), frozen);

  // Shown again: they start over (ring 2 waits its 0.7 s again, at its resting look).
  scene.window()->show();
  QCoreApplication::processEvents();
  QVERIFY(breathe->property("breathing").toBool());
  advance(300);
  QCOMPARE(second->property("expand").toBool(), false);
  QCOMPARE(second->scale(), 1.0);
  QCOMPARE(second->opacity(), 0.85);
  advance(500);
  QVERIFY(second->property("expand").toBool());

  // Minimised counts as hidden.
  scene.window()->showMinimized();
  QTRY_COMPARE(breathe->property("breathing").toBool(), false);
  QCOMPARE(second->property("expand").toBool(), false);

  // And so does a hidden item in a shown window.
  scene.window()->showNormal();
  QTRY_VERIFY(breathe->property("breathing").toBool());
  breathe->setVisible(false);
  QCOMPARE(breathe->property("breathing").toBool(), false);
}

void TestVisualItems::pressSpring() {
  Scene scene(R"(
    PowerPress {
      objectName: "press"; x: 100; y: 100
      contentItem: Rectangle { objectName: "label"; implicitWidth: 168; implicitHeight: 168; radius: 84; color: "#E5E5EA" }
    })");
  auto *press = scene.item("press");
  auto *label = scene.item("label");
  QVERIFY(press && label);
  QCOMPARE(press->width(), 168.0);
  QVERIFY(QTest::qWaitForWindowExposed(scene.window()));
  QCOMPARE(label->scale(), 1.0);

  const tessel::ui::Spring spring{0.28, 0.62};
  QTest::mousePress(scene.window(), Qt::LeftButton, {}, QPoint(184, 184));
  QVERIFY(press->property("pressed").toBool());
  advance(qint64(std::lround(spring.peakTime() * 1000)));
  // Past 0.92 by the spring's overshoot at its peak.
  const double deepest = 1 - 0.08 * (1 + spring.overshoot());
  QVERIFY2(std::abs(label->scale() - deepest) < 0.0005, qPrintable(QString::number(label->scale())));
  advance(spring.durationMs());
  QVERIFY(std::abs(label->scale() - 0.92) < 1e-9);

  QTest::mouseRelease(scene.window(), Qt::LeftButton, {}, QPoint(184, 184));
  advance(spring.durationMs() + 20);
  QCOMPARE(label->scale(), 1.0);
}

void TestVisualItems::pressableActivates_data() {
  QTest::addColumn<QString>("how");
  QTest::addColumn<bool>("enabled");
  QTest::addColumn<int>("clicks");
  QTest::newRow("click") << "click" << true << 1;
  QTest::newRow("press, leave, release") << "leave" << true << 0;
  QTest::newRow("space with the focus") << "space" << true << 1;
  QTest::newRow("return with the focus") << "return" << true << 1;
  QTest::newRow("another key") << "x" << true << 0;
  QTest::newRow("accessibility press") << "accessible" << true << 1;
  QTest::newRow("click while disabled") << "click" << false << 0;
}

void TestVisualItems::pressableActivates() {
  QFETCH(QString, how);
  QFETCH(bool, enabled);
  QFETCH(int, clicks);
  Scene scene(R"(
    Pressable {
      objectName: "button"; x: 50; y: 50; padding: 4; text: "Отправить"
      property int clicks: 0
      onClicked: clicks += 1
      contentItem: Rectangle { objectName: "label"; implicitWidth: 100; implicitHeight: 40; color: "#E5E5EA" }
      background: Rectangle { objectName: "back"; color: "#FFCC00" }
    })");
  auto *button = scene.item("button");
  auto *label = scene.item("label");
  auto *back = scene.item("back");
  QVERIFY(button && label && back);
  // Sized by its label and padding; the label inside the padding, the background behind, whole.
  QCOMPARE(button->size(), QSizeF(108, 48));
  QCOMPARE(label->position(), QPointF(4, 4));
  QCOMPARE(label->size(), QSizeF(100, 40));
  QCOMPARE(back->size(), QSizeF(108, 48));
  QVERIFY(back->z() < label->z());
  button->setEnabled(enabled);
  QVERIFY(QTest::qWaitForWindowExposed(scene.window()));
  const QPoint inside(100, 70), outside(300, 300);
  if (how == QLatin1String("click")) {
    QTest::mouseClick(scene.window(), Qt::LeftButton, {}, inside);
  } else if (how == QLatin1String("leave")) {
    QTest::mousePress(scene.window(), Qt::LeftButton, {}, inside);
    QCOMPARE(button->property("pressed").toBool(), true);
    QTest::mouseMove(scene.window(), outside);
    QTest::mouseRelease(scene.window(), Qt::LeftButton, {}, outside);
    QCOMPARE(button->property("pressed").toBool(), false);
  } else if (how == QLatin1String("accessible")) {
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(button);
    QVERIFY(iface && iface->actionInterface());
    QCOMPARE(iface->role(), QAccessible::Button);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Отправить"));
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  } else {
    button->forceActiveFocus();
    QVERIFY(button->hasActiveFocus());
    const Qt::Key key = how == QLatin1String("space")    ? Qt::Key_Space
                        : how == QLatin1String("return") ? Qt::Key_Return
                                                         : Qt::Key_X;
    QTest::keyClick(scene.window(), key);
  }
  QCOMPARE(button->property("clicks").toInt(), clicks);
}

void TestVisualItems::fieldTicksOnlyWhileSeen() {
  // The sentinel: a second window whose field keeps drawing, so "no frame in the hidden one" is measured
  // against frames that did happen meanwhile.
  Scene sentinel(R"(SquareField { objectName: "field"; anchors.fill: parent })");
  Scene scene(R"(SquareField { objectName: "field"; anchors.fill: parent })", "width: 480; height: 600; visible: true");
  auto *field = scene.item<tessel::ui::SquareField>("field");
  auto *other = sentinel.item<tessel::ui::SquareField>("field");
  QVERIFY(field && other);
  QCOMPARE(field->acceptedMouseButtons(), Qt::NoButton);
  QTRY_VERIFY(field->ticking());
  QTRY_VERIFY(field->frames() >= 3);
  QVERIFY(other->ticking());

  const auto staysStill = [&](const char *what) {
    QTRY_VERIFY2(!field->ticking(), what);
    // A frame asked for just before the change may still be on its way.
    QCoreApplication::processEvents();
    const int before = field->frames();
    const int sentinelBefore = other->frames();
    QTRY_VERIFY_WITH_TIMEOUT(other->frames() >= sentinelBefore + 12, 10000);
    QVERIFY2(field->frames() == before, what);
  };

  scene.window()->hide();
  staysStill("hidden window");
  scene.window()->show();
  QTRY_VERIFY(field->ticking());
  const int shown = field->frames();
  QTRY_VERIFY(field->frames() > shown + 2);

  scene.window()->showMinimized();
  staysStill("minimised window");
  scene.window()->showNormal();
  QTRY_VERIFY(field->ticking());

  field->setVisible(false);
  staysStill("hidden item");
  field->setVisible(true);
  QTRY_VERIFY(field->ticking());
  const int back = field->frames();
  QTRY_VERIFY(field->frames() > back + 2);
}

void TestVisualItems::fieldFrameRateAndClicks() {
  Scene scene(R"(
    MouseArea { objectName: "under"; anchors.fill: parent; property int clicks: 0; onClicked: clicks++ }
    SquareField { objectName: "field"; anchors.fill: parent })",
              "width: 480; height: 600; visible: true");
  auto *field = scene.item<tessel::ui::SquareField>("field");
  auto *under = scene.item("under");
  QVERIFY(field && under);
  QTRY_VERIFY(field->frames() >= 2);

  // 12 more frames take at least 11 frame intervals of 1/24 s (less a little timer slack).
  const int start = field->frames();
  QElapsedTimer elapsed;
  elapsed.start();
  QTRY_VERIFY_WITH_TIMEOUT(field->frames() >= start + 12, 10000);
  QVERIFY2(elapsed.elapsed() >= 11 * 40, qPrintable(QString::number(elapsed.elapsed())));

  QTest::mouseClick(scene.window(), Qt::LeftButton, {}, QPoint(240, 300));
  QTRY_COMPARE(under->property("clicks").toInt(), 1);
}

void TestVisualItems::shadowDrawsAroundTheShape() {
  Scene scene(R"(
    Shadow { objectName: "shadow"; x: 100; y: 100; width: 100; height: 100; cornerRadius: 20; blur: 20; offsetY: 8
             color: Colors.black })",
              "width: 300; height: 300; visible: true");
  QVERIFY(scene.item("shadow"));
  QVERIFY(QTest::qWaitForWindowExposed(scene.window()));
  const QImage shot = scene.grab();
  QCOMPARE(shot.pixel(5, 5), qRgb(255, 255, 255));
  // Dark under the middle of the shape, fading out below and beside it, past the item's own edges.
  QVERIFY2(tessel::test::grey(shot.pixel(150, 158)) < 30, qPrintable(QString::number(qGray(shot.pixel(150, 158)))));
  const int below = tessel::test::grey(shot.pixel(150, 212));
  QVERIFY2(below > 40 && below < 250, qPrintable(QString::number(below)));
  const int beside = tessel::test::grey(shot.pixel(95, 158));
  QVERIFY2(beside > 40 && beside < 250, qPrintable(QString::number(beside)));
  QVERIFY(std::abs(beside - tessel::test::grey(shot.pixel(204, 158))) <= 3);
  // Shifted down: more shadow below the shape than above it.
  QVERIFY(tessel::test::grey(shot.pixel(150, 96)) > below);
  // Nothing beyond the blur.
  QCOMPARE(shot.pixel(150, 100 + 100 + 8 + 31), qRgb(255, 255, 255));

  // Its strength follows the colour's alpha.
  auto *shadow = scene.item("shadow");
  shadow->setProperty("color", QColor(0, 0, 0, 40));
  const QImage faint = scene.grab();
  const int centre = tessel::test::grey(faint.pixel(150, 158));
  QVERIFY2(centre > 200 && centre < 250, qPrintable(QString::number(centre)));
}

void TestVisualItems::glyphs_data() {
  // Points in the glyph's 24-unit square: one on its drawing, one in a gap or hole of it.
  QTest::addColumn<QString>("name");
  QTest::addColumn<QPointF>("dark");
  QTest::addColumn<QPointF>("light");
  QTest::newRow("power") << "power" << QPointF(12, 20.5) << QPointF(12, 13);
  QTest::newRow("xmark") << "xmark" << QPointF(12, 12) << QPointF(12, 6);
  QTest::newRow("checkmark") << "checkmark" << QPointF(9.5, 17) << QPointF(5, 6);
  QTest::newRow("checkmark.circle.fill") << "checkmark.circle.fill" << QPointF(12, 4) << QPointF(10.6, 15.8);
  QTest::newRow("clock.fill") << "clock.fill" << QPointF(6, 12) << QPointF(12, 9);
  QTest::newRow("chevron.backward") << "chevron.backward" << QPointF(7.8, 12) << QPointF(15, 12);
  QTest::newRow("lock.fill") << "lock.fill" << QPointF(12, 16) << QPointF(12, 7.5);
  QTest::newRow("ellipsis") << "ellipsis" << QPointF(12, 12) << QPointF(8.5, 12);
}

void TestVisualItems::glyphs() {
  QFETCH(QString, name);
  QFETCH(QPointF, dark);
  QFETCH(QPointF, light);
  Scene scene(QStringLiteral(R"(Glyph { objectName: "glyph"; x: 20; y: 20; size: 48; color: Colors.ink; name: "%1" })")
                  .arg(name)
                  .toUtf8(),
              "width: 100; height: 100; visible: true");
  auto *glyph = scene.item("glyph");
  QVERIFY(glyph);
  QCOMPARE(glyph->implicitWidth(), 48.0);
  QVERIFY(QTest::qWaitForWindowExposed(scene.window()));
  const QImage shot = scene.grab();
  const auto at = [&](QPointF unit) { return shot.pixel(QPoint(int(20 + unit.x() * 2), int(20 + unit.y() * 2))); };
  QVERIFY2(tessel::test::grey(at(dark)) < 90, qPrintable(QString::number(qGray(at(dark)))));
  QVERIFY2(tessel::test::grey(at(light)) > 200, qPrintable(QString::number(qGray(at(light)))));
  // Drawn in its colour, inside its square.
  int inked = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      if (shot.pixel(x, y) == qRgb(255, 255, 255)) continue;
      QVERIFY2(x >= 19 && x <= 68 && y >= 19 && y <= 68, qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
      ++inked;
    }
  QVERIFY(inked > 60);
  // Where the drawing covers whole pixels they are exactly its colour.
  QRgb darkest = qRgb(255, 255, 255);
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x)
      if (qGray(shot.pixel(x, y)) < qGray(darkest)) darkest = shot.pixel(x, y);
  QCOMPARE(QColor(darkest).name(), QStringLiteral("#1d1d1f"));

  // An unknown name draws nothing.
  glyph->setProperty("name", QStringLiteral("no.such.glyph"));
  const QImage empty = scene.grab();
  QCOMPARE(empty.pixel(int(20 + dark.x() * 2), int(20 + dark.y() * 2)), qRgb(255, 255, 255));
}

void TestVisualItems::appIcon() {
  Scene scene(R"(AppIcon { objectName: "icon"; x: 10; y: 10; size: 64 })", "width: 100; height: 100; visible: true");
  QVERIFY(scene.item("icon"));
  QCOMPARE(scene.item("icon")->width(), 64.0);
  QVERIFY(QTest::qWaitForWindowExposed(scene.window()));
  const QImage shot = scene.grab();
  QCOMPARE(shot.pixel(18, 42), qRgb(0x00, 0x7A, 0xFF));
  QCOMPARE(shot.pixel(10, 10), qRgb(255, 255, 255)); // the rounded corner
  // The ring of the power glyph in white at the bottom, the blue face inside it.
  const double glyph = 64 * 0.64;
  const double origin = 10 + (64 - glyph) / 2;
  QVERIFY(tessel::test::grey(shot.pixel(int(origin + 12 * glyph / 24), int(origin + 20.5 * glyph / 24))) > 220);
  const QColor face = shot.pixelColor(int(origin + 12 * glyph / 24), int(origin + 13 * glyph / 24));
  QVERIFY2(face.red() <= 3 && std::abs(face.green() - 0x7A) <= 3 && face.blue() == 0xFF, qPrintable(face.name()));
}

void TestVisualItems::powerGlyphImage_data() {
  QTest::addColumn<int>("pixels");
  for (int px : {16, 22, 24, 32, 48}) QTest::newRow(qPrintable(QString::number(px))) << px;
}

void TestVisualItems::powerGlyphImage() {
  QFETCH(int, pixels);
  const QImage image = tessel::ui::powerGlyphImage(pixels, QColor(0x1D, 0x1D, 0x1F));
  QCOMPARE(image.size(), QSize(pixels, pixels));
  QVERIFY(image.hasAlphaChannel());
  const auto place = tessel::ui::powerGlyphPlacement(pixels);
  const auto alpha = [&](double x, double y) {
    const QPointF p = place.map(QPointF(x, y));
    return qAlpha(image.pixel(int(p.x()), int(p.y())));
  };
  for (QPoint corner : {QPoint(0, 0), QPoint(pixels - 1, 0), QPoint(0, pixels - 1), QPoint(pixels - 1, pixels - 1)})
    QCOMPARE(qAlpha(image.pixel(corner)), 0);
  // The ring at the bottom and both sides, the bar at the top, empty in the middle and beside the bar.
  QVERIFY(alpha(12, 20.5) > 150);
  QVERIFY(alpha(4.5, 13) > 150);
  QVERIFY(alpha(19.5, 13) > 150);
  QVERIFY(alpha(12, 5) > 150);
  QVERIFY(alpha(12, 14.5) == 0);
  // The gap beside the bar, where a closed ring would run (too fine to see at the smallest sizes).
  if (pixels >= 32) QVERIFY(alpha(12 - 2.32, 5.87) < 60);
  // Antialiased (partial coverage along the edges) and mirror-symmetric about the bar.
  bool partial = false;
  for (int y = 0; y < pixels; ++y)
    for (int x = 0; x < pixels; ++x) {
      const int a = qAlpha(image.pixel(x, y));
      partial = partial || (a > 0 && a < 255);
      QVERIFY2(std::abs(a - qAlpha(image.pixel(pixels - 1 - x, y))) <= 40,
               qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
    }
  QVERIFY(partial);
  // It fills the icon: ink in the top and bottom rows' neighbourhood, at most a pixel of margin.
  int top = pixels, bottom = -1;
  for (int y = 0; y < pixels; ++y)
    for (int x = 0; x < pixels; ++x)
      if (qAlpha(image.pixel(x, y)) > 0) {
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  QVERIFY2(top <= 1 && bottom >= pixels - 2, qPrintable(QStringLiteral("%1..%2").arg(top).arg(bottom)));
  // Painted in the colour asked for.
  const QPointF ring = place.map(QPointF(12, 20.5));
  const QColor c = image.pixelColor(int(ring.x()), int(ring.y()));
  QCOMPARE(QColor(c.red(), c.green(), c.blue()).name(), QStringLiteral("#1d1d1f"));
}

QTEST_MAIN(TestVisualItems)
#include "tst_visualitems.moc"
