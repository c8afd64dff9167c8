// The approval guide's Qt Quick window through the guide: its texts exactly as written, its size and
// its place on a 1440×900 screen for each step, the default button, the closing by the user, and the
// outline that keeps pulsing with no input.
#include "app/guidedebug.h"
#include "core/extension/guide.h"
#include "support/testroot.h"
#include "ui/guide/qmlguidewindow.h"
#include "ui/support/steppedanimation.h"

#include <QApplication>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// Runs the guide's real window on a screen of known size and compares what QML built with figures
// worked out here. Most tests build a WindowRig, show a step through its guide, look up items by
// objectName, and then end the wait with next(), a key press or a close. The before step is the
// one that waits: explainThen() raises a counter when explain() finishes, so the counter shows
// whether an action ended the wait. Animation time is stepped by hand through one driver shared by
// all tests.
Q_IMPORT_QML_PLUGIN(Tessel_UIPlugin)

using namespace tessel;
using tessel::test::TestRoot;
using tessel::ui::QmlGuideWindow;

namespace tessel::test {

// Runs at once up to the wait inside explain() and resumes when that wait ends. The guide and the
// counter are held by reference and pointer, so both must outlive the wait. A count rather than a
// flag also shows a wait that ended twice.
QCoro::Task<> explainThen(ExtensionGuide &guide, int *after) {
  co_await guide.explain();
  ++*after;
}

// A sim root whose guide window is the Qt Quick one, put in place as the application does.
struct WindowRig {
  // Declared first so that it is destroyed last: the guide and the port both belong to its
  // platform.
  TestRoot root;
  // Borrowed; the platform owns the window port, and this pointer dangles once the destructor
  // resets it.
  QmlGuideWindow *port = nullptr;
  std::unique_ptr<ExtensionGuide> guide;
  WindowRig() {
    auto w = std::make_unique<QmlGuideWindow>();
    // Taken before the move, after which w is empty.
    port = w.get();
    root.platform().guideWindow = std::move(w);
    // Built once the port is in place, so the guide's first show finds the Qt Quick window.
    guide = std::make_unique<ExtensionGuide>(root.platform());
  }
  ~WindowRig() {
    // The guide goes before the port it drives, and the port before the root. The last drain lets
    // events queued by this teardown run while the root still exists.
    guide.reset();
    root.platform().guideWindow.reset();
    TestRoot::drainEvents();
  }
  QQuickWindow *window() const { return port->window(); }
  // Searches the whole object tree under the window. Null means either no window or no item of
  // that name.
  QQuickItem *item(const char *name) const {
    return window() ? window()->findChild<QQuickItem *>(QString::fromLatin1(name)) : nullptr;
  }
  QString text(const char *name) const {
    QQuickItem *i = item(name);
    return i ? i->property("text").toString() : QStringLiteral("<none>");
  }
  // Only "before" touches the counter; the other steps leave it at 0. The task from explainThen()
  // is dropped here, yet the coroutine keeps running. An unknown step shows nothing, so window()
  // stays null.
  void show(const QString &step, int *after) {
    if (step == "before") explainThen(*guide, after);
    if (step == "settings") guide->showSettings();
    if (step == "allow") guide->showAllow();
  }
};

// An item's rectangle in the window.
QRectF inWindow(QQuickItem *i) { return i->mapRectToScene(QRectF(0, 0, i->width(), i->height())); }

QString u8(const char *s) { return QString::fromUtf8(s); }

} // namespace tessel::test

using namespace tessel::test;

// Qt Test runs each private slot as a test, and runs the slot with the _data suffix first to
// supply its rows.
class TestGuideWindow : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void initTestCase();
  void texts_data();
  void texts();
  void sizeAndPlace_data();
  void sizeAndPlace();
  void outlineAroundTheNamedControl_data();
  void outlineAroundTheNamedControl();
  void outlinePulsesWithoutInput_data();
  void outlinePulsesWithoutInput();
  void returnPressesContinue();
  void returnOpensTheSettings();
  void closingByTheUser();
  void closeThenShowMakesANewWindow();
  void windowsGoWithThePort();
  void debugSwitchShowsTheStep_data();
  void debugSwitchShowsTheStep();

