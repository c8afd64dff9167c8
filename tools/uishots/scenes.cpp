/*
 * Holds the table of drawable scenes and the steps that turn one entry into a shown, clickable and
 * measurable window. Scene lookups work before any application object exists, and the environment
 * must also be prepared before that object is built. After that a LoadedScene loads the scene's
 * QML, shows it until a frame has come and may click an item. The item listing then reads geometry
 * from the live window, so it belongs after these steps. The window pointer is only a view into
 * the loaded root object, and showing, waiting and clicking return false while it is null.
 */
#include "scenes.h"

#include "core/lists/servicebook.h"

#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFont>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>

namespace tessel::uishots {

namespace {

// A scene's own state, written as a state file would hold it.
QJsonObject state(const char *json) { return QJsonDocument::fromJson(json).object(); }

// The row for a Main.qml screen without initial properties. An absent `tray` leaves the state's
// own tray setting in force, and an empty `press` means no click. JSON that does not parse becomes
// an empty object, so a typo in a row shows up as a default-looking picture, not as an error.
Scene mainWindow(const char *name, const char *json, std::optional<bool> tray = std::nullopt, const char *press = "") {
  return Scene{QString::fromUtf8(name), QStringLiteral("Main.qml"), {}, tray, state(json), QString::fromUtf8(press)};
}

// The shipped block list: every domain of the service catalog (resources/blocked.txt is its third
// column).
QJsonArray shippedNames() {
  // Catalog order is kept and repeated domains are not merged.
  QJsonArray names;
  for (const ServiceBook::Section &section : ServiceBook::catalog())
    for (const ServiceBook::Service &service : section.services)
      for (const QString &domain : service.domains) names.append(domain);
  return names;
}

// The "sharedNames" key is written even for an empty array, so the empty list is stated explicitly
// and not left to a default.
QJsonObject listsState(const QJsonArray &names) {
  return QJsonObject{
      {QStringLiteral("sharedNames"), names},
      {QStringLiteral("view"), QJsonObject{{QStringLiteral("path"), QJsonArray{QStringLiteral("lists")}}}}};
}

// `invalid` is passed on as given, not worked out from `value`: a row showing the error look has
// to ask for it, as "not a domain" with true does.
QJsonObject sheetState(const QString &kind, const QString &value, bool invalid) {
  return QJsonObject{{QStringLiteral("view"),
                      QJsonObject{{QStringLiteral("showingAdd"), true},
                                  {QStringLiteral("sheet"), QJsonObject{{QStringLiteral("kind"), kind},
                                                                        {QStringLiteral("value"), value},
                                                                        {QStringLiteral("invalid"), invalid}}}}}};
}

} // namespace

// Built on the first call and constant afterwards, so references and pointers into it stay valid
// until exit. That first call can come from argument parsing, before QGuiApplication exists, so no
// row may depend on an application object. Row order is the drawing order of --all. Names must be
// unique and usable as file names: "home.cards" gives home.cards.png and home.cards.items.json.
const QList<Scene> &scenes() {
  // One row per screen. The guide's step is its root's `step`; a screen of the main window that needs
  // a view-local flag gets it from its state's "view".
  static const QList<Scene> table{
      {QStringLiteral("home"), QStringLiteral("Main.qml"), {}, std::nullopt},
      {QStringLiteral("home.notray"), QStringLiteral("Main.qml"), {}, false},
      mainWindow("home.off", R"({"status": 1})"),
      mainWindow("home.busy", R"({"status": 2, "intent": "connect"})"),
      mainWindow("home.connected", R"({"status": 3})"),
      mainWindow("home.error", R"({"status": 1, "lastError": "Не удалось подключиться"})"),
      mainWindow("home.whitelist", R"({"status": 3, "whitelistActive": true})"),
      mainWindow("home.limit", R"({"profile": {"servers": []}, "reportSlots": 3})"),
      mainWindow("home.composer", R"({"profile": {"servers": []}, "reportError": "Не удалось отправить",
                                "view": {"reporting": true, "reportText": "Не открывается сайт"}})"),
      mainWindow("home.cards", R"({"profile": {"servers": []}, "reports": [
             {"id": "r1", "text": "Не открывается сайт", "at": 1777636800, "pending": false, "confirmed": true,
              "note": ""},
             {"id": "r2", "text": "Медленно", "at": 0, "pending": true, "confirmed": false}]})"),
      // The header menu opened (its tray-only items follow the state's trayAvailable).
      mainWindow("home.menu", R"({})", std::nullopt, "home.menu"),
      mainWindow("home.menu.notray", R"({})", false, "home.menu"),
      mainWindow("update", R"({"updateRequired": true})"),
      mainWindow("update.busy", R"({"updateRequired": true, "view": {"updateBusy": true}})"),
      mainWindow("update.note",
                 R"({"updateRequired": true, "view": {"updateNote": "Не удалось загрузить обновление"}})"),
      {QStringLiteral("guide.before"),
       QStringLiteral("GuideWindow.qml"),
       {{QStringLiteral("step"), QStringLiteral("before")}},
       std::nullopt},
      {QStringLiteral("guide.settings"),
       QStringLiteral("GuideWindow.qml"),
       {{QStringLiteral("step"), QStringLiteral("settings")}},
       std::nullopt},
      {QStringLiteral("guide.allow"),
       QStringLiteral("GuideWindow.qml"),
       {{QStringLiteral("step"), QStringLiteral("allow")}},
       std::nullopt},
      {QStringLiteral("lists.empty"), QStringLiteral("Main.qml"), {}, std::nullopt, listsState({})},
      {QStringLiteral("lists.full"), QStringLiteral("Main.qml"), {}, std::nullopt, listsState(shippedNames())},
      {QStringLiteral("sheet.domain"),
       QStringLiteral("Main.qml"),
       {},
       std::nullopt,
       sheetState(QStringLiteral("domain"), QStringLiteral("Example.COM"), false)},
      {QStringLiteral("sheet.invalid"),
       QStringLiteral("Main.qml"),
       {},
       std::nullopt,
       sheetState(QStringLiteral("domain"), QStringLiteral("not a domain"), true)},
  };
  return table;
}

