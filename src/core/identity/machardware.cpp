#include "machardware.h"

#include "platform/platform.h"

#include <QCryptographicHash>
#include <mutex>

// The salt keeps the identifier specific to this product: the same machine gives unrelated values to
// other programs that hash its UUID. It must stay what earlier builds used, or machines change identity.
#ifndef TESSEL_HARDWARE_SALT
#define TESSEL_HARDWARE_SALT "varmovpn:"
#endif
#ifndef TESSEL_HARDWARE_PREFIX
#define TESSEL_HARDWARE_PREFIX "m-"
#endif

namespace tessel::MacHardware {

namespace {
std::mutex &lock() {
  static std::mutex m;
  return m;
}
// Outer optional: computed yet; inner: the identifier.
std::optional<std::optional<QString>> &kept() {
  static std::optional<std::optional<QString>> v;
  return v;
}
} // namespace

QString derive(const QString &platformUUID) {
  const QByteArray input = QByteArrayLiteral(TESSEL_HARDWARE_SALT) + platformUUID.toLower().toUtf8();
  const QByteArray digest = QCryptographicHash::hash(input, QCryptographicHash::Sha256);
  return QStringLiteral(TESSEL_HARDWARE_PREFIX) + QString::fromLatin1(digest.left(16).toHex());
}

std::optional<QString> id() {
  std::lock_guard<std::mutex> g(lock());
  if (!kept()) {
    std::optional<QString> uuid;
    if (const auto &hw = Platform::current().hardware) uuid = hw->platformUUID();
    if (uuid && !uuid->isEmpty()) kept() = std::optional<QString>(derive(*uuid));
    else kept() = std::optional<QString>();
  }
  return *kept();
}

void resetForTests() {
  std::lock_guard<std::mutex> g(lock());
  kept().reset();
}

} // namespace tessel::MacHardware
