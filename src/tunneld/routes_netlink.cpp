#include "tunneld/routes_netlink.h"

#include "engine/io_netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <unistd.h>

namespace tessel::tunneld {

std::string kernelError(int code, const std::string &text) {
  std::string s = std::strerror(code);
  if (!text.empty()) s += " (" + text + ")";
  return s;
}

namespace {

// The kernel's text in an error acknowledgement, when it sent one.
std::string extendedAck(const nlmsghdr *h) {
  if (!(h->nlmsg_flags & NLM_F_ACK_TLVS)) return {};
  const auto *e = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(h));
  std::size_t offset = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nlmsgerr));
  if (!(h->nlmsg_flags & NLM_F_CAPPED)) offset += NLMSG_ALIGN(e->msg.nlmsg_len - NLMSG_HDRLEN);
  if (offset >= h->nlmsg_len) return {};
  const auto *end = reinterpret_cast<const char *>(h) + h->nlmsg_len;
  for (auto *a = reinterpret_cast<const nlattr *>(reinterpret_cast<const char *>(h) + offset);
       mnl_attr_ok(a, static_cast<int>(end - reinterpret_cast<const char *>(a))); a = mnl_attr_next(a)) {
    if (mnl_attr_get_type(a) == NLMSGERR_ATTR_MSG && mnl_attr_get_payload_len(a) > 0) {
      const char *text = static_cast<const char *>(mnl_attr_get_payload(a));
      return std::string(text, strnlen(text, mnl_attr_get_payload_len(a)));
    }
  }
  return {};
}

std::string errnoText(const std::string &what) { return what + ": " + std::strerror(errno); }

} // namespace

// ---- NetlinkSocket ----

std::unique_ptr<NetlinkSocket> NetlinkSocket::open(int protocol, unsigned groups, Failure &failure) {
  std::unique_ptr<NetlinkSocket> s(new NetlinkSocket());
  s->socket_ = mnl_socket_open2(protocol, SOCK_CLOEXEC | (groups ? SOCK_NONBLOCK : 0));
  if (!s->socket_) {
    failure = {errnoText("netlink socket")};
    return nullptr;
  }
  const int fd = mnl_socket_get_fd(s->socket_);
  const int one = 1;
  // Errors with the kernel's text, acknowledgements without the request echoed, dumps filtered by the
  // kernel (table, device).
  setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
  setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one);
  // A batch's refusals and a burst of route events must not overflow the socket (root may exceed the
  // system's default sizes).
  const int receive = 8 << 20, send = 1 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive, sizeof receive) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &send, sizeof send) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
  int actual = 0;
  socklen_t size = sizeof actual;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &actual, &size) == 0 && actual > 16 * 1024)
    s->batchLimit_ = std::min<std::size_t>(256 * 1024, static_cast<std::size_t>(actual) - 8 * 1024);
  if (mnl_socket_bind(s->socket_, groups, MNL_SOCKET_AUTOPID) != 0) {
    failure = {errnoText("netlink bind")};
    return nullptr;
  }
  s->portId_ = mnl_socket_get_portid(s->socket_);
  // A dump's messages come in sends of up to 32 KiB; leave room.
  s->receive_.resize(std::max<std::size_t>(MNL_SOCKET_BUFFER_SIZE, 64 * 1024));
  return s;
}

NetlinkSocket::~NetlinkSocket() {
  if (socket_) mnl_socket_close(socket_);
}

int NetlinkSocket::fd() const { return mnl_socket_get_fd(socket_); }

Failure NetlinkSocket::dump(nlmsghdr *request, const std::function<void(const nlmsghdr *)> &each,
                            const std::string &what, bool missingIsEmpty) {
  if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0) return {errnoText(what)};
  const std::uint32_t seq = request->nlmsg_seq;
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket_, receive_.data(), receive_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errnoText(what)};
    }
    int left = static_cast<int>(n);
    for (auto *h = reinterpret_cast<const nlmsghdr *>(receive_.data()); mnl_nlmsg_ok(h, left);
         h = mnl_nlmsg_next(h, &left)) {
      if (h->nlmsg_seq != seq || (h->nlmsg_pid != portId_ && h->nlmsg_pid != 0)) continue;
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto *e = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(h));
        if (e->error == 0 || (missingIsEmpty && e->error == -ENOENT)) return {};
        return {what + ": " + kernelError(-e->error, extendedAck(h))};
      }
      each(h);
    }
  }
}

