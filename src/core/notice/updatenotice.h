#pragma once
// The service's update verdict: stored in "notice.json", announced once per verdict by a user
// notification, and spread to every process by the system-wide signal "app.tesselvpn.update".
// Call on the main thread. Errors of reading and writing are ignored throughout.
#include "core/notice/noticestored.h"
#include "core/tunnel/tunnelcontract.h"

#include <QString>
#include <optional>

namespace tessel {
struct Platform;
}

namespace tessel::UpdateNotice {

// The system-wide signal posted after every verdict.
inline const QString &signal = TunnelContract::kUpdateSignal;
// The user notification's identifier.
inline const QString kIdentifier = QStringLiteral("tesselvpn.update");

// The stored notice: the first folder's "notice.json" that reads and decodes; none otherwise.
std::optional<NoticeStored> stored();

// Applies a verdict as the service sent it ("1" = required; any other text = not required). No
// argument: nothing is written and no signal is posted.
void apply(Platform &p, std::optional<QString> header);
// Asks for permission to show notifications and announces a pending verdict once permitted.
void allow(Platform &p);
// Checks the permission and, when granted, announces a stored verdict that is required and not yet
// announced, and records it as announced.
void announceIfNeeded(Platform &p);
// Posts the user notification at once.
void announce(Platform &p);

} // namespace tessel::UpdateNotice
