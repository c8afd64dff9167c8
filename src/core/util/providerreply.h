#pragma once
// One provider message with its reply, for a main-thread coroutine:
//
//   auto waiting = providerReply(manager, bytes, clock, context);
//   const std::optional<QByteArray> reply = co_await waiting;
//
// The reply's bytes, or none when the message is refused, the reply carries no data, no reply has come
// within kProviderReplyWait on `clock` (a provider that never answers must not stall a poll loop), or
// `context` (a main-thread object) is destroyed first (resumed on a later main-loop turn, see
// callbackawait.h). A reply that comes after the time-out is dropped.
// The caller checks the session (isProviderSession) and the status before asking.
#include "core/util/callbackawait.h"
#include "platform/clock.h"
#include "platform/tunnelmanagers.h"

#include <QByteArray>
#include <chrono>
#include <memory>
#include <optional>

namespace tessel {

inline constexpr Clock::Duration kProviderReplyWait = std::chrono::seconds(5);

inline CallbackWait<std::optional<QByteArray>> providerReply(std::shared_ptr<TunnelManager> manager, QByteArray message,
                                                             Clock &clock, QObject *context) {
  using Reply = std::optional<QByteArray>;
  auto send = [manager = std::move(manager), message = std::move(message), &clock,
               context](CallbackWait<Reply>::Deliver deliver) {
    if (!manager->sendProviderMessage(message, deliver)) return false;
    // The timer holds only the wait's state; whichever of reply and time-out comes first counts.
    clock.singleShot(kProviderReplyWait, context, [deliver] { deliver(std::nullopt); });
    return true;
  };
  return awaitCallback<Reply>(context, std::nullopt, std::move(send));
}

} // namespace tessel
