#pragma once
// The link settings of the tunnel's device by rtnetlink (a raw NETLINK_ROUTE socket), with no `ip`
// process: its MTU, its addresses, up or down, and its removal. Requests wait for the kernel's
// acknowledgement and return its errno, with the kernel's own text when it gives one (extended
// acknowledgements). A socket acts in the network namespace it was opened in.
//
// Not on the data path: a request builds its message in a fixed buffer; reading links and addresses
// back allocates.
#include "io_error.h"

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessel::engine {

// An address on an interface: "10.97.0.1/16" (the host's own address, with its prefix length).
struct InterfaceAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{}; // IPv4 in the first 4 bytes
  int prefixLength = 0;

  static InterfaceAddress ipv4(std::array<std::uint8_t, 4> a, int prefixLength);
  static InterfaceAddress ipv6(const std::array<std::uint8_t, 16> &a, int prefixLength);
  // "10.97.0.1/16", "2001:db8::1/64" (literals only; prefix length required and within the family).
  static std::optional<InterfaceAddress> parse(const std::string &text);
  std::string toString() const;
  bool operator==(const InterfaceAddress &) const = default;
};

struct LinkInfo {
  int index = 0;
  std::string name;
  int mtu = 0;
  unsigned flags = 0; // IFF_UP, IFF_RUNNING, ...
};

class Rtnetlink {
public:
  static std::unique_ptr<Rtnetlink> open(IoError &error);
  ~Rtnetlink();
  Rtnetlink(const Rtnetlink &) = delete;
  Rtnetlink &operator=(const Rtnetlink &) = delete;

  // RTM_NEWLINK with IFLA_MTU.
  IoError setMtu(int index, int mtu);
  // RTM_NEWLINK with IFF_UP set or cleared.
  IoError setUp(int index, bool up);
  // RTM_NEWADDR (an address already there is replaced, not an error). An IPv6 address skips duplicate
  // address detection: the tunnel's address is its own, and usable at once.
  IoError addAddress(int index, const InterfaceAddress &address);
  IoError removeAddress(int index, const InterfaceAddress &address);
  // RTM_DELLINK.
  IoError removeLink(int index);

  // RTM_GETLINK by index or by name (nullopt when there is no such link; `error` set on another
  // failure).
  std::optional<LinkInfo> link(int index, IoError *error = nullptr);
  std::optional<LinkInfo> link(const std::string &name, IoError *error = nullptr);
  // RTM_GETADDR: the link's addresses of both families (IPv6 link-local ones included).
  std::vector<InterfaceAddress> addresses(int index, IoError *error = nullptr);

private:
  explicit Rtnetlink(int fd) : descriptor(fd) {}
  // Sends a request and reads until its acknowledgement (or, for a dump, its end), handing each reply
  // message of the request to `each`.
  template <typename Each> IoError transact(std::span<std::uint8_t> message, const char *what, Each &&each);

  int descriptor = -1;
  std::uint32_t sequence = 0;
};

} // namespace tessel::engine
