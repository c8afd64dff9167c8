#include "tunneld/guard_nft.h"

#include "tunneld/routes_netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <span>

namespace tessel::tunneld {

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

// ---- The table as the kernel holds it, read over nfnetlink ----
// (nft's own listing fetches and prints every element even for one chain: half a second at 90,000.)

using Attributes = std::array<const nlattr *, 33>;

constexpr std::uint32_t kIpv4AddressType = 7; // nft's data type "ipv4_addr" (TYPE_IPADDR), as sets record it

int collectNftAttribute(const nlattr *a, void *data) {
  auto &tb = *static_cast<Attributes *>(data);
  const int type = mnl_attr_get_type(a);
  if (type > 0 && type < static_cast<int>(tb.size())) tb[type] = a;
  return MNL_CB_OK;
}

Attributes nested(const nlattr *nest) {
  Attributes tb{};
  if (nest) mnl_attr_parse_nested(nest, collectNftAttribute, &tb);
  return tb;
}

template <typename Each> void eachNested(const nlattr *nest, Each &&each) {
  if (!nest) return;
  const char *begin = static_cast<const char *>(mnl_attr_get_payload(nest));
  const char *end = begin + mnl_attr_get_payload_len(nest);
  for (auto *a = reinterpret_cast<const nlattr *>(begin);
       mnl_attr_ok(a, static_cast<int>(end - reinterpret_cast<const char *>(a))); a = mnl_attr_next(a))
    each(a);
}

std::string text(const nlattr *a) {
  if (!a) return {};
  const char *p = static_cast<const char *>(mnl_attr_get_payload(a));
  return std::string(p, strnlen(p, mnl_attr_get_payload_len(a)));
}

std::string bytes(const nlattr *a) {
  if (!a) return {};
  return std::string(static_cast<const char *>(mnl_attr_get_payload(a)), mnl_attr_get_payload_len(a));
}

std::uint32_t be32(const nlattr *a) { return a && mnl_attr_get_payload_len(a) >= 4 ? ntohl(mnl_attr_get_u32(a)) : 0; }

// An nft_data value (NFTA_DATA_VALUE inside the nest).
std::string dataValue(const nlattr *nest) { return bytes(nested(nest)[NFTA_DATA_VALUE]); }

struct Expression {
  std::string name;
  Attributes data{}; // valid while the rule's message is
};

struct ChainState {
  std::string name, type;
  bool base = false;
  std::uint32_t hook = 0, policy = 0, flags = 0;
  std::int32_t priority = 0;
  bool operator==(const ChainState &) const = default;
};

struct SetState {
  std::string name;
  std::uint32_t flags = 0, keyType = 0, keyLength = 0;
  Intervals elements; // a plain set's keys as one-address intervals
  bool odd = false;   // an element of a form never loaded here (timeouts, comments, a closing key alone)
  bool operator==(const SetState &) const = default;
};

struct RuleState {
  std::string chain;
  std::string expressions; // NFTA_RULE_EXPRESSIONS as the kernel sent it
  bool operator==(const RuleState &) const = default;
};

struct TableState {
  bool present = false;
  std::uint32_t flags = 0;
  std::vector<ChainState> chains;
  std::vector<SetState> sets;
  std::vector<RuleState> rules;
  std::uint32_t otherObjects = 0; // flowtables, stateful objects: never ours
  bool operator==(const TableState &) const = default;
};

// The expressions of one rule, decoded one level.
std::vector<Expression> expressionsOf(const nlattr *list) {
  std::vector<Expression> out;
  eachNested(list, [&](const nlattr *element) {
    const Attributes e = nested(element);
    Expression x;
    x.name = text(e[NFTA_EXPR_NAME]);
    x.data = nested(e[NFTA_EXPR_DATA]);
    out.push_back(x);
  });
  return out;
}

std::uint32_t verdictOf(const Expression &immediate) {
  const Attributes data = nested(immediate.data[NFTA_IMMEDIATE_DATA]);
  return be32(nested(data[NFTA_DATA_VERDICT])[NFTA_VERDICT_CODE]);
}

std::string trimmedZeros(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// `oifname "NAME" accept`.
bool isInterfaceAccept(const std::vector<Expression> &x, const std::string &interface) {
  return x.size() == 3 && x[0].name == "meta" && be32(x[0].data[NFTA_META_DREG]) == be32(x[1].data[NFTA_CMP_SREG]) &&
         be32(x[0].data[NFTA_META_KEY]) == NFT_META_OIFNAME && x[1].name == "cmp" &&
         be32(x[1].data[NFTA_CMP_OP]) == NFT_CMP_EQ && trimmedZeros(dataValue(x[1].data[NFTA_CMP_DATA])) == interface &&
         x[2].name == "immediate" && verdictOf(x[2]) == NF_ACCEPT;
}

// `ip daddr @SET VERDICT` (in an inet table: the IPv4 check, the address, the lookup, the verdict).
bool isDestinationLookup(std::span<const Expression> x, const std::string &set, std::uint32_t verdict) {
  if (x.size() != 5) return false;
  const std::string family = trimmedZeros(dataValue(x[1].data[NFTA_CMP_DATA]));
  // The family compared where the check loaded it, the address looked up where it was loaded.
  const bool registers = be32(x[0].data[NFTA_META_DREG]) == be32(x[1].data[NFTA_CMP_SREG]) &&
                         be32(x[2].data[NFTA_PAYLOAD_DREG]) == be32(x[3].data[NFTA_LOOKUP_SREG]);
  return registers && x[0].name == "meta" && be32(x[0].data[NFTA_META_KEY]) == NFT_META_NFPROTO && x[1].name == "cmp" &&
         be32(x[1].data[NFTA_CMP_OP]) == NFT_CMP_EQ && family == std::string(1, char(NFPROTO_IPV4)) &&
         x[2].name == "payload" && be32(x[2].data[NFTA_PAYLOAD_BASE]) == NFT_PAYLOAD_NETWORK_HEADER &&
         be32(x[2].data[NFTA_PAYLOAD_OFFSET]) == 16 && be32(x[2].data[NFTA_PAYLOAD_LEN]) == 4 &&
         x[3].name == "lookup" && text(x[3].data[NFTA_LOOKUP_SET]) == set &&
         (be32(x[3].data[NFTA_LOOKUP_FLAGS]) & NFT_LOOKUP_F_INV) == 0 && x[4].name == "immediate" &&
         verdictOf(x[4]) == verdict;
}

// `meta mark MARK ip daddr @SET VERDICT`: the mark compared in the host's order, as nft keeps it.
bool isMarkedDestinationLookup(const std::vector<Expression> &x, std::uint32_t mark, const std::string &set,
                               std::uint32_t verdict) {
  if (x.size() != 7) return false;
  const std::string value = dataValue(x[1].data[NFTA_CMP_DATA]);
  return x[0].name == "meta" && be32(x[0].data[NFTA_META_KEY]) == NFT_META_MARK &&
         be32(x[0].data[NFTA_META_DREG]) == be32(x[1].data[NFTA_CMP_SREG]) && x[1].name == "cmp" &&
         be32(x[1].data[NFTA_CMP_OP]) == NFT_CMP_EQ && value.size() == sizeof mark &&
         std::memcmp(value.data(), &mark, sizeof mark) == 0 &&
         isDestinationLookup(std::span<const Expression>(x).subspan(2), set, verdict);
}

// One nf_tables transaction, built as the kernel takes it: the batch's begin, the requests, its end,
// all in one buffer for one send. Every value is a number or a checked name, so no text is ever
// parsed on the way (nft's parser and interval pass are a good part of its 0.6-1.3 s at 74,000
// intervals).
class Transaction {
public:
  Transaction() { frame(NFNL_MSG_BATCH_BEGIN); }

  nlmsghdr *begin(std::uint16_t type, std::uint16_t flags = 0) {
    used_ = NLMSG_ALIGN(used_);
    buffer_.resize(std::max(buffer_.size(), used_ + kRoom));
    auto *h = mnl_nlmsg_put_header(buffer_.data() + used_);
    h->nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | type);
    h->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    h->nlmsg_seq = ++sequence_;
    auto *g = static_cast<nfgenmsg *>(mnl_nlmsg_put_extra_header(h, sizeof(nfgenmsg)));
    g->nfgen_family = NFPROTO_INET;
    g->version = NFNETLINK_V0;
    return h;
  }
  void end(nlmsghdr *h) { used_ += NLMSG_ALIGN(h->nlmsg_len); }
  // Room left in the current request before an attribute nest's 16-bit length would overflow.
  static bool full(const nlmsghdr *h, const nlattr *nest) {
    return reinterpret_cast<const char *>(h) + h->nlmsg_len - reinterpret_cast<const char *>(nest) > 60000;
  }
  const std::uint8_t *finish(std::size_t &size) {
    frame(NFNL_MSG_BATCH_END);
    size = used_;
    return buffer_.data();
  }

  static constexpr std::size_t kRoom = 72 * 1024; // one request's most

private:
  void frame(std::uint16_t type) {
    used_ = NLMSG_ALIGN(used_);
    buffer_.resize(std::max(buffer_.size(), used_ + 64));
    auto *h = mnl_nlmsg_put_header(buffer_.data() + used_);
    h->nlmsg_type = type;
    h->nlmsg_flags = NLM_F_REQUEST;
    h->nlmsg_seq = ++sequence_;
    auto *g = static_cast<nfgenmsg *>(mnl_nlmsg_put_extra_header(h, sizeof(nfgenmsg)));
    g->nfgen_family = AF_UNSPEC;
    g->version = NFNETLINK_V0;
    g->res_id = htons(NFNL_SUBSYS_NFTABLES);
    used_ += NLMSG_ALIGN(h->nlmsg_len);
  }
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
  std::uint32_t sequence_ = 0;
};

void putBe32(nlmsghdr *h, std::uint16_t type, std::uint32_t value) { mnl_attr_put_u32(h, type, htonl(value)); }

// An nft_data value nest.
void putValue(nlmsghdr *h, std::uint16_t type, const void *data, std::size_t size) {
  nlattr *nest = mnl_attr_nest_start(h, type);
  mnl_attr_put(h, NFTA_DATA_VALUE, size, data);
  mnl_attr_nest_end(h, nest);
}

// The expressions of the three rules, as nft compiles them (and as verify() reads them back).
void putExpression(nlmsghdr *h, const char *name, const std::function<void()> &data) {
  nlattr *element = mnl_attr_nest_start(h, NFTA_LIST_ELEM);
  mnl_attr_put_strz(h, NFTA_EXPR_NAME, name);
  nlattr *d = mnl_attr_nest_start(h, NFTA_EXPR_DATA);
  data();
  mnl_attr_nest_end(h, d);
  mnl_attr_nest_end(h, element);
}

void putMeta(nlmsghdr *h, std::uint32_t key) {
  putExpression(h, "meta", [&] {
    putBe32(h, NFTA_META_DREG, NFT_REG_1);
    putBe32(h, NFTA_META_KEY, key);
  });
}

void putCmpEq(nlmsghdr *h, const void *data, std::size_t size) {
  putExpression(h, "cmp", [&] {
    putBe32(h, NFTA_CMP_SREG, NFT_REG_1);
    putBe32(h, NFTA_CMP_OP, NFT_CMP_EQ);
    putValue(h, NFTA_CMP_DATA, data, size);
  });
}

void putVerdict(nlmsghdr *h, std::uint32_t verdict) {
  putExpression(h, "immediate", [&] {
    putBe32(h, NFTA_IMMEDIATE_DREG, NFT_REG_VERDICT);
    nlattr *data = mnl_attr_nest_start(h, NFTA_IMMEDIATE_DATA);
    nlattr *v = mnl_attr_nest_start(h, NFTA_DATA_VERDICT);
    putBe32(h, NFTA_VERDICT_CODE, verdict);
    mnl_attr_nest_end(h, v);
    mnl_attr_nest_end(h, data);
  });
}

// `ip daddr @SET VERDICT` in an inet table: IPv4 only, the destination address, the lookup.
void putDestinationLookup(nlmsghdr *h, const char *set, std::uint32_t setId, std::uint32_t verdict) {
  putMeta(h, NFT_META_NFPROTO);
  const std::uint8_t ipv4 = NFPROTO_IPV4;
  putCmpEq(h, &ipv4, 1);
  putExpression(h, "payload", [&] {
    putBe32(h, NFTA_PAYLOAD_DREG, NFT_REG_1);
    putBe32(h, NFTA_PAYLOAD_BASE, NFT_PAYLOAD_NETWORK_HEADER);
    putBe32(h, NFTA_PAYLOAD_OFFSET, 16);
    putBe32(h, NFTA_PAYLOAD_LEN, 4);
  });
  putExpression(h, "lookup", [&] {
    mnl_attr_put_strz(h, NFTA_LOOKUP_SET, set);
    putBe32(h, NFTA_LOOKUP_SREG, NFT_REG_1);
    putBe32(h, NFTA_LOOKUP_SET_ID, setId);
  });
  putVerdict(h, verdict);
}

// nft's user data on a set (libnftnl's TLVs: type, length, value in host order): the key's byte order
// (big endian) and, for the guarded set, auto-merge, so that nft lists and extends it as one of its own.
std::string setUserData(bool autoMerge) {
  std::string u;
  const auto tlv = [&](std::uint8_t type, std::uint32_t value) {
    u += static_cast<char>(type);
    u += static_cast<char>(4);
    u.append(reinterpret_cast<const char *>(&value), 4);
  };
  tlv(0, 2);                // NFTNL_UDATA_SET_KEYBYTEORDER: BYTEORDER_BIG_ENDIAN
  if (autoMerge) tlv(2, 1); // NFTNL_UDATA_SET_MERGE_ELEMENTS
  return u;
}

class NftGuard final : public Guard {
public:
  NftGuard(std::string table, int monitor, std::unique_ptr<NetlinkSocket> socket)
      : table_(std::move(table)), monitor_(monitor), reader_(std::move(socket)) {}
  ~NftGuard() override {
    if (monitor_ >= 0) close(monitor_);
  }

