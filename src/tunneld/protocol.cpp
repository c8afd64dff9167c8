#include "tunneld/protocol.h"

#include "tunneld/base64.h"

namespace tessel::tunneld {

using nlohmann::json;

namespace {} // namespace

bool withinDepth(std::string_view line, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

namespace {

// Field access that records the first problem in `why`.
struct Fields {
  const json &object;
  std::string &why;
  std::string where;

  const json *find(const char *key) const {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }
  bool fail(const std::string &text) const {
    if (why.empty()) why = text;
    return false;
  }
  bool text(const char *key, std::string &out) const {
    const json *v = find(key);
    if (!v || !v->is_string()) return fail(where + std::string(key) + " must be a text");
    out = v->get<std::string>();
    return true;
  }
  bool flag(const char *key, bool &out) const {
    const json *v = find(key);
    if (!v || !v->is_boolean()) return fail(where + std::string(key) + " must be true or false");
    out = v->get<bool>();
    return true;
  }
  const json *object_(const char *key, bool nullable) const {
    const json *v = find(key);
    if (v && v->is_object()) return v;
    if (nullable && v && v->is_null()) return nullptr;
    fail(where + std::string(key) + (nullable ? " must be an object or null" : " must be an object"));
    return nullptr;
  }
};

std::optional<std::vector<Prefix4>> prefixTexts(const json &array, const char *what, std::size_t cap,
                                                std::string &why) {
  if (!array.is_array()) {
    why = std::string(what) + " must be a list of texts";
    return std::nullopt;
  }
  if (array.size() > cap) {
    why = std::string(what) + " has more than " + std::to_string(cap) + " entries";
    return std::nullopt;
  }
  std::vector<Prefix4> out;
  out.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    const json &v = array[i];
    const auto p = v.is_string() ? parsePrefix4(v.get_ref<const std::string &>()) : std::nullopt;
    if (!p) {
      why = std::string(what) + " entry " + std::to_string(i) + " is not an IPv4 address or prefix";
      return std::nullopt;
    }
    out.push_back(*p);
  }
  return out;
}

bool isTooLarge(const std::string &why) { return why.find("more than") != std::string::npos; }

std::optional<Lists> listsFromJson(const json &j, std::string &why, bool &tooLarge) {
  if (!j.is_object()) {
    why = "lists must be an object";
    return std::nullopt;
  }
  Lists lists;
  std::size_t room = kMaxPrefixes;
  for (const auto &[key, target] : {std::pair{"ranges", &lists.ranges}, std::pair{"addresses", &lists.addresses}}) {
    const auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_string()) {
      why = std::string("lists.") + key + " must be base64";
      return std::nullopt;
    }
    const auto bytes = fromBase64(it->get_ref<const std::string &>());
    if (!bytes) {
      why = std::string("lists.") + key + " is not valid base64";
      return std::nullopt;
    }
    auto prefixes = parseListText(*bytes, room);
    if (!prefixes) {
      why = "the lists hold more than " + std::to_string(kMaxPrefixes) + " prefixes";
      tooLarge = true;
      return std::nullopt;
    }
    room -= prefixes->size();
    *target = std::move(*prefixes);
  }
  return lists;
}

std::string dumped(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

} // namespace

json toJson(const TunnelConfiguration &c) {
  json j = json::object();
  if (c.protocol) {
    const auto &p = *c.protocol;
    json pj = {{"providerBundleIdentifier", p.providerBundleIdentifier},
               {"serverAddress", p.serverAddress},
               {"providerConfiguration", nullptr},
               {"disconnectOnSleep", p.disconnectOnSleep},
               {"includeAllNetworks", p.includeAllNetworks},
               {"excludeLocalNetworks", p.excludeLocalNetworks},
               {"enforceRoutes", p.enforceRoutes}};
    if (p.providerConfiguration) {
      json pc = json::object();
      for (const auto &[k, v] : *p.providerConfiguration) pc[k] = toBase64(v);
      pj["providerConfiguration"] = std::move(pc);
    }
    j["protocol"] = std::move(pj);
  } else {
    j["protocol"] = nullptr;
  }
  j["description"] = c.description;
  j["enabled"] = c.enabled;
  return j;
}

std::optional<TunnelConfiguration> configurationFromJson(const json &j, std::string &why) {
  if (!j.is_object()) {
    why = "configuration must be an object";
    return std::nullopt;
  }
  TunnelConfiguration c;
  const Fields f{j, why, "configuration."};
  if (!f.text("description", c.description) || !f.flag("enabled", c.enabled)) return std::nullopt;
  const json *pj = f.object_("protocol", true);
  if (!why.empty()) return std::nullopt;
  if (pj) {
    TunnelConfiguration::Protocol p;
    const Fields g{*pj, why, "configuration.protocol."};
    if (!g.text("providerBundleIdentifier", p.providerBundleIdentifier) || !g.text("serverAddress", p.serverAddress) ||
        !g.flag("disconnectOnSleep", p.disconnectOnSleep) || !g.flag("includeAllNetworks", p.includeAllNetworks) ||
        !g.flag("excludeLocalNetworks", p.excludeLocalNetworks) || !g.flag("enforceRoutes", p.enforceRoutes))
      return std::nullopt;
    const json *pc = g.object_("providerConfiguration", true);
    if (!why.empty()) return std::nullopt;
    if (pc) {
      std::map<std::string, std::string> values;
      for (const auto &[key, value] : pc->items()) {
        auto bytes = value.is_string() ? fromBase64(value.get_ref<const std::string &>()) : std::nullopt;
        if (!bytes) {
          why = "configuration.protocol.providerConfiguration values must be base64";
          return std::nullopt;
        }
        values.emplace(key, std::move(*bytes));
      }
      p.providerConfiguration = std::move(values);
    }
    c.protocol = std::move(p);
  }
  return c;
}

json toJson(const FilterState &s) {
  return {{"enabled", s.enabled},
          {"description", s.description},
          {"configuration",
           {{"present", s.present},
            {"filterSockets", s.filterSockets},
            {"filterPackets", s.filterPackets},
            {"vendorConfiguration", s.vendorConfiguration.is_object() ? s.vendorConfiguration : json(nullptr)}}}};
}

std::optional<FilterState> filterStateFromJson(const json &j, std::string &why) {
  if (!j.is_object()) {
    why = "state must be an object";
    return std::nullopt;
  }
  FilterState s;
  const Fields f{j, why, "state."};
  if (!f.flag("enabled", s.enabled) || !f.text("description", s.description)) return std::nullopt;
  const json *cj = f.object_("configuration", false);
  if (!cj) return std::nullopt;
  const Fields g{*cj, why, "state.configuration."};
  if (!g.flag("present", s.present) || !g.flag("filterSockets", s.filterSockets) ||
      !g.flag("filterPackets", s.filterPackets))
    return std::nullopt;
  const json *vendor = g.object_("vendorConfiguration", true);
  if (!why.empty()) return std::nullopt;
  s.vendorConfiguration = vendor ? *vendor : json(nullptr);
  if (vendor) {
    if (const auto it = vendor->find("entrances"); it != vendor->end()) {
      if (!it->is_array() || it->size() > kMaxServers + 1) {
        why = it->is_array() ? "state: more than " + std::to_string(kMaxServers + 1) + " entrances"
                             : "state: entrances must be a list of texts";
        return std::nullopt;
      }
      for (const auto &e : *it) {
        if (!e.is_string()) {
          why = "state: entrances must be a list of texts";
          return std::nullopt;
        }
        // Host names (and IPv6 hosts) cannot be let through by an IPv4 address: left out.
        if (const auto a = parseAddress4(e.get_ref<const std::string &>())) s.entrances.push_back(*a);
      }
    }
    if (const auto it = vendor->find("ranges"); it != vendor->end()) {
      auto ranges = prefixTexts(*it, "state: ranges", kMaxPrefixes, why);
      if (!ranges) return std::nullopt;
      s.ranges = std::move(*ranges);
    }
  }
  return s;
}

std::optional<std::vector<Prefix4>> parseListText(std::string_view text, std::size_t cap) {
  std::vector<Prefix4> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (const auto p = parsePrefix4(line)) {
      if (out.size() == cap) return std::nullopt;
      out.push_back(*p);
    }
    start = end + 1;
  }
  return out;
}

