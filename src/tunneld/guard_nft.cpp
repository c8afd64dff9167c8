#include "tunneld/guard_nft.h"

#include <nftables/libnftables.h>
#include <nlohmann/json.hpp>

#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tessel::tunneld {

using nlohmann::json;

Intervals mergedIntervals(const std::vector<Prefix4> &prefixes) {
  Intervals out;
  out.reserve(prefixes.size());
  for (const Prefix4 &p : prefixes) {
    const std::uint32_t mask = p.length == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min<int>(p.length, 32));
    const std::uint32_t first = p.address & mask;
    out.emplace_back(first, first | ~mask);
  }
  mergeIntervals(out);
  return out;
}

void mergeIntervals(Intervals &intervals) {
  std::sort(intervals.begin(), intervals.end());
  std::size_t n = 0;
  for (const auto &iv : intervals) {
    if (n > 0 && std::uint64_t{iv.first} <= std::uint64_t{intervals[n - 1].second} + 1) {
      intervals[n - 1].second = std::max(intervals[n - 1].second, iv.second);
    } else {
      intervals[n++] = iv;
    }
  }
  intervals.resize(n);
}

bool validInterfaceName(const std::string &name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

namespace {

bool validTableName(const std::string &name) {
  if (name.empty() || name.size() > 32 || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string address(std::uint32_t a) {
  return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 0xff) + '.' + std::to_string((a >> 8) & 0xff) +
         '.' + std::to_string(a & 0xff);
}

// nft's error output echoes the offending input; keep the log line short.
std::string shortened(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() > 600) text = text.substr(0, 600) + "...";
  return text;
}

void stripHandles(json &j) {
  if (j.is_object()) {
    j.erase("handle");
    for (auto &[k, v] : j.items()) stripHandles(v);
  } else if (j.is_array()) {
    for (auto &v : j) stripHandles(v);
  }
}

// One element of a listed set as an interval; false for a form this table never holds.
bool elementInterval(const json &e, std::pair<std::uint32_t, std::uint32_t> &out) {
  if (e.is_string()) {
    const auto a = parseAddress4(e.get<std::string>());
    if (!a) return false;
    out = {*a, *a};
    return true;
  }
  if (!e.is_object() || e.size() != 1) return false;
  if (e.contains("elem")) { // an element with extra properties: never ours
    return false;
  }
  if (e.contains("prefix")) {
    const json &p = e["prefix"];
    if (!p.is_object() || !p.contains("addr") || !p.contains("len") || !p["addr"].is_string() ||
        !p["len"].is_number_unsigned())
      return false;
    const auto a = parseAddress4(p["addr"].get<std::string>());
    const unsigned len = p["len"].get<unsigned>();
    if (!a || len > 32) return false;
    const auto iv = mergedIntervals({Prefix4{*a, static_cast<std::uint8_t>(len)}});
    if (iv.size() != 1 || iv[0].first != *a) return false;
    out = iv[0];
    return true;
  }
  if (e.contains("range")) {
    const json &r = e["range"];
    if (!r.is_array() || r.size() != 2 || !r[0].is_string() || !r[1].is_string()) return false;
    const auto a = parseAddress4(r[0].get<std::string>()), b = parseAddress4(r[1].get<std::string>());
    if (!a || !b || *a > *b) return false;
    out = {*a, *b};
    return true;
  }
  return false;
}

json matchRule(const json &left, const std::string &right, const char *verdict) {
  return json::array({{{"match", {{"op", "=="}, {"left", left}, {"right", right}}}}, {{verdict, nullptr}}});
}

class NftGuard final : public Guard {
public:
  NftGuard(std::string table, nft_ctx *ctx, int monitor) : table_(std::move(table)), ctx_(ctx), monitor_(monitor) {}
  ~NftGuard() override {
    nft_ctx_free(ctx_);
    if (monitor_ >= 0) close(monitor_);
  }

  // Opens libnftables' socket now, in this thread's namespace, and tells whether it works here.
  Failure probe() {
    std::string out, err;
    if (run("list tables inet", false, out, err) != 0) return {"nftables: " + shortened(err)};
    return {};
  }

  Failure load(const GuardSets &sets) override {
    if (!validInterfaceName(sets.tunnelInterface)) return {"guard: bad tunnel interface name"};
    std::vector<std::uint32_t> entrances = sets.entrances;
    std::sort(entrances.begin(), entrances.end());
    entrances.erase(std::unique(entrances.begin(), entrances.end()), entrances.end());
    const Intervals guarded = mergedIntervals(sets.guarded);

    std::string text;
    text.reserve(64 * 1024 + guarded.size() * 34 + entrances.size() * 17);
    text += "add table inet " + table_ + "\ndelete table inet " + table_ + "\ntable inet " + table_ + " {\n";
    text += "  set entrances {\n    type ipv4_addr\n";
    if (!entrances.empty()) {
      text += "    elements = {";
      for (std::size_t i = 0; i < entrances.size(); ++i) text += (i ? ",\n" : "\n") + address(entrances[i]);
      text += " }\n";
    }
    text += "  }\n  set guarded {\n    type ipv4_addr\n    flags interval\n    auto-merge\n";
    if (!guarded.empty()) {
      text += "    elements = {";
      for (std::size_t i = 0; i < guarded.size(); ++i) {
        text += i ? ",\n" : "\n";
        text += address(guarded[i].first);
        if (guarded[i].second != guarded[i].first) text += '-' + address(guarded[i].second);
      }
      text += " }\n";
    }
    text += "  }\n  chain postrouting {\n    type filter hook postrouting priority filter; policy accept;\n";
    text += "    oifname \"" + sets.tunnelInterface + "\" accept\n";
    text += "    ip daddr @entrances accept\n    ip daddr @guarded drop\n  }\n}\n";

    std::string out, err;
    loaded_ = false;
    if (run(text, false, out, err) != 0) return {"guard load: " + shortened(err)};
    json listing;
    if (!list(listing, err)) return {"guard read-back: " + shortened(err)};
    if (Failure f = verify(listing, sets.tunnelInterface, entrances, guarded)) return f;
    snapshot_ = listing.dump();
    loaded_ = true;
    return {};
  }

  Failure remove() override {
    loaded_ = false;
    snapshot_.clear();
    std::string out, err;
    if (run("add table inet " + table_ + "\ndelete table inet " + table_ + "\n", false, out, err) != 0)
      return {"guard remove: " + shortened(err)};
    return {};
  }

  bool intact() override {
    if (!loaded_) return false;
    json listing;
    std::string err;
    return list(listing, err) && listing.dump() == snapshot_;
  }

  bool adopt() override {
    json listing;
    std::string err;
    if (!list(listing, err)) return false;
    snapshot_ = listing.dump();
    loaded_ = true;
    return true;
  }

  int changedFd() const override { return monitor_; }

  void drainChanged() override {
    if (monitor_ < 0) return;
    char buffer[16384];
    for (;;) {
      const ssize_t n = recv(monitor_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
      break;
    }
  }

private:
  int run(const std::string &command, bool jsonOutput, std::string &out, std::string &err) {
    nft_ctx_output_set_flags(ctx_, jsonOutput ? NFT_CTX_OUTPUT_JSON : 0);
    const int rc = nft_run_cmd_from_buffer(ctx_, command.c_str());
    const char *o = nft_ctx_get_output_buffer(ctx_);
    const char *e = nft_ctx_get_error_buffer(ctx_);
    out = o ? o : "";
    err = e ? e : "";
    return rc;
  }

  // The table as JSON objects (table, sets, chain, rules), without handles and the listing's
  // metainfo; false when it is not there (or cannot be listed).
  bool list(json &objects, std::string &err) {
    std::string out;
    if (run("list table inet " + table_, true, out, err) != 0) return false;
    json j = json::parse(out, nullptr, false);
    if (!j.is_object() || !j.contains("nftables") || !j["nftables"].is_array()) {
      err = "unreadable listing";
      return false;
    }
    objects = json::array();
    for (auto &o : j["nftables"])
      if (!o.contains("metainfo")) objects.push_back(std::move(o));
    stripHandles(objects);
    return true;
  }

  Failure verify(const json &objects, const std::string &interface, const std::vector<std::uint32_t> &entrances,
                 const Intervals &guarded) const {
    bool table = false, chain = false, entrancesSet = false, guardedSet = false;
    std::vector<json> rules;
    for (const json &o : objects) {
      if (!o.is_object() || o.size() != 1) return {"guard read-back: unexpected object"};
      const std::string kind = o.begin().key();
      const json &v = o.begin().value();
      if (kind == "table") {
        table = v.value("name", "") == table_ && v.value("family", "") == "inet";
      } else if (kind == "set") {
        const std::string name = v.value("name", "");
        if (v.value("type", json()) != "ipv4_addr") return {"guard read-back: set " + name + " of another type"};
        const json flags = v.value("flags", json::array());
        const json elements = v.value("elem", json::array());
        if (name == "entrances") {
          if (!flags.empty()) return {"guard read-back: entrances set has flags"};
          std::vector<std::uint32_t> seen;
          for (const json &e : elements) {
            std::pair<std::uint32_t, std::uint32_t> iv;
            if (!elementInterval(e, iv) || iv.first != iv.second) return {"guard read-back: odd entrance element"};
            seen.push_back(iv.first);
          }
          std::sort(seen.begin(), seen.end());
          if (seen != entrances) return {"guard read-back: entrances differ from those loaded"};
          entrancesSet = true;
        } else if (name == "guarded") {
          if (flags != json::array({"interval"})) return {"guard read-back: guarded set is not an interval set"};
          Intervals seen;
          for (const json &e : elements) {
            std::pair<std::uint32_t, std::uint32_t> iv;
            if (!elementInterval(e, iv)) return {"guard read-back: odd guarded element"};
            seen.push_back(iv);
          }
          mergeIntervals(seen);
          if (seen != guarded) return {"guard read-back: guarded ranges differ from those loaded"};
          guardedSet = true;
        } else {
          return {"guard read-back: unexpected set " + name};
        }
      } else if (kind == "chain") {
        chain = v.value("name", "") == "postrouting" && v.value("type", "") == "filter" &&
                v.value("hook", "") == "postrouting" && v.value("prio", json()) == 0 &&
                v.value("policy", "") == "accept";
        if (!chain) return {"guard read-back: unexpected chain"};
      } else if (kind == "rule") {
        if (v.value("chain", "") != "postrouting") return {"guard read-back: rule in another chain"};
        rules.push_back(v.value("expr", json()));
      } else {
        return {"guard read-back: unexpected " + kind};
      }
    }
    if (!table || !chain || !entrancesSet || !guardedSet) return {"guard read-back: table incomplete"};
    const json daddr = {{"payload", {{"protocol", "ip"}, {"field", "daddr"}}}};
    const std::vector<json> expected = {matchRule({{"meta", {{"key", "oifname"}}}}, interface, "accept"),
                                        matchRule(daddr, "@entrances", "accept"), matchRule(daddr, "@guarded", "drop")};
    if (rules != expected) return {"guard read-back: rules differ from those loaded"};
    return {};
  }

  std::string table_;
  nft_ctx *ctx_ = nullptr;
  int monitor_ = -1;
  bool loaded_ = false;
  std::string snapshot_;
};

} // namespace

std::unique_ptr<Guard> makeNftGuard(const std::string &table, Failure &failure) {
  if (!validTableName(table)) {
    failure = {"guard: bad table name"};
    return nullptr;
  }
  nft_ctx *ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!ctx) {
    failure = {"nftables: no context"};
    return nullptr;
  }
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  const int monitor = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER);
  auto guard = std::make_unique<NftGuard>(table, ctx, monitor);
  if (monitor < 0) {
    failure = {std::string("netfilter monitor: ") + std::strerror(errno)};
    return nullptr;
  }
  // Room for a burst of events; a lost one still leaves the socket readable (ENOBUFS).
  const int size = 1 << 20;
  if (setsockopt(monitor, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(monitor, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = 1u << (NFNLGRP_NFTABLES - 1);
  if (bind(monitor, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
    failure = {std::string("netfilter monitor: ") + std::strerror(errno)};
    return nullptr;
  }
  if ((failure = guard->probe())) return nullptr;
  return guard;
}

} // namespace tessel::tunneld