  // Reads the ruleset's generation: nf_tables answers in this thread's namespace (root needed).
  Failure probe() {
    std::uint32_t g = 0;
    if (!generation(g)) return {std::string("nftables: ") + std::strerror(errno)};
    return {};
  }

  Failure load(const GuardSets &sets) override {
    if (!validInterfaceName(sets.tunnelInterface)) return {"guard: bad tunnel interface name"};
    std::vector<std::uint32_t> entrances = sets.entrances;
    std::sort(entrances.begin(), entrances.end());
    entrances.erase(std::unique(entrances.begin(), entrances.end()), entrances.end());
    const Intervals guarded = mergedIntervals(sets.guarded);
    constexpr std::uint32_t kEntrancesId = 1, kGuardedId = 2;

    Transaction t;
    // Add (a no-op when it is there), delete, add: the old table goes whether or not it was there,
    // and the new one takes its place in the same commit.
    for (const std::uint16_t type : {NFT_MSG_NEWTABLE, NFT_MSG_DELTABLE, NFT_MSG_NEWTABLE}) {
      nlmsghdr *h = t.begin(type, type == NFT_MSG_NEWTABLE ? NLM_F_CREATE : 0);
      mnl_attr_put_strz(h, NFTA_TABLE_NAME, table_.c_str());
      if (type == NFT_MSG_NEWTABLE) putBe32(h, NFTA_TABLE_FLAGS, 0);
      t.end(h);
    }
    for (const bool interval : {false, true}) {
      nlmsghdr *h = t.begin(NFT_MSG_NEWSET, NLM_F_CREATE);
      mnl_attr_put_strz(h, NFTA_SET_TABLE, table_.c_str());
      mnl_attr_put_strz(h, NFTA_SET_NAME, interval ? "guarded" : "entrances");
      putBe32(h, NFTA_SET_FLAGS, interval ? NFT_SET_INTERVAL : 0);
      putBe32(h, NFTA_SET_KEY_TYPE, kIpv4AddressType);
      putBe32(h, NFTA_SET_KEY_LEN, 4);
      putBe32(h, NFTA_SET_ID, interval ? kGuardedId : kEntrancesId);
      const std::string user = setUserData(interval);
      mnl_attr_put(h, NFTA_SET_USERDATA, user.size(), user.data());
      t.end(h);
    }
    // Elements: an entrance is its key. An interval is its first address and, flagged as an end, the
    // address after its last (none when it runs to the top, which nft marks as open); a set not
    // starting at 0.0.0.0 opens with an end there, as nft writes it.
    struct Element {
      std::uint32_t key;
      bool end, open;
    };
    std::vector<Element> interval;
    interval.reserve(guarded.size() * 2 + 1);
    if (!guarded.empty() && guarded.front().first != 0) interval.push_back({0, true, false});
    for (const auto &[first, last] : guarded) {
      interval.push_back({first, false, last == 0xffffffffu});
      if (last != 0xffffffffu) interval.push_back({last + 1, true, false});
    }
    std::vector<Element> plain;
    for (std::uint32_t a : entrances) plain.push_back({a, false, false});
    for (const bool isInterval : {false, true}) {
      const std::vector<Element> &elements = isInterval ? interval : plain;
      for (std::size_t i = 0; i < elements.size();) {
        nlmsghdr *h = t.begin(NFT_MSG_NEWSETELEM, NLM_F_CREATE);
        mnl_attr_put_strz(h, NFTA_SET_ELEM_LIST_TABLE, table_.c_str());
        mnl_attr_put_strz(h, NFTA_SET_ELEM_LIST_SET, isInterval ? "guarded" : "entrances");
        putBe32(h, NFTA_SET_ELEM_LIST_SET_ID, isInterval ? kGuardedId : kEntrancesId);
        nlattr *list = mnl_attr_nest_start(h, NFTA_SET_ELEM_LIST_ELEMENTS);
        for (; i < elements.size() && !Transaction::full(h, list); ++i) {
          const Element &e = elements[i];
          nlattr *element = mnl_attr_nest_start(h, NFTA_LIST_ELEM);
          if (e.end) putBe32(h, NFTA_SET_ELEM_FLAGS, NFT_SET_ELEM_INTERVAL_END);
          const std::uint32_t key = htonl(e.key);
          putValue(h, NFTA_SET_ELEM_KEY, &key, 4);
          if (e.open) {
            // libnftnl's element flags TLV: NFTNL_SET_ELEM_F_INTERVAL_OPEN.
            const std::uint8_t user[6] = {1, 4, 1, 0, 0, 0};
            mnl_attr_put(h, NFTA_SET_ELEM_USERDATA, sizeof user, user);
          }
          mnl_attr_nest_end(h, element);
        }
        mnl_attr_nest_end(h, list);
        t.end(h);
      }
    }
    {
      nlmsghdr *h = t.begin(NFT_MSG_NEWCHAIN, NLM_F_CREATE);
      mnl_attr_put_strz(h, NFTA_CHAIN_TABLE, table_.c_str());
      mnl_attr_put_strz(h, NFTA_CHAIN_NAME, "postrouting");
      mnl_attr_put_strz(h, NFTA_CHAIN_TYPE, "filter");
      putBe32(h, NFTA_CHAIN_POLICY, NF_ACCEPT);
      nlattr *hook = mnl_attr_nest_start(h, NFTA_CHAIN_HOOK);
      putBe32(h, NFTA_HOOK_HOOKNUM, NF_INET_POST_ROUTING);
      putBe32(h, NFTA_HOOK_PRIORITY, 0); // "filter"
      mnl_attr_nest_end(h, hook);
      t.end(h);
    }
    for (int rule = 0; rule < 3; ++rule) {
      nlmsghdr *h = t.begin(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND);
      mnl_attr_put_strz(h, NFTA_RULE_TABLE, table_.c_str());
      mnl_attr_put_strz(h, NFTA_RULE_CHAIN, "postrouting");
      nlattr *list = mnl_attr_nest_start(h, NFTA_RULE_EXPRESSIONS);
      if (rule == 0) {
        // oifname "TUNNEL" accept: the name compared in full, zero-padded as the kernel keeps it.
        char name[IFNAMSIZ] = {};
        std::memcpy(name, sets.tunnelInterface.data(), sets.tunnelInterface.size());
        putMeta(h, NFT_META_OIFNAME);
        putCmpEq(h, name, sizeof name);
        putVerdict(h, NF_ACCEPT);
      } else if (rule == 1) {
        putMeta(h, NFT_META_MARK);
        putCmpEq(h, &sets.engineMark, sizeof sets.engineMark);
        putDestinationLookup(h, "entrances", kEntrancesId, NF_ACCEPT);
      } else {
        putDestinationLookup(h, "guarded", kGuardedId, NF_DROP);
      }
      mnl_attr_nest_end(h, list);
      t.end(h);
    }

    loaded_ = false;
    std::size_t size = 0;
    const std::uint8_t *data = t.finish(size);
    // Out of the monitor's group while the load commits: for a listener the kernel builds an event
    // per element (1.2 s of 148,000 elements' commit, against 0.3 s without). A change by anyone
    // else meanwhile is seen by the read-back that follows, and the generation read then covers it.
    setMonitoring(false);
    const Failure sent = reader_->sendWhole(data, size, "guard load");
    setMonitoring(true);
    if (sent) return sent;
    TableState state;
    if (Failure f = read(state)) return {"guard read-back: " + f.text};
    if (Failure f = verify(state, sets.tunnelInterface, sets.engineMark, entrances, guarded))
      return {"guard read-back: " + f.text};
    snapshot_ = std::move(state);
    loaded_ = true;
    return {};
  }

