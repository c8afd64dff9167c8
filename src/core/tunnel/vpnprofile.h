#pragma once
// The tunnel profile ("profile.json" and the "profile" entry of the tunnel configuration). Its texts
// have the length caps of the session they are made from (textcap.h): a longer one is undecodable.
#include "core/util/json.h"

#include <QString>
#include <QStringList>
#include <array>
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

// The JSON keys of the nine "awg" obfuscation parameters, in field order; the gateway's entries carry
// the same keys.
inline constexpr std::array<const char *, 9> kAwgKeys{"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"};
// The parameter fields of a server, in the order of kAwgKeys.
inline constexpr std::array<std::optional<qint64> VPNServer::*, 9> kServerAwgFields{
    &VPNServer::jc, &VPNServer::jmin, &VPNServer::jmax, &VPNServer::s1, &VPNServer::s2,
    &VPNServer::h1, &VPNServer::h2,   &VPNServer::h3,   &VPNServer::h4};

struct VPNProfile {
  static inline const QString kFile = QStringLiteral("profile.json");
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
