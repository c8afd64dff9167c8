#include "io_netlink.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

namespace tessel::engine {

// ---- InterfaceAddress ----

InterfaceAddress InterfaceAddress::ipv4(std::array<std::uint8_t, 4> a, int prefixLength) {
  InterfaceAddress r;
  std::memcpy(r.address.data(), a.data(), 4);
  r.prefixLength = prefixLength;
  return r;
}

InterfaceAddress InterfaceAddress::ipv6(const std::array<std::uint8_t, 16> &a, int prefixLength) {
  InterfaceAddress r;
  r.v6 = true;
  r.address = a;
  r.prefixLength = prefixLength;
  return r;
}

std::optional<InterfaceAddress> InterfaceAddress::parse(const std::string &text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string host = text.substr(0, slash);
  const std::string length = text.substr(slash + 1);
  if (length.empty() || length.size() > 3 || (length.size() > 1 && length.front() == '0')) return std::nullopt;
  int bits = 0;
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), bits);
  if (ec != std::errc() || end != length.data() + length.size()) return std::nullopt;
  InterfaceAddress r;
  if (inet_pton(AF_INET, host.c_str(), r.address.data()) == 1) {
    if (bits > 32) return std::nullopt;
  } else if (inet_pton(AF_INET6, host.c_str(), r.address.data()) == 1) {
    if (bits > 128) return std::nullopt;
    r.v6 = true;
  } else {
    return std::nullopt;
  }
  r.prefixLength = bits;
  return r;
}

std::string InterfaceAddress::toString() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, address.data(), text, sizeof(text));
  return std::string(text) + "/" + std::to_string(prefixLength);
}

// ---- Messages ----

namespace {

// A request built in place: the header, the family's fixed part, then attributes.
class Request {
public:
  Request(std::uint16_t type, std::uint16_t flags) {
    header()->nlmsg_len = NLMSG_LENGTH(0);
    header()->nlmsg_type = type;
    header()->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  }
  nlmsghdr *header() { return reinterpret_cast<nlmsghdr *>(buffer.data()); }
  template <typename T> T *fixed() {
    T *t = reinterpret_cast<T *>(NLMSG_DATA(header()));
    header()->nlmsg_len = NLMSG_LENGTH(sizeof(T));
    return t;
  }
  void attribute(std::uint16_t type, const void *data, std::size_t size) {
    const std::size_t at = NLMSG_ALIGN(header()->nlmsg_len);
    auto *a = reinterpret_cast<rtattr *>(reinterpret_cast<std::uint8_t *>(buffer.data()) + at);
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(a), data, size);
    header()->nlmsg_len = static_cast<std::uint32_t>(at + RTA_ALIGN(a->rta_len));
  }
  template <typename T> void attribute(std::uint16_t type, const T &value) { attribute(type, &value, sizeof(T)); }
  std::span<std::uint8_t> bytes() { return {reinterpret_cast<std::uint8_t *>(buffer.data()), header()->nlmsg_len}; }

private:
  std::array<std::uint64_t, 64> buffer{}; // 512 bytes, more than any request here takes
};

// The kernel's text in an error acknowledgement, when it sent one.
std::string extendedAck(const nlmsghdr *h) {
  if (!(h->nlmsg_flags & NLM_F_ACK_TLVS)) return {};
  const auto *e = reinterpret_cast<const nlmsgerr *>(NLMSG_DATA(h));
  std::size_t offset = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nlmsgerr));
  if (!(h->nlmsg_flags & NLM_F_CAPPED)) offset += NLMSG_ALIGN(e->msg.nlmsg_len - NLMSG_HDRLEN);
  if (offset >= h->nlmsg_len) return {};
  int left = static_cast<int>(h->nlmsg_len - offset);
  for (auto *a = reinterpret_cast<const rtattr *>(reinterpret_cast<const std::uint8_t *>(h) + offset); RTA_OK(a, left);
       a = RTA_NEXT(a, left)) {
    if (a->rta_type == NLMSGERR_ATTR_MSG && RTA_PAYLOAD(a) > 0) {
      const char *text = static_cast<const char *>(RTA_DATA(a));
      return std::string(text, strnlen(text, RTA_PAYLOAD(a)));
    }
  }
  return {};
}

template <typename Each> void eachAttribute(const rtattr *first, int length, Each &&each) {
  for (const rtattr *a = first; RTA_OK(a, length); a = RTA_NEXT(a, length)) each(a);
}