  Failure remove() override {
    loaded_ = false;
    snapshot_ = {};
    Transaction t;
    for (const std::uint16_t type : {NFT_MSG_NEWTABLE, NFT_MSG_DELTABLE}) {
      nlmsghdr *h = t.begin(type, type == NFT_MSG_NEWTABLE ? NLM_F_CREATE : 0);
      mnl_attr_put_strz(h, NFTA_TABLE_NAME, table_.c_str());
      if (type == NFT_MSG_NEWTABLE) putBe32(h, NFTA_TABLE_FLAGS, 0);
      t.end(h);
    }
    std::size_t size = 0;
    const std::uint8_t *data = t.finish(size);
    return reader_->sendWhole(data, size, "guard remove");
  }

  bool intact() override {
    if (!loaded_) return false;
    // No transaction at all since the last look: nothing can differ.
    std::uint32_t now = 0;
    if (!generation(now)) return false;
    if (now == seenGeneration_) return true;
    TableState state;
    if (read(state) || !(state == snapshot_)) return false;
    seenGeneration_ = now;
    return true;
  }

  bool adopt() override {
    TableState state;
    if (read(state) || !state.present) return false;
    snapshot_ = std::move(state);
    loaded_ = true;
    return true;
  }

  int changedFd() const override { return monitor_; }