Failure NetlinkSocket::batch(const std::uint8_t *data, std::size_t size, std::uint32_t first, std::uint32_t last,
                             const std::function<void(std::uint32_t, int, const std::string &)> &failed) {
  if (size == 0) return {};
  if (mnl_socket_sendto(socket_, data, size) < 0) return {errnoText("netlink send")};
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket_, receive_.data(), receive_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // ENOBUFS: refusals were lost, so the outcome of this batch is unknown.
      return {errnoText("netlink acknowledgements")};
    }
    int left = static_cast<int>(n);
    for (auto *h = reinterpret_cast<const nlmsghdr *>(receive_.data()); mnl_nlmsg_ok(h, left);
         h = mnl_nlmsg_next(h, &left)) {
      if (h->nlmsg_type != NLMSG_ERROR || h->nlmsg_seq < first || h->nlmsg_seq > last) continue;
      const auto *e = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(h));
      if (e->error != 0) failed(h->nlmsg_seq - first, -e->error, extendedAck(h));
      if (h->nlmsg_seq == last) return {};
    }
  }
}

Failure NetlinkSocket::sendWhole(const std::uint8_t *data, std::size_t size, const std::string &what) {
  const int fd = mnl_socket_get_fd(socket_);
  const int wanted = static_cast<int>(std::min<std::size_t>(size + 64 * 1024, 1u << 30));
  int actual = 0;
  socklen_t length = sizeof actual;
  getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &actual, &length);
  if (actual < wanted + 64) setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof wanted);
  if (mnl_socket_sendto(socket_, data, size) < 0) return {errnoText(what)};
  Failure first;
  for (;;) {
    const ssize_t n = recv(fd, receive_.data(), receive_.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (!first) first = {errnoText(what)}; // ENOBUFS: refusals were lost
      continue;
    }
    int left = static_cast<int>(n);
    for (auto *h = reinterpret_cast<const nlmsghdr *>(receive_.data()); mnl_nlmsg_ok(h, left);
         h = mnl_nlmsg_next(h, &left)) {
      if (h->nlmsg_type != NLMSG_ERROR) continue;
      const auto *e = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(h));
      if (e->error != 0 && !first) first = {what + ": " + kernelError(-e->error, extendedAck(h))};
    }
  }
  return first;
}

namespace {

// ---- Routes ----

constexpr std::uint32_t kAllBits = 0xffffffffu;

struct RouteFound {
  Prefix4 prefix;
  std::uint32_t oif = 0, priority = 0;
  std::uint8_t tos = 0, type = 0;
  bool gateway = false;
};

struct RuleFound {
  std::uint32_t priority = 0, table = 0, mark = 0, mask = 0;
  std::uint8_t action = 0, flags = 0, srcLength = 0, dstLength = 0, tos = 0;
  bool interfaceMatch = false, otherMatch = false;
};

// Attribute tables for mnl_attr_parse.
int collectRouteAttribute(const nlattr *a, void *data) {
  auto *tb = static_cast<const nlattr **>(data);
  const int type = mnl_attr_get_type(a);
  if (type <= 0 || type > 64) return MNL_CB_OK;
  tb[type] = a;
  return MNL_CB_OK;
}

std::uint32_t routeU32(const nlattr *a) { return a && mnl_attr_get_payload_len(a) >= 4 ? mnl_attr_get_u32(a) : 0; }

// What a request in a batch was, to name it in an error (texts made only for a refused one).
struct Request {
  const char *verb;           // "route add", "rule delete priority", ...
  Prefix4 prefix;             // routes
  std::uint32_t priority = 0; // rules
  bool missingIsFine = false; // a delete of what is already gone
  std::string describe() const {
    return std::string(verb) + ' ' + (priority ? std::to_string(priority) : toString(prefix));
  }
};

// Messages are built back to back in one buffer and sent as one batch when it is full.
class Batcher {
public:
  explicit Batcher(NetlinkSocket &socket) : socket_(socket), buffer_(socket.batchLimit() + 1024) {}

