// Connecting: the in-process connect sequence to the settled wish, and `tesselctl connect` as a user
// runs it (a fresh process from an installed copy on the simulated system).
#include "core/account/accountfiles.h"
#include "core/controller/vpncontroller.h"
#include "core/state/appfiles.h"
#include "core/util/winddown.h"
#include "platform/platform.h"
#include "platform/sim/simbackends.h"
#include "platform/sim/simplatform.h"
#include "platform/sim/simtunnels.h"
#include "support/samples.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <chrono>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessel;

namespace {

// Runs the main loop (and lets the filter's pool finish) until `done`.
template <class F> void runUntil(F done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// The connect sequence of a running client with a stored profile and an activated extension, from
// setConnected(true) to the settled wish at status 3; the disconnect between iterations is not timed.
// Arg 1: the simulated system persisted under the root, as the command line uses it (its own file
// traffic included); arg 0: the same system in memory, so only the client's own work is measured.
void BM_ConnectInProcess(benchmark::State &state) {
  QTemporaryDir dir;
  auto platform = makeSimPlatform(dir.path());
  // The background account refresh goes to a closed local port, not to a name lookup.
  platform->settings.serviceOrigin = QStringLiteral("https://127.0.0.1:9");
  if (state.range(0) == 0) {
    platform->simRoot.clear();
    platform->tunnels = std::make_unique<SimTunnelManagers>(QString());
    platform->filter = std::make_unique<SimContentFilter>(QString());
    platform->extensions = std::make_unique<SimSystemExtensions>(QString(), *platform->clock, *platform->bundle);
    platform->notifications = std::make_unique<SimNotifications>(QString());
    platform->defaults = std::make_unique<SimDefaults>(QString());
  }
  Platform::install(platform.get());
  AppFiles::write(SessionFile{QStringLiteral("-")}, SessionFile::kFile);
  AppFiles::write(test::sampleProfile(), VPNProfile::kFile);
  {
    VPNController c(*platform);
    runUntil([&] { return c.runningStartupTasks() == 0; });
    for (auto _ : state) {
      c.setConnected(true);
      runUntil([&] { return !c.intent() && c.runningConnects() == 0 && c.status() == 3; });
      state.PauseTiming();
      c.setConnected(false);
      runUntil([&] { return !c.intent() && c.status() == 1 && !c.accountTask(); });
      state.ResumeTiming();
    }
  }
  windDown();
  Platform::install(nullptr);
}
BENCHMARK(BM_ConnectInProcess)
    ->ArgName("persisted")
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// One `tesselctl connect` from an installed copy with a stored profile, then (untimed) a disconnect.
// Reports the child's peak resident set (maxrss, MB).
void BM_TesselctlConnect(benchmark::State &state) {
  QTemporaryDir dir;
  const QString root = dir.path();
  const QString bundle =
      QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/../TesselVPN.app")).absolutePath();
  QDir().mkpath(root + QStringLiteral("/Applications"));
  if (QProcess::execute(QStringLiteral("cp"),
                        {QStringLiteral("-a"), bundle, root + QStringLiteral("/Applications/")}) != 0) {
    state.SkipWithError("cannot copy the bundle");
    return;
  }
  const QString ctl = root + QStringLiteral("/Applications/TesselVPN.app/Contents/MacOS/tesselctl");
  // The stored profile, written through a sim platform on the same root.
  {
    QProcessEnvironment env;
    env.insert(QStringLiteral("TESSEL_ROOT"), root);
    auto platform = makePlatform(env, {});
    Platform::install(platform.get());
    AppFiles::write(SessionFile{QStringLiteral("-")}, SessionFile::kFile);
    AppFiles::write(test::sampleProfile(), VPNProfile::kFile);
    Platform::install(nullptr);
  }
  const auto runCtl = [&](const char *command, long *maxrssKb) {
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("TESSEL_ROOT", root.toLocal8Bit().constData(), 1);
      setenv("TESSEL_SERVICE_ORIGIN", "https://127.0.0.1:9", 1);
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      const QByteArray path = ctl.toLocal8Bit();
      execl(path.constData(), path.constData(), command, nullptr);
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (maxrssKb) *maxrssKb = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  long peak = 0;
  for (auto _ : state) {
    long rss = 0;
    const int rc = runCtl("connect", &rss);
    state.PauseTiming();
    peak = std::max(peak, rss);
    if (rc != 0) {
      state.SkipWithError("tesselctl connect failed");
      break;
    }
    runCtl("disconnect", nullptr);
    state.ResumeTiming();
  }
  state.counters["peak_rss_MB"] = double(peak) / 1024.0;
}
BENCHMARK(BM_TesselctlConnect)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
