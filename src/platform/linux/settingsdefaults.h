#pragma once
#include "../userdefaults.h"

#include <QSettings>
#include <memory>

namespace tessel {

// Per-user settings in an INI file (QSettings): $XDG_CONFIG_HOME/TesselVPN/app.tesselvpn.conf, or the
// given file (re-rooted runs).
class SettingsDefaults final : public UserDefaults {
public:
  explicit SettingsDefaults(const QString &file = {});
  std::optional<QVariant> object(const QString &key) const override;
  void set(const QString &key, const QVariant &value) override;
  void remove(const QString &key) override;

private:
  std::unique_ptr<QSettings> s_;
};

} // namespace tessel
