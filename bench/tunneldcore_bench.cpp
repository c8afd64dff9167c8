// The tunnel service's own share of a connect, without the kernel: decoding a start request that
// carries the lists, and the core's start on recording fakes (profile, entries, the route set and the
// guard's union), with 90,000 ranges (the service's list) and at the cap of 262,144 prefixes.
#include "tunneld/fakes.h"
#include "tunneld/protocol.h"

#include <benchmark/benchmark.h>

using namespace tessel::tunneld;
using namespace tessel::tunneld::test;

namespace {

std::string rangesText(int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += std::to_string(10 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) +
            ".0/24\n";
  return text;
}

std::string startLine(int count) {
  return json({{"id", 1}, {"op", "start"}, {"lists", listsJson(rangesText(count), "192.0.2.1\n")}}).dump();
}

void decodeStart(benchmark::State &state) {
  const std::string line = startLine(int(state.range(0)));
  for (auto _ : state) {
    auto r = decodeRequest(line);
    benchmark::DoNotOptimize(r);
  }
  state.counters["line_bytes"] = double(line.size());
}
BENCHMARK(decodeStart)->Arg(90000)->Arg(262143)->Unit(benchmark::kMillisecond);

// One start and stop on the fakes: the request decoded, the profile checked, routes and guard computed.
void startOnFakes(benchmark::State &state) {
  const std::string line = startLine(int(state.range(0)));
  QTemporaryDir dir;
  Rig rig(dir);
  const ClientId c = rig.client(1500);
  rig.prepare(c, configurationJson(profileJson(nullptr, nullptr)));
  for (auto _ : state) {
    rig.service->handleLine(c, line);
    if (rig.routes.installed.size() < std::size_t(state.range(0))) state.SkipWithError("not started");
    rig.request(c, {{"op", "stop"}});
    rig.lines[c].clear();
  }
}
BENCHMARK(startOnFakes)->Arg(90000)->Arg(262143)->Unit(benchmark::kMillisecond);

} // namespace
