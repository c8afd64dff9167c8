// The self-update's digest and download: SHA-256 of a page-cached 256 MiB file (the 1 MiB reused
// buffer of sha256::ofFile) against SHA-256 of the same bytes already in memory, in one program; the
// peak memory growth while the thread pool hashes 1 GiB; and a whole update run over loopback HTTPS that
// downloads, checks and opens a 256 MiB image.
//
// Files go to the temporary folder (TMPDIR): point it at a tmpfs or a disk with 1.3 GiB free.
#include "core/update/macupdate.h"
#include "platform/platform.h"
#include "platform/sim/simplatform.h"
#include "shared/sha256.h"
#include "testcerts.h"
#include "testhttpsserver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <fstream>
#include <qcoro/qcorotask.h>

using namespace tessel;

namespace {

constexpr qint64 kMiB = 1 << 20;

QByteArray pattern(qint64 size) {
  QByteArray b(size, Qt::Uninitialized);
  quint32 x = 2463534242u;
  for (qint64 i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = char(x);
  }
  return b;
}

// A file of `mib` MiB written from one repeated 1 MiB piece, then read once so it is in the page cache.
QString makeFile(const QTemporaryDir &dir, const QString &name, int mib) {
  const QString path = dir.filePath(name);
  const QByteArray piece = pattern(kMiB);
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return {};
  for (int i = 0; i < mib; ++i) f.write(piece);
  f.close();
  std::vector<char> buffer;
  (void)sha256::ofFile(path, buffer);
  return path;
}

QTemporaryDir &scratch() {
  static QTemporaryDir dir;
  return dir;
}

qint64 statusKiB(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field) + 1));
  return -1;
}

void BM_Sha256OfFile256MiB(benchmark::State &state) {
  static const QString path = makeFile(scratch(), QStringLiteral("256.bin"), 256);
  std::vector<char> buffer;
  for (auto _ : state) {
    const auto digest = sha256::ofFile(path, buffer);
    if (!digest) state.SkipWithError("no digest");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * 256 * kMiB);
}

void BM_Sha256InMemory256MiB(benchmark::State &state) {
  QByteArray bytes;
  for (int i = 0; i < 256; ++i) bytes.append(pattern(kMiB)); // the file's bytes
  for (auto _ : state) benchmark::DoNotOptimize(sha256::ofBytes(bytes.constData(), size_t(bytes.size())));
  state.SetBytesProcessed(state.iterations() * 256 * kMiB);
}

// Peak resident memory growth (VmHWM reset through clear_refs) while the thread pool hashes 1 GiB.
void BM_Sha256Of1GiBPeakGrowth(benchmark::State &state) {
  const QString path = makeFile(scratch(), QStringLiteral("1g.bin"), 1024);
  for (auto _ : state) {
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";
    }
    const qint64 before = statusKiB("VmRSS:");
    auto future = MacUpdate::sha256Of(path, std::make_shared<std::vector<char>>());
    const auto digest = future.result();
    const qint64 peak = statusKiB("VmHWM:");
    if (!digest) state.SkipWithError("no digest");
    state.counters["peakGrowthKiB"] = double(peak - before);
  }
  state.SetBytesProcessed(state.iterations() * 1024 * kMiB);
  QFile::remove(path);
}

// One MacUpdate::run() against a loopback HTTPS server holding a 256 MiB image: manifest, streamed
// download into the caches folder, size and digest, the move, the second digest, the open.
void BM_UpdateRun256MiBLoopback(benchmark::State &state) {
  const standin::TestCerts certs;
  standin::TestHttpsServer server(certs.local());
  if (!server.start()) {
    state.SkipWithError("server did not start");
    return;
  }
  QByteArray image;
  for (int i = 0; i < 256; ++i) image.append(pattern(kMiB));
  const std::string sha = sha256::toHex(sha256::ofBytes(image.constData(), size_t(image.size()))).toStdString();
  server.on("GET", "/TesselVPN.dmg", standin::HttpResponse::text(200, image.toStdString(), "application/octet-stream"));
  image.clear();
  server.on("GET", "/mac-update.json",
            standin::HttpResponse::json(200, R"({"build":101,"files":{"mac":{"url":")" + server.url() +
                                                 R"(/TesselVPN.dmg","sha256":")" + sha + R"(","size":268435456}}})"));
  const QString caFile = scratch().filePath(QStringLiteral("ca.pem"));
  std::ofstream(caFile.toStdString()) << certs.ca().certPem;
  QTemporaryDir root(scratch().filePath(QStringLiteral("root-XXXXXX")));
  auto platform = makeSimPlatform(root.path());
  platform->settings.serviceOrigin = QString::fromStdString(server.url());
  platform->settings.caFile = caFile;
  Platform::install(platform.get());
  for (auto _ : state) {
    bool done = false;
    std::optional<QString> note;
    auto task = [&]() -> QCoro::Task<> {
      note = co_await MacUpdate::run(*platform);
      done = true;
    };
    (void)task();
    QDeadlineTimer deadline(120000);
    while (!done && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!done || note) state.SkipWithError("the run did not succeed");
  }
  state.SetBytesProcessed(state.iterations() * 256 * kMiB);
  Platform::install(nullptr);
  server.stop();
}

} // namespace

BENCHMARK(BM_Sha256OfFile256MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Sha256InMemory256MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Sha256Of1GiBPeakGrowth)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_UpdateRun256MiBLoopback)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
