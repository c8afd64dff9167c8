#pragma once
// The screens tessel-uishots can draw, and what it takes to draw one offscreen: the pinned screen,
// loading the real QML of Tessel.UI, waiting for the first frame, and the list of named items.
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <memory>
#include <optional>

class QQmlEngine;
class QQuickWindow;

namespace tessel::uishots {

struct StandIns;

// One screen: the module's QML file whose root is a Window, the initial properties it is given, what
// the scene forces over the state file (a tray or none), and the scene's own state (a state file's
// form, "view" included), applied before the --state file, and the item (by objectName) it clicks
// once the first frame is drawn (none when empty).
struct Scene {
  QString name;
  QString file;
  QVariantMap properties;
  std::optional<bool> tray;
  QJsonObject state = {};
  QString press = {};
};

// Every scene, in the order --all and --list give them.
const QList<Scene> &scenes();
const Scene *findScene(const QString &name);
QString sceneUrl(const Scene &scene);
// Whether the scene's QML file is in the module of this build.
bool sceneAvailable(const Scene &scene);

// The 1440×900 screen at dpr 1 the pictures are drawn on, as the offscreen platform's configuration.
QByteArray pinnedScreens();
// Sets QT_QPA_PLATFORM (offscreen with the screens file) and QT_QUICK_BACKEND (software); before the
// QGuiApplication exists.
void useOffscreen(const QString &screensFile);

// A scene loaded into its own engine, its window shown.
class LoadedScene {
public:
  LoadedScene();
  ~LoadedScene();
  LoadedScene(const LoadedScene &) = delete;
  LoadedScene &operator=(const LoadedScene &) = delete;

  // Loads `url` with `properties`; the error text (QML errors included), empty on success.
  QString load(const QString &url, const QVariantMap &properties = {});
  // Shows the window and waits for its first frame; false when none came within `timeoutMs`.
  bool showAndWaitFrame(int timeoutMs = 10000);
  // Runs the event loop until the window's next frame; false when none came within `timeoutMs`.
  bool nextFrame(int timeoutMs = 10000);
  // A left click in the middle of the visible item of that objectName; false when there is none.
  bool press(const QString &objectName);
  QQuickWindow *window() const { return window_; }
  QQmlEngine &engine() const { return *engine_; }

private:
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QObject> root_;
  QQuickWindow *window_ = nullptr;
};

// The window and every item with an objectName: scene geometry, text, colour, font, opacity, scale,
// visibility and accessible name.
QJsonObject itemsJson(QQuickWindow *window, const QString &scene);

} // namespace tessel::uishots
