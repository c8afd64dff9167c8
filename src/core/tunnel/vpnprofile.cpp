#include "vpnprofile.h"

namespace tessel {

using json::opt;
using json::req;
using json::s;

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
  v.id = req<QString>(j, "id");
  v.transport = req<QString>(j, "transport");
  v.host = req<QString>(j, "host");
  v.port = req<qint64>(j, "port");
  v.publicKey = opt<QString>(j, "publicKey");
  v.uuid = opt<QString>(j, "uuid");
  v.shortId = opt<QString>(j, "shortId");
  v.sni = opt<QString>(j, "sni");
  v.flow = opt<QString>(j, "flow");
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
  p.name = req<QString>(j, "name");
  p.privateKey = req<QString>(j, "privateKey");
  p.address = req<QString>(j, "address");
  p.ipv6Address = opt<QString>(j, "ipv6Address");
  p.dns = req<QStringList>(j, "dns");
  p.mtu = req<qint64>(j, "mtu");
  p.peerPublicKey = req<QString>(j, "peerPublicKey");
  p.endpoint = req<QString>(j, "endpoint");
  p.keepalive = req<qint64>(j, "keepalive");
  p.listURL = req<QString>(j, "listURL");
  p.listToken = req<QString>(j, "listToken");
  p.listCertSHA256 = req<QString>(j, "listCertSHA256");
  p.apiURL = opt<QString>(j, "apiURL");
  p.apiCertSHA256 = opt<QString>(j, "apiCertSHA256");
  p.servers = opt<std::vector<VPNServer>>(j, "servers");
  p.ranges = opt<QStringList>(j, "ranges");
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
