#include "whitelistdetector.h"

#include "core/log/vpnlog.h"
#include "core/tunnel/tunnelcontract.h"
#include "core/util/json.h"
#include "core/util/providerreply.h"
#include "platform/platform.h"

#include <QCoreApplication>

namespace tessel {

const QString WhitelistDetector::kNoticeIdentifier = QStringLiteral("tesselvpn.whitelist");
const QString WhitelistDetector::kNoticeTitle = QStringLiteral("ВармоVPN");
const QString WhitelistDetector::kPostedKey = QStringLiteral("whitelistPosted");

std::optional<WhitelistDetector::Reply> WhitelistDetector::decode(const QByteArray &reply) {
  const auto j = json::parse(reply);
  if (!j || !j->is_object()) return std::nullopt;
  // A missing or non-boolean key surfaces as DecodeError and ends as none, the same outcome as a
  // reply that is not an object.
  try {
    return Reply{json::req<bool>(*j, "active"), json::req<bool>(*j, "shown")};
  } catch (const DecodeError &) {
    return std::nullopt;
  }
}

QCoro::Task<std::optional<WhitelistDetector::Reply>>
WhitelistDetector::ask(std::shared_ptr<TunnelManager> manager, int status, Clock &clock, QObject *context) {
  if (!tunnelStatusIsUp(status) || !manager || !manager->isProviderSession()) co_return std::nullopt;
  auto waiting = providerReply(std::move(manager), TunnelContract::kWhitelistPoll, clock, context);
  const std::optional<QByteArray> reply = co_await waiting;
  if (!reply) co_return std::nullopt;
  co_return decode(*reply);
}

bool WhitelistDetector::apply(const Reply &reply, bool wasActive) const {
  if (reply.active != wasActive)
    VPNLog::event(QStringLiteral("wl.screen"), reply.active ? QStringLiteral("on=1") : QStringLiteral("on=0"));
  UserDefaults &defaults = *platform_.defaults;
  if (reply.shown) {
    // With shown going true, true, false, true over four polls, the notice is posted on the first
    // and the fourth.
    if (!defaults.boolValue(kPostedKey)) {
      defaults.set(kPostedKey, true);
      postNotice();
      VPNLog::event(QStringLiteral("wl.notice"));
    }
  } else {
    // Every poll in a quiet network lands here: the store is written only when the episode really
    // ends, or when the key is not there yet.
    // Read as a boolean only (an INI store gives text back): anything else is rewritten as false.
    const auto stored = defaults.boolObject(kPostedKey);
    if (!stored || *stored) defaults.set(kPostedKey, false);
  }
  return reply.active;
}

bool WhitelistDetector::settle(const std::optional<Reply> &reply, int statusNow, bool wasActive) const {
  // Status comes first: a reply with active=true that arrives at status 5 still gives false.
  if (!tunnelStatusIsUp(statusNow)) return false;
  // A failed poll says nothing about the network, so the last known state stands.
  if (!reply) return wasActive;
  return apply(*reply, wasActive);
}

QString WhitelistDetector::noticeText() { return qtTrId("whitelist.text"); }

void WhitelistDetector::postNotice() const {
  platform_.notifications->add(kNoticeIdentifier, kNoticeTitle, noticeText());
}

} // namespace tessel
