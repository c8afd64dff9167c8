#pragma once
// Keychain port: generic-password items of the login keychain. Synchronous, any thread.
#include <QByteArray>
#include <QString>
#include <optional>

namespace tessel {

struct KeychainQuery {
  QString service;
  QString account;
  bool synchronizable = false;
};

class Keychain {
public:
  virtual ~Keychain() = default;
  enum class Status { Ok, NotFound, Failed };
  // SecItemCopyMatching: the item's data.
  virtual std::optional<QByteArray> read(const KeychainQuery &q, Status *status = nullptr) const = 0;
  // SecItemUpdate of an existing item (NotFound when there is none).
  virtual Status update(const KeychainQuery &q, const QByteArray &data) = 0;
  // SecItemAdd (accessible after first unlock, this device only).
  virtual Status add(const KeychainQuery &q, const QByteArray &data) = 0;
  virtual Status remove(const KeychainQuery &q) = 0;
};

} // namespace tessel