  // A fresh request at the end of the buffer (sending first when it might not fit).
  nlmsghdr *put(std::uint16_t type, std::uint16_t flags, Failure &failure) {
    if (used_ + 512 > socket_.batchLimit()) failure = flush();
    last_ = used_;
    auto *h = mnl_nlmsg_put_header(buffer_.data() + used_);
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    h->nlmsg_seq = socket_.nextSequence();
    if (requests_.empty()) first_ = h->nlmsg_seq;
    return h;
  }
  // The request built since put() is complete.
  void done(nlmsghdr *h, const Request &request) {
    used_ += NLMSG_ALIGN(h->nlmsg_len);
    requests_.push_back(request);
  }
  Failure flush() {
    if (requests_.empty()) return {};
    // Only the last request asks for an acknowledgement; a refused one is reported whatever it asked.
    reinterpret_cast<nlmsghdr *>(buffer_.data() + last_)->nlmsg_flags |= NLM_F_ACK;
    Failure first;
    const auto count = static_cast<std::uint32_t>(requests_.size());
    Failure f = socket_.batch(buffer_.data(), used_, first_, first_ + count - 1,
                              [&](std::uint32_t index, int code, const std::string &text) {
                                const Request &r = requests_[index];
                                if (r.missingIsFine && (code == ESRCH || code == ENOENT)) return;
                                if (!first) first = {r.describe() + ": " + kernelError(code, text)};
                              });
    used_ = 0;
    requests_.clear();
    if (f) return f;
    return first;
  }

private:
  NetlinkSocket &socket_;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0, last_ = 0;
  std::uint32_t first_ = 0;
  std::vector<Request> requests_;
};

class NetlinkRoutes final : public Routes {
public:
  NetlinkRoutes(const RouteSettings &settings, std::unique_ptr<NetlinkSocket> socket,
                std::unique_ptr<engine::Rtnetlink> link)
      : settings_(settings), socket_(std::move(socket)), link_(std::move(link)) {}

  Failure configureDevice(int ifindex, std::uint32_t address, int prefixLength, int mtu) override {
    if (ifindex <= 0 || prefixLength < 0 || prefixLength > 32 || mtu < 68 || mtu > 65535)
      return {"device settings out of range"};
    const engine::InterfaceAddress wanted = engine::InterfaceAddress::ipv4(
        {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
         static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)},
        prefixLength);
    engine::IoError error;
    // Another IPv4 address left on the device (an earlier profile's) would be a second source.
    for (const auto &a : link_->addresses(ifindex, &error))
      if (!a.v6 && !(a == wanted))
        if (auto e = link_->removeAddress(ifindex, a)) return {e.message()};
    if (error) return {error.message()};
    if (auto e = link_->addAddress(ifindex, wanted)) return {e.message()};
    if (auto e = link_->setMtu(ifindex, mtu)) return {e.message()};
    if (auto e = link_->setUp(ifindex, true)) return {e.message()};
    return {};
  }

