#pragma once
// The install identifier kept in the login keychain: one generic-password item (service
// "app.tesselvpn.install", account "device"). The client writes the non-synchronizable item; an older
// synchronizable one is only read and migrated. Keychain failures are silent: the identifier is absent.
#include "platform/keychain.h"

#include <QString>
#include <optional>

namespace tessel::KeychainInstallID {

inline constexpr char kService[] = "app.tesselvpn.install";
inline constexpr char kAccount[] = "device";

KeychainQuery baseQuery(bool synchronizable);

// The stored identifier of that item, trimmed; none when missing, unreadable, not UTF-8 or empty.
std::optional<QString> item(Keychain &keychain, bool synchronizable);

// Stores the identifier in the non-synchronizable item (update, else add when there is none).
void save(Keychain &keychain, const QString &id);

// Deletes every item matching the base query of that flag.
void remove(Keychain &keychain, bool synchronizable);

// The remembered identifier, or "": the non-synchronizable item, else the synchronizable one, which
// is then moved into a non-synchronizable item.
QString remembered(Keychain &keychain);

} // namespace tessel::KeychainInstallID
