#include "vpnprofile.h"

#include "core/util/textcap.h"

namespace tessel {

using json::opt;
using json::req;
using json::s;
using TextCap::capped;
using TextCap::kLong;
using TextCap::kShort;

namespace {
template <class T> void put(Json &j, const char *key, const std::optional<T> &v) {
  if (!v) return;
  if constexpr (std::is_same_v<T, QString>) j[key] = s(*v);
  else j[key] = *v;
}
} // namespace

VPNServer VPNServer::fromJson(const Json &j) {
  json::requireObject(j);
  VPNServer v;
  v.id = capped(req<QString>(j, "id"), kShort);
  v.transport = capped(req<QString>(j, "transport"), kShort);
  v.host = capped(req<QString>(j, "host"), kShort);
  v.port = req<qint64>(j, "port");
  v.publicKey = capped(opt<QString>(j, "publicKey"), kShort);
  v.uuid = capped(opt<QString>(j, "uuid"), kShort);
  v.shortId = capped(opt<QString>(j, "shortId"), kShort);
  v.sni = capped(opt<QString>(j, "sni"), kShort);
  v.flow = capped(opt<QString>(j, "flow"), kShort);
  for (size_t i = 0; i < kAwgKeys.size(); ++i) v.*kServerAwgFields[i] = opt<qint64>(j, kAwgKeys[i]);
  return v;
}

Json VPNServer::toJson() const {
  Json j = Json::object();
  j["id"] = s(id);
  j["transport"] = s(transport);
  j["host"] = s(host);
  j["port"] = port;
  put(j, "publicKey", publicKey);
  put(j, "uuid", uuid);
  put(j, "shortId", shortId);
  put(j, "sni", sni);
  put(j, "flow", flow);
  for (size_t i = 0; i < kAwgKeys.size(); ++i) put(j, kAwgKeys[i], this->*kServerAwgFields[i]);
  return j;
}

VPNProfile VPNProfile::fromJson(const Json &j) {
  json::requireObject(j);
  VPNProfile p;
  p.version = req<qint64>(j, "version");
  p.name = capped(req<QString>(j, "name"), kShort);
  p.privateKey = capped(req<QString>(j, "privateKey"), kShort);
  p.address = capped(req<QString>(j, "address"), kShort);
  p.ipv6Address = capped(opt<QString>(j, "ipv6Address"), kShort);
  p.dns = capped(req<QStringList>(j, "dns"), kShort);
  p.mtu = req<qint64>(j, "mtu");
  p.peerPublicKey = capped(req<QString>(j, "peerPublicKey"), kShort);
  // The entry's host with its port (and brackets): more than a host.
  p.endpoint = capped(req<QString>(j, "endpoint"), kLong);
  p.keepalive = req<qint64>(j, "keepalive");
  p.listURL = capped(req<QString>(j, "listURL"), kLong);
  p.listToken = capped(req<QString>(j, "listToken"), kShort);
  p.listCertSHA256 = capped(req<QString>(j, "listCertSHA256"), kShort);
  p.apiURL = capped(opt<QString>(j, "apiURL"), kLong);
  p.apiCertSHA256 = capped(opt<QString>(j, "apiCertSHA256"), kShort);
  p.servers = opt<std::vector<VPNServer>>(j, "servers");
  p.ranges = capped(opt<QStringList>(j, "ranges"), kShort);
  return p;
}

Json VPNProfile::toJson() const {
  Json j = Json::object();
  j["version"] = version;
  j["name"] = s(name);
  j["privateKey"] = s(privateKey);
  j["address"] = s(address);
  put(j, "ipv6Address", ipv6Address);
  j["dns"] = json::strings(dns);
  j["mtu"] = mtu;
  j["peerPublicKey"] = s(peerPublicKey);
  j["endpoint"] = s(endpoint);
  j["keepalive"] = keepalive;
  j["listURL"] = s(listURL);
  j["listToken"] = s(listToken);
  j["listCertSHA256"] = s(listCertSHA256);
  put(j, "apiURL", apiURL);
  put(j, "apiCertSHA256", apiCertSHA256);
  if (servers) {
    Json a = Json::array();
    for (const auto &sv : *servers) a.push_back(sv.toJson());
    j["servers"] = std::move(a);
  }
  if (ranges) j["ranges"] = json::strings(*ranges);
  return j;
}

QString endpointHostOf(const QString &endpoint) {
  if (endpoint.startsWith('[')) {
    const qsizetype close = endpoint.indexOf(']', 1);
    return close < 0 ? endpoint.mid(1) : endpoint.mid(1, close - 1);
  }
  QStringList pieces = endpoint.split(':', Qt::SkipEmptyParts);
  if (!pieces.isEmpty()) pieces.removeLast();
  return pieces.join(':');
}

QString VPNProfile::endpointHost() const { return endpointHostOf(endpoint); }

} // namespace tessel
