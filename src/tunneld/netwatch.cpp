#include "tunneld/netwatch.h"

#include "tunneld/routes_netlink.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tessel::tunneld {

namespace {

int collectWatchAttribute(const nlattr *a, void *data) {
  auto *tb = static_cast<const nlattr **>(data);
  const int type = mnl_attr_get_type(a);
  if (type > 0 && type <= RTA_MAX) tb[type] = a;
  return MNL_CB_OK;
}

std::uint32_t watchU32(const nlattr *a) { return a && mnl_attr_get_payload_len(a) >= 4 ? mnl_attr_get_u32(a) : 0; }

// A route message of the main table's IPv4 default route.
bool isMainDefault(const nlmsghdr *m, const nlattr *const *tb) {
  const auto *r = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(m));
  if (r->rtm_family != AF_INET || r->rtm_dst_len != 0) return false;
  const std::uint32_t table = tb[RTA_TABLE] ? watchU32(tb[RTA_TABLE]) : r->rtm_table;
  return table == RT_TABLE_MAIN && r->rtm_type == RTN_UNICAST;
}

class RouteWatch final : public NetworkWatch {
public:
  RouteWatch(std::unique_ptr<NetlinkSocket> monitor, std::unique_ptr<NetlinkSocket> requests)
      : monitor_(std::move(monitor)), requests_(std::move(requests)), buffer_(64 * 1024) {}

  Failure start() { return current(seen_); }

  int fd() const override { return monitor_->fd(); }

  bool readChanged() override {
    bool relevant = false;
    for (;;) {
      const ssize_t n = recv(monitor_->fd(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Events were lost: only a fresh look can tell.
        if (errno == ENOBUFS) {
          relevant = true;
          continue;
        }
        break;
      }
      if (n == 0) break;
      int left = static_cast<int>(n);
      for (auto *h = reinterpret_cast<const nlmsghdr *>(buffer_.data()); mnl_nlmsg_ok(h, left);
           h = mnl_nlmsg_next(h, &left)) {
        if (h->nlmsg_type != RTM_NEWROUTE && h->nlmsg_type != RTM_DELROUTE) continue;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
        const nlattr *tb[RTA_MAX + 1] = {};
        mnl_attr_parse(h, sizeof(rtmsg), collectWatchAttribute, tb);
        if (isMainDefault(h, tb)) relevant = true;
      }
    }
    if (!relevant) return false;
    DefaultRoute now;
    if (current(now)) return false; // kept as seen; the next event looks again
    const bool changed = !(now == seen_);
    seen_ = now;
    return changed;
  }

private:
  Failure current(DefaultRoute &out) {
    char request[128];
    auto *h = mnl_nlmsg_put_header(request);
    h->nlmsg_type = RTM_GETROUTE;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    h->nlmsg_seq = requests_->nextSequence();
    auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    mnl_attr_put_u32(h, RTA_TABLE, RT_TABLE_MAIN);
    std::uint32_t best = 0;
    out = {};
    return requests_->dump(
        h,
        [&](const nlmsghdr *m) {
          if (m->nlmsg_type != RTM_NEWROUTE || m->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
          const nlattr *tb[RTA_MAX + 1] = {};
          mnl_attr_parse(m, sizeof(rtmsg), collectWatchAttribute, tb);
          if (!isMainDefault(m, tb)) return;
          const std::uint32_t metric = watchU32(tb[RTA_PRIORITY]);
          if (out.present && metric >= best) return;
          best = metric;
          DefaultRoute d;
          d.present = true;
          d.gateway = tb[RTA_GATEWAY] && mnl_attr_get_payload_len(tb[RTA_GATEWAY]) == 4
                          ? ntohl(mnl_attr_get_u32(tb[RTA_GATEWAY]))
                          : 0;
          d.oif = static_cast<int>(watchU32(tb[RTA_OIF]));
          if (tb[RTA_MULTIPATH])
            d.nextHops.assign(static_cast<const char *>(mnl_attr_get_payload(tb[RTA_MULTIPATH])),
                              mnl_attr_get_payload_len(tb[RTA_MULTIPATH]));
          out = d;
        },
        "netlink default route", true);
  }

  std::unique_ptr<NetlinkSocket> monitor_, requests_;
  std::vector<char> buffer_;
  DefaultRoute seen_;
};

} // namespace

std::unique_ptr<NetworkWatch> makeRouteWatch(Failure &failure) {
  auto monitor = NetlinkSocket::open(NETLINK_ROUTE, RTMGRP_IPV4_ROUTE, failure);
  if (!monitor) return nullptr;
  auto requests = NetlinkSocket::open(NETLINK_ROUTE, 0, failure);
  if (!requests) return nullptr;
  auto watch = std::make_unique<RouteWatch>(std::move(monitor), std::move(requests));
  if ((failure = watch->start())) return nullptr;
  return watch;
}

} // namespace tessel::tunneld
