#pragma once
// The tunnel profile ("profile.json" and the "profile" entry of the tunnel configuration).
#include "core/util/json.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace tessel {

struct VPNServer {
  QString id;
  QString transport;
  QString host;
  qint64 port = 0;
  std::optional<QString> publicKey;
  std::optional<QString> uuid, shortId, sni, flow;
  std::optional<qint64> jc, jmin, jmax, s1, s2, h1, h2, h3, h4;

  static VPNServer fromJson(const Json &j);
  Json toJson() const;
  bool operator==(const VPNServer &) const = default;
};

struct VPNProfile {
  qint64 version = 1;
  QString name;
  QString privateKey;
  QString address;
  std::optional<QString> ipv6Address;
  QStringList dns;
  qint64 mtu = 0;
  QString peerPublicKey;
  QString endpoint;
  qint64 keepalive = 0;
  QString listURL;
  QString listToken;
  QString listCertSHA256;
  std::optional<QString> apiURL;
  std::optional<QString> apiCertSHA256;
  std::optional<std::vector<VPNServer>> servers;
  std::optional<QStringList> ranges;

  static VPNProfile fromJson(const Json &j);
  Json toJson() const;
  bool operator==(const VPNProfile &) const = default;

  // Host part of `endpoint`: inside "[...]" for a bracketed IPv6 host, else everything before the last
  // non-empty colon-separated piece.
  QString endpointHost() const;
};

QString endpointHostOf(const QString &endpoint);

} // namespace tessel
