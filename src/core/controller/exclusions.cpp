// User exclusions and the message that pushes them into a running tunnel.
#include "core/log/vpnlog.h"
#include "core/state/appfiles.h"
#include "platform/tunnelmanagers.h"
#include "vpncontroller.h"

#include <QUuid>

namespace tessel {

void VPNController::addMine(const QString &kind, const QString &value, const QString &note) {
  const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
  Overrides next = overrides_;
  next.mine.push_back(UserExclusion{id, kind, value, note, true});
  setOverrides(std::move(next));
  // An unwritable file keeps the entry in memory only; the tunnel still gets it below.
  try {
    AppFiles::write(overrides_, QStringLiteral("overrides.json"));
  } catch (...) {
  }
  notifyTunnel(true);
  VPNLog::event(QStringLiteral("local.add"), QStringLiteral("kind=") + kind + QStringLiteral(" value=") + value);
}

void VPNController::notifyTunnel(bool routes) {
  // A tunnel that is not connected picks the exclusions up from its configuration at the next connect.
  if (!manager || !manager->isProviderSession() || status_ != int(TunnelStatus::Connected)) return;
  QByteArray bytes;
  try {
    bytes = json::encode(TunnelMessage{overrides_, routes}.toJson());
  } catch (...) {
    return;
  }
  // A refusal is dropped; the reply is not read.
  (void)manager->sendProviderMessage(bytes, nullptr);
}

} // namespace tessel
