#include "gaterecords.h"

#include "core/util/textcap.h"

#include <algorithm>

namespace tessel {

using json::opt;
using json::req;
using TextCap::capped;
using TextCap::kLong;
using TextCap::kShort;

std::vector<qint64> GateEntry::listenPorts() const {
  auto valid = [](qint64 p) { return p >= 1 && p <= 65535; };
  std::vector<qint64> out;
  for (qint64 p : ports.value_or(std::vector<qint64>{}))
    if (valid(p) && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  if (out.empty() && valid(port)) out.push_back(port);
  return out;
}

GateEntry GateEntry::fromJson(const Json &j) {
  json::requireObject(j);
  GateEntry e;
  e.ip = capped(req<QString>(j, "ip"), kShort);
  e.port = req<qint64>(j, "port");
  e.ports = opt<std::vector<qint64>>(j, "ports");
  e.api = req<qint64>(j, "api");
  e.publicKey = capped(req<QString>(j, "publicKey"), kShort);
  for (size_t i = 0; i < kAwgKeys.size(); ++i) e.*kEntryAwgFields[i] = req<qint64>(j, kAwgKeys[i]);
  return e;
}

Json GateEntry::toJson() const {
  Json j{{"ip", json::s(ip)}, {"port", port}};
  if (ports) j["ports"] = *ports;
  j["api"] = api;
  j["publicKey"] = json::s(publicKey);
  for (size_t i = 0; i < kAwgKeys.size(); ++i) j[kAwgKeys[i]] = this->*kEntryAwgFields[i];
  return j;
}

GateObject GateObject::fromJson(const Json &j) {
  json::requireObject(j);
  GateObject o;
  o.version = req<qint64>(j, "version");
  o.entries = opt<std::vector<GateEntry>>(j, "entries").value_or(std::vector<GateEntry>{});
  if (o.entries.empty()) o.entries.push_back(GateEntry::fromJson(j));
  return o;
}

Json GateObject::toJson() const {
  Json list = Json::array();
  for (const auto &e : entries) list.push_back(e.toJson());
  return Json{{"version", version}, {"entries", list}};
}

GateSession GateSession::fromJson(const Json &j) {
  json::requireObject(j);
  GateSession s;
  s.userId = capped(req<QString>(j, "userId"), kShort);
  s.privateKey = capped(req<QString>(j, "privateKey"), kShort);
  s.address = capped(req<QString>(j, "address"), kShort);
  s.names = capped(opt<QStringList>(j, "names").value_or(QStringList{}), kShort);
  s.ranges = capped(opt<QStringList>(j, "ranges").value_or(QStringList{}), kShort);
  s.message = capped(opt<QString>(j, "message").value_or(QString{}), kLong);
  s.secret = capped(opt<QString>(j, "secret").value_or(QString{}), kShort);
  return s;
}

Json GateSession::toJson() const {
  return Json{{"userId", json::s(userId)},     {"privateKey", json::s(privateKey)}, {"address", json::s(address)},
              {"names", json::strings(names)}, {"ranges", json::strings(ranges)},   {"message", json::s(message)},
              {"secret", json::s(secret)}};
}

} // namespace tessel