// Exact, case-sensitive match; null for an unknown name. The command line is checked with this
// first, which is why the later lookup can be dereferenced directly.
const Scene *findScene(const QString &name) {
  for (const Scene &s : scenes())
    if (s.name == name) return &s;
  return nullptr;
}

QString sceneUrl(const Scene &scene) { return QStringLiteral("qrc:/qt/qml/Tessel/UI/") + scene.file; }

// QFile takes the ":/" form of a resource path, while the QML engine needs the "qrc:/" URL. Both
// prefixes name the same folder and have to change together.
bool sceneAvailable(const Scene &scene) { return QFile::exists(QStringLiteral(":/qt/qml/Tessel/UI/") + scene.file); }

QByteArray pinnedScreens() {
  // Logical DPI equal to its base (96 and 96) and a ratio of 1 make one layout unit one picture
  // pixel, whatever display the host has.
  return R"({"screens":[{"name":"s1","x":0,"y":0,"width":1440,"height":900,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})"
         "\n";
}

// Has to run before QGuiApplication is constructed, because the platform plugin is chosen from the
// environment there. Values already set by the caller are overwritten.
void useOffscreen(const QString &screensFile) {
  qputenv("QT_QPA_PLATFORM", (QStringLiteral("offscreen:configfile=") + screensFile).toLocal8Bit());
  qputenv("QT_QUICK_BACKEND", "software");
}

LoadedScene::LoadedScene() : engine_(std::make_unique<QQmlEngine>()) {
  engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
}

