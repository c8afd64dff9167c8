#pragma once
// What the client hands the outside tunnel extension and what it relies on getting back.
#include <QByteArray>
#include <QString>

namespace tessel::TunnelContract {

// Bundle identifier of the extension (tunnel provider and content-filter provider).
inline const QString kExtensionIdentifier = QStringLiteral("app.tesselvpn.tunnel");
// Provider configuration keys: raw JSON bytes of the profile and of the user exclusions.
inline const QString kProfileKey = QStringLiteral("profile");
inline const QString kOverridesKey = QStringLiteral("overrides");
// Provider messages with a reply.
inline const QByteArray kWhitelistPoll = QByteArrayLiteral("{\"whitelist\":true}");
inline const QByteArray kStatsPoll = QByteArrayLiteral("{\"stats\":true}");
// Filter vendor configuration keys.
inline const QString kFilterEntrances = QStringLiteral("entrances");
inline const QString kFilterRanges = QStringLiteral("ranges");
// Files the client keeps in the group container for the extension.
inline const QString kBlockedFile = QStringLiteral("blocked.txt");
inline const QString kRangesFile = QStringLiteral("ranges.txt");
inline const QString kAddressesFile = QStringLiteral("addresses.txt");
inline const QString kNetlogQueueFile = QStringLiteral("netlog-queue.json");
// System-wide signals.
inline const QString kWhitelistSignal = QStringLiteral("app.tesselvpn.whitelist");
inline const QString kUpdateSignal = QStringLiteral("app.tesselvpn.update");
inline const QString kReportsSignal = QStringLiteral("app.tesselvpn.reports");

} // namespace tessel::TunnelContract