  Failure apply(int ifindex, std::span<const Prefix4> prefixes) override {
    if (ifindex <= 0) return {"no device"};
    std::vector<Prefix4> wanted;
    wanted.reserve(prefixes.size());
    for (Prefix4 p : prefixes) {
      if (p.length > 32) return {"prefix length past 32"};
      const std::uint32_t mask = p.length == 0 ? 0 : kAllBits << (32 - p.length);
      wanted.push_back({p.address & mask, p.length});
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

    if (Failure f = ensureRules()) return f;
    std::vector<RouteFound> held;
    if (Failure f = tableRoutes(held)) return f;

    // What stays: a route of ours (unicast, through the device, no gateway, metric 0, no TOS) for a
    // wanted prefix. Everything else in the table goes; wanted prefixes not there are added.
    std::vector<Prefix4> keep;
    std::vector<const RouteFound *> remove;
    for (const RouteFound &r : held) {
      const bool ours = r.type == RTN_UNICAST && r.oif == static_cast<std::uint32_t>(ifindex) && !r.gateway &&
                        r.priority == 0 && r.tos == 0;
      if (ours && std::binary_search(wanted.begin(), wanted.end(), r.prefix)) keep.push_back(r.prefix);
      else remove.push_back(&r);
    }
    std::sort(keep.begin(), keep.end());
    Batcher batch(*socket_);
    Failure failure;
    for (const RouteFound *r : remove) {
      putRoute(batch, RTM_DELROUTE, 0, *r, 0, failure);
      if (failure) return failure;
    }
    // Deletions first: a replaced prefix's old route (another metric, a gateway) then never shadows.
    if (Failure f = batch.flush()) return f;
    for (Prefix4 p : wanted) {
      if (std::binary_search(keep.begin(), keep.end(), p)) continue;
      RouteFound r;
      r.prefix = p;
      putRoute(batch, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, r, static_cast<std::uint32_t>(ifindex), failure);
      if (failure) return failure;
    }
    return batch.flush();
  }

  Failure clear() override {
    std::vector<RouteFound> held;
    if (Failure f = tableRoutes(held)) return f;
    Batcher batch(*socket_);
    Failure failure;
    for (const RouteFound &r : held) {
      putRoute(batch, RTM_DELROUTE, 0, r, 0, failure);
      if (failure) return failure;
    }
    if (Failure f = batch.flush()) return f;
    std::vector<RuleFound> rules;
    if (Failure f = listRules(rules)) return f;
    for (const RuleFound &r : rules) {
      // Every rule that selects the table (also one left at an earlier priority), and the bypass.
      const bool lookup = r.action == FR_ACT_TO_TBL && r.table == settings_.table;
      if (lookup || isBypass(r)) {
        putRule(batch, RTM_DELRULE, 0, r, failure);
        if (failure) return failure;
      }
    }
    return batch.flush();
  }

private:
  RuleFound bypassRule() const {
    RuleFound r;
    r.priority = settings_.rulePriority - 1;
    r.table = RT_TABLE_MAIN;
    r.mark = settings_.mark;
    r.mask = kAllBits;
    r.action = FR_ACT_TO_TBL;
    return r;
  }
  RuleFound lookupRule() const {
    RuleFound r;
    r.priority = settings_.rulePriority;
    r.table = settings_.table;
    r.action = FR_ACT_TO_TBL;
    return r;
  }
  static bool same(const RuleFound &a, const RuleFound &b) {
    return a.priority == b.priority && a.table == b.table && a.mark == b.mark && (a.mark == 0 || a.mask == b.mask) &&
           a.action == b.action && a.flags == 0 && a.srcLength == 0 && a.dstLength == 0 && a.tos == 0 &&
           !a.interfaceMatch && !a.otherMatch;
  }
  bool isBypass(const RuleFound &r) const { return same(r, bypassRule()); }

  // Both rules, once each: a missing one added, a duplicate removed.
  Failure ensureRules() {
    std::vector<RuleFound> rules;
    if (Failure f = listRules(rules)) return f;
    Batcher batch(*socket_);
    Failure failure;
    for (const RuleFound &want : {bypassRule(), lookupRule()}) {
      const auto n = std::count_if(rules.begin(), rules.end(), [&](const RuleFound &r) { return same(r, want); });
      if (n == 0) putRule(batch, RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, want, failure);
      for (auto i = n; i > 1; --i) putRule(batch, RTM_DELRULE, 0, want, failure);
      if (failure) return failure;
    }
    // Another rule selecting the table (an earlier setting's priority, a selector of its own) goes.
    for (const RuleFound &r : rules)
      if (r.action == FR_ACT_TO_TBL && r.table == settings_.table && !same(r, lookupRule())) {
        putRule(batch, RTM_DELRULE, 0, r, failure);
        if (failure) return failure;
      }
    return batch.flush();
  }

  Failure tableRoutes(std::vector<RouteFound> &out) {
    char buffer[256];
    auto *h = mnl_nlmsg_put_header(buffer);
    h->nlmsg_type = RTM_GETROUTE;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    h->nlmsg_seq = socket_->nextSequence();
    auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    // With strict checking the kernel dumps only this table.
    mnl_attr_put_u32(h, RTA_TABLE, settings_.table);
    return socket_->dump(
        h,
        [&](const nlmsghdr *m) {
          if (m->nlmsg_type != RTM_NEWROUTE) return;
          const auto *r = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(m));
          if (r->rtm_family != AF_INET) return;
          const nlattr *tb[65] = {};
          mnl_attr_parse(m, sizeof(rtmsg), collectRouteAttribute, tb);
          const std::uint32_t table = tb[RTA_TABLE] ? routeU32(tb[RTA_TABLE]) : r->rtm_table;
          if (table != settings_.table) return;
          RouteFound f;
          std::uint32_t dst = 0;
          if (tb[RTA_DST] && mnl_attr_get_payload_len(tb[RTA_DST]) == 4)
            std::memcpy(&dst, mnl_attr_get_payload(tb[RTA_DST]), 4);
          f.prefix = Prefix4{ntohl(dst), r->rtm_dst_len};
          f.oif = routeU32(tb[RTA_OIF]);
          f.priority = routeU32(tb[RTA_PRIORITY]);
          f.tos = r->rtm_tos;
          f.type = r->rtm_type;
          f.gateway = tb[RTA_GATEWAY] != nullptr || tb[RTA_MULTIPATH] != nullptr;
          out.push_back(f);
        },
        "netlink route dump", true);
  }

