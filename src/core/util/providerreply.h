#pragma once
// One provider message with its reply, for a main-thread coroutine:
//
//   auto waiting = providerReply(manager, bytes, context);
//   const std::optional<QByteArray> reply = co_await waiting;
//
// The reply's bytes, or none when the message is refused, the reply carries no data, or `context` (a
// main-thread object) is destroyed first (resumed on a later main-loop turn, see callbackawait.h).
// The caller checks the session (isProviderSession) and the status before asking.
#include "core/util/callbackawait.h"
#include "platform/tunnelmanagers.h"

#include <QByteArray>
#include <memory>
#include <optional>

namespace tessel {

inline CallbackWait<std::optional<QByteArray>> providerReply(std::shared_ptr<TunnelManager> manager, QByteArray message,
                                                             QObject *context) {
  using Reply = std::optional<QByteArray>;
  auto send = [manager = std::move(manager), message = std::move(message)](CallbackWait<Reply>::Deliver deliver) {
    return manager->sendProviderMessage(message, std::move(deliver));
  };
  return awaitCallback<Reply>(context, std::nullopt, std::move(send));
}

} // namespace tessel
