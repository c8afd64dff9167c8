#include "tunnelcontrol.h"

#include "core/log/vpnlog.h"
#include "core/login/launchatlogin.h"
#include "core/util/callbackawait.h"
#include "core/util/json.h"
#include "platform/platform.h"

#include <QCoreApplication>

namespace tessel {

namespace {
// The waits are made outside the coroutines that await them (see callbackawait.h). The port calls
// every completion exactly once, so no fallback is ever used.
CallbackWait<TunnelControl::Loaded> loadAllWait(TunnelManagers &tunnels) {
  return awaitCallback<TunnelControl::Loaded>(nullptr, {}, [&tunnels](auto deliver) {
    tunnels.loadAll([deliver](std::vector<std::shared_ptr<TunnelManager>> managers, std::optional<QString> error) {
      deliver(TunnelControl::Loaded{std::move(managers), std::move(error)});
    });
    return true;
  });
}

using Completion = std::optional<QString>;
CallbackWait<Completion> saveWait(const std::shared_ptr<TunnelManager> &manager) {
  return awaitCallback<Completion>(nullptr, std::nullopt, [manager](auto deliver) {
    manager->saveToPreferences(deliver);
    return true;
  });
}
CallbackWait<Completion> reloadWait(const std::shared_ptr<TunnelManager> &manager) {
  return awaitCallback<Completion>(nullptr, std::nullopt, [manager](auto deliver) {
    manager->loadFromPreferences(deliver);
    return true;
  });
}
} // namespace

QCoro::Task<TunnelControl::Loaded> TunnelControl::loadAll() const {
  auto waiting = loadAllWait(*platform_.tunnels);
  co_return co_await waiting;
}

QCoro::Task<TunnelControl::Handle> TunnelControl::loadManager() const {
  Loaded loaded = co_await loadAll();
  if (loaded.error) co_return Handle{nullptr, loaded.error};
  if (!loaded.managers.empty()) co_return Handle{loaded.managers.front(), std::nullopt};
  co_return Handle{platform_.tunnels->create(), std::nullopt};
}

bool TunnelControl::connectsAtLogin(int status) const {
  return LaunchAtLogin::isOn(*platform_.defaults) && !tunnelStatusIsUp(status);
}

TunnelProtocol TunnelControl::protocolFor(const VPNProfile &profile, const Overrides &overrides) {
  TunnelProtocol p;
  p.providerBundleIdentifier = kProvider;
  p.serverAddress = profile.endpointHost();
  p.disconnectOnSleep = false;
  p.includeAllNetworks = false;
  p.excludeLocalNetworks = true;
  p.enforceRoutes = false;
  try {
    // The same compact, field-ordered bytes the state files hold.
    std::map<QString, QByteArray> config{{QStringLiteral("profile"), json::encode(profile.toJson())},
                                         {QStringLiteral("overrides"), json::encode(overrides.toJson())}};
    p.providerConfiguration = std::move(config);
  } catch (const std::exception &) {
    p.providerConfiguration.reset();
  }
  return p;
}

QString TunnelControl::description() { return qtTrId("tunnel.description"); }

QCoro::Task<std::optional<QString>> TunnelControl::installConfiguration(std::shared_ptr<TunnelManager> manager,
                                                                        const VPNProfile &profile,
                                                                        const Overrides &overrides, bool enable) const {
  manager->setProtocolConfiguration(protocolFor(profile, overrides));
  manager->setLocalizedDescription(description());
  if (enable) manager->setEnabled(true);
  auto saving = saveWait(manager);
  Completion error = co_await saving;
  if (!error) {
    auto reloading = reloadWait(manager);
    error = co_await reloading;
  }
  if (error) VPNLog::event(QStringLiteral("tun.fail"), QStringLiteral("err=") + *error);
  co_return error;
}

QCoro::Task<bool> TunnelControl::tunnelIsUp() const {
  Loaded loaded = co_await loadAll();
  if (loaded.error || loaded.managers.empty()) co_return false;
  co_return tunnelStatusIsUp(loaded.managers.front()->status());
}

TunnelControl::Wish TunnelControl::settle(Wish wish, int status) {
  if (!wish.intent) return Wish{};
  if (*wish.intent == PowerIntent::Disconnect) return (status == 0 || status == 1) ? Wish{} : wish;
  switch (status) {
  case 2:
  case 4:
  case 5: return Wish{wish.intent, true};
  case 3: return Wish{};
  case 0:
  case 1: return wish.connectMoved ? Wish{} : wish;
  default: return wish;
  }
}

TunnelControl::Wish TunnelControl::settleConnect(Wish wish) {
  return wish.intent == PowerIntent::Connect ? Wish{} : wish;
}

} // namespace tessel
