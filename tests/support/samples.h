#pragma once
// Small sample records that tests and benchmarks share.
#include "core/tunnel/vpnprofile.h"

namespace tessel::test {

// A complete profile as account preparation would write it (one entry server, one range).
inline VPNProfile sampleProfile(const QString &name = QStringLiteral("ВармоVPN")) {
  VPNProfile p;
  p.name = name;
  p.privateKey = QStringLiteral("k");
  p.address = QStringLiteral("10.97.1.2/32");
  p.dns = {QStringLiteral("10.97.0.53")};
  p.mtu = 1280;
  p.peerPublicKey = QStringLiteral("peer");
  p.endpoint = QStringLiteral("203.0.113.7:443");
  p.keepalive = 25;
  p.listURL = QStringLiteral("https://h/api/domains");
  p.listToken = QStringLiteral("u");
  p.ranges = QStringList{QStringLiteral("10.0.0.0/8")};
  return p;
}

} // namespace tessel::test