  void setMonitoring(bool on) {
    if (monitor_ < 0) return;
    const int group = NFNLGRP_NFTABLES;
    setsockopt(monitor_, SOL_NETLINK, on ? NETLINK_ADD_MEMBERSHIP : NETLINK_DROP_MEMBERSHIP, &group, sizeof group);
  }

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
  nlmsghdr *request(char *buffer, std::uint16_t type, std::uint16_t flags) {
    auto *h = mnl_nlmsg_put_header(buffer);
    h->nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | type);
    h->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    h->nlmsg_seq = reader_->nextSequence();
    auto *g = static_cast<nfgenmsg *>(mnl_nlmsg_put_extra_header(h, sizeof(nfgenmsg)));
    g->nfgen_family = NFPROTO_INET;
    g->version = NFNETLINK_V0;
    g->res_id = 0;
    return h;
  }
  static Attributes attributesOf(const nlmsghdr *m) {
    Attributes tb{};
    mnl_attr_parse(m, sizeof(nfgenmsg), collectNftAttribute, &tb);
    return tb;
  }
  static bool is(const nlmsghdr *m, std::uint16_t type) {
    return m->nlmsg_type == ((NFNL_SUBSYS_NFTABLES << 8) | type) && m->nlmsg_len >= NLMSG_LENGTH(sizeof(nfgenmsg));
  }

