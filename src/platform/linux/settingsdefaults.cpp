#include "settingsdefaults.h"

namespace tessel {

SettingsDefaults::SettingsDefaults(const QString &file)
    : s_(file.isEmpty() ? std::make_unique<QSettings>(QStringLiteral("TesselVPN"), QStringLiteral("app.tesselvpn"))
                        : std::make_unique<QSettings>(file, QSettings::IniFormat)) {}

std::optional<QVariant> SettingsDefaults::object(const QString &key) const {
  if (!s_->contains(key)) return std::nullopt;
  return s_->value(key);
}

void SettingsDefaults::set(const QString &key, const QVariant &value) {
  s_->setValue(key, value);
  s_->sync();
}

void SettingsDefaults::remove(const QString &key) {
  s_->remove(key);
  s_->sync();
}

} // namespace tessel
