// Decoding a reply whose object has very many members: a gateway session answer padded with unknown
// keys ("k0000000":100, ..., 15 bytes a member), decoded as the client decodes it (parse, then the
// record's fields). 80,000 keys are 1.2 MB, 2,333,333 keys 35 MB. For comparison, the same parse into
// nlohmann's plain insertion-ordered object, which searches its members linearly.
#include "core/gate/gaterecords.h"
#include "core/util/json.h"

#include <benchmark/benchmark.h>
#include <cstdio>

using namespace tessel;

namespace {

QByteArray paddedSession(int keys) {
  QByteArray text = R"({"userId":"u-1","privateKey":"cHJpdmF0ZQ==","address":"10.97.0.2/32",)";
  text.reserve(qsizetype(keys) * 15 + 256);
  char member[40];
  for (int i = 0; i < keys; ++i) {
    const int n = std::snprintf(member, sizeof member, "\"k%07d\":%03d,", i, 100 + i % 900);
    text.append(member, n);
  }
  text += R"("names":["chatgpt.com"],"ranges":["10.0.0.0/8"],"message":"ok"})";
  return text;
}

} // namespace

static void BM_DecodeWideReply(benchmark::State &state) {
  const QByteArray body = paddedSession(int(state.range(0)));
  for (auto _ : state) {
    auto session = json::decode<GateSession>(body);
    if (!session || session->userId != QLatin1String("u-1")) state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(session);
  }
  state.counters["bytes"] = double(body.size());
  state.SetBytesProcessed(qint64(state.iterations()) * body.size());
}
BENCHMARK(BM_DecodeWideReply)->Arg(80000)->Arg(2333333)->Unit(benchmark::kMillisecond);

static void BM_ParseWideReplyLinearSearch(benchmark::State &state) {
  const QByteArray body = paddedSession(int(state.range(0)));
  for (auto _ : state) {
    auto j = nlohmann::ordered_json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
    benchmark::DoNotOptimize(j);
  }
  state.counters["bytes"] = double(body.size());
}
// One run each: at 80,000 keys this alone takes seconds.
BENCHMARK(BM_ParseWideReplyLinearSearch)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(80000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
