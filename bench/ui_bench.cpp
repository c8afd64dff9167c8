// ui_bench: what the main window costs next to a bare Qt Quick window (a Window with one Rectangle),
// both offscreen on the software renderer, each measured alone in a child process of this program:
// resident memory and the first frame (from the child's start), the CPU of the window hidden, shown
// and idle, and shown while the busy animation runs. Then the application itself ("-show-window" on
// the simulated system under a fresh root): its first frame from exec, its memory and its idle CPU
// with the window shown. Prints a table; exits 1 when a target is missed.
//
//   ui_bench [--seconds N (shown/busy, default 10)] [--hidden-seconds N (default 30)] [--runs N (3)]
//
// Not a Google Benchmark program: each figure is one process's whole life, not a loop.
#include "core/util/strings.h"
#include "processmeasure.h"
#include "scenes.h"
#include "standins.h"
#include "ui/backend/backend.h"
#include "ui/support/fontwarmup.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(Tessel_UIPlugin)

namespace {

using namespace tessel;
using namespace tessel::bench;

constexpr char kBareQml[] = R"(import QtQuick
Window {
    width: 480
    height: 600
    color: "#F8F9FA"
    Rectangle { anchors.centerIn: parent; width: 168; height: 168; radius: 84; color: "#E5E5EA" }
}
)";

// The busy animation as the power button draws it, in plain QML, for a build that has neither the
// rings nor the field yet: two 168-px rings growing and fading 0.7 s apart, and the breathing.
constexpr char kStandInBusyQml[] = R"(import QtQuick
Item {
    anchors.fill: parent
    Repeater {
        model: 2
        Rectangle {
            x: 156; y: 104; width: 168; height: 168; radius: 84
            color: "transparent"; border.width: 2.5; border.color: "#8CFFCC00"
            ParallelAnimation on scale {
                running: true; loops: Animation.Infinite
                SequentialAnimation {
                    PauseAnimation { duration: index * 700 }
                    NumberAnimation { from: 1; to: 1.36; duration: 1400; easing.type: Easing.OutQuad }
                }
            }
            SequentialAnimation on opacity {
                running: true; loops: Animation.Infinite
                PauseAnimation { duration: index * 700 }
                NumberAnimation { from: 0.85; to: 0; duration: 1400; easing.type: Easing.OutQuad }
            }
        }
    }
    Rectangle {
        x: 156; y: 104; width: 168; height: 168; radius: 84; color: "#FFCC00"
        SequentialAnimation on scale {
            running: true; loops: Animation.Infinite
            NumberAnimation { from: 1; to: 1.045; duration: 850; easing.type: Easing.InOutQuad }
            NumberAnimation { from: 1.045; to: 1; duration: 850; easing.type: Easing.InOutQuad }
        }
    }
}
)";

// ---- the child: one window, one measurement ----

struct ChildArgs {
  QString window;  // bare | home | busy
  QString measure; // startup | shown | hidden
  int seconds = 10;
  qint64 t0 = 0; // the parent's clock when it started this child
};

bool hasItemOfType(QQuickItem *item, const char *prefix) {
  if (QByteArray(item->metaObject()->className()).startsWith(prefix)) return true;
  const auto children = item->childItems();
  return std::any_of(children.begin(), children.end(), [prefix](QQuickItem *c) { return hasItemOfType(c, prefix); });
}

// Puts the busy load into the home window: its own rings when the home screen runs them; else the
// square field; else the plain-QML stand-in. Says which.
QString addBusyLoad(QQmlEngine &engine, QQuickWindow *window, std::unique_ptr<QObject> &keep) {
  if (hasItemOfType(window->contentItem(), "Ring_")) return QStringLiteral("home, connecting (rings, breathing)");
  const QByteArray field = "import QtQuick\nimport Tessel.UI\nSquareField { anchors.fill: parent }\n";
  for (const auto &[qml, what] : {std::pair{field, QStringLiteral("square field (no rings in this build)")},
                                  std::pair{QByteArray(kStandInBusyQml), QStringLiteral("plain-QML rings stand-in")}}) {
    QQmlComponent c(&engine);
    c.setData(qml, QUrl(QStringLiteral("qrc:/bench/Busy.qml")));
    if (c.isError()) continue;
    auto *item = qobject_cast<QQuickItem *>(c.beginCreate(engine.rootContext()));
    if (!item) continue;
    item->setParentItem(window->contentItem());
    c.completeCreate();
    keep.reset(item);
    return what;
  }
  return QStringLiteral("nothing could be created");
}