  // The ruleset's generation: it moves with every transaction in the namespace.
  bool generation(std::uint32_t &out) {
    char buffer[128];
    nlmsghdr *h = request(buffer, NFT_MSG_GETGEN, NLM_F_ACK);
    bool got = false;
    const Failure f = reader_->dump(
        h,
        [&](const nlmsghdr *m) {
          if (!is(m, NFT_MSG_NEWGEN)) return;
          out = be32(attributesOf(m)[NFTA_GEN_ID]);
          got = true;
        },
        "nftables generation");
    return !f && got;
  }

  Failure read(TableState &state, int attempts = 5) {
    state = {};
    std::uint32_t before = 0, after = 0;
    if (!generation(before)) return {"no ruleset generation"};
    char buffer[512];
    nlmsghdr *h = request(buffer, NFT_MSG_GETTABLE, NLM_F_DUMP);
    if (Failure f = reader_->dump(
            h,
            [&](const nlmsghdr *m) {
              if (!is(m, NFT_MSG_NEWTABLE)) return;
              const Attributes tb = attributesOf(m);
              if (text(tb[NFTA_TABLE_NAME]) != table_) return;
              state.present = true;
              state.flags = be32(tb[NFTA_TABLE_FLAGS]);
            },
            "nftables tables"))
      return f;
    if (!state.present) return {};
    h = request(buffer, NFT_MSG_GETCHAIN, NLM_F_DUMP);
    if (Failure f = reader_->dump(
            h,
            [&](const nlmsghdr *m) {
              if (!is(m, NFT_MSG_NEWCHAIN)) return;
              const Attributes tb = attributesOf(m);
              if (text(tb[NFTA_CHAIN_TABLE]) != table_) return;
              ChainState c;
              c.name = text(tb[NFTA_CHAIN_NAME]);
              c.type = text(tb[NFTA_CHAIN_TYPE]);
              c.base = tb[NFTA_CHAIN_HOOK] != nullptr;
              const Attributes hook = nested(tb[NFTA_CHAIN_HOOK]);
              c.hook = be32(hook[NFTA_HOOK_HOOKNUM]);
              c.priority = static_cast<std::int32_t>(be32(hook[NFTA_HOOK_PRIORITY]));
              c.policy = be32(tb[NFTA_CHAIN_POLICY]);
              c.flags = be32(tb[NFTA_CHAIN_FLAGS]);
              state.chains.push_back(c);
            },
            "nftables chains"))
      return f;
    h = request(buffer, NFT_MSG_GETSET, NLM_F_DUMP);
    mnl_attr_put_strz(h, NFTA_SET_TABLE, table_.c_str());
    if (Failure f = reader_->dump(
            h,
            [&](const nlmsghdr *m) {
              if (!is(m, NFT_MSG_NEWSET)) return;
              const Attributes tb = attributesOf(m);
              if (text(tb[NFTA_SET_TABLE]) != table_) return;
              SetState s;
              s.name = text(tb[NFTA_SET_NAME]);
              s.flags = be32(tb[NFTA_SET_FLAGS]);
              s.keyType = be32(tb[NFTA_SET_KEY_TYPE]);
              s.keyLength = be32(tb[NFTA_SET_KEY_LEN]);
              state.sets.push_back(s);
            },
            "nftables sets"))
      return f;
    for (SetState &s : state.sets)
      if (Failure f = readElements(s)) return f;
    h = request(buffer, NFT_MSG_GETRULE, NLM_F_DUMP);
    mnl_attr_put_strz(h, NFTA_RULE_TABLE, table_.c_str());
    if (Failure f = reader_->dump(
            h,
            [&](const nlmsghdr *m) {
              if (!is(m, NFT_MSG_NEWRULE)) return;
              const Attributes tb = attributesOf(m);
              if (text(tb[NFTA_RULE_TABLE]) != table_) return;
              state.rules.push_back({text(tb[NFTA_RULE_CHAIN]), bytes(tb[NFTA_RULE_EXPRESSIONS])});
            },
            "nftables rules"))
      return f;
    for (const std::uint16_t type : {NFT_MSG_GETFLOWTABLE, NFT_MSG_GETOBJ}) {
      h = request(buffer, type, NLM_F_DUMP);
      if (Failure f = reader_->dump(
              h,
              [&](const nlmsghdr *m) {
                const Attributes tb = attributesOf(m);
                // Both name their table in attribute 1 (NFTA_FLOWTABLE_TABLE, NFTA_OBJ_TABLE).
                if ((is(m, NFT_MSG_NEWFLOWTABLE) || is(m, NFT_MSG_NEWOBJ)) && text(tb[1]) == table_)
                  ++state.otherObjects;
              },
              "nftables objects"))
        return f;
    }
    // A change in the middle of the reads may have been half seen: read again.
    if (!generation(after)) return {"no ruleset generation"};
    if (after != before) {
      if (attempts <= 1) return {"the ruleset kept changing while it was read"};
      return read(state, attempts - 1);
    }
    seenGeneration_ = after;
    return {};
  }

