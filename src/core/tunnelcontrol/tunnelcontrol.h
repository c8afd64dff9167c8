#pragma once
// Tunnel control: the system's stored tunnel configuration of this application (loading it, writing it
// at connect), the rule that settles the user's pending wish from the connection's status, and the
// fresh look at whether the tunnel is up. The controller holds the configuration handle and the
// published fields; the sequences that also involve the account, the extension and the filter
// (connect, arming, the reconnect after an extension update) are the controller's.
// Main thread only.
#include "core/tunnel/overrides.h"
#include "core/tunnel/powerintent.h"
#include "core/tunnel/vpnprofile.h"
#include "platform/tunnelmanagers.h"

#include <QString>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace tessel {

struct Platform;

class TunnelControl {
public:
  static inline const QString kProvider = QStringLiteral("app.tesselvpn.tunnel");

  explicit TunnelControl(Platform &platform) : platform_(platform) {}

  // The stored configurations of this application, or the system's error description.
  struct Loaded {
    std::vector<std::shared_ptr<TunnelManager>> managers;
    std::optional<QString> error;
  };
  QCoro::Task<Loaded> loadAll() const;

  // The configuration handle to keep: the first stored one, or a new unsaved one when there is none;
  // none (with the error) when the configurations cannot be read.
  struct Handle {
    std::shared_ptr<TunnelManager> manager;
    std::optional<QString> error;
  };
  QCoro::Task<Handle> loadManager() const;

  // Whether a process started by the login item connects by itself: launch at login is on and the
  // tunnel is not already up (connecting, connected or reasserting).
  bool connectsAtLogin(int status) const;

  // The protocol written at every connect, rebuilt from scratch. The provider configuration holds the
  // profile and the exclusions as their file bytes; it stays unset when either cannot be encoded.
  static TunnelProtocol protocolFor(const VPNProfile &profile, const Overrides &overrides);
  // The configuration's description in the system's VPN list.
  static QString description();

  // Writes the configuration (marked enabled when `enable`), saves it and loads it back. Returns the
  // system's error description of the step that failed (already logged as "tun.fail"), none on success.
  QCoro::Task<std::optional<QString>> installConfiguration(std::shared_ptr<TunnelManager> manager,
                                                           const VPNProfile &profile, const Overrides &overrides,
                                                           bool enable) const;

  // A fresh read: whether the first stored configuration's connection is connecting, connected or
  // reasserting; false when there is none or the read fails.
  QCoro::Task<bool> tunnelIsUp() const;

  // The user's pending wish and whether the status has moved through an intermediate state since it
  // was made.
  struct Wish {
    std::optional<PowerIntent> intent;
    bool connectMoved = false;
    bool operator==(const Wish &) const = default;
  };
  // The wish after the connection reported `status`.
  static Wish settle(Wish wish, int status);
  // A connect wish given up (the connect sequence stopped): no wish; any other wish is kept.
  static Wish settleConnect(Wish wish);

private:
  Platform &platform_;
};

} // namespace tessel
