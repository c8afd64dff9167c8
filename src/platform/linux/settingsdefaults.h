#pragma once
#include "../userdefaults.h"

#include <QMutex>
#include <QSettings>
#include <memory>

namespace tessel {

// Per-user settings in an INI file (QSettings): $XDG_CONFIG_HOME/TesselVPN/app.tesselvpn.conf, or the
// given file (re-rooted runs). A value comes back with the type it was stored with, also in a later
// process: booleans, integers (int when they fit, else 64-bit), reals and text are written in a form
// that says their type (see settingsdefaults.cpp); other types in QSettings's own typed forms.
class SettingsDefaults final : public UserDefaults {
public:
  explicit SettingsDefaults(const QString &file = {});
  std::optional<QVariant> object(const QString &key) const override;
  void set(const QString &key, const QVariant &value) override;
  void remove(const QString &key) override;
  // Exactly the stored text "true" or "false" (the form a boolean is written in); anything else, a
  // quoted "\"true\"" text included, is none.
  std::optional<bool> boolObject(const QString &key) const override;

private:
  mutable QMutex m_; // one QSettings object, callers on any thread
  std::unique_ptr<QSettings> s_;
};

} // namespace tessel
