// tessel-uishots: draws the window front end's screens to pictures, offscreen and deterministically,
// from a state file, with the list of named items for exact geometry checks.
//
//   tessel-uishots --scene NAME [--state FILE.json] [--at T] [--advance-ms N] [--screens FILE]
//                  --out PNG [--items ITEMS.json]
//   tessel-uishots --all --out-dir DIR [--state FILE.json] [--at T] [--advance-ms N] [--screens FILE]
//   tessel-uishots --list
//
// Exit status: 0 drawn, 1 a scene could not be drawn, 2 a usage error or an invalid state file.
#include "core/util/strings.h"
#include "scenes.h"
#include "standins.h"
#include "ui/backend/backend.h"
#include "ui/support/fieldtime.h"
#include "ui/support/steppedanimation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(Tessel_UIPlugin)

namespace {

using namespace tessel;
using namespace tessel::uishots;

// The field's time when --at is not given (seconds since 2001-01-01 UTC): any fixed value makes the
// pictures repeatable; this one is a moment of the field the tests know.
constexpr double kDefaultAt = 0.6;

constexpr char kUsage[] =
    "usage: tessel-uishots --scene NAME [--state FILE.json] [--at T] [--advance-ms N] [--screens FILE]\n"
    "                      --out PNG [--items ITEMS.json]\n"
    "       tessel-uishots --all --out-dir DIR [--state FILE.json] [--at T] [--advance-ms N] [--screens FILE]\n"
    "       tessel-uishots --list\n";

struct Options {
  QString scene, state, screens, out, items, outDir;
  bool all = false, list = false;
  double at = kDefaultAt;
  qint64 advanceMs = 0;
};

void say(const QString &text) { std::fprintf(stderr, "tessel-uishots: %s\n", text.toLocal8Bit().constData()); }

int usage(const QString &why) {
  say(why);
  std::fputs(kUsage, stderr);
  return 2;
}

// Parsed before the application exists, since the platform is chosen by the environment it reads.
std::optional<int> parse(int argc, char **argv, Options &o) {
  const QStringList valued{QStringLiteral("--scene"),      QStringLiteral("--state"),   QStringLiteral("--at"),
                           QStringLiteral("--advance-ms"), QStringLiteral("--screens"), QStringLiteral("--out"),
                           QStringLiteral("--items"),      QStringLiteral("--out-dir")};
  for (int i = 1; i < argc; ++i) {
    const QString arg = QString::fromLocal8Bit(argv[i]);
    if (arg == QLatin1String("--all")) {
      o.all = true;
      continue;
    }
    if (arg == QLatin1String("--list")) {
      o.list = true;
      continue;
    }
    if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!valued.contains(arg)) return usage(QStringLiteral("unknown argument \"%1\"").arg(arg));
    if (i + 1 >= argc) return usage(QStringLiteral("%1 needs a value").arg(arg));
    const QString value = QString::fromLocal8Bit(argv[++i]);
    bool ok = true;
    if (arg == QLatin1String("--scene")) o.scene = value;
    else if (arg == QLatin1String("--state")) o.state = value;
    else if (arg == QLatin1String("--screens")) o.screens = value;
    else if (arg == QLatin1String("--out")) o.out = value;
    else if (arg == QLatin1String("--items")) o.items = value;
    else if (arg == QLatin1String("--out-dir")) o.outDir = value;
    else if (arg == QLatin1String("--at")) {
      o.at = value.toDouble(&ok);
      ok = ok && std::isfinite(o.at);
    } else if (arg == QLatin1String("--advance-ms")) {
      o.advanceMs = value.toLongLong(&ok);
      ok = ok && o.advanceMs >= 0;
    }
    if (!ok) return usage(QStringLiteral("%1: \"%2\" is not a valid number").arg(arg, value));
  }
  if (int(o.all) + int(o.list) + int(!o.scene.isEmpty()) != 1)
    return usage(QStringLiteral("give exactly one of --scene, --all and --list"));
  if (!o.scene.isEmpty()) {
    if (!findScene(o.scene)) return usage(QStringLiteral("unknown scene \"%1\" (--list shows them)").arg(o.scene));
    if (o.out.isEmpty()) return usage(QStringLiteral("--scene needs --out"));
    if (!o.outDir.isEmpty()) return usage(QStringLiteral("--out-dir goes with --all"));
  }
  if (o.all) {
    if (o.outDir.isEmpty()) return usage(QStringLiteral("--all needs --out-dir"));
    if (!o.out.isEmpty() || !o.items.isEmpty())
      return usage(QStringLiteral("--all writes into --out-dir; --out and --items go with --scene"));
  }
  return std::nullopt;
}

class Renderer {
public:
  Renderer(const Options &o, const QJsonObject &fileState, ui::SteppedAnimationDriver &driver)
      : o_(o), fileState_(fileState), driver_(driver) {}