private:
  // Owned by this object as its QObject parent, and installed for the whole run.
  tessel::ui::SteppedAnimationDriver *driver_ = nullptr;
};

void TestGuideWindow::initTestCase() {
  // The placement tests calculate with 1440 and 900, so another screen stops the run here instead
  // of giving puzzling position failures.
  QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1440, 900));
  driver_ = new tessel::ui::SteppedAnimationDriver(this);
  // From here animations move when a test calls advanceBy(), not with the wall clock, which makes
  // the opacity samples repeatable.
  driver_->install();
}

void TestGuideWindow::texts_data() {
  QTest::addColumn<QString>("step");
  QTest::addColumn<QStringList>("expected"); // objectName=text pairs; "!name": must not exist or be hidden
  QTest::newRow("before") << "before"
                          << QStringList{
                                 "guide.title=" + u8("Сейчас macOS спросит разрешение"),
                                 "guide.text=" + u8("Без него ВармоVPN не сможет работать. В окне macOS программа "
                                                    "будет называться TesselVPN. Нажмите нижнюю кнопку «Открыть "
                                                    "Системные настройки», а не синюю «ОК»."),
                                 "guide.message=" + u8("Приложение «TesselVPN» запрашивает разрешение использовать "
                                                       "новое сетевое расширение"),
                                 "guide.alert.ok=" + u8("ОК"),
                                 "guide.alert.settings=" + u8("Открыть Системные настройки"),
                                 "guide.button=" + u8("Продолжить"),
                                 "!guide.note",
                             };
  QTest::newRow("settings") << "settings"
                            << QStringList{
                                   "guide.title=" + u8("Включите ВармоVPN в настройках"),
                                   "guide.text=" + u8("«Основные» → «Объекты входа и расширения» → «Сетевые "
                                                      "расширения»: переключатель у ВармоVPN должен стать синим."),
                                   "guide.heading=" + u8("Сетевые расширения"),
                                   "guide.name=" + u8("ВармоVPN"),
                                   "guide.note=" + u8("macOS попросит пароль, которым вы входите в Mac."),
                                   "guide.button=" + u8("Открыть настройки"),
                                   "!guide.message",
                               };
  // The one step that expects no guide.button: the user has to act in the system's own prompt.
  QTest::newRow("allow") << "allow"
                         << QStringList{
                                "guide.title=" + u8("Разрешите фильтр и VPN"),
                                "guide.text=" + u8("macOS спросит про фильтр сетевого трафика, а при первом "
                                                   "подключении — про VPN. Нажмите серую кнопку «Разрешить» слева, "
                                                   "а не синюю «Не разрешать»."),
                                "guide.message=" + u8("Приложение «ВармоVPN» запрашивает разрешение фильтровать "
                                                      "сетевой трафик"),
                                "guide.allow.allow=" + u8("Разрешить"),
                                "guide.allow.deny=" + u8("Не разрешать"),
                                "!guide.button",
                                "!guide.note",
                            };
}

void TestGuideWindow::texts() {
  QFETCH(QString, step);
  QFETCH(QStringList, expected);
  WindowRig rig;
  int after = 0;
  rig.show(step, &after);
  QVERIFY(rig.window());
  QCOMPARE(rig.window()->title(), u8("Разрешите расширение"));
  QCOMPARE(rig.window()->property("step").toString(), step);
  for (const QString &e : expected) {
    if (e.startsWith('!')) {
      // mid(1) drops the mark, so "!guide.note" looks up "guide.note". The temporary Latin-1 bytes
      // live until the end of this statement, long enough for the lookup.
      QQuickItem *i = rig.item(e.mid(1).toLatin1().constData());
      QVERIFY2(!i || !i->isVisible(), qPrintable(e));
      continue;
    }
    const QString name = e.section('=', 0, 0);
    QCOMPARE(rig.text(name.toLatin1().constData()), e.section('=', 1));
    QVERIFY2(rig.item(name.toLatin1().constData())->isVisible(), qPrintable(name));
  }
  // Title 17 semibold, bodies 13 in ink and wrapped.
  QFont title = rig.item("guide.title")->property("font").value<QFont>();
  QCOMPARE(title.pixelSize(), 17);
  QCOMPARE(title.weight(), QFont::DemiBold);
  QCOMPARE(rig.item("guide.text")->property("font").value<QFont>().pixelSize(), 13);
  QCOMPARE(rig.item("guide.text")->property("wrapMode").toInt(), 4 /* Text.Wrap */);
  QVERIFY(rig.item("guide.picture"));
  // Ends the wait that the before step leaves open, while the local counter it increments is still
  // in scope.
  rig.guide->next();
}