  // A set's elements as intervals: an interval set holds a start and the address after the end
  // (flagged as an end; none when the interval runs to the top), in any order.
  Failure readElements(SetState &s) {
    struct Key {
      std::uint32_t address;
      bool end;
    };
    std::vector<Key> keys;
    char buffer[512];
    nlmsghdr *h = request(buffer, NFT_MSG_GETSETELEM, NLM_F_DUMP);
    mnl_attr_put_strz(h, NFTA_SET_ELEM_LIST_TABLE, table_.c_str());
    mnl_attr_put_strz(h, NFTA_SET_ELEM_LIST_SET, s.name.c_str());
    if (Failure f = reader_->dump(
            h,
            [&](const nlmsghdr *m) {
              if (!is(m, NFT_MSG_NEWSETELEM)) return;
              const Attributes tb = attributesOf(m);
              eachNested(tb[NFTA_SET_ELEM_LIST_ELEMENTS], [&](const nlattr *element) {
                const Attributes e = nested(element);
                const std::string key = dataValue(e[NFTA_SET_ELEM_KEY]);
                // (User data is nft's note of an interval open to the top: fine.)
                if (key.size() != 4 || e[NFTA_SET_ELEM_KEY_END] || e[NFTA_SET_ELEM_TIMEOUT] || e[NFTA_SET_ELEM_EXPR] ||
                    e[NFTA_SET_ELEM_EXPRESSIONS] || e[NFTA_SET_ELEM_DATA]) {
                  s.odd = true;
                  return;
                }
                std::uint32_t a = 0;
                std::memcpy(&a, key.data(), 4);
                keys.push_back({ntohl(a), (be32(e[NFTA_SET_ELEM_FLAGS]) & NFT_SET_ELEM_INTERVAL_END) != 0});
              });
            },
            "nftables elements of " + s.name))
      return f;
    if (!(s.flags & NFT_SET_INTERVAL)) {
      for (const Key &k : keys) {
        if (k.end) s.odd = true;
        s.elements.emplace_back(k.address, k.address);
      }
      std::sort(s.elements.begin(), s.elements.end());
      return {};
    }
    // Ends before starts at the same address: one interval closes where the next begins.
    std::sort(keys.begin(), keys.end(), [](const Key &a, const Key &b) {
      return a.address != b.address ? a.address < b.address : (a.end && !b.end);
    });
    bool open = false;
    std::uint32_t start = 0;
    for (const Key &k : keys) {
      if (!k.end) {
        if (open) s.odd = true; // two starts in a row
        open = true;
        start = k.address;
      } else if (open) {
        if (k.address == start) s.odd = true;
        else s.elements.emplace_back(start, k.address - 1);
        open = false;
      } // an end with nothing open: the kernel's leading 0.0.0.0 end element
    }
    if (open) s.elements.emplace_back(start, 0xffffffffu);
    mergeIntervals(s.elements);
    return {};
  }

