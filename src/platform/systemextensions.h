#pragma once
// SystemExtensions port: activation and properties requests for the tunnel extension, with the
// request delegate's callbacks. All callbacks arrive on the main thread.
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace tessel {

struct ExtensionProperties {
  QString bundleVersion;
  QString shortVersion;
  bool enabled = false;
  bool awaitingUserApproval = false;
  bool uninstalling = false;
};

class SystemExtensions {
public:
  virtual ~SystemExtensions() = default;
  struct ActivationDelegate {
    std::function<void()> needsUserApproval;
    // result: 0 completed, 1 will complete after reboot.
    std::function<void(int result)> finished;
    std::function<void(int code, QString description)> failed;
    // Replace an existing extension? Returns true to replace.
    std::function<bool(const ExtensionProperties &existing, const ExtensionProperties &ext)> replace;
  };
  virtual void activate(const QString &identifier, ActivationDelegate delegate) = 0;
  virtual void properties(const QString &identifier,
                          std::function<void(std::vector<ExtensionProperties>, std::optional<QString>)> done) = 0;
};

} // namespace tessel