std::optional<LinkInfo> parseLink(const nlmsghdr *h) {
  if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return std::nullopt;
  const auto *ifi = reinterpret_cast<const ifinfomsg *>(NLMSG_DATA(h));
  LinkInfo info;
  info.index = ifi->ifi_index;
  info.flags = ifi->ifi_flags;
  const auto *first =
      reinterpret_cast<const rtattr *>(reinterpret_cast<const std::uint8_t *>(ifi) + NLMSG_ALIGN(sizeof(ifinfomsg)));
  eachAttribute(first, static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg))), [&](const rtattr *a) {
    if (a->rta_type == IFLA_IFNAME) {
      const char *text = static_cast<const char *>(RTA_DATA(a));
      info.name.assign(text, strnlen(text, RTA_PAYLOAD(a)));
    } else if (a->rta_type == IFLA_MTU && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
      std::uint32_t mtu = 0;
      std::memcpy(&mtu, RTA_DATA(a), sizeof(mtu));
      info.mtu = static_cast<int>(mtu);
    }
  });
  return info;
}

} // namespace

// ---- Rtnetlink ----

std::unique_ptr<Rtnetlink> Rtnetlink::open(IoError &error) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    error = IoError::fromErrno("netlink socket");
    return nullptr;
  }
  std::unique_ptr<Rtnetlink> n(new Rtnetlink(fd));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK; // the kernel picks the port id
  if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof(local)) != 0) {
    error = IoError::fromErrno("netlink bind");
    return nullptr;
  }
  // Errors with the kernel's text, and without the request echoed back (older kernels lack either).
  const int one = 1;
  setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof(one));
  setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof(one));
  // The kernel answers at once; a request left unanswered fails instead of hanging its caller.
  const timeval wait{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  return n;
}

Rtnetlink::~Rtnetlink() {
  if (descriptor >= 0) close(descriptor);
}

template <typename Each> IoError Rtnetlink::transact(std::span<std::uint8_t> message, const char *what, Each &&each) {
  auto *request = reinterpret_cast<nlmsghdr *>(message.data());
  const std::uint32_t seq = ++sequence;
  request->nlmsg_seq = seq;
  request->nlmsg_pid = 0;
  const bool dump = (request->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  if (!dump) request->nlmsg_flags |= NLM_F_ACK;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(descriptor, message.data(), message.size(), 0, reinterpret_cast<const sockaddr *>(&kernel),
             sizeof(kernel)) < 0)
    return IoError::fromErrno(std::string("netlink ") + what);
  std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
  for (;;) {
    iovec v{buffer.data(), buffer.size() * sizeof(std::uint64_t)};
    msghdr m{};
    sockaddr_nl from{};
    m.msg_name = &from;
    m.msg_namelen = sizeof(from);
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    const ssize_t n = recvmsg(descriptor, &m, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::fromErrno(std::string("netlink ") + what);
    }
    if (m.msg_flags & MSG_TRUNC) return IoError::of(EMSGSIZE, std::string("netlink ") + what);
    if (from.nl_pid != 0) continue; // not from the kernel
    int left = static_cast<int>(n);
    for (auto *h = reinterpret_cast<const nlmsghdr *>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue; // a late answer to an earlier request
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return IoError::of(EPROTO, std::string("netlink ") + what);
        const auto *e = reinterpret_cast<const nlmsgerr *>(NLMSG_DATA(h));
        if (e->error == 0) return {};
        return IoError{-e->error, std::string("netlink ") + what, extendedAck(h)};
      }
      each(h);
    }
  }
}

IoError Rtnetlink::setMtu(int index, int mtu) {
  if (mtu <= 0) return IoError::of(EINVAL, "netlink RTM_NEWLINK (MTU)");
  Request r(RTM_NEWLINK, 0);
  auto *ifi = r.fixed<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  r.attribute(IFLA_MTU, static_cast<std::uint32_t>(mtu));
  return transact(r.bytes(), "RTM_NEWLINK (MTU)", [](const nlmsghdr *) {});
}

IoError Rtnetlink::setUp(int index, bool up) {
  Request r(RTM_NEWLINK, 0);
  auto *ifi = r.fixed<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  ifi->ifi_flags = up ? IFF_UP : 0;
  ifi->ifi_change = IFF_UP;
  return transact(r.bytes(), up ? "RTM_NEWLINK (up)" : "RTM_NEWLINK (down)", [](const nlmsghdr *) {});
}