  Failure verify(const TableState &state, const std::string &interface, std::uint32_t mark,
                 const std::vector<std::uint32_t> &entrances, const Intervals &guarded) const {
    if (!state.present) return {"the table is not there"};
    if (state.flags != 0) return {"the table is dormant or owned"};
    if (state.otherObjects != 0) return {"the table holds objects never loaded"};
    if (state.chains.size() != 1) return {"not one chain"};
    const ChainState &c = state.chains[0];
    if (c.name != "postrouting" || c.type != "filter" || !c.base || c.hook != NF_INET_POST_ROUTING || c.priority != 0 ||
        c.policy != NF_ACCEPT || c.flags & ~std::uint32_t{NFT_CHAIN_BASE})
      return {"the chain is not the postrouting filter loaded"};
    if (state.sets.size() != 2) return {"not two sets"};
    Intervals wantedEntrances;
    for (std::uint32_t a : entrances) wantedEntrances.emplace_back(a, a);
    for (const SetState &s : state.sets) {
      if (s.keyType != kIpv4AddressType || s.keyLength != 4 || s.odd)
        return {"set " + s.name + " is not of IPv4 addresses"};
      if (s.name == "entrances") {
        if (s.flags & (NFT_SET_INTERVAL | NFT_SET_MAP | NFT_SET_TIMEOUT | NFT_SET_EVAL))
          return {"the entrances set has other flags"};
        if (s.elements != wantedEntrances) return {"the entrances differ from those loaded"};
      } else if (s.name == "guarded") {
        if (!(s.flags & NFT_SET_INTERVAL) || (s.flags & (NFT_SET_MAP | NFT_SET_TIMEOUT | NFT_SET_EVAL)))
          return {"the guarded set is not a plain interval set"};
        if (s.elements != guarded) return {"the guarded ranges differ from those loaded"};
      } else {
        return {"unexpected set " + s.name};
      }
    }
    if (state.rules.size() != 3) return {"not three rules"};
    for (const RuleState &r : state.rules)
      if (r.chain != "postrouting") return {"a rule in another chain"};
    std::vector<std::string> held;
    for (const RuleState &r : state.rules) held.push_back(r.expressions);
    for (std::size_t i = 0; i < held.size(); ++i) {
      // A nest around the kept bytes, to walk them as the kernel sent them.
      std::string nest(sizeof(nlattr), '\0');
      auto *header = reinterpret_cast<nlattr *>(nest.data());
      header->nla_type = NFTA_RULE_EXPRESSIONS | NLA_F_NESTED;
      header->nla_len = static_cast<std::uint16_t>(sizeof(nlattr) + held[i].size());
      nest += held[i];
      const auto x = expressionsOf(reinterpret_cast<const nlattr *>(nest.data()));
      const bool ok = i == 0   ? isInterfaceAccept(x, interface)
                      : i == 1 ? isMarkedDestinationLookup(x, mark, "entrances", NF_ACCEPT)
                               : isDestinationLookup(x, "guarded", NF_DROP);
      if (!ok) return {"rule " + std::to_string(i + 1) + " differs from the one loaded"};
    }
    return {};
  }

  std::string table_;
  int monitor_ = -1;
  std::unique_ptr<NetlinkSocket> reader_;
  bool loaded_ = false;
  TableState snapshot_;
  std::uint32_t seenGeneration_ = 0;
};

} // namespace

std::unique_ptr<Guard> makeNftGuard(const std::string &table, Failure &failure) {
  if (!validTableName(table)) {
    failure = {"guard: bad table name"};
    return nullptr;
  }
  const int monitor = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER);
  auto socket = NetlinkSocket::open(NETLINK_NETFILTER, 0, failure);
  if (!socket) {
    if (monitor >= 0) close(monitor);
    return nullptr;
  }
  auto guard = std::make_unique<NftGuard>(table, monitor, std::move(socket));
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
