#include "trafficcounters.h"

#include "core/tunnel/tunnelcontract.h"
#include "core/util/json.h"
#include "core/util/providerreply.h"
#include "platform/tunnelmanagers.h"

#include <cstdint>

namespace tessel {

std::optional<TrafficCounters::Counts> TrafficCounters::decode(const QByteArray &reply) {
  const auto j = json::parse(reply);
  if (!j || !j->is_object()) return std::nullopt;
  const auto rx = j->find("rx");
  const auto tx = j->find("tx");
  // Only the parser's unsigned integers: a negative number is a signed one, and an integer beyond
  // 2^64-1 arrives as a float, so neither can be clamped or rounded into a count.
  if (rx == j->end() || tx == j->end() || !rx->is_number_unsigned() || !tx->is_number_unsigned()) return std::nullopt;
  return Counts{rx->get<std::uint64_t>(), tx->get<std::uint64_t>()};
}

QCoro::Task<TrafficCounters::Counts> TrafficCounters::read(std::shared_ptr<TunnelManager> manager, int status,
                                                           Clock &clock, QObject *context) {
  if (status != int(TunnelStatus::Connected) || !manager || !manager->isProviderSession()) co_return Counts{};
  auto waiting = providerReply(std::move(manager), TunnelContract::kStatsPoll, clock, context);
  const std::optional<QByteArray> reply = co_await waiting;
  if (!reply) co_return Counts{};
  co_return decode(*reply).value_or(Counts{});
}

} // namespace tessel
