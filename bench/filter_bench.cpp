// The leak-guard filter switch-on when the saved filter already matches the profile (the "filter.same"
// path, taken at every start and every connect), with a profile of 6 servers and 5,000 ranges.
#include "core/filter/filterswitch.h"
#include "core/log/vpnlog.h"
#include "core/state/appfiles.h"
#include "core/tunnel/vpnprofile.h"
#include "platform/sim/simbackends.h"
#include "platform/sim/simplatform.h"
#include "platform/sim/virtualclock.h"
#include "support/samples.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

using namespace tessel;

namespace {

constexpr int kServers = 6;
constexpr int kRanges = 5000;

VPNProfile benchProfile() {
  VPNProfile p = test::sampleProfile();
  std::vector<VPNServer> servers;
  for (int i = 0; i < kServers; ++i) {
    VPNServer s;
    s.id = QStringLiteral("entry-%1-443").arg(i);
    s.transport = QStringLiteral("awg");
    s.host = QStringLiteral("203.0.113.%1").arg(10 + i);
    s.port = 443;
    s.publicKey = p.peerPublicKey;
    s.jc = 4, s.jmin = 40, s.jmax = 70, s.s1 = 15, s.s2 = 68, s.h1 = 1, s.h2 = 2, s.h3 = 3, s.h4 = 4;
    servers.push_back(s);
  }
  p.servers = servers;
  QStringList ranges;
  for (int i = 0; i < kRanges; ++i) ranges << QStringLiteral("%1.%2.0.0/16").arg(11 + i / 256).arg(i % 256);
  p.ranges = ranges;
  return p;
}

// A sim platform with the profile stored and the filter already saved from it.
struct Root {
  QTemporaryDir dir;
  SimPlatformHandles handles;
  std::unique_ptr<Platform> platform = makeSimPlatform(dir.path(), &handles);
  std::unique_ptr<FilterSwitch> filter;
  // `persisted` false keeps the simulated filter in memory, so its own file parsing is left out and
  // only the client's work is measured.
  explicit Root(bool persisted = true) {
    if (!persisted) platform->filter = std::make_unique<SimContentFilter>(QString());
    Platform::install(platform.get());
    AppFiles::write(benchProfile(), VPNProfile::kFile);
    const auto stored = AppFiles::read<VPNProfile>(VPNProfile::kFile);
    if (!stored || !stored->ranges || stored->ranges->size() != kRanges) qFatal("the profile was not stored");
    VPNLog::event(QStringLiteral("bench.start")); // prune once, outside the loop
    filter = std::make_unique<FilterSwitch>(*platform);
    enable(); // the first switch-on saves; every later one finds it the same
  }
  ~Root() {
    filter.reset();
    Platform::install(nullptr);
  }
  // One enable(false) to its end: dispatched from the main thread, written on the switch's pool,
  // resumed on the main thread.
  void enable() {
    bool done = false;
    auto run = [](FilterSwitch &f, bool &flag) -> QCoro::Task<> {
      co_await f.enable(false);
      flag = true;
    };
    auto task = run(*filter, done);
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // The 7 s time-out armed for this write fires on a finished write and does nothing; firing it
    // here keeps the clock's queue from growing over the run.
    handles.clock->advance(FilterSwitch::kWait);
  }
};

} // namespace

static void BM_EnableUnchanged(benchmark::State &state) {
  Root r(state.range(0) != 0);
  for (auto _ : state) r.enable();
  state.counters["ranges"] = kRanges;
  state.counters["servers"] = kServers;
}
BENCHMARK(BM_EnableUnchanged)->ArgName("persisted")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The write itself blocks on a pool thread and is private to the switch; these are its steps on this
// path, one at a time, to show where the time goes: the profile read and the vendor configuration built
// from it, the system's load of the saved filter (the sim's: its file parsed), the "filter.same" event.
static void BM_VendorConfiguration(benchmark::State &state) {
  Root r;
  for (auto _ : state) benchmark::DoNotOptimize(FilterSwitch::vendorConfiguration());
}
BENCHMARK(BM_VendorConfiguration)->Unit(benchmark::kMicrosecond);

static void BM_ReadProfile(benchmark::State &state) {
  Root r;
  for (auto _ : state) benchmark::DoNotOptimize(AppFiles::read<VPNProfile>(VPNProfile::kFile));
}
BENCHMARK(BM_ReadProfile)->Unit(benchmark::kMicrosecond);

static void BM_LogSame(benchmark::State &state) {
  Root r;
  for (auto _ : state) VPNLog::event(QStringLiteral("filter.same"));
}
BENCHMARK(BM_LogSame)->Unit(benchmark::kMicrosecond);

static void BM_FilterLoad(benchmark::State &state) {
  Root r;
  ContentFilter &filter = *r.platform->filter;
  for (auto _ : state)
    filter.load([](FilterState s, const std::optional<ContentFilter::Error> &) { benchmark::DoNotOptimize(s); });
}
BENCHMARK(BM_FilterLoad)->Unit(benchmark::kMicrosecond);
