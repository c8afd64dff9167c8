// The lists screen and the add-exclusion sheet in the real main window, offscreen, on a real controller:
// typing and saving adds the cleaned entry and closes the sheet, a refused value keeps the sheet and its
// text, cancel adds nothing, every presentation starts afresh, and the lists screen's back button
// returns to home.
#include "core/controller/vpncontroller.h"
#include "support/testroot.h"
#include "ui/backend/backend.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>
#include <memory>

// A statically linked QML module is not found unless its plugin is referenced from the executable;
// the main window could not be loaded without it.
Q_IMPORT_QML_PLUGIN(Tessel_UIPlugin)

using namespace tessel;
using tessel::test::TestRoot;

namespace tessel::test {

// Types ASCII text into the window's focused item, one key at a time.
void type(QWindow *window, const QString &text) {
  // toLatin1 gives 0 for a character outside Latin-1, which is why only ASCII is accepted. The
  // keys go to whatever has focus, so a caller first waits for the right field.
  for (const QChar c : text) QTest::keyClick(window, char(c.toLatin1()));
}

// The item of that name in the visual tree below `item` (delegates of views and repeaters are in the
// tree, not always among the QObject children).
QQuickItem *findItem(QQuickItem *item, const QString &name) {
  // Depth first, parent before children, and the first match wins. A null result is a normal
  // answer: the tests use it to see that a sheet or screen is gone.
  if (item->objectName() == name) return item;
  for (QQuickItem *child : item->childItems())
    if (QQuickItem *found = findItem(child, name)) return found;
  return nullptr;
}

// A tray shell that never quits.
class QuietShell final : public ui::ShellView {
public:
  using ui::ShellView::ShellView;
  bool trayAvailable() const override { return true; }
  bool launchAtLogin() const override { return false; }
  void toggleLaunchAtLogin() override {}
  void quit() override {}
  bool windowClosing() override { return true; }
};

// The main window on a ReadOnly controller of a fresh root.
struct MainWindowRig {
  // The member order matters, as destruction runs backwards: the controller is built on the root's
  // platform, so the root comes first and outlives everything below it.
  TestRoot root;
  VPNController controller{root.platform(), Startup::ReadOnly};
  QuietShell shell;
  QQmlEngine engine;
  std::unique_ptr<QObject> top;
  // Points into the object owned by top, and stays null when Main.qml fails to load or its root is
  // not a window.
  QQuickWindow *window = nullptr;

  MainWindowRig() {
    // Set before any QML is created, so that the backend already refers to this rig's controller
    // and shell when the window's bindings are first evaluated.
    ui::Backend::setCurrent(&controller, &shell);
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Tessel/UI/Main.qml")));
    top.reset(component.create());
    if (!top) qWarning("%s", qPrintable(component.errorString()));
    window = qobject_cast<QQuickWindow *>(top.get());
    if (window) {
      window->show();
      window->requestActivate();
    }
  }
  ~MainWindowRig() {
    // The window goes first, while the backend still has a controller behind it. Then the backend
    // lets go of both pointers, and the remaining events are drained before the members are
    // destroyed.
    top.reset();
    ui::Backend::setCurrent(nullptr, nullptr);
    TestRoot::drainEvents();
  }
  QObject *content() const { return window->findChild<QObject *>(QStringLiteral("content")); }
  QQuickItem *item(const QString &name) const { return findItem(window->contentItem(), name); }
  void click(QQuickItem *item) const {
    // Aims at the centre of the item in window coordinates. The item must exist and have its final
    // place, since the click goes to a point, not to the item itself.
    QTest::mouseClick(window, Qt::LeftButton, {},
                      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
  }
  QStringList mine() const {
    QStringList out;
    // Kind and value in one string, such as "domain:example.com", so a single comparison checks
    // both along with the number and order of entries.
    for (const UserExclusion &e : controller.overrides().mine) out << e.kind + u':' + e.value;
    return out;
  }
  // Presents the sheet and waits for its field to take the keys.
  bool openSheet() const {
    // Opens the sheet through the property instead of a button. The field is looked up again on
    // each poll because it appears only after the sheet is built, and typing before it has focus
    // would lose the keys. False means that a wait timed out.
    content()->setProperty("showingAdd", true);
    if (!QTest::qWaitFor([this] { return item(QStringLiteral("sheet.value")) != nullptr; })) return false;
    return QTest::qWaitFor([this] { return item(QStringLiteral("sheet.value"))->hasActiveFocus(); });
  }
};

} // namespace tessel::test

using tessel::test::MainWindowRig;

// Each test builds its own rig, so exclusions and sheet state never carry over from one to
// another.
class TestListsUi : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void saveAddsTheCleanedValueAndCloses();
  void refusedValueKeepsTheSheet();
  void cancelAddsNothing();
  void rangeChosenInThePicker();
  void everyPresentationStartsAfresh();
  void listsScreenAndBack();
};