  Failure listRules(std::vector<RuleFound> &out) {
    char buffer[256];
    auto *h = mnl_nlmsg_put_header(buffer);
    h->nlmsg_type = RTM_GETRULE;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    h->nlmsg_seq = socket_->nextSequence();
    auto *frh = static_cast<fib_rule_hdr *>(mnl_nlmsg_put_extra_header(h, sizeof(fib_rule_hdr)));
    frh->family = AF_INET;
    return socket_->dump(
        h,
        [&](const nlmsghdr *m) {
          if (m->nlmsg_type != RTM_NEWRULE) return;
          const auto *r = static_cast<const fib_rule_hdr *>(mnl_nlmsg_get_payload(m));
          if (r->family != AF_INET) return;
          const nlattr *tb[65] = {};
          mnl_attr_parse(m, sizeof(fib_rule_hdr), collectRouteAttribute, tb);
          RuleFound f;
          f.priority = routeU32(tb[FRA_PRIORITY]);
          f.table = tb[FRA_TABLE] ? routeU32(tb[FRA_TABLE]) : r->table;
          f.mark = routeU32(tb[FRA_FWMARK]);
          f.mask = tb[FRA_FWMASK] ? routeU32(tb[FRA_FWMASK]) : (f.mark ? kAllBits : 0);
          f.action = r->action;
          f.flags = static_cast<std::uint8_t>(r->flags & FIB_RULE_INVERT);
          f.srcLength = r->src_len;
          f.dstLength = r->dst_len;
          f.tos = r->tos;
          f.interfaceMatch = tb[FRA_IIFNAME] || tb[FRA_OIFNAME];
          f.otherMatch = tb[FRA_SRC] || tb[FRA_DST] || tb[FRA_SPORT_RANGE] || tb[FRA_DPORT_RANGE] || tb[FRA_IP_PROTO] ||
                         tb[FRA_UID_RANGE] || tb[FRA_L3MDEV] || tb[FRA_SUPPRESS_PREFIXLEN];
          // The kernel reports suppress_prefixlength -1 ("none") on every rule.
          if (tb[FRA_SUPPRESS_PREFIXLEN] && routeU32(tb[FRA_SUPPRESS_PREFIXLEN]) == kAllBits)
            f.otherMatch = tb[FRA_SRC] || tb[FRA_DST] || tb[FRA_SPORT_RANGE] || tb[FRA_DPORT_RANGE] ||
                           tb[FRA_IP_PROTO] || tb[FRA_UID_RANGE] || tb[FRA_L3MDEV];
          out.push_back(f);
        },
        "netlink rule dump");
  }