namespace {

Request addressRequest(std::uint16_t type, std::uint16_t flags, int index, const InterfaceAddress &address) {
  Request r(type, flags);
  auto *ifa = r.fixed<ifaddrmsg>();
  ifa->ifa_family = address.v6 ? AF_INET6 : AF_INET;
  ifa->ifa_prefixlen = static_cast<unsigned char>(address.prefixLength);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = static_cast<unsigned>(index);
  const std::size_t size = address.v6 ? 16 : 4;
  // IPv4: the local address, and the same as the "peer" one (not a point-to-point link).
  if (!address.v6) r.attribute(IFA_LOCAL, address.address.data(), size);
  r.attribute(IFA_ADDRESS, address.address.data(), size);
  if (address.v6) {
    ifa->ifa_flags = IFA_F_NODAD;
    r.attribute(IFA_FLAGS, static_cast<std::uint32_t>(IFA_F_NODAD));
  }
  return r;
}

} // namespace

IoError Rtnetlink::addAddress(int index, const InterfaceAddress &address) {
  if (address.prefixLength < 0 || address.prefixLength > (address.v6 ? 128 : 32))
    return IoError::of(EINVAL, "netlink RTM_NEWADDR");
  Request r = addressRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, index, address);
  return transact(r.bytes(), "RTM_NEWADDR", [](const nlmsghdr *) {});
}

IoError Rtnetlink::removeAddress(int index, const InterfaceAddress &address) {
  Request r = addressRequest(RTM_DELADDR, 0, index, address);
  return transact(r.bytes(), "RTM_DELADDR", [](const nlmsghdr *) {});
}

IoError Rtnetlink::removeLink(int index) {
  Request r(RTM_DELLINK, 0);
  auto *ifi = r.fixed<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  return transact(r.bytes(), "RTM_DELLINK", [](const nlmsghdr *) {});
}

std::optional<LinkInfo> Rtnetlink::link(int index, IoError *error) {
  Request r(RTM_GETLINK, 0);
  auto *ifi = r.fixed<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  std::optional<LinkInfo> info;
  const IoError e = transact(r.bytes(), "RTM_GETLINK", [&](const nlmsghdr *h) {
    if (!info) info = parseLink(h);
  });
  if (e && e.code != ENODEV && error) *error = e;
  return e ? std::nullopt : info;
}

std::optional<LinkInfo> Rtnetlink::link(const std::string &name, IoError *error) {
  if (name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
  Request r(RTM_GETLINK, 0);
  auto *ifi = r.fixed<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  r.attribute(IFLA_IFNAME, name.c_str(), name.size() + 1);
  std::optional<LinkInfo> info;
  const IoError e = transact(r.bytes(), "RTM_GETLINK", [&](const nlmsghdr *h) {
    if (!info) info = parseLink(h);
  });
  if (e && e.code != ENODEV && error) *error = e;
  return e ? std::nullopt : info;
}

std::vector<InterfaceAddress> Rtnetlink::addresses(int index, IoError *error) {
  Request r(RTM_GETADDR, NLM_F_DUMP);
  r.fixed<ifaddrmsg>()->ifa_family = AF_UNSPEC;
  std::vector<InterfaceAddress> found;
  const IoError e = transact(r.bytes(), "RTM_GETADDR", [&](const nlmsghdr *h) {
    if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto *ifa = reinterpret_cast<const ifaddrmsg *>(NLMSG_DATA(h));
    if (static_cast<int>(ifa->ifa_index) != index || (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6))
      return;
    const bool v6 = ifa->ifa_family == AF_INET6;
    const std::size_t size = v6 ? 16 : 4;
    std::optional<InterfaceAddress> a;
    const auto *first =
        reinterpret_cast<const rtattr *>(reinterpret_cast<const std::uint8_t *>(ifa) + NLMSG_ALIGN(sizeof(ifaddrmsg)));
    eachAttribute(first, static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg))), [&](const rtattr *at) {
      // The local address where the family has one (IPv4), else the address.
      if ((at->rta_type == IFA_LOCAL || (at->rta_type == IFA_ADDRESS && !a)) && RTA_PAYLOAD(at) >= size) {
        InterfaceAddress x;
        x.v6 = v6;
        std::memcpy(x.address.data(), RTA_DATA(at), size);
        x.prefixLength = ifa->ifa_prefixlen;
        a = x;
      }
    });
    if (a) found.push_back(*a);
  });
  if (e && error) *error = e;
  return found;
}

} // namespace tessel::engine