int child(int argc, char **argv, const ChildArgs &a) {
  const bool bare = a.window == QLatin1String("bare");
  const qint64 mainAt = monotonicNs();
  // The app's own host: QApplication (Widgets for the tray), a light palette, the Basic style.
  std::unique_ptr<QGuiApplication> app;
  std::jthread fonts;
  if (bare) {
    app = std::make_unique<QGuiApplication>(argc, argv);
  } else {
    fonts = ui::warmUpFonts();
    app = std::make_unique<QApplication>(argc, argv);
    if (QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
      QApplication::setPalette(fusion->standardPalette());
      delete fusion;
    }
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    Strings::install();
  }

  const qint64 appAt = monotonicNs();
  uishots::StandIns standIns;
  if (a.window == QLatin1String("busy")) standIns.apply(QJsonObject{{QStringLiteral("status"), 2}});
  ui::Backend::setCurrent(&standIns.vpn, &standIns.shell);

  uishots::LoadedScene scene;
  QString error;
  if (bare) {
    const QString path = QDir::temp().filePath(QStringLiteral("ui_bench_bare_%1.qml").arg(getpid()));
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(kBareQml);
    f.close();
    error = scene.load(QUrl::fromLocalFile(path).toString());
    QFile::remove(path);
  } else {
    error = scene.load(QStringLiteral("qrc:/qt/qml/Tessel/UI/Main.qml"));
  }
  if (!error.isEmpty()) {
    std::fprintf(stderr, "ui_bench: %s\n", error.toLocal8Bit().constData());
    return 1;
  }
  const qint64 loadedAt = monotonicNs();
  QString what = bare ? QStringLiteral("bare Window + Rectangle") : QStringLiteral("home");
  std::unique_ptr<QObject> busy;

  int frames = 0;
  QObject::connect(scene.window(), &QQuickWindow::frameSwapped, app.get(), [&frames] { ++frames; });
  const qint64 showAt = monotonicNs();
  if (!scene.showAndWaitFrame()) {
    std::fprintf(stderr, "ui_bench: no frame\n");
    return 1;
  }
  const qint64 frameAt = monotonicNs();
  // The window makes its content when it is shown: only then can the home screen's rings be found.
  if (a.window == QLatin1String("busy")) what = addBusyLoad(scene.engine(), scene.window(), busy);

  QJsonObject out{{QStringLiteral("what"), what},
                  {QStringLiteral("firstFrameMs"), double(frameAt - a.t0) / 1e6},
                  {QStringLiteral("showToFrameMs"), double(frameAt - showAt) / 1e6},
                  {QStringLiteral("toMainMs"), double(mainAt - a.t0) / 1e6},
                  {QStringLiteral("appMs"), double(appAt - mainAt) / 1e6},
                  {QStringLiteral("loadMs"), double(loadedAt - appAt) / 1e6}};
  if (a.measure == QLatin1String("startup")) {
    runFor(1000); // what loads lazily after the first frame counts too
    out.insert(QStringLiteral("rssMiB"), rssMiB());
  } else {
    if (a.measure == QLatin1String("hidden")) scene.window()->hide();
    runFor(1000);
    frames = 0;
    const double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    runFor(a.seconds * 1000);
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    out.insert(QStringLiteral("cpuPercent"), 100.0 * (cpuSeconds() - cpu0) / seconds);
    out.insert(QStringLiteral("fps"), double(frames) / seconds);
    out.insert(QStringLiteral("rssMiB"), rssMiB());
  }
  std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
  return 0;
}

// ---- the parent: children, medians, the table ----

struct Child {
  std::unique_ptr<QProcess> process;
  qint64 t0 = 0;
};

Child start(const QString &window, const QString &measure, int seconds) {
  Child c;
  c.process = std::make_unique<QProcess>();
  c.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  c.t0 = monotonicNs();
  c.process->start(QStringLiteral("/proc/self/exe"),
                   {QStringLiteral("--child"), window, measure, QString::number(seconds), QString::number(c.t0)});
  return c;
}

QJsonObject finish(Child &c, const QString &label) {
  if (!c.process->waitForFinished(300000) || c.process->exitStatus() != QProcess::NormalExit ||
      c.process->exitCode() != 0) {
    std::fprintf(stderr, "ui_bench: the %s child failed\n", label.toLocal8Bit().constData());
    return {};
  }
  return QJsonDocument::fromJson(c.process->readAllStandardOutput().trimmed()).object();
}

