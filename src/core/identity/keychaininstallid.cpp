#include "keychaininstallid.h"

#include <QStringDecoder>

namespace tessel::KeychainInstallID {

KeychainQuery baseQuery(bool synchronizable) {
  return KeychainQuery{QString::fromLatin1(kService), QString::fromLatin1(kAccount), synchronizable};
}

std::optional<QString> item(Keychain &keychain, bool synchronizable) {
  Keychain::Status status = Keychain::Status::Failed;
  const std::optional<QByteArray> data = keychain.read(baseQuery(synchronizable), &status);
  if (status != Keychain::Status::Ok || !data) return std::nullopt;
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  const QString text = utf8.decode(*data);
  if (utf8.hasError()) return std::nullopt;
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}

void save(Keychain &keychain, const QString &id) {
  const QByteArray data = id.toUtf8();
  const KeychainQuery q = baseQuery(false);
  if (keychain.update(q, data) == Keychain::Status::NotFound) keychain.add(q, data);
}

void remove(Keychain &keychain, bool synchronizable) { keychain.remove(baseQuery(synchronizable)); }

QString remembered(Keychain &keychain) {
  if (auto own = item(keychain, false)) return *own;
  const std::optional<QString> older = item(keychain, true);
  if (!older) return {};
  save(keychain, *older);
  // The older item goes only once its value is safely in the new one; a failed save must not lose
  // the identifier the service knows this installation by.
  if (item(keychain, false) == older) remove(keychain, true);
  return *older;
}

} // namespace tessel::KeychainInstallID
