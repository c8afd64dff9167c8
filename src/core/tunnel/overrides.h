#pragma once
// The user's own exclusions ("overrides.json") and the message that pushes them into the tunnel.
#include "core/util/json.h"

#include <QString>
#include <vector>

namespace tessel {

struct UserExclusion {
  QString id;   // random UUID, upper case
  QString kind; // "domain" or "cidr"
  QString value;
  QString note;
  bool enabled = true;

  static UserExclusion fromJson(const Json &j);
  Json toJson() const;
  bool operator==(const UserExclusion &) const = default;
};

struct Overrides {
  static inline const QString kFile = QStringLiteral("overrides.json");
  std::vector<UserExclusion> mine;

  static Overrides empty() { return {}; }
  static Overrides fromJson(const Json &j); // a missing "mine" is an empty list
  Json toJson() const;
  bool operator==(const Overrides &) const = default;
};

struct TunnelMessage {
  Overrides overrides;
  bool applyRoutes = false;

  static TunnelMessage fromJson(const Json &j);
  Json toJson() const;
};

} // namespace tessel