  void putRoute(Batcher &batch, std::uint16_t type, std::uint16_t flags, const RouteFound &r, std::uint32_t oif,
                Failure &failure) {
    nlmsghdr *h = batch.put(type, flags, failure);
    auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = r.prefix.length;
    rtm->rtm_tos = r.tos;
    rtm->rtm_table =
        settings_.table < 256 ? static_cast<std::uint8_t>(settings_.table) : static_cast<std::uint8_t>(RT_TABLE_UNSPEC);
    if (type == RTM_NEWROUTE) {
      rtm->rtm_protocol = RTPROT_STATIC;
      rtm->rtm_scope = RT_SCOPE_LINK;
      rtm->rtm_type = RTN_UNICAST;
    } else {
      // Deleting: match on the key (prefix, TOS, metric) whatever the type, scope and origin.
      rtm->rtm_scope = RT_SCOPE_NOWHERE;
    }
    mnl_attr_put_u32(h, RTA_TABLE, settings_.table);
    if (r.prefix.length > 0) mnl_attr_put_u32(h, RTA_DST, htonl(r.prefix.address));
    if (oif) mnl_attr_put_u32(h, RTA_OIF, oif);
    if (r.priority) mnl_attr_put_u32(h, RTA_PRIORITY, r.priority);
    batch.done(h, {type == RTM_NEWROUTE ? "route add" : "route delete", r.prefix, 0, type == RTM_DELROUTE});
  }

  void putRule(Batcher &batch, std::uint16_t type, std::uint16_t flags, const RuleFound &r, Failure &failure) {
    nlmsghdr *h = batch.put(type, flags, failure);
    auto *frh = static_cast<fib_rule_hdr *>(mnl_nlmsg_put_extra_header(h, sizeof(fib_rule_hdr)));
    frh->family = AF_INET;
    frh->action = r.action;
    frh->table = r.table < 256 ? static_cast<std::uint8_t>(r.table) : static_cast<std::uint8_t>(RT_TABLE_UNSPEC);
    mnl_attr_put_u32(h, FRA_PRIORITY, r.priority);
    mnl_attr_put_u32(h, FRA_TABLE, r.table);
    if (r.mark) {
      mnl_attr_put_u32(h, FRA_FWMARK, r.mark);
      mnl_attr_put_u32(h, FRA_FWMASK, r.mask);
    }
    batch.done(
        h, {type == RTM_NEWRULE ? "rule add priority" : "rule delete priority", {}, r.priority, type == RTM_DELRULE});
  }

  RouteSettings settings_;
  std::unique_ptr<NetlinkSocket> socket_;
  std::unique_ptr<engine::Rtnetlink> link_;
};

} // namespace

std::unique_ptr<Routes> makeNetlinkRoutes(const RouteSettings &settings, Failure &failure) {
  // As tunneld.conf takes them: not 0, not the kernel's own tables (253 default, 254 main, 255 local).
  if (settings.table == 0 || settings.table == RT_TABLE_MAIN || settings.table == RT_TABLE_LOCAL ||
      settings.table == RT_TABLE_DEFAULT) {
    failure = {"route table " + std::to_string(settings.table) + " is reserved"};
    return nullptr;
  }
  if (settings.rulePriority < 2 || settings.rulePriority >= 32766 || settings.mark == 0) {
    failure = {"rule priority or mark out of range"};
    return nullptr;
  }
  auto socket = NetlinkSocket::open(NETLINK_ROUTE, 0, failure);
  if (!socket) return nullptr;
  engine::IoError error;
  auto link = engine::Rtnetlink::open(error);
  if (!link) {
    failure = {error.message()};
    return nullptr;
  }
  return std::make_unique<NetlinkRoutes>(settings, std::move(socket), std::move(link));
}

} // namespace tessel::tunneld
