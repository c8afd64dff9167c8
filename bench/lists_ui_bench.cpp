// lists_ui_bench: what opening the lists screen costs, offscreen on the software renderer, each figure
// from a child process of this program on the screenshot tool's stand-ins: the main window is shown on
// home with the shared names already published, then the lists screen is pushed. Measured: push to the
// next frame, the resident memory the screen adds (after a second, so what it makes lazily counts), and
// a start straight onto the lists screen (process start to first frame). Two lists: the shipped one
// (the catalog's 151 domains, no leftovers) and 100,000 names that no catalog service claims (every one
// a row of the last section). Prints a table; exits 1 when a target is missed.
//
//   lists_ui_bench [--runs N (default 3)]
#include "core/lists/blocklist.h"
#include "core/lists/servicebook.h"
#include "core/util/strings.h"
#include "listsdata.h"
#include "processmeasure.h"
#include "scenes.h"
#include "standins.h"
#include "ui/backend/backend.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(Tessel_UIPlugin)

namespace {

using namespace tessel;
using namespace tessel::bench;

constexpr int kLeftovers = 100'000;

QJsonArray namesFor(const QString &list) {
  QJsonArray names;
  if (list == QLatin1String("shipped")) {
    for (const auto &section : ServiceBook::catalog())
      for (const auto &service : section.services)
        for (const QString &d : service.domains) names.append(d);
    return names;
  }
  // Names shaped like the service's list, from the benchmark data (about 60 a kilobyte).
  const BlockList::NameList all = BlockList::names(bench::domainList(1'800'000));
  for (const QString &n : all.toStringList()) {
    if (names.size() == kLeftovers) break;
    names.append(n);
  }
  return names;
}

// ---- the child: one window, one measurement ----

// mode "push": home first, then the lists screen; mode "start": straight onto the lists screen.
int child(int argc, char **argv, const QString &list, const QString &mode, qint64 t0) {
  // The app's own host: QApplication (Widgets for the tray), a light palette, the Basic style.
  QApplication app(argc, argv);
  if (QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
    QApplication::setPalette(fusion->standardPalette());
    delete fusion;
  }
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  Strings::install();

  uishots::StandIns standIns;
  QJsonObject state{{QStringLiteral("sharedNames"), namesFor(list)}};
  if (mode == QLatin1String("start"))
    state.insert(QStringLiteral("view"), QJsonObject{{QStringLiteral("path"), QJsonArray{QStringLiteral("lists")}}});
  if (QString e = standIns.apply(state); !e.isEmpty()) {
    std::fprintf(stderr, "lists_ui_bench: %s\n", e.toLocal8Bit().constData());
    return 1;
  }
  ui::Backend::setCurrent(&standIns.vpn, &standIns.shell);
  const qint64 namesAt = monotonicNs();

  uishots::LoadedScene scene;
  QVariantMap properties;
  if (!standIns.view.isEmpty()) properties.insert(QStringLiteral("viewPreset"), standIns.view.toVariantMap());
  if (QString e = scene.load(QStringLiteral("qrc:/qt/qml/Tessel/UI/Main.qml"), properties); !e.isEmpty()) {
    std::fprintf(stderr, "lists_ui_bench: %s\n", e.toLocal8Bit().constData());
    return 1;
  }
  if (!scene.showAndWaitFrame()) {
    std::fprintf(stderr, "lists_ui_bench: no frame\n");
    return 1;
  }
  const qint64 frameAt = monotonicNs();
  QJsonObject out{{QStringLiteral("firstFrameMs"), double(frameAt - t0) / 1e6},
                  {QStringLiteral("namesMs"), double(namesAt - t0) / 1e6}};
  runFor(1000);
  const double before = rssMiB();
  if (mode == QLatin1String("push")) {
    QObject *content = scene.window()->findChild<QObject *>(QStringLiteral("content"));
    if (!content) {
      std::fprintf(stderr, "lists_ui_bench: no content model\n");
      return 1;
    }
    const qint64 pushAt = monotonicNs();
    QMetaObject::invokeMethod(content, "push", Q_ARG(QString, QStringLiteral("lists")));
    scene.window()->update();
    if (!scene.nextFrame()) {
      std::fprintf(stderr, "lists_ui_bench: no frame after the push\n");
      return 1;
    }
    out.insert(QStringLiteral("openMs"), double(monotonicNs() - pushAt) / 1e6);
    runFor(1000);
  }
  QObject *counts = scene.window()->findChild<QObject *>(QStringLiteral("lists.counts"));
  out.insert(QStringLiteral("rows"), counts ? counts->property("text").toString() : QStringLiteral("none"));
  out.insert(QStringLiteral("rssBeforeMiB"), before);
  out.insert(QStringLiteral("rssMiB"), rssMiB());
  std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
  return 0;
}

// ---- the parent ----

QJsonObject runChild(const QString &list, const QString &mode) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  const qint64 t0 = monotonicNs();
  p.start(QStringLiteral("/proc/self/exe"), {QStringLiteral("--child"), list, mode, QString::number(t0)});
  if (!p.waitForFinished(300000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    std::fprintf(stderr, "lists_ui_bench: the %s/%s child failed\n", qPrintable(list), qPrintable(mode));
    return {};
  }
  return QJsonDocument::fromJson(p.readAllStandardOutput().trimmed()).object();
}

double median(QList<double> v) {
  if (v.isEmpty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int parent(int runs) {
  // One of each first, not counted: the first process after a build pays for the cold page cache.
  if (runChild(QStringLiteral("shipped"), QStringLiteral("push")).isEmpty()) return 1;
  struct Figures {
    QList<double> open, added, start, startRss;
    QString rows;
  };
  QMap<QString, Figures> figures;
  for (int i = 0; i < runs; ++i)
    for (const QString &list : {QStringLiteral("shipped"), QStringLiteral("leftovers")}) {
      const QJsonObject push = runChild(list, QStringLiteral("push"));
      const QJsonObject start = runChild(list, QStringLiteral("start"));
      if (push.isEmpty() || start.isEmpty()) return 1;
      Figures &f = figures[list];
      f.open << push.value(QLatin1String("openMs")).toDouble();
      f.added << push.value(QLatin1String("rssMiB")).toDouble() - push.value(QLatin1String("rssBeforeMiB")).toDouble();
      f.start << start.value(QLatin1String("firstFrameMs")).toDouble() -
                     start.value(QLatin1String("namesMs")).toDouble();
      f.startRss << start.value(QLatin1String("rssMiB")).toDouble();
      f.rows = push.value(QLatin1String("rows")).toString();
    }
  const Figures &shipped = figures[QStringLiteral("shipped")], &many = figures[QStringLiteral("leftovers")];
  struct Row {
    QString name, figure, target;
    bool met;
  };
  const QList<Row> rows{
      {QStringLiteral("open, shipped list"),
       QStringLiteral("%1 ms push to frame (sections rows: %2)").arg(median(shipped.open), 0, 'f', 1).arg(shipped.rows),
       QStringLiteral("≤ 100 ms"), median(shipped.open) <= 100},
      {QStringLiteral("open, 100,000 leftovers"),
       QStringLiteral("%1 ms push to frame (sections rows: %2)").arg(median(many.open), 0, 'f', 1).arg(many.rows),
       QStringLiteral("≤ 300 ms"), median(many.open) <= 300},
      {QStringLiteral("RSS added by the screen"),
       QStringLiteral("shipped %1 MiB, 100,000 leftovers %2 MiB")
           .arg(median(shipped.added), 0, 'f', 1)
           .arg(median(many.added), 0, 'f', 1),
       QStringLiteral("≤ +60 MB"), median(many.added) * 1.048576 <= 60},
      {QStringLiteral("start on the lists screen"),
       QStringLiteral("shipped %1 ms, 100,000 leftovers %2 ms to first frame; RSS %3 / %4 MiB")
           .arg(median(shipped.start), 0, 'f', 0)
           .arg(median(many.start), 0, 'f', 0)
           .arg(median(shipped.startRss), 0, 'f', 1)
           .arg(median(many.startRss), 0, 'f', 1),
       QStringLiteral("—"), true},
  };
  bool all = true;
  auto line = [](const QString &a, const QString &b, const QString &c, const QString &d) {
    std::printf("%s\n", QStringList{a.leftJustified(26), b.leftJustified(84), c.leftJustified(9), d}
                            .join(QStringLiteral(" | "))
                            .toUtf8()
                            .constData());
  };
  line(QStringLiteral("measure"), QStringLiteral("figure"), QStringLiteral("target"), QStringLiteral("met"));
  for (const Row &r : rows) {
    line(r.name, r.figure, r.target, r.met ? QStringLiteral("yes") : QStringLiteral("NO"));
    all = all && r.met;
  }
  std::printf("offscreen 1440x900, software renderer; medians of %d runs; the start figure counts from the "
              "names being published (the stand-in builds them first)\n",
              runs);
  return all ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  const QByteArray screens =
      QDir::tempPath().toLocal8Bit() + "/lists_ui_bench_screens_" + QByteArray::number(getpid()) + ".json";
  if (argc == 5 && qstrcmp(argv[1], "--child") == 0)
    return child(argc, argv, QString::fromLatin1(argv[2]), QString::fromLatin1(argv[3]),
                 QByteArray(argv[4]).toLongLong());
  int runs = 3;
  if (argc == 3 && qstrcmp(argv[1], "--runs") == 0) runs = QByteArray(argv[2]).toInt();
  else if (argc != 1) return std::fprintf(stderr, "usage: lists_ui_bench [--runs N]\n"), 2;
  if (runs <= 0) return std::fprintf(stderr, "lists_ui_bench: --runs needs a positive number\n"), 2;
  {
    QFile f(QString::fromLocal8Bit(screens));
    if (!f.open(QIODevice::WriteOnly) || f.write(uishots::pinnedScreens()) <= 0) return 1;
  }
  uishots::useOffscreen(QString::fromLocal8Bit(screens));
  QCoreApplication app(argc, argv);
  const int rc = parent(runs);
  QFile::remove(QString::fromLocal8Bit(screens));
  return rc;
}
