#pragma once
// The routes backend over rtnetlink (libmnl), and the small netlink socket it shares with the route
// watch and the guard's read-back. Not Qt; all calls from one thread.
//
// The tunnel's routes live in a table of their own (RouteSettings::table), each a plain unicast route
// of scope link through the device, so that the kernel picks the device's address as the source. Two
// rules select it: `fwmark MARK lookup main` at priority-1 (the engine's marked packets never enter the
// tunnel, even when an entrance lies inside a listed range) and `lookup TABLE` at priority. apply()
// reads the table back and sends only the difference, many requests a send; the kernel acknowledges
// the last request of each send and reports any failed one, so a batch is settled by one bulk read.
#include "tunneld/seams.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct mnl_socket;
struct nlmsghdr;

namespace tessel::tunneld {

// A netlink socket (libmnl; NETLINK_ROUTE or NETLINK_NETFILTER) with extended acknowledgements, strict
// dump checking and a large receive buffer, in the network namespace of the thread that opened it.
class NetlinkSocket {
public:
  // `groups`: multicast groups to join (RTMGRP_*), 0 for a request socket.
  static std::unique_ptr<NetlinkSocket> open(int protocol, unsigned groups, Failure &failure);
  ~NetlinkSocket();
  NetlinkSocket(const NetlinkSocket &) = delete;
  NetlinkSocket &operator=(const NetlinkSocket &) = delete;

  int fd() const;
  std::uint32_t nextSequence() { return ++sequence_; }
  // Sends a dump request (its sequence set by the caller) and hands every reply message to `each`
  // until the dump's end. `missingIsEmpty`: ENOENT (a table that does not exist yet) is an empty dump.
  Failure dump(nlmsghdr *request, const std::function<void(const nlmsghdr *)> &each, const std::string &what,
               bool missingIsEmpty = false);
  // Sends `size` bytes of back-to-back requests with sequences first..last; only the last carries
  // NLM_F_ACK. Reads until its acknowledgement; `failed(index, errno, kernelText)` is called for each
  // request the kernel refused (index = sequence - first).
  Failure batch(const std::uint8_t *data, std::size_t size, std::uint32_t first, std::uint32_t last,
                const std::function<void(std::uint32_t, int, const std::string &)> &failed);
  // Sends `size` bytes in one send (the socket's send buffer raised to hold them: an nfnetlink
  // transaction must arrive whole) and collects what the kernel answered meanwhile; the first refusal
  // as "what: error (kernel text)". The kernel handles the send before it returns, so every answer
  // is queued by then; requests without NLM_F_ACK are answered only when refused.
  Failure sendWhole(const std::uint8_t *data, std::size_t size, const std::string &what);
  // The largest batch one send may carry here (the socket's send buffer).
  std::size_t batchLimit() const { return batchLimit_; }

private:
  NetlinkSocket() = default;
  mnl_socket *socket_ = nullptr;
  std::uint32_t sequence_ = 0;
  std::uint32_t portId_ = 0;
  std::size_t batchLimit_ = 64 * 1024;
  std::vector<std::uint8_t> receive_;
};

// "Operation not permitted (the kernel's extended text)" for an errno and the kernel's text.
std::string kernelError(int code, const std::string &text);

} // namespace tessel::tunneld
