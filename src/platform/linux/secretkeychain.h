#pragma once
// Keychain on the freedesktop Secret Service (libsecret): generic-password items of the user's default
// collection (the login keyring), found by the attributes service, account and synchronizable of our
// own schema "app.tesselvpn.GenericPassword". Calls block on the session bus; a missing bus or service
// reports Failed. Linux has no synchronised keychain: the flag is only an attribute, so the older
// synchronizable item can still be told apart and migrated.
#include "../keychain.h"

namespace tessel {

class SecretKeychain final : public Keychain {
public:
  std::optional<QByteArray> read(const KeychainQuery &q, Status *status = nullptr) const override;
  Status update(const KeychainQuery &q, const QByteArray &data) override;
  // Refuses (Failed) when a matching item exists, as the keychain reports a duplicate item.
  Status add(const KeychainQuery &q, const QByteArray &data) override;
  Status remove(const KeychainQuery &q) override;
};

} // namespace tessel
