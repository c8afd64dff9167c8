// The bundle signature check (ManifestSignature::check, the installer's `genuine`) on a synthetic bundle
// of 2,000 files and 100 MiB, against EVP SHA-256 over the same bytes in memory. The files are in the
// page cache (just written), as they are right after a copy to the staging folder.
//
// BM_Genuine           one full check per iteration (bytes/s over the files' bytes);
// BM_InMemorySha256    the same files' bytes hashed from memory, one digest per file;
// BM_GenuineVsMemory   both, alternately, in one run: counters genuine_MBps, memory_MBps and ratio
//                      (genuine / memory; the check must stay at 0.7 or more).
#include "platform/linux/manifestsignature.h"
#include "shared/bundlemanifest.h"
#include "shared/sha256.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <sys/stat.h>

using namespace tessel;

namespace {

constexpr int kFiles = 2000;
constexpr qint64 kBytes = 100LL << 20;
const QString kTeam = QStringLiteral("R4T8WQ2MZN");

struct Bundle {
  QTemporaryDir dir;
  QString path;
  std::vector<QByteArray> contents;
  qint64 total = 0;
  std::optional<codesign::SigningKey> key;

  Bundle() {
    path = dir.path() + QStringLiteral("/TesselVPN.app");
    std::mt19937_64 rng(42);
    // Sizes from 1 KiB to about twice the mean, scaled to exactly kBytes.
    std::vector<qint64> sizes(kFiles);
    qint64 sum = 0;
    for (qint64 &s : sizes) sum += s = 1024 + qint64(rng() % 100000);
    for (qint64 &s : sizes) total += s = s * kBytes / sum;
    sizes.back() += kBytes - total;
    total = kBytes;
    contents.reserve(kFiles);
    for (int i = 0; i < kFiles; ++i) {
      // 40 folders of 50 files, two levels deep, like resources and frameworks.
      const QString folder = path + QStringLiteral("/Contents/Resources/r%1/s%2").arg(i % 8).arg(i / 8 % 5);
      QDir().mkpath(folder);
      QByteArray bytes(sizes[std::size_t(i)], Qt::Uninitialized);
      for (qsizetype k = 0; k + 8 <= bytes.size(); k += 8) {
        const std::uint64_t v = rng();
        std::memcpy(bytes.data() + k, &v, 8);
      }
      QFile f(folder + QStringLiteral("/f%1.bin").arg(i));
      if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) qFatal("cannot write the bundle");
      f.close();
      contents.push_back(std::move(bytes));
    }
    QFile plist(path + QStringLiteral("/Contents/Info.plist"));
    if (!plist.open(QIODevice::WriteOnly)) qFatal("cannot write Info.plist");
    plist.write("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                "<string>app.tesselvpn</string></dict></plist>");
    plist.close();
    // Loose umasks aside: the bundle must be signable.
    QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    ::chmod(QFile::encodeName(path).constData(), 0755);
    while (it.hasNext()) {
      const QString p = it.next();
      ::chmod(QFile::encodeName(p).constData(), it.fileInfo().isDir() ? 0755 : 0644);
    }
    key = codesign::SigningKey::fromSeed(QByteArray(32, '\x07'));
    if (!key) qFatal("no key");
    if (auto why = codesign::signBundle(path, kTeam, *key)) qFatal("signing failed: %s", qPrintable(*why));
  }
};

Bundle &bundle() {
  static Bundle b;
  return b;
}

bool genuine(const Bundle &b) {
  static const ManifestSignature check(b.key->publicKey(), kTeam);
  return !check.check(b.path);
}

void hashInMemory(const Bundle &b) {
  for (const QByteArray &c : b.contents)
    benchmark::DoNotOptimize(sha256::ofBytes(c.constData(), std::size_t(c.size())));
}

void BM_Genuine(benchmark::State &state) {
  const Bundle &b = bundle();
  if (!genuine(b)) {
    state.SkipWithError("the synthetic bundle is not genuine");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(genuine(b));
  state.SetBytesProcessed(state.iterations() * b.total);
}
BENCHMARK(BM_Genuine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InMemorySha256(benchmark::State &state) {
  const Bundle &b = bundle();
  for (auto _ : state) hashInMemory(b);
  state.SetBytesProcessed(state.iterations() * b.total);
}
BENCHMARK(BM_InMemorySha256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GenuineVsMemory(benchmark::State &state) {
  const Bundle &b = bundle();
  using Clock = std::chrono::steady_clock;
  double checkSeconds = 0, memorySeconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!genuine(b)) {
      state.SkipWithError("the synthetic bundle is not genuine");
      return;
    }
    const auto t1 = Clock::now();
    hashInMemory(b);
    const auto t2 = Clock::now();
    checkSeconds += std::chrono::duration<double>(t1 - t0).count();
    memorySeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double mb = double(b.total) * double(state.iterations()) / 1e6;
  state.counters["genuine_MBps"] = mb / checkSeconds;
  state.counters["memory_MBps"] = mb / memorySeconds;
  state.counters["ratio"] = memorySeconds / checkSeconds;
}
BENCHMARK(BM_GenuineVsMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

} // namespace
