#include "userexclusions.h"

#include "core/lists/blocklist.h"
#include "core/log/vpnlog.h"
#include "core/state/appfiles.h"
#include "platform/platform.h"
#include "platform/tunnelmanagers.h"

#include <QUuid>
#include <algorithm>

namespace tessel {

UserExclusions::UserExclusions(Platform &platform, QObject *parent) : QObject(parent), platform_(platform) {}

std::optional<Overrides> UserExclusions::readStored() const { return AppFiles::read<Overrides>(Overrides::kFile); }

Overrides UserExclusions::loadDroppingCovered() const {
  return droppingCovered(readStored().value_or(Overrides::empty()));
}

Overrides UserExclusions::droppingCovered(const Overrides &current) const {
  const auto isDomain = [](const UserExclusion &e) { return e.kind == QLatin1String("domain"); };
  if (std::none_of(current.mine.begin(), current.mine.end(), isDomain)) return current;
  // One set of the stored list for both the file and the value in memory.
  const BlockList::NameSet known(BlockList::read(*platform_.bundle));
  if (known.empty()) return current;
  {
    // The file is cleaned as it is now, so an entry another process added since this one read it is
    // kept; an unreadable file is left as it is.
    AppFiles::Exclusive held;
    if (const auto stored = readStored()) BlockList::writeWithoutCovered(*stored, known);
  }
  return BlockList::withoutCovered(current, known);
}

void UserExclusions::dropCovered(const Overrides &current) { Q_EMIT changed(droppingCovered(current)); }

std::optional<Error> UserExclusions::add(const Overrides &current, const QString &kind, const QString &value,
                                         const QString &note) {
  const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
  std::optional<Error> failed;
  Overrides next;
  {
    // Another process (tesselctl beside the window) may have added an entry since this one read.
    AppFiles::Exclusive held;
    next = AppFiles::readForRewrite<Overrides>(Overrides::kFile).value_or(current);
    next.mine.push_back(UserExclusion{id, kind, value, note, true});
    try {
      AppFiles::write(next, Overrides::kFile);
    } catch (const Error &e) {
      failed = e;
    }
  }
  Q_EMIT changed(next);
  VPNLog::event(QStringLiteral("local.add"), QStringLiteral("kind=") + kind + QStringLiteral(" value=") + value);
  return failed;
}

void UserExclusions::notifyTunnel(TunnelManager *manager, int status, const Overrides &overrides, bool routes) {
  if (!manager || !manager->isProviderSession() || status != int(TunnelStatus::Connected)) return;
  QByteArray bytes;
  try {
    bytes = json::encode(TunnelMessage{overrides, routes}.toJson());
  } catch (...) {
    return;
  }
  // A refusal is dropped; the reply is not read.
  (void)manager->sendProviderMessage(bytes, nullptr);
}

} // namespace tessel