double median(QList<double> v) {
  if (v.isEmpty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ---- the application itself ----

// One start of the installed application with "-show-window" under a fresh root on the simulated
// system. The first frame is the first line of Qt's own render-loop timing on stderr (the software
// render loop writes one per frame), so the application needs nothing of its own for it.
struct AppRun {
  double firstFrameMs = -1; // from exec; -1: no frame
  double rssMiB = 0;
  double cpuPercent = -1;
  double fps = 0;
};

// The process's user + system time in seconds, from /proc/PID/stat.
double processCpuSeconds(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const QByteArray text = f.readAll();
  // Fields after the command name (which may hold spaces) in parentheses.
  const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 13) return -1;
  return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

double processRssMiB(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/statm").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QList<QByteArray> fields = f.readAll().simplified().split(' ');
  return fields.size() > 1 ? double(fields[1].toLongLong()) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0;
}

AppRun runApp(const QString &screens, int cpuSeconds) {
  AppRun out;
  QTemporaryDir root;
  if (!root.isValid()) return out;
  // The build's bundle, installed under the root (so that no install offer stops the start).
  const QString built = QFileInfo(QStringLiteral(TESSEL_APP_EXE)).absolutePath() + QStringLiteral("/../..");
  const QString bundle = root.path() + QStringLiteral("/Applications/TesselVPN.app");
  const QString exe =
      bundle + QStringLiteral("/Contents/MacOS/") + QFileInfo(QStringLiteral(TESSEL_APP_EXE)).fileName();
  if (!QDir().mkpath(bundle + QStringLiteral("/Contents/MacOS")) ||
      !QFile::copy(built + QStringLiteral("/Contents/Info.plist"), bundle + QStringLiteral("/Contents/Info.plist")))
    return out;
  if (::link(QFile::encodeName(QStringLiteral(TESSEL_APP_EXE)).constData(), QFile::encodeName(exe).constData()) != 0 &&
      !QFile::copy(QStringLiteral(TESSEL_APP_EXE), exe))
    return out;

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const QString &k : env.keys())
    if (k.startsWith(QLatin1String("TESSEL_")) || k.startsWith(QLatin1String("XDG_"))) env.remove(k);
  env.insert(QStringLiteral("TESSEL_ROOT"), root.path());
  env.insert(QStringLiteral("TESSEL_PLATFORM"), QStringLiteral("sim"));
  env.insert(QStringLiteral("TESSEL_SERVICE_ORIGIN"), QStringLiteral("https://127.0.0.1:9"));
  // No session bus: the tray is decided at once, as on a desktop without one.
  env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + screens);
  env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
  env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.scenegraph.time.renderloop.debug=true"));
  env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));

  QProcess app;
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::SeparateChannels);
  int frames = 0;
  qint64 t0 = 0;
  QByteArray pending;
  QEventLoop firstFrame;
  QObject::connect(&app, &QProcess::readyReadStandardError, &app, [&] {
    pending += app.readAllStandardError();
    qsizetype nl = 0;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const QByteArray line = pending.left(nl);
      pending.remove(0, nl + 1);
      if (!line.contains("rame rendered")) continue;
      if (++frames == 1) {
        out.firstFrameMs = double(monotonicNs() - t0) / 1e6;
        firstFrame.quit();
      }
    }
  });
  QObject::connect(&app, &QProcess::finished, &firstFrame, &QEventLoop::quit);
  t0 = monotonicNs();
  app.start(exe, {QStringLiteral("-show-window")});
  QTimer::singleShot(30000, &firstFrame, &QEventLoop::quit);
  if (app.waitForStarted(10000)) firstFrame.exec();
  if (out.firstFrameMs >= 0 && app.state() == QProcess::Running) {
    runFor(1000);
    out.rssMiB = processRssMiB(app.processId());
    if (cpuSeconds > 0) {
      frames = 0;
      const double cpu0 = processCpuSeconds(app.processId());
      QElapsedTimer wall;
      wall.start();
      runFor(cpuSeconds * 1000);
      const double elapsed = double(wall.nsecsElapsed()) / 1e9;
      const double cpu1 = processCpuSeconds(app.processId());
      if (cpu0 >= 0 && cpu1 >= 0) out.cpuPercent = 100.0 * (cpu1 - cpu0) / elapsed;
      out.fps = double(frames) / elapsed;
    }
  }
  if (app.state() == QProcess::Running) {
    ::kill(pid_t(app.processId()), SIGTERM);
    if (!app.waitForFinished(20000)) {
      app.kill();
      app.waitForFinished(5000);
    }
  }
  return out;
}

