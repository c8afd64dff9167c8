// Taking a list answer of the report service: 20 answered items against 24 stored cards, everything
// a refresh does after the answer has arrived and before the acknowledgements go out (decoding the
// answer, each card written under the lock, the notifications and the signal, the cards read back).
#include "core/reports/reportinbox.h"
#include "core/state/appfiles.h"
#include "core/util/json.h"
#include "platform/platform.h"
#include "platform/sim/simplatform.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace tessel;

namespace {

constexpr int kCards = 24;
constexpr int kItems = 20;

QByteArray storedCards() {
  Json cards = Json::array();
  for (int i = 0; i < kCards; ++i)
    cards.push_back(ReportCard{QStringLiteral("r-%1").arg(i), QStringLiteral("Не открывается сайт номер %1").arg(i),
                               false, true, 1.7e9 + i, QString()}
                        .toJson());
  return json::encode(cards);
}

QByteArray listAnswer() {
  Json items = Json::array();
  for (int i = 0; i < kItems; ++i)
    items.push_back(Json{{"id", QStringLiteral("r-%1").arg(i).toStdString()},
                         {"text", "Добавили домены сайта в список, проверьте ещё раз."},
                         {"confirmed", true},
                         {"domains", Json::array({"example.com", "cdn.example.com"})},
                         {"trace", ""}});
  return json::encode(Json{{"slots", kCards - kItems}, {"items", items}});
}

void BM_TakeListAnswer(benchmark::State &state) {
  QTemporaryDir dir;
  auto platform = makeSimPlatform(dir.path());
  Platform::install(platform.get());
  const QByteArray cards = storedCards();
  const QByteArray answer = listAnswer();
  {
    ReportInbox inbox(*platform);
    for (auto _ : state) {
      state.PauseTiming();
      AppFiles::writeData(cards, ReportInbox::kFile);
      state.ResumeTiming();
      const auto box = json::decode<ReportBox>(answer);
      const auto taken = inbox.takeAll(box->items);
      const auto stored = std::count(taken.begin(), taken.end(), ReportInbox::Take::Stored);
      benchmark::DoNotOptimize(inbox.read());
      if (stored != kItems) state.SkipWithError("not every answer was stored");
    }
  }
  Platform::install(nullptr);
}
BENCHMARK(BM_TakeListAnswer)->Unit(benchmark::kMillisecond);

} // namespace