// The root goes first: its bindings and contexts still use the engine while it is being destroyed.
// The explicit resets keep this order independent of how the members are declared.
LoadedScene::~LoadedScene() {
  root_.reset();
  engine_.reset();
}

// Returns the error text, empty on success. The properties are set as part of creation, before it
// completes, so the first evaluated bindings and completion handlers already see them.
QString LoadedScene::load(const QString &url, const QVariantMap &properties) {
  QQmlComponent component(engine_.get(), QUrl(url));
  if (component.isError()) return component.errorString().trimmed();
  root_.reset(component.createWithInitialProperties(properties));
  if (!root_) return component.errorString().trimmed();
  // Not an owner: the window lives and dies with `root_`. A root of another type leaves this null.
  window_ = qobject_cast<QQuickWindow *>(root_.get());
  if (!window_) return QStringLiteral("%1: the root is not a Window").arg(url);
  return {};
}

namespace {

// Catches the window's next frame from its construction on; wait() runs the event loop until it has come.
class FrameWait {
public:
  explicit FrameWait(QQuickWindow *window) {
    // `loop_` is the connection's context, so the connection ends with this object and a later
    // frame cannot reach a dead `this`.
    QObject::connect(window, &QQuickWindow::frameSwapped, &loop_, [this] {
      seen_ = true;
      loop_.quit();
    });
  }
  bool seen() const { return seen_; }
  // True once a frame has come (at once when one came already); false after `timeoutMs` without one.
  bool wait(int timeoutMs) {
    if (seen_) return true;
    // Tied to `loop_` as well, so a timer left over when the frame wins the race is dropped with
    // it. Either event ends the loop; only `seen_` tells which one it was.
    QTimer::singleShot(timeoutMs, &loop_, &QEventLoop::quit);
    loop_.exec();
    return seen_;
  }

private:
  QEventLoop loop_;
  bool seen_ = false;
};

} // namespace

bool LoadedScene::showAndWaitFrame(int timeoutMs) {
  if (!window_) return false;
  // Connected before show(), so that a frame drawn inside that call is counted.
  FrameWait frame(window_);
  window_->show();
  // A window that showed itself on creation may have drawn already: ask for one more frame.
  if (!frame.seen()) {
    window_->update();
    frame.wait(timeoutMs);
  }
  // The first frame may come within show(); the animations that the load started begin only when
  // the loop next runs, so it runs once here: "advance by N" then counts from their start.
  QCoreApplication::processEvents();
  // Read after the event pass, so a frame that arrives just past the timeout still counts.
  return frame.seen();
}

// Counts only frames that come after the call and does not request one, so something must already
// be due to repaint.
bool LoadedScene::nextFrame(int timeoutMs) { return window_ && FrameWait(window_).wait(timeoutMs); }

// True means the click was delivered to a visible item, not that anything reacted to it.
bool LoadedScene::press(const QString &objectName) {
  if (!window_) return false;
  auto *item = window_->findChild<QQuickItem *>(objectName);
  if (!item || !item->isVisible()) return false;
  // The item's centre in window coordinates: a 40x20 item at (100, 50), untransformed, is clicked
  // at (120, 60).
  const QPointF local = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  const QPointF global = window_->mapToGlobal(local);
  for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent event(type, local, global, Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window_, &event);
  }
  QCoreApplication::processEvents();
  return true;
}

namespace {

// Opaque colours give "#rrggbb"; others put alpha first, so red at alpha 128 is "#80ff0000".
QString colourText(const QColor &c) { return c.name(c.alpha() == 255 ? QColor::HexRgb : QColor::HexArgb); }

// The Accessible attached object is a child of its item; its type is private to Qt Quick, so it is
// found by class name and read through its properties.
QString accessibleName(const QQuickItem *item) {
  for (const QObject *child : item->children())
    if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0)
      return child->property("name").toString();
  return {};
}

