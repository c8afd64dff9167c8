#pragma once
// UserNotifications port: permission and local notifications by identifier. Completions may arrive on
// any thread; callers hop to the main thread themselves.
#include <QString>
#include <functional>
#include <optional>

namespace tessel {

class UserNotifications {
public:
  virtual ~UserNotifications() = default;
  enum class Authorization { NotDetermined, Denied, Authorized, Provisional };
  // requestAuthorization(options: alert + sound).
  virtual void requestAuthorization(std::function<void(bool granted, std::optional<QString> error)> done) = 0;
  virtual void authorizationStatus(std::function<void(Authorization)> done) = 0;
  // Delivers at once (no trigger), default sound. Completion gets an error description or none.
  virtual void add(const QString &identifier, const QString &title, const QString &body,
                   std::function<void(std::optional<QString>)> done = {}) = 0;
  // Removes delivered and pending notifications with this identifier.
  virtual void remove(const QString &identifier) = 0;
};

} // namespace tessel