void TestListsUi::saveAddsTheCleanedValueAndCloses() {
  MainWindowRig rig;
  QVERIFY(rig.window);
  QVERIFY(QTest::qWaitForWindowActive(rig.window));
  QVERIFY(rig.openSheet());
  tessel::test::type(rig.window, QStringLiteral(" Example.COM "));
  // The field keeps the spaces and capitals as typed; the cleaning shows only in the saved entry,
  // where " Example.COM " has become "example.com".
  QCOMPARE(rig.item(QStringLiteral("sheet.value"))->property("text").toString(), QStringLiteral(" Example.COM "));
  rig.click(rig.item(QStringLiteral("sheet.save")));
  // The sheet leaves the item tree some time after the click, so its absence is polled for, not
  // checked once.
  QTRY_VERIFY(!rig.item(QStringLiteral("sheet")));
  QCOMPARE(rig.content()->property("showingAdd").toBool(), false);
  QCOMPARE(rig.mine(), QStringList{QStringLiteral("domain:example.com")});
}

void TestListsUi::refusedValueKeepsTheSheet() {
  MainWindowRig rig;
  QVERIFY(QTest::qWaitForWindowActive(rig.window));
  QVERIFY(rig.openSheet());
  // Present but hidden from the start. The pointer may be kept because this test never closes the
  // sheet.
  QQuickItem *invalid = rig.item(QStringLiteral("sheet.invalid"));
  QVERIFY(invalid);
  QVERIFY(!invalid->isVisible());
  tessel::test::type(rig.window, QStringLiteral("not a domain"));
  rig.click(rig.item(QStringLiteral("sheet.save")));
  QTRY_VERIFY(invalid->isVisible());
  // Both sides use the same translation id, so the check holds whether or not a translation is
  // loaded.
  QCOMPARE(invalid->property("text").toString(), qtTrId("exclusions.invalid"));
  QVERIFY(rig.item(QStringLiteral("sheet")));
  QVERIFY(rig.content()->property("showingAdd").toBool());
  QCOMPARE(rig.item(QStringLiteral("sheet.value"))->property("text").toString(), QStringLiteral("not a domain"));
  QVERIFY(rig.mine().isEmpty());
  // Return saves too; the message stays while the user edits.
  QTest::keyClick(rig.window, Qt::Key_Backspace);
  // After the backspace the text is "not a domai", still no domain, so Return is refused as the
  // button was and nothing is added.
  QTest::keyClick(rig.window, Qt::Key_Return);
  QVERIFY(invalid->isVisible());
  QVERIFY(rig.mine().isEmpty());
}

void TestListsUi::cancelAddsNothing() {
  MainWindowRig rig;
  QVERIFY(QTest::qWaitForWindowActive(rig.window));
  QVERIFY(rig.openSheet());
  tessel::test::type(rig.window, QStringLiteral("good.example"));
  rig.click(rig.item(QStringLiteral("sheet.cancel")));
  QTRY_VERIFY(!rig.item(QStringLiteral("sheet")));
  QCOMPARE(rig.content()->property("showingAdd").toBool(), false);
  QVERIFY(rig.mine().isEmpty());
  // Stronger than the empty list above: the event log shows that no add was recorded at all.
  QVERIFY(TestRoot::events().filter(QStringLiteral("local.add")).isEmpty());
  // Escape closes it the same way.
  QVERIFY(rig.openSheet());
  tessel::test::type(rig.window, QStringLiteral("other.example"));
  QTest::keyClick(rig.window, Qt::Key_Escape);
  QTRY_VERIFY(!rig.item(QStringLiteral("sheet")));
  QVERIFY(rig.mine().isEmpty());
}

