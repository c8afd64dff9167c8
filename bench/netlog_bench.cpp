// Trimming the network record queue: 10,000 records read, filtered by hour and written back, with half of
// them past the cut-off (so the write happens every time); and sending it, against curl.
#include "core/netlog/netlog.h"
#include "core/state/appfiles.h"
#include "platform/sim/simplatform.h"
#include "testcerts.h"
#include "testhttpsserver.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <fstream>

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

// Sending the queue: one POST per record, each over a client of its own (a new TLS connection), to a
// loopback HTTPS server, against curl making a new TLS connection per request to the same server in
// the same run. Per-record wall time.
namespace {

struct Service {
  standin::TestCerts certs;
  standin::TestHttpsServer server{certs.local()};
  QTemporaryDir dir;
  QString caFile;
  QString bodyFile;
  Service() {
    server.on("POST", "/api/netlog", standin::HttpResponse::empty(200));
    server.start();
    caFile = dir.filePath(QStringLiteral("ca.pem"));
    std::ofstream(caFile.toStdString()) << certs.ca().certPem;
    bodyFile = dir.filePath(QStringLiteral("record.json"));
    std::ofstream(bodyFile.toStdString())
        << json::encode(queueOf(1, {}, QStringLiteral("2025-12-31T10")).front().toJson()).toStdString();
  }
  QString url() const { return QString::fromStdString(server.url()) + QStringLiteral("/api/netlog"); }
};

Service &service() {
  static Service s;
  return s;
}

// curl with the same request: POST, the record as body, Content-Type, the test CA.
QStringList curlArguments(const Service &s) {
  return {QStringLiteral("-sS"),
          QStringLiteral("-o"),
          QStringLiteral("/dev/null"),
          QStringLiteral("--cacert"),
          s.caFile,
          QStringLiteral("-H"),
          QStringLiteral("Content-Type: application/json"),
          QStringLiteral("--data-binary"),
          QLatin1Char('@') + s.bodyFile};
}

} // namespace

static void BM_FlushPerRecord(benchmark::State &state) {
  Service &s = service();
  const int count = int(state.range(0));
  Root root;
  root.platform->settings.serviceOrigin = QString::fromStdString(s.server.url());
  root.platform->settings.caFile = s.caFile;
  NetLog log(*root.platform);
  // Records of the current hour, all distinct.
  const QString hour = NetLog::hourStamp(root.platform->clock->now());
  std::vector<NetRecord> records = queueOf(count, hour, hour);
  for (int i = 0; i < count; ++i) records[size_t(i)].net = QStringLiteral("wifi:%1").arg(i);
  const std::size_t before = s.server.requestCount();
  const std::size_t connectionsBefore = s.server.connections().size();
  std::size_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)NetQueue::write(records);
    state.ResumeTiming();
    QEventLoop loop;
    QObject::connect(&log, &NetLog::runEnded, &loop, &QEventLoop::quit);
    log.flush();
    loop.exec();
    sent += size_t(count);
  }
  if (!NetQueue::read().records.empty()) state.SkipWithError("records left in the queue");
  if (s.server.requestCount() - before != sent) state.SkipWithError("wrong number of requests");
  // A new connection per record, none opened in vain.
  if (s.server.connections().size() - connectionsBefore != sent) state.SkipWithError("not one connection per record");
  state.counters["per_record_ms"] = benchmark::Counter(double(state.iterations()) * count / 1000.0,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FlushPerRecord)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// One curl process per record: a new process, a new TLS connection, one request.
static void BM_CurlProcessPerRecord(benchmark::State &state) {
  Service &s = service();
  const QStringList args = curlArguments(s) << s.url();
  for (auto _ : state) {
    QProcess curl;
    curl.start(QStringLiteral("curl"), args);
    if (!curl.waitForFinished(10000) || curl.exitCode() != 0) state.SkipWithError("curl failed");
  }
  state.counters["per_record_ms"] = benchmark::Counter(double(state.iterations()) / 1000.0,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CurlProcessPerRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

// One curl process for `count` requests, each on a new TLS connection (the server closes after each
// answer): curl's own cost of a new connection, without its process start.
static void BM_CurlNewConnectionPerRecord(benchmark::State &state) {
  Service &s = service();
  const int count = int(state.range(0));
  QStringList args = curlArguments(s);
  args << QStringLiteral("-H") << QStringLiteral("Connection: close");
  for (int i = 0; i < count; ++i) {
    if (i > 0)
      args << QStringLiteral("--next") << curlArguments(s) << QStringLiteral("-H")
           << QStringLiteral("Connection: close");
    args << s.url();
  }
  const std::size_t connectionsBefore = s.server.connections().size();
  for (auto _ : state) {
    QProcess curl;
    curl.start(QStringLiteral("curl"), args);
    if (!curl.waitForFinished(30000) || curl.exitCode() != 0) state.SkipWithError("curl failed");
  }
  if (s.server.connections().size() - connectionsBefore != size_t(state.iterations()) * size_t(count))
    state.SkipWithError("curl reused a connection");
  state.counters["per_record_ms"] = benchmark::Counter(double(state.iterations()) * count / 1000.0,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CurlNewConnectionPerRecord)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();