  // Draws one scene on stand-ins of its own (the scene's state, then the state file); the error text,
  // empty on success.
  QString render(const Scene &scene, const QString &png, const QString &items) {
    if (!sceneAvailable(scene))
      return QStringLiteral("%1 is not in this build's Tessel.UI module").arg(sceneUrl(scene));
    StandIns standIns;
    if (QString e = standIns.apply(scene.state); !e.isEmpty()) return QStringLiteral("the scene's state: ") + e;
    if (QString e = standIns.apply(fileState_); !e.isEmpty()) return e;
    standIns.shell.setTrayAvailable(scene.tray.value_or(standIns.shell.trayAvailable()));
    ui::Backend::setCurrent(&standIns.vpn, &standIns.shell);
    QVariantMap properties = scene.properties;
    if (!standIns.view.isEmpty()) properties.insert(QStringLiteral("viewPreset"), standIns.view.toVariantMap());
    LoadedScene loaded;
    if (QString e = loaded.load(sceneUrl(scene), properties); !e.isEmpty()) return e;
    if (!loaded.showAndWaitFrame()) return QStringLiteral("no frame was drawn");
    if (!scene.press.isEmpty() && !loaded.press(scene.press))
      return QStringLiteral("there is no item \"%1\" to click").arg(scene.press);
    if (o_.advanceMs > 0) driver_.advanceBy(o_.advanceMs);
    QCoreApplication::processEvents();
    const QImage picture = loaded.window()->grabWindow();
    if (picture.isNull()) return QStringLiteral("the window could not be grabbed");
    if (!picture.save(png, "PNG")) return QStringLiteral("%1: cannot write the picture").arg(png);
    if (!items.isEmpty()) {
      QFile f(items);
      const QByteArray text = QJsonDocument(itemsJson(loaded.window(), scene.name)).toJson(QJsonDocument::Indented);
      if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size())
        return QStringLiteral("%1: cannot write the items: %2").arg(items, f.errorString());
    }
    return {};
  }

private:
  const Options &o_;
  const QJsonObject &fileState_;
  ui::SteppedAnimationDriver &driver_;
};

// The pinned screens file lives in a folder of its own for as long as the run.
struct ScreensFolder {
  QByteArray path;
  ~ScreensFolder() {
    if (path.isEmpty()) return;
    ::unlink((path + "/screens.json").constData());
    ::rmdir(path.constData());
  }
};

} // namespace

int main(int argc, char **argv) {
  Options o;
  if (std::optional<int> rc = parse(argc, argv, o)) return *rc;

  ScreensFolder folder;
  QString screens = o.screens;
  if (screens.isEmpty()) {
    QByteArray tmpl = QDir::tempPath().toLocal8Bit() + "/tessel-uishots.XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      say(QStringLiteral("cannot make a temporary folder"));
      return 1;
    }
    folder.path = tmpl;
    screens = QString::fromLocal8Bit(tmpl) + QStringLiteral("/screens.json");
    QFile f(screens);
    const QByteArray text = pinnedScreens();
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size()) {
      say(QStringLiteral("%1: cannot write the screens file").arg(screens));
      return 1;
    }
  } else if (!QFile::exists(screens)) {
    return usage(QStringLiteral("%1: no such screens file").arg(screens));
  }
  useOffscreen(QFileInfo(screens).absoluteFilePath());

  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  Strings::install();

  if (o.list) {
    for (const Scene &s : scenes())
      std::printf("%s\t%s%s\n", s.name.toUtf8().constData(), sceneUrl(s).toUtf8().constData(),
                  sceneAvailable(s) ? "" : "\t(not in this build)");
    return 0;
  }

  // The state file is checked once, on stand-ins of its own; each scene then gets fresh ones.
  QJsonObject fileState;
  if (!o.state.isEmpty()) {
    StandIns check;
    if (QString e = StandIns::readFile(o.state, fileState); !e.isEmpty()) {
      say(e);
      return 2;
    }
    if (QString e = check.apply(fileState); !e.isEmpty()) {
      say(QStringLiteral("%1: %2").arg(o.state, e));
      return 2;
    }
  }
  ui::fieldtime::freeze(o.at);
  ui::SteppedAnimationDriver driver(&app);
  driver.install();

  Renderer renderer(o, fileState, driver);
  if (!o.all) {
    const Scene &scene = *findScene(o.scene);
    if (QString e = renderer.render(scene, o.out, o.items); !e.isEmpty()) {
      say(QStringLiteral("%1: %2").arg(scene.name, e));
      return 1;
    }
    std::printf("%s\n", o.out.toLocal8Bit().constData());
    return 0;
  }

  if (!QDir().mkpath(o.outDir)) {
    say(QStringLiteral("%1: cannot make the folder").arg(o.outDir));
    return 1;
  }
  // Every scene in this build is drawn; one whose QML is not in the module yet is reported and
  // skipped, one that is there but fails to draw fails the run.
  int rc = 0;
  for (const Scene &scene : scenes()) {
    if (!sceneAvailable(scene)) {
      say(QStringLiteral("%1: skipped: %2 is not in this build's Tessel.UI module").arg(scene.name, sceneUrl(scene)));
      continue;
    }
    const QString png = QDir(o.outDir).filePath(scene.name + QStringLiteral(".png"));
    const QString items = QDir(o.outDir).filePath(scene.name + QStringLiteral(".items.json"));
    if (QString e = renderer.render(scene, png, items); !e.isEmpty()) {
      say(QStringLiteral("%1: %2").arg(scene.name, e));
      rc = 1;
      continue;
    }
    std::printf("%s\n", png.toLocal8Bit().constData());
  }
  return rc;
}
