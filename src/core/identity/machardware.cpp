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

QString derive(const QString &platformUUID) {
  const QByteArray input = QByteArrayLiteral(TESSEL_HARDWARE_SALT) + platformUUID.toLower().toUtf8();
  const QByteArray digest = QCryptographicHash::hash(input, QCryptographicHash::Sha256);
  return QStringLiteral(TESSEL_HARDWARE_PREFIX) + QString::fromLatin1(digest.left(16).toHex());
}

std::optional<QString> id(Platform &platform) {
  std::lock_guard<std::mutex> g(platform.caches.lock);
  auto &kept = platform.caches.hardwareId;
  if (!kept) {
    std::optional<QString> uuid;
    if (platform.hardware) uuid = platform.hardware->platformUUID();
    if (uuid && !uuid->isEmpty()) kept = std::optional<QString>(derive(*uuid));
    else kept = std::optional<QString>();
  }
  return *kept;
}

} // namespace tessel::MacHardware
