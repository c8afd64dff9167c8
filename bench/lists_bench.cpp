// Route and block lists: the line scanner against GNU grep on the same data, coverage lookups, the
// end-to-end exclusion filter, and the plausibility test of a downloaded list.
#include "core/lists/blocklist.h"
#include "core/lists/listurl.h"
#include "core/lists/servicebook.h"
#include "core/lists/utf8.h"
#include "core/state/appfiles.h"
#include "listsdata.h"
#include "platform/sim/simplatform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>

using namespace tessel;

namespace {

constexpr std::size_t kListBytes = 1'500'000;
constexpr int kRepeat = 100; // ~150 MB for the comparison with grep
const char *const kGrepPattern = "^[a-z0-9-]+(\\.[a-z0-9-]+)+$";

const QByteArray &list() {
  static const QByteArray l = bench::domainList(kListBytes);
  return l;
}

const QByteArray &bigList() {
  static const QByteArray b = list().repeated(kRepeat);
  return b;
}

// The big list on disk, for grep.
const QString &bigListFile() {
  static QTemporaryDir dir;
  static const QString path = [] {
    const QString p = dir.path() + QStringLiteral("/list.txt");
    QFile f(p);
    if (!f.open(QIODevice::WriteOnly) || f.write(bigList()) != bigList().size())
      qFatal("cannot write %s", qPrintable(p));
    return p;
  }();
  return path;
}

// A sim platform under a temporary root, installed for one benchmark.
struct Root {
  QTemporaryDir dir;
  std::unique_ptr<Platform> platform = makeSimPlatform(dir.path());
  Root() { Platform::install(platform.get()); }
  ~Root() { Platform::install(nullptr); }
  QString container() const { return *platform->paths->groupContainer(); }
};

void writeFile(const QString &path, const QByteArray &bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) qFatal("cannot write %s", qPrintable(path));
}

} // namespace

