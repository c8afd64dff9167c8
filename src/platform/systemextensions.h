#pragma once
// SystemExtensions port: activation and properties requests for the tunnel extension, with the
// request delegate's callbacks. All callbacks arrive on the main thread, later than the call that
// submits the request; the system may also never call any of them (callers keep their own timers).
#include <QString>
#include <functional>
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
    // Replace an installed copy (existing) with the one being activated (ext)? True to replace.
    std::function<bool(const ExtensionProperties &existing, const ExtensionProperties &ext)> replace;
  };
  // The three ways a properties request ends; at most one of them is called, once.
  struct PropertiesDelegate {
    // The installed copies (possibly none).
    std::function<void(std::vector<ExtensionProperties>)> found;
    // The request finished without reporting properties. result as for activation.
    std::function<void(int result)> finished;
    std::function<void(int code, QString description)> failed;
  };
  virtual void activate(const QString &identifier, ActivationDelegate delegate) = 0;
  virtual void properties(const QString &identifier, PropertiesDelegate delegate) = 0;
};

} // namespace tessel