void TestGuideWindow::sizeAndPlace_data() {
  QTest::addColumn<QString>("step");
  QTest::newRow("before: centred") << "before";
  QTest::newRow("settings: left edge") << "settings";
  QTest::newRow("allow: bottom") << "allow";
}

void TestGuideWindow::sizeAndPlace() {
  QFETCH(QString, step);
  WindowRig rig;
  int after = 0;
  rig.show(step, &after);
  QQuickWindow *w = rig.window();
  QVERIFY(w);
  QVERIFY(QTest::qWaitForWindowExposed(w));
  // Masking first checks that these four flags are set and ignores others the platform may add.
  QCOMPARE(w->flags() & (Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
           Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  QCOMPARE(rig.item("guide.content")->width(), 440.0);
  QCOMPARE(w->width(), 440);
  // Not resizable: the size is fixed to the content's.
  QCOMPARE(w->minimumSize(), w->size());
  QCOMPARE(w->maximumSize(), w->size());
  QCOMPARE(qreal(w->height()), rig.item("guide.content")->implicitHeight());
  const int h = w->height();
  // The y values depend on the content's height. With h = 301, centring gives (900 - 301) / 2 =
  // 299.5, rounded to 300; with h = 300, the allow step sits at 900 - 24 - 300 = 576. The x values
  // are 500, 16 and 500.
  QPoint at((1440 - 440) / 2, qRound((900 - h) / 2.0));
  if (step == "settings") at = QPoint(16, qRound(450 - h / 2.0));
  if (step == "allow") at = QPoint(720 - 220, 900 - 24 - h);
  // Retried because the window system may report the final position after the window is exposed.
  QTRY_COMPARE(w->position(), at);
  // The column inside: padding 24, 392 wide.
  QCOMPARE(inWindow(rig.item("guide.title")).topLeft(), QPointF(24, 24));
  // 440 less the padding of 24 on both sides.
  QCOMPARE(rig.item("guide.title")->width(), 392.0);
  rig.guide->next();
}

void TestGuideWindow::outlineAroundTheNamedControl_data() {
  QTest::addColumn<QString>("step");
  QTest::addColumn<QString>("control");
  // A height of -1 means that it is not checked, as the buttons take theirs from their content.
  QTest::addColumn<QSizeF>("size"); // the control's
  QTest::addColumn<qreal>("radius");
  QTest::newRow("before: the settings button") << "before"
                                               << "guide.alert.settings" << QSizeF(228, -1) << 9.0;
  // The outline is 5 larger on each side, so the 38×22 switch gets one of 48×32, and a radius of
  // 16 is half that height: fully rounded ends.
  QTest::newRow("settings: the switch") << "settings"
                                        << "guide.switch" << QSizeF(38, 22) << 16.0;
  QTest::newRow("allow: the allow button") << "allow"
                                           << "guide.allow.allow" << QSizeF(110, -1) << 9.0;
}

void TestGuideWindow::outlineAroundTheNamedControl() {
  QFETCH(QString, step);
  QFETCH(QString, control);
  QFETCH(QSizeF, size);
  QFETCH(qreal, radius);
  WindowRig rig;
  int after = 0;
  rig.show(step, &after);
  QQuickItem *target = rig.item(control.toLatin1().constData());
  QQuickItem *outline = rig.item("guide.outline");
  QVERIFY(target && outline);
  QCOMPARE(target->width(), size.width());
  if (size.height() > 0) QCOMPARE(target->height(), size.height());
  // Compared in window coordinates, since the two items need not share a parent. Negative offsets
  // move the left and top edges outwards.
  QCOMPARE(inWindow(outline), inWindow(target).adjusted(-5, -5, 5, 5));
  QCOMPARE(outline->property("radius").toReal(), radius);
  // border is a grouped property, reached from C++ as an object with its own width and color.
  QCOMPARE(outline->property("border").value<QObject *>()->property("width").toReal(), 3.0);
  QCOMPARE(outline->property("border").value<QObject *>()->property("color").value<QColor>(), QColor("#FF3B30"));
  // The mock alert card: 260 wide, centred in the column.
  if (QQuickItem *card = rig.item("guide.card")) {
    QCOMPARE(card->width(), 260.0);
    // The column starts at 24, and (392 - 260) / 2 = 66 is left on each side of the card, so x is
    // 90.
    QCOMPARE(inWindow(card).x(), 24.0 + 66);
  }
  rig.guide->next();
}

void TestGuideWindow::outlinePulsesWithoutInput_data() {
  QTest::addColumn<QString>("step");
  QTest::newRow("before") << "before";
  QTest::newRow("settings") << "settings";
  QTest::newRow("allow") << "allow";
}

void TestGuideWindow::outlinePulsesWithoutInput() {
  QFETCH(QString, step);
  WindowRig rig;
  int after = 0;
  rig.show(step, &after);
  QVERIFY(QTest::qWaitForWindowExposed(rig.window()));
  // Animations start on the next turn of the event loop.
  TestRoot::drainEvents();
  QQuickItem *outline = rig.item("guide.outline");
  QVERIFY(outline);
  const qreal start = outline->opacity();
  // The pulse starts near its low end of 0.35; the upper bound leaves room for a little progress
  // already made.
  QVERIFY2(start >= 0.34 && start < 0.45, qPrintable(QString::number(start)));
  // Over two periods of 1.6 s it passes through the whole range, never leaving it, and keeps going.
  qreal low = 1, high = 0;
  // Opacities in hundredths. More than ten different values rule out an outline that merely jumps
  // between its two ends.
  QSet<int> seen;
  // 64 steps of 50 ms make 3200 ms, two full periods.
  for (int t = 0; t < 3200; t += 50) {
    driver_->advanceBy(50);
    const qreal o = outline->opacity();
    QVERIFY2(o >= 0.349 && o <= 1.001, qPrintable(QString::number(o)));
    low = std::min(low, o);
    high = std::max(high, o);
    seen.insert(qRound(o * 100));
  }
  // Samples 50 ms apart can miss the exact peaks, so the limits lie slightly inside 0.35 and 1.
  QVERIFY2(high > 0.97 && low < 0.38, qPrintable(QStringLiteral("%1..%2").arg(low).arg(high)));
  QVERIFY2(seen.size() > 10, qPrintable(QString::number(seen.size())));
  // Hidden, it stops.
  rig.window()->hide();
  // Read after hide(), so the comparison covers just the 300 ms that follow.
  const qreal hidden = outline->opacity();
  driver_->advanceBy(300);
  QCOMPARE(outline->opacity(), hidden);
  rig.guide->next();
}

void TestGuideWindow::returnPressesContinue() {
  WindowRig rig;
  int after = 0;
  rig.show("before", &after);
  QQuickWindow *w = rig.window();
  // Key events need an active window; being exposed is not enough.
  QVERIFY(QTest::qWaitForWindowActive(w));
  TestRoot::drainEvents();
  // Shows that the key press below ends the wait, not the showing of the window.
  QCOMPARE(after, 0);
  QTest::keyClick(w, Qt::Key_Return);
  QTRY_COMPARE(after, 1);
  QVERIFY(rig.guide->windowOpen()); // continuing does not close the window
  QCOMPARE(rig.root.workspace().opened(), QStringList());
}

void TestGuideWindow::returnOpensTheSettings() {
  WindowRig rig;
  rig.root.platform().settings.approvalSettingsUrl = QStringLiteral("https://help.example.org/approval");
  int after = 0;
  rig.show("before", &after);
  // Switches the step while explain() from the before step is still waiting, so Return now meets
  // the settings button.
  rig.guide->showSettings();
  QQuickWindow *w = rig.window();
  QVERIFY(QTest::qWaitForWindowActive(w));
  QTest::keyClick(w, Qt::Key_Return);
  QTRY_COMPARE(rig.root.workspace().opened(), QStringList{"https://help.example.org/approval"});
  QCOMPARE(after, 0); // the settings button does not end the before step's wait
  rig.guide->next();
  // Compared without retrying: next() has to resume the waiting coroutine before it returns.
  QCOMPARE(after, 1);
}

void TestGuideWindow::closingByTheUser() {
  WindowRig rig;
  int after = 0;
  rig.show("before", &after);
  QQuickWindow *w = rig.window();
  QVERIFY(QTest::qWaitForWindowExposed(w));
  // Becomes null when the window is destroyed, which lets the test watch the deletion without
  // touching w again.
  QPointer<QQuickWindow> first(w);
  // A close event, as the window manager's close button sends.
  w->close();
  QTRY_COMPARE(after, 1);
  QVERIFY(!rig.guide->windowOpen());
  QTRY_VERIFY(!first);
  // Closing ends the wait but leaves the step as it was; a later show must still open a window.
  QCOMPARE(rig.guide->step(), ExtensionGuide::Step::Before);
  rig.guide->showAllow();
  QVERIFY(rig.window());
  QVERIFY(rig.guide->windowOpen());
}

void TestGuideWindow::closeThenShowMakesANewWindow() {
  WindowRig rig;
  rig.guide->showSettings();
  QPointer<QQuickWindow> old(rig.window());
  QVERIFY(old);
  rig.guide->closeWindow();
  rig.guide->showAllow();
  // While the old window's deletion is still queued its address cannot be reused, so different
  // pointers do mean a new window.
  QVERIFY(rig.window() && rig.window() != old.data());
  QTRY_VERIFY(!old);
  QVERIFY(rig.guide->windowOpen());
  QVERIFY(rig.window()->isVisible());
  QCOMPARE(rig.window()->property("step").toString(), QStringLiteral("allow"));
}

void TestGuideWindow::windowsGoWithThePort() {
  TestRoot root;
  auto port = std::make_unique<QmlGuideWindow>();
  QVERIFY(!port->isOpen());
  // Works on the port directly, without a guide. An open returns a nonzero number that stays the
  // same while the window is open and changes after a close.
  const quint64 first = port->open(QStringLiteral("allow"));
  QVERIFY(first != 0 && port->isOpen());
  QCOMPARE(port->open(QStringLiteral("settings")), first); // the same window, switched
  QPointer<QQuickWindow> closed(port->window());
  port->close();
  QVERIFY(!port->isOpen());
  QVERIFY(closed); // its deletion is queued
  const quint64 second = port->open(QStringLiteral("before"));
  QVERIFY(second != 0 && second != first);
  QPointer<QQuickWindow> open(port->window());
  // Neither outlives the port (and the engine it made them with), queued or not.
  port.reset();
  QVERIFY(!closed);
  QVERIFY(!open);
}

void TestGuideWindow::debugSwitchShowsTheStep_data() {
  QTest::addColumn<QString>("step");
  QTest::addColumn<bool>("known");
  QTest::newRow("before") << "before" << true;
  QTest::newRow("settings") << "settings" << true;
  QTest::newRow("allow") << "allow" << true;
  QTest::newRow("unknown") << "later" << false;
}

void TestGuideWindow::debugSwitchShowsTheStep() {
  QFETCH(QString, step);
  QFETCH(bool, known);
  WindowRig rig;
  int explained = 0;
  // The return value tells whether the step was known; "later" must give false and open no window.
  // The callback is expected once, when the before step's wait ends.
  QCOMPARE(tessel::app::runGuideDebug(*rig.guide, step, [&explained] { ++explained; }), known);
  if (!known) {
    QVERIFY(!rig.window());
    return;
  }
  QVERIFY(rig.window());
  QCOMPARE(rig.window()->property("step").toString(), step);
  if (step != "before") return;
  // Return on "Продолжить" ends explain().
  QVERIFY(QTest::qWaitForWindowActive(rig.window()));
  TestRoot::drainEvents();
  QCOMPARE(explained, 0);
  QTest::keyClick(rig.window(), Qt::Key_Return);
  QTRY_COMPARE(explained, 1);
}

int main(int argc, char **argv) {
  // A QApplication, as in the app: with Widgets linked, Qt Test's key events take qApp for one.
  QApplication app(argc, argv);
  // The style has to be chosen before any QML that imports Qt Quick Controls is loaded, hence
  // before the first window.
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  // Declared after app so that the tests and their animation driver are destroyed while the
  // application still exists.
  TestGuideWindow t;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&t, argc, argv);
}

#include "tst_guidewindow.moc"