std::string listText(const std::vector<Prefix4> &prefixes) {
  std::string out;
  out.reserve(prefixes.size() * 18);
  for (const auto &p : prefixes) {
    out += toString(p);
    out += '\n';
  }
  return out;
}

std::variant<Request, RequestError> decodeRequest(std::string_view line) {
  if (line.size() > kMaxLine) return RequestError{std::nullopt, code::lineTooLong, "a line past 32 MiB"};
  if (!withinDepth(line)) return RequestError{std::nullopt, code::badRequest, "nested too deeply"};
  const json j = json::parse(line, nullptr, false);
  if (j.is_discarded()) return RequestError{std::nullopt, code::badRequest, "not JSON"};
  if (!j.is_object()) return RequestError{std::nullopt, code::badRequest, "not a JSON object"};
  const auto idIt = j.find("id");
  if (idIt == j.end() || !idIt->is_number_unsigned())
    return RequestError{std::nullopt, code::badRequest, "id must be a non-negative integer"};
  Request r;
  r.id = idIt->get<std::uint64_t>();
  const auto fail = [&](const char *c, std::string detail) { return RequestError{r.id, c, std::move(detail)}; };
  const auto opIt = j.find("op");
  if (opIt == j.end() || !opIt->is_string()) return fail(code::badRequest, "op must be a text");
  static const std::map<std::string, Op, std::less<>> ops = {{"properties", Op::Properties},
                                                             {"load", Op::Load},
                                                             {"save", Op::Save},
                                                             {"start", Op::Start},
                                                             {"stop", Op::Stop},
                                                             {"lists", Op::Lists},
                                                             {"message", Op::Message},
                                                             {"filter-load", Op::FilterLoad},
                                                             {"filter-save", Op::FilterSave}};
  const auto op = ops.find(opIt->get_ref<const std::string &>());
  if (op == ops.end()) return fail(code::badRequest, "unknown op");
  r.op = op->second;
  std::string why;
  bool tooLarge = false;
  const auto takeLists = [&](bool required) -> bool {
    const auto it = j.find("lists");
    if (it == j.end() || (!required && it->is_null())) {
      if (required) why = "lists missing";
      return !required;
    }
    r.lists = listsFromJson(*it, why, tooLarge);
    return r.lists.has_value();
  };
  switch (r.op) {
  case Op::Properties:
  case Op::Load:
  case Op::Stop:
  case Op::FilterLoad: break;
  case Op::Save: {
    const auto it = j.find("configuration");
    if (it == j.end()) return fail(code::badRequest, "configuration missing");
    auto c = configurationFromJson(*it, why);
    if (!c) return fail(code::badRequest, why);
    std::size_t size = 0;
    if (c->protocol && c->protocol->providerConfiguration)
      for (const auto &[k, v] : *c->protocol->providerConfiguration) size += k.size() + v.size();
    if (size > kMaxConfiguration) return fail(code::tooLarge, "the provider configuration is past 16 MiB");
    r.configuration = std::move(*c);
    break;
  }
  case Op::Start:
  case Op::Lists:
    if (!takeLists(true)) return fail(tooLarge ? code::tooLarge : code::badRequest, why);
    break;
  case Op::Message: {
    const auto it = j.find("data");
    auto bytes = it != j.end() && it->is_string() ? fromBase64(it->get_ref<const std::string &>()) : std::nullopt;
    if (!bytes) return fail(code::badRequest, "data must be base64");
    r.data = std::move(*bytes);
    break;
  }
  case Op::FilterSave: {
    const auto it = j.find("state");
    if (it == j.end()) return fail(code::badRequest, "state missing");
    auto s = filterStateFromJson(*it, why);
    if (!s) return fail(isTooLarge(why) ? code::tooLarge : code::badRequest, why);
    r.state = std::move(*s);
    if (!takeLists(false)) return fail(tooLarge ? code::tooLarge : code::badRequest, why);
    break;
  }
  }
  return r;
}

std::string okLine(std::uint64_t id, const json &fields) {
  json j = {{"id", id}, {"ok", true}};
  j.update(fields);
  return dumped(j) + '\n';
}

std::string errorLine(std::optional<std::uint64_t> id, std::string_view c, std::string_view detail) {
  json j = json::object();
  if (id) j["id"] = *id;
  j["ok"] = false;
  j["error"] = std::string(c);
  j["detail"] = std::string(detail);
  return dumped(j) + '\n';
}

std::string statusEventLine(int status, std::string_view error) {
  json j = {{"event", "status"}, {"status", status}};
  if (!error.empty()) j["error"] = std::string(error);
  return dumped(j) + '\n';
}

} // namespace tessel::tunneld