int parent(int seconds, int hiddenSeconds, int runs, const QString &screens) {
  // Start-up one process at a time, so that the two windows start on an equally loaded machine.
  // One start of each first, not counted: the first process after a build pays for the cold page cache.
  QList<double> bareRss, homeRss, bareFrame, homeFrame, bareLoad, homeLoad;
  for (const char *window : {"bare", "home"}) {
    Child c = start(QString::fromLatin1(window), QStringLiteral("startup"), 0);
    if (finish(c, QStringLiteral("warm-up")).isEmpty()) return 1;
  }
  for (int i = 0; i < runs; ++i) {
    for (const bool bare : {true, false}) {
      Child c = start(bare ? QStringLiteral("bare") : QStringLiteral("home"), QStringLiteral("startup"), 0);
      const QJsonObject r = finish(c, QStringLiteral("startup"));
      if (r.isEmpty()) return 1;
      (bare ? bareRss : homeRss) << r.value(QLatin1String("rssMiB")).toDouble();
      (bare ? bareFrame : homeFrame) << r.value(QLatin1String("firstFrameMs")).toDouble();
      (bare ? bareLoad : homeLoad) << r.value(QLatin1String("loadMs")).toDouble();
    }
  }
  // CPU: each in its own process, side by side (CPU time is each process's own).
  Child hidden = start(QStringLiteral("home"), QStringLiteral("hidden"), hiddenSeconds);
  Child shown = start(QStringLiteral("home"), QStringLiteral("shown"), seconds);
  Child busy = start(QStringLiteral("busy"), QStringLiteral("shown"), seconds);
  Child bareShown = start(QStringLiteral("bare"), QStringLiteral("shown"), seconds);
  const QJsonObject rShown = finish(shown, QStringLiteral("shown")), rBusy = finish(busy, QStringLiteral("busy")),
                    rBare = finish(bareShown, QStringLiteral("bare shown")),
                    rHidden = finish(hidden, QStringLiteral("hidden"));
  if (rShown.isEmpty() || rBusy.isEmpty() || rBare.isEmpty() || rHidden.isEmpty()) return 1;

  struct Row {
    QString name, figure, target;
    bool met;
  };
  const double rssRatio = median(homeRss) / median(bareRss);
  const double frameRatio = median(homeFrame) / median(bareFrame);
  auto cpu = [](const QJsonObject &r) { return r.value(QLatin1String("cpuPercent")).toDouble(); };
  auto fps = [](const QJsonObject &r) { return r.value(QLatin1String("fps")).toDouble(); };
  const QList<Row> rows{
      {QStringLiteral("RSS, shown (MiB)"),
       QStringLiteral("home %1, bare %2 (×%3)")
           .arg(median(homeRss), 0, 'f', 1)
           .arg(median(bareRss), 0, 'f', 1)
           .arg(rssRatio, 0, 'f', 2),
       QStringLiteral("≤ ×1.30"), rssRatio <= 1.3},
      {QStringLiteral("first frame from start (ms)"),
       QStringLiteral("home %1, bare %2 (×%3); of which QML load %4 / %5")
           .arg(median(homeFrame), 0, 'f', 0)
           .arg(median(bareFrame), 0, 'f', 0)
           .arg(frameRatio, 0, 'f', 2)
           .arg(median(homeLoad), 0, 'f', 0)
           .arg(median(bareLoad), 0, 'f', 0),
       QStringLiteral("≤ ×1.50"), frameRatio <= 1.5},
      {QStringLiteral("CPU, hidden, %1 s").arg(hiddenSeconds),
       QStringLiteral("%1 % (%2 fps)").arg(cpu(rHidden), 0, 'f', 3).arg(fps(rHidden), 0, 'f', 1),
       QStringLiteral("≤ 0.1 %"), cpu(rHidden) <= 0.1},
      {QStringLiteral("CPU, shown idle, %1 s").arg(seconds),
       QStringLiteral("%1 % (%2 fps); bare %3 %")
           .arg(cpu(rShown), 0, 'f', 2)
           .arg(fps(rShown), 0, 'f', 1)
           .arg(cpu(rBare), 0, 'f', 2),
       QStringLiteral("≤ 3 %"), cpu(rShown) <= 3.0},
      {QStringLiteral("CPU, busy, %1 s").arg(seconds),
       QStringLiteral("%1 % (%2 fps): %3")
           .arg(cpu(rBusy), 0, 'f', 1)
           .arg(fps(rBusy), 0, 'f', 1)
           .arg(rBusy.value(QLatin1String("what")).toString()),
       QStringLiteral("≤ 20 %"), cpu(rBusy) <= 20.0},
  };
  // The application: one start first, not counted (warm caches), then `runs` starts, then one with
  // the CPU measured.
  runApp(screens, 0);
  QList<double> appFrame, appRss;
  for (int i = 0; i < runs; ++i) {
    const AppRun r = runApp(screens, 0);
    if (r.firstFrameMs < 0) {
      std::fprintf(stderr, "ui_bench: the application drew no frame\n");
      return 1;
    }
    appFrame << r.firstFrameMs;
    appRss << r.rssMiB;
  }
  const AppRun appIdle = runApp(screens, seconds);
  QList<Row> all{rows};
  all << Row{QStringLiteral("app first frame from exec (ms)"),
             QStringLiteral("%1 (min %2, max %3)")
                 .arg(median(appFrame), 0, 'f', 0)
                 .arg(*std::min_element(appFrame.cbegin(), appFrame.cend()), 0, 'f', 0)
                 .arg(*std::max_element(appFrame.cbegin(), appFrame.cend()), 0, 'f', 0),
             QStringLiteral("≤ 1000"), median(appFrame) <= 1000.0}
      << Row{QStringLiteral("app RSS, window shown (MiB)"), QStringLiteral("%1").arg(appIdle.rssMiB, 0, 'f', 1),
             QStringLiteral("≤ 120"), appIdle.rssMiB > 0 && appIdle.rssMiB * 1024 * 1024 <= 120e6}
      // The whole application (controller, start-up requests, tray decision) against the same bare
      // window: both resident sets read one second after the first frame, medians of the starts.
      << Row{QStringLiteral("app RSS vs bare (MiB)"),
             QStringLiteral("app %1, bare %2 (×%3)")
                 .arg(median(appRss), 0, 'f', 1)
                 .arg(median(bareRss), 0, 'f', 1)
                 .arg(median(appRss) / median(bareRss), 0, 'f', 2),
             QStringLiteral("≤ ×1.30"), median(appRss) > 0 && median(appRss) / median(bareRss) <= 1.3}
      << Row{QStringLiteral("app CPU, shown idle, %1 s").arg(seconds),
             QStringLiteral("%1 % (%2 fps)").arg(appIdle.cpuPercent, 0, 'f', 2).arg(appIdle.fps, 0, 'f', 1),
             QStringLiteral("≤ 5 %"), appIdle.cpuPercent >= 0 && appIdle.cpuPercent <= 5.0};

  bool met = true;
  // Padded by characters, not bytes (the figures hold "×" and "≤").
  auto line = [](const QString &a, const QString &b, const QString &c, const QString &d) {
    std::printf("%s\n", QStringList{a.leftJustified(30), b.leftJustified(72), c.leftJustified(8), d}
                            .join(QStringLiteral(" | "))
                            .toUtf8()
                            .constData());
  };
  line(QStringLiteral("measure"), QStringLiteral("figure"), QStringLiteral("target"), QStringLiteral("met"));
  for (const Row &r : std::as_const(all)) {
    line(r.name, r.figure, r.target, r.met ? QStringLiteral("yes") : QStringLiteral("NO"));
    met = met && r.met;
  }
  std::printf("offscreen 1440x900, software renderer; medians of %d start-ups\n", runs);
  return met ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  // Both windows draw offscreen on the pinned screen with the software renderer, in every child alike.
  const QByteArray screens =
      QDir::tempPath().toLocal8Bit() + "/ui_bench_screens_" + QByteArray::number(getpid()) + ".json";
  if (argc == 6 && qstrcmp(argv[1], "--child") == 0) {
    ChildArgs a{QString::fromLatin1(argv[2]), QString::fromLatin1(argv[3]), QByteArray(argv[4]).toInt(),
                QByteArray(argv[5]).toLongLong()};
    return child(argc, argv, a);
  }
  int seconds = 10, hiddenSeconds = 30, runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const QByteArray opt(argv[i]);
    const int value = QByteArray(argv[i + 1]).toInt();
    if (value <= 0) return std::fprintf(stderr, "ui_bench: %s needs a positive number\n", argv[i]), 2;
    if (opt == "--seconds") seconds = value;
    else if (opt == "--hidden-seconds") hiddenSeconds = value;
    else if (opt == "--runs") runs = value;
    else return std::fprintf(stderr, "ui_bench: unknown option %s\n", argv[i]), 2;
  }
  if (argc % 2 == 0) return std::fprintf(stderr, "ui_bench: options take a value\n"), 2;
  {
    QFile f(QString::fromLocal8Bit(screens));
    if (!f.open(QIODevice::WriteOnly) || f.write(uishots::pinnedScreens()) <= 0) return 1;
  }
  uishots::useOffscreen(QString::fromLocal8Bit(screens));
  QCoreApplication app(argc, argv);
  const int rc = parent(seconds, hiddenSeconds, runs, QString::fromLocal8Bit(screens));
  QFile::remove(QString::fromLocal8Bit(screens));
  return rc;
}