// Depth first, parents before their children. Unnamed items are left out but still searched, and
// hidden ones are listed with "visible" false.
void collect(QQuickItem *item, QJsonArray &out) {
  if (!item->objectName().isEmpty()) {
    // The position includes every transform, while width, height, opacity and scale are the item's
    // own. A 100x100 item at (0, 0) scaled by 0.5 about its centre is listed at x 25 with w still
    // 100.
    const QPointF at = item->mapToScene(QPointF(0, 0));
    QJsonObject o{
        {QStringLiteral("objectName"), item->objectName()},
        {QStringLiteral("type"), QString::fromLatin1(item->metaObject()->className())},
        {QStringLiteral("x"), at.x()},
        {QStringLiteral("y"), at.y()},
        {QStringLiteral("w"), item->width()},
        {QStringLiteral("h"), item->height()},
        {QStringLiteral("opacity"), item->opacity()},
        {QStringLiteral("scale"), item->scale()},
        {QStringLiteral("visible"), item->isVisible()},
        {QStringLiteral("accessibleName"), accessibleName(item)},
    };
    // A missing property gives an invalid variant and no key, which keeps "has no text" apart from
    // an empty text.
    if (const QVariant text = item->property("text"); text.isValid()) o.insert(QStringLiteral("text"), text.toString());
    if (const QVariant colour = item->property("color"); colour.isValid() && colour.canConvert<QColor>())
      o.insert(QStringLiteral("color"), colourText(colour.value<QColor>()));
    if (const QVariant font = item->property("font"); font.isValid() && font.canConvert<QFont>()) {
      const QFont f = font.value<QFont>();
      // Qt reports a pixel size of -1 for a font sized in points.
      o.insert(QStringLiteral("font"), QJsonObject{{QStringLiteral("pixelSize"), f.pixelSize()},
                                                   {QStringLiteral("bold"), f.bold()},
                                                   {QStringLiteral("weight"), int(f.weight())},
                                                   {QStringLiteral("family"), f.family()}});
    }
    out.append(o);
  }
  for (QQuickItem *child : item->childItems()) collect(child, out);
}

QJsonObject screenJson(const QScreen *screen) {
  if (!screen) return {};
  const QRect g = screen->geometry(), a = screen->availableGeometry();
  return QJsonObject{{QStringLiteral("x"), g.x()},
                     {QStringLiteral("y"), g.y()},
                     {QStringLiteral("w"), g.width()},
                     {QStringLiteral("h"), g.height()},
                     {QStringLiteral("availableX"), a.x()},
                     {QStringLiteral("availableY"), a.y()},
                     {QStringLiteral("availableW"), a.width()},
                     {QStringLiteral("availableH"), a.height()},
                     {QStringLiteral("dpr"), screen->devicePixelRatio()}};
}

} // namespace

// Item positions are relative to the window, and the window's to the desktop: an item at x 20 in a
// window at x 100 sits at 120.
QJsonObject itemsJson(QQuickWindow *window, const QString &scene) {
  // From the root item, so that popups and sheets (in the window's overlay) are listed too.
  QJsonArray items;
  QQuickItem *root = window->contentItem();
  while (root->parentItem()) root = root->parentItem();
  collect(root, items);
  return QJsonObject{
      {QStringLiteral("scene"), scene},
      {QStringLiteral("window"), QJsonObject{{QStringLiteral("objectName"), window->objectName()},
                                             {QStringLiteral("x"), window->x()},
                                             {QStringLiteral("y"), window->y()},
                                             {QStringLiteral("w"), window->width()},
                                             {QStringLiteral("h"), window->height()},
                                             {QStringLiteral("color"), colourText(window->color())},
                                             {QStringLiteral("title"), window->title()}}},
      // Where a window places itself depends on its screen's available area.
      {QStringLiteral("screen"), screenJson(window->screen())},
      {QStringLiteral("items"), items},
  };
}

} // namespace tessel::uishots
