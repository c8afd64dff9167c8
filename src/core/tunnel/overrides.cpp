#include "overrides.h"

namespace tessel {

using json::opt;
using json::req;
using json::s;

UserExclusion UserExclusion::fromJson(const Json &j) {
  json::requireObject(j);
  return UserExclusion{req<QString>(j, "id"), req<QString>(j, "kind"), req<QString>(j, "value"),
                       req<QString>(j, "note"), req<bool>(j, "enabled")};
}

Json UserExclusion::toJson() const {
  Json j = Json::object();
  j["id"] = s(id);
  j["kind"] = s(kind);
  j["value"] = s(value);
  j["note"] = s(note);
  j["enabled"] = enabled;
  return j;
}

Overrides Overrides::fromJson(const Json &j) {
  json::requireObject(j);
  return Overrides{opt<std::vector<UserExclusion>>(j, "mine").value_or(std::vector<UserExclusion>{})};
}

Json Overrides::toJson() const {
  Json j = Json::object();
  j["mine"] = json::toJson(mine);
  return j;
}

TunnelMessage TunnelMessage::fromJson(const Json &j) {
  json::requireObject(j);
  return TunnelMessage{req<Overrides>(j, "overrides"), req<bool>(j, "applyRoutes")};
}

Json TunnelMessage::toJson() const {
  Json j = Json::object();
  j["overrides"] = overrides.toJson();
  j["applyRoutes"] = applyRoutes;
  return j;
}

} // namespace tessel
