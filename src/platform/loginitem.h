#pragma once
// LoginItem port (the main app's login item) and LaunchContext (how this process was opened).
#include <QString>
#include <mutex>
#include <optional>

namespace tessel {

class LoginItem {
public:
  virtual ~LoginItem() = default;
  // SMAppService.Status: 0 notRegistered, 1 enabled, 2 requiresApproval, 3 notFound.
  virtual int status() const = 0;
  // Error description on failure.
  virtual std::optional<QString> registerItem() = 0;
  virtual std::optional<QString> unregisterItem() = 0;
};

class LaunchContext {
public:
  virtual ~LaunchContext() = default;
  // Whether the current launch was started by the login item. Worked out on the first call, while the
  // launch event is still current, and fixed from then on (one context per process). Any thread.
  bool openedAtLogin() const {
    std::call_once(once_, [this] { openedAtLogin_ = workOutOpenedAtLogin(); });
    return openedAtLogin_;
  }

protected:
  // Asks the system; called once.
  virtual bool workOutOpenedAtLogin() const = 0;

private:
  mutable std::once_flag once_;
  mutable bool openedAtLogin_ = false;
};

} // namespace tessel