void TestListsUi::rangeChosenInThePicker() {
  MainWindowRig rig;
  QVERIFY(QTest::qWaitForWindowActive(rig.window));
  QVERIFY(rig.openSheet());
  rig.click(rig.item(QStringLiteral("sheet.kind.cidr")));
  // Choosing a kind is a click elsewhere in the sheet, so the field is clicked again to make sure
  // it receives the keys.
  rig.click(rig.item(QStringLiteral("sheet.value")));
  tessel::test::type(rig.window, QStringLiteral("10.1.0.0/16 "));
  rig.click(rig.item(QStringLiteral("sheet.save")));
  QTRY_VERIFY(!rig.item(QStringLiteral("sheet")));
  // The trailing space typed above is gone, and the entry carries the kind chosen in the picker.
  QCOMPARE(rig.mine(), QStringList{QStringLiteral("cidr:10.1.0.0/16")});
}

void TestListsUi::everyPresentationStartsAfresh() {
  MainWindowRig rig;
  QVERIFY(QTest::qWaitForWindowActive(rig.window));
  QVERIFY(rig.openSheet());
  // Moves the kind, the text and the message away from their starting values, so that the second
  // presentation has something to reset in each.
  rig.click(rig.item(QStringLiteral("sheet.kind.cidr")));
  rig.click(rig.item(QStringLiteral("sheet.value")));
  tessel::test::type(rig.window, QStringLiteral("bad"));
  rig.click(rig.item(QStringLiteral("sheet.save")));
  QTRY_VERIFY(rig.item(QStringLiteral("sheet.invalid"))->isVisible());
  rig.click(rig.item(QStringLiteral("sheet.cancel")));
  QTRY_VERIFY(!rig.item(QStringLiteral("sheet")));
  QVERIFY(rig.openSheet());
  QCOMPARE(rig.item(QStringLiteral("sheet.value"))->property("text").toString(), QString());
  QVERIFY(!rig.item(QStringLiteral("sheet.invalid"))->isVisible());
  QVERIFY(rig.item(QStringLiteral("sheet.kind.domain"))->property("chosen").toBool());
}

void TestListsUi::listsScreenAndBack() {
  MainWindowRig rig;
  QVERIFY(QTest::qWaitForWindowActive(rig.window));
  QVERIFY(rig.item(QStringLiteral("home.screen")));
  // invokeMethod finds push by name and argument type and returns false when nothing matches,
  // which the check reports.
  QVERIFY(QMetaObject::invokeMethod(rig.content(), "push", Q_ARG(QString, QStringLiteral("lists"))));
  QTRY_VERIFY(rig.item(QStringLiteral("lists.screen")));
  QCOMPARE(rig.window->color(), QColor(255, 255, 255));
  // The shipped list: every catalog service, no leftovers.
  QCOMPARE(rig.item(QStringLiteral("lists.counts"))->property("text").toString(), QStringLiteral("8 61"));
  // Rows are created by the view after the screen itself appears, so the first one is waited for
  // before its name is read.
  QTRY_VERIFY(rig.item(QStringLiteral("lists.row.0")));
  QCOMPARE(rig.item(QStringLiteral("lists.name.0"))->property("text").toString(), QStringLiteral("ChatGPT"));
  rig.click(rig.item(QStringLiteral("lists.back")));
  QTRY_VERIFY(rig.item(QStringLiteral("home.screen")));
  QTRY_VERIFY(!rig.item(QStringLiteral("lists.screen")));
  // Going back must empty the navigation path as well as change the visible screen; otherwise a
  // later push would start from a stale path.
  QCOMPARE(rig.content()->property("path").toStringList(), QStringList{});
  QCOMPARE(rig.content()->property("screen").toString(), QStringLiteral("home"));
}

int main(int argc, char **argv) {
  QGuiApplication app(argc, argv);
  // The style has to be chosen before any QML that uses Qt Quick Controls is loaded, which is why
  // main is written out here. A fixed style also keeps the controls the same on each platform.
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  TestListsUi t;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&t, argc, argv);
}

#include "tst_listsui.moc"
