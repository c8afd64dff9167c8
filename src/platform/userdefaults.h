#pragma once
// UserDefaults port: per-user settings ("launchAtLogin", "whitelistPosted", …). Synchronous, any thread.
#include <QString>
#include <QVariant>
#include <optional>

namespace tessel {

class UserDefaults {
public:
  virtual ~UserDefaults() = default;
  virtual std::optional<QVariant> object(const QString &key) const = 0;
  virtual void set(const QString &key, const QVariant &value) = 0;
  virtual void remove(const QString &key) = 0;
  // The value as a boolean when one is stored under key; none when absent or of another type (the
  // text "true" or a number is no boolean). Backends whose store keeps only text override it.
  virtual std::optional<bool> boolObject(const QString &key) const {
    const auto v = object(key);
    if (!v || v->typeId() != QMetaType::Bool) return std::nullopt;
    return v->toBool();
  }
  // bool(forKey:) for the settings this app keeps: only a stored boolean that is true gives true.
  bool boolValue(const QString &key) const { return boolObject(key).value_or(false); }
};

} // namespace tessel
