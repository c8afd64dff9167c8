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
  // bool(forKey:): false when absent or not convertible.
  bool boolValue(const QString &key) const {
    auto v = object(key);
    return v && v->toBool();
  }
};

} // namespace tessel
