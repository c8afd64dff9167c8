#pragma once
// LoginItem port (the main app's login item) and LaunchContext (how this process was opened).
#include <QString>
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
  // Whether the current launch was started by the login item.
  virtual bool openedAtLogin() const = 0;
};

} // namespace tessel
