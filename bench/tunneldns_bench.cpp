// The tunnel service's DNS parts on their own: the listed-name lookup with 90,000 names (goal: 1 us at
// most per lookup), building that lookup, parsing a query and an answer, and the learned table's step
// at its cap.
#include "tunneld/dns_learned.h"
#include "tunneld/dns_message.h"
#include "tunneld/dns_names.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

using namespace tessel::tunneld::dns;

namespace {

// Names like the block list's: one to three labels under a common top-level domain.
std::string randomName(std::mt19937 &rng) {
  static const char *tlds[] = {"com", "net", "org", "ru", "info", "xn--p1ai"};
  std::uniform_int_distribution<int> len(4, 14), letter(0, 25), depth(0, 2), tld(0, 5);
  std::string n;
  for (int d = depth(rng); d >= 0; --d) {
    for (int i = len(rng); i > 0; --i) n.push_back(char('a' + letter(rng)));
    n.push_back('.');
  }
  return n + tlds[tld(rng)];
}

struct NamesFixture {
  std::vector<std::string> listed, asked;
  std::string text;
  NamesFixture() {
    std::mt19937 rng(23);
    for (int i = 0; i < 90000; ++i) {
      listed.push_back(randomName(rng));
      text += listed.back() + "\n";
    }
    // Half subdomains of listed names, half names not listed (with as many labels).
    for (int i = 0; i < 4096; ++i)
      asked.push_back(i % 2 ? "www.cdn." + listed[std::size_t(i) * 17 % listed.size()] : "www.cdn." + randomName(rng));
  }
};
const NamesFixture &names() {
  static const NamesFixture f;
  return f;
}

std::vector<std::uint8_t> query(const std::string &name, std::uint16_t type) {
  std::vector<std::uint8_t> m = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1};
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t dot = name.find('.', at);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(std::uint8_t(dot - at));
    m.insert(m.end(), name.begin() + std::ptrdiff_t(at), name.begin() + std::ptrdiff_t(dot));
    at = dot + 1;
  }
  m.push_back(0);
  m.insert(m.end(), {std::uint8_t(type >> 8), std::uint8_t(type), 0, 1});
  m.insert(m.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0}); // OPT, 4096 bytes
  return m;
}

void buildLookup(benchmark::State &state) {
  const std::vector<std::string> exclusions = {"excluded.ru"};
  for (auto _ : state) {
    ListedNames n(names().text, exclusions);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(buildLookup)->Unit(benchmark::kMillisecond);

void lookupText(benchmark::State &state) {
  const std::vector<std::string> exclusions;
  const ListedNames n(names().text, exclusions);
  const auto &asked = names().asked;
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += n.listed(asked[i++ & 4095]);
  }
  benchmark::DoNotOptimize(hits);
  state.counters["listed_share"] = double(hits) / double(state.iterations());
}
BENCHMARK(lookupText);

// The forwarder's own path: the question's name as parsed.
void lookupParsed(benchmark::State &state) {
  const std::vector<std::string> exclusions;
  const ListedNames n(names().text, exclusions);
  std::vector<Query> parsed(4096);
  for (std::size_t k = 0; k < parsed.size(); ++k) {
    const auto m = query(names().asked[k], type::A);
    if (parseQuery(m, parsed[k]) != Fault::None) state.SkipWithError("query does not parse");
  }
  std::size_t i = 0, hits = 0;
  for (auto _ : state) hits += n.listed(parsed[i++ & 4095].question.name);
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(lookupParsed);

void parseAQuery(benchmark::State &state) {
  const auto m = query("www.cdn.example.com", type::A);
  Query q;
  for (auto _ : state) {
    benchmark::DoNotOptimize(parseQuery(m, q));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(parseAQuery);

// An answer as a CDN gives it: a CNAME and eight A records, compressed, with an OPT.
void parseAnAnswer(benchmark::State &state) {
  std::vector<std::uint8_t> m = query("www.example.com", type::A);
  m.resize(m.size() - 11); // the OPT goes to the end again
  m[2] = 0x81;
  m[3] = 0x80;
  m[7] = 9;
  const std::uint8_t cname[] = {0xC0, 12,  0,   5,   0,   1, 0,   0,   0,   60,   0, 11,
                                4,    'e', 'd', 'g', 'e', 3, 'c', 'd', 'n', 0xC0, 16};
  const std::size_t target = m.size() + 12;
  m.insert(m.end(), std::begin(cname), std::end(cname));
  for (int k = 0; k < 8; ++k) {
    const std::uint8_t a[] = {0xC0, std::uint8_t(target), 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 198, 18, 0, std::uint8_t(k)};
    m.insert(m.end(), std::begin(a), std::end(a));
  }
  m.insert(m.end(), {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0});
  Answer a;
  if (parseAnswer(m, a) != Fault::None || a.aCount != 8) state.SkipWithError("answer does not parse");
  for (auto _ : state) {
    benchmark::DoNotOptimize(parseAnswer(m, a));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(parseAnAnswer);

// One answer of one address at the default cap: a new one (evicting the least recently answered), or
// one refreshed.
void learnedStep(benchmark::State &state) {
  const bool fresh = state.range(0) != 0;
  LearnedAddresses t;
  LearnedDiff d;
  d.added.reserve(4);
  d.removed.reserve(4);
  std::uint32_t next = 0;
  for (; next < kDefaultLearnedCap; ++next)
    t.answered(std::vector<ARecord>{{next * 2654435761u, 60}}, std::chrono::milliseconds(next), d);
  std::uint32_t k = 0;
  for (auto _ : state) {
    d.clear();
    const std::uint32_t which = fresh ? next++ : std::uint32_t(k++ % kDefaultLearnedCap);
    const ARecord r{which * 2654435761u, 60};
    t.answered(std::span(&r, 1), std::chrono::milliseconds(next + k), d);
  }
  benchmark::DoNotOptimize(d);
}
BENCHMARK(learnedStep)->Arg(1)->Arg(0)->ArgNames({"new"});

} // namespace
