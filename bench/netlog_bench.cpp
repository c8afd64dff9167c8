// Trimming the network record queue: 10,000 records read, filtered by hour and written back, with half of
// them past the cut-off (so the write happens every time).
#include "core/netlog/netlog.h"
#include "core/state/appfiles.h"
#include "platform/sim/simplatform.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace tessel;

namespace {

// The destructor body uninstalls the platform before the members are destroyed. As platform is
// declared after dir, it goes first, while its folder still exists.
struct Root {
  QTemporaryDir dir;
  std::unique_ptr<Platform> platform = makeSimPlatform(dir.path());
  Root() { Platform::install(platform.get()); }
  ~Root() { Platform::install(nullptr); }
};

// Even indexes get oldHour and odd ones newHour, so records to drop and to keep alternate; count /
// 2, rounded down, carry newHour, which is 5,000 of 10,000.
std::vector<NetRecord> queueOf(int count, const QString &oldHour, const QString &newHour) {
  std::vector<NetRecord> out;
  out.reserve(size_t(count));
  for (int i = 0; i < count; ++i)
    out.push_back(NetRecord{.v = 1,
                            .hour = i % 2 ? newHour : oldHour,
                            .net = QStringLiteral("wifi:%1").arg(i % 97),
                            .verdict = QStringLiteral("open"),
                            .allowed = i % 3 == 0,
                            .control = false,
                            .entry = i % 5 == 0,
                            .platform = QStringLiteral("linux"),
                            .build = 4211,
                            .ip = QStringLiteral("192.0.2.%1").arg(i % 250)});
  return out;
}

} // namespace

static void BM_TrimQueue(benchmark::State &state) {
  Root root;
  const int count = int(state.range(0));
  const auto records = queueOf(count, QStringLiteral("2025-11-01T10"), QStringLiteral("2025-12-31T10"));
  // Lies between the two hours passed to queueOf, so the November records are dropped and the
  // December ones kept.
  const QString cutoff = QStringLiteral("2025-12-02T00");
  qsizetype bytes = 0;
  for (auto _ : state) {
    // The previous trim left the queue halved, so the full set is written again before each pass,
    // outside the timing.
    state.PauseTiming();
    (void)NetQueue::write(records);
    state.ResumeTiming();
    if (!NetLog::trim(cutoff)) state.SkipWithError("queue did not decode");
  }
  // Looks at what the last trim left, so a trim that keeps too much or too little is reported as
  // an error.
  if (NetQueue::read().records.size() != size_t(count / 2)) state.SkipWithError("wrong number kept");
  // The size after trimming, from the first folder; it stays 0 if the file cannot be read.
  if (const auto b = AppFiles::readBytesIn(AppFiles::folders().first(), NetQueueFile::kName)) bytes = b->size();
  state.counters["kept_file_bytes"] = double(bytes);
}
BENCHMARK(BM_TrimQueue)->Arg(10000)->Unit(benchmark::kMillisecond);