static void BM_Names(benchmark::State &state) {
  const QByteArray &text = state.range(0) == 1 ? list() : bigList();
  std::size_t count = 0;
  for (auto _ : state) {
    BlockList::NameList names = BlockList::names(text);
    count = names.size();
    benchmark::DoNotOptimize(names);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
  state.counters["names"] = double(count);
  state.counters["bytes"] = double(text.size());
}
BENCHMARK(BM_Names)->Arg(1)->ArgName("list_1_5MB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Names)->Arg(kRepeat)->ArgName("list_150MB")->Unit(benchmark::kMillisecond);

// GNU grep counting the lines that match the line rule, on the 150 MB file, in the C locale (its fastest
// form; under a UTF-8 locale this grep is about 35 times slower). Time is wall-clock of the subprocess.
static void BM_GrepCount(benchmark::State &state) {
  const QString &file = bigListFile();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
  long long matches = -1;
  for (auto _ : state) {
    QProcess grep;
    grep.setProcessEnvironment(env);
    grep.start(QStringLiteral("grep"), {QStringLiteral("-cE"), QString::fromLatin1(kGrepPattern), file});
    if (!grep.waitForFinished(-1) || grep.exitStatus() != QProcess::NormalExit) {
      state.SkipWithError("grep did not run");
      return;
    }
    matches = grep.readAllStandardOutput().trimmed().toLongLong();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * bigList().size());
  state.counters["names"] = double(matches);
  state.counters["bytes"] = double(bigList().size());
}
BENCHMARK(BM_GrepCount)
    ->Arg(kRepeat)
    ->ArgName("list_150MB")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

static void BM_NameSetBuild(benchmark::State &state) {
  for (auto _ : state) {
    BlockList::NameSet set(BlockList::names(list()));
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_NameSetBuild)->Unit(benchmark::kMillisecond);

// 1,000 domains (listed, subdomains of listed, unrelated) against a prepared set of the list's names.
static void BM_Covers1000(benchmark::State &state) {
  const BlockList::NameSet set(BlockList::names(list()));
  const QStringList domains = bench::lookupDomains(list(), 1000);
  int covered = 0;
  for (auto _ : state) {
    covered = 0;
    for (const QString &d : domains) covered += BlockList::covers(d, set) ? 1 : 0;
    benchmark::DoNotOptimize(covered);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * domains.size());
  state.counters["covered"] = covered;
}
BENCHMARK(BM_Covers1000)->Unit(benchmark::kMicrosecond);

// Reading "blocked.txt" (1.5 MB) from the container, building the set and filtering 60 exclusions, half
// of them covered, then writing "overrides.json": what every start and every list refresh does.
static void BM_DroppingCovered(benchmark::State &state) {
  Root root;
  writeFile(root.container() + QStringLiteral("/blocked.txt"), list());
  const QStringList domains = bench::lookupDomains(list(), 60, 7);
  Overrides o;
  for (int i = 0; i < domains.size(); ++i)
    o.mine.push_back(UserExclusion{QString::number(i), QStringLiteral("domain"), domains[i], QString(), true});
  for (int i = 0; i < 10; ++i)
    o.mine.push_back(UserExclusion{QStringLiteral("c%1").arg(i), QStringLiteral("cidr"),
                                   QStringLiteral("10.%1.0.0/16").arg(i), QString(), true});
  std::size_t kept = 0;
  for (auto _ : state) {
    Overrides out = BlockList::droppingCovered(o, *root.platform->bundle);
    kept = out.mine.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["entries"] = double(o.mine.size());
  state.counters["kept"] = double(kept);
}
BENCHMARK(BM_DroppingCovered)->Unit(benchmark::kMillisecond);

static void BM_ReadStoredList(benchmark::State &state) {
  Root root;
  writeFile(root.container() + QStringLiteral("/blocked.txt"), list());
  for (auto _ : state) {
    BlockList::NameList names = BlockList::read(*root.platform->bundle);
    benchmark::DoNotOptimize(names);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * list().size());
}
BENCHMARK(BM_ReadStoredList)->Unit(benchmark::kMillisecond);

// The names as the lists screen receives them (one QString each).
static void BM_SharedNamesStringList(benchmark::State &state) {
  const BlockList::NameList names = BlockList::names(list());
  for (auto _ : state) {
    QStringList l = names.toStringList();
    benchmark::DoNotOptimize(l);
  }
}
BENCHMARK(BM_SharedNamesStringList)->Unit(benchmark::kMillisecond);

static void BM_Accepts(benchmark::State &state) {
  const QByteArray &body = list();
  bool ok = false;
  for (auto _ : state) {
    ok = ListURL::accepts(body);
    benchmark::DoNotOptimize(ok);
  }
  if (!ok) state.SkipWithError("list refused");
  state.SetBytesProcessed(int64_t(state.iterations()) * body.size());
}
BENCHMARK(BM_Accepts)->Unit(benchmark::kMicrosecond);

// The worst plausible body: names only at the very end, so the whole body is scanned.
static void BM_AcceptsNameAtEnd(benchmark::State &state) {
  QByteArray body(QByteArray("#").repeated(int(kListBytes) - 7));
  body += "\na.com\n";
  bool ok = false;
  for (auto _ : state) {
    ok = ListURL::accepts(body);
    benchmark::DoNotOptimize(ok);
  }
  if (!ok) state.SkipWithError("body refused");
  state.SetBytesProcessed(int64_t(state.iterations()) * body.size());
}
BENCHMARK(BM_AcceptsNameAtEnd)->Unit(benchmark::kMicrosecond);

static void BM_Utf8Valid(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(Utf8::isValid(list()));
  state.SetBytesProcessed(int64_t(state.iterations()) * list().size());
}
BENCHMARK(BM_Utf8Valid)->Unit(benchmark::kMicrosecond);

// The lists screen's grouping of the 91,670 names of the 1.5 MB list (none of them a catalog domain, so
// every one is a leftover, sorted), and of the same names after the shipped list's 151. The time is the
// call; the release of its result (one row per leftover) is timed apart as "free_ms".
static void BM_Sections(benchmark::State &state) {
  QStringList names; // the catalog is built here, outside the timing
  if (state.range(0) == 1)
    for (const auto &section : ServiceBook::catalog())
      for (const auto &service : section.services) names += service.domains;
  (void)ServiceBook::catalog();
  names += BlockList::names(list()).toStringList();
  std::size_t rows = 0;
  double freeing = 0;
  for (auto _ : state) {
    auto shown = std::make_unique<std::vector<ServiceBook::Shown>>(ServiceBook::sections(names));
    state.PauseTiming();
    rows = 0;
    for (const auto &s : *shown) rows += s.rows.size();
    const auto t0 = std::chrono::steady_clock::now();
    shown.reset();
    freeing += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.ResumeTiming();
  }
  state.counters["names"] = double(names.size());
  state.counters["rows"] = double(rows);
  state.counters["free_ms"] = freeing / double(state.iterations());
}
BENCHMARK(BM_Sections)->Arg(0)->ArgName("leftovers_only")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sections)->Arg(1)->ArgName("with_catalog")->Unit(benchmark::kMillisecond);
