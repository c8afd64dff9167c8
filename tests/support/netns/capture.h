#pragma once
// A packet capture on one device of a namespace (tcpdump inside it, written to a pcap file in the
// namespace's work folder), read back after it stops, so that a test can check what went over the wire.
#include "netns/netns.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessel::netns {

struct Packet {
  uint16_t etherType = 0;            // 0x0800 IPv4, 0x86dd IPv6, 0x0806 ARP, ...
  int ipVersion = 0;                 // 4 or 6; 0 for a frame that is not IP
  std::string src, dst;              // addresses as text (IP only)
  int protocol = -1;                 // 17 UDP, 6 TCP, 1 ICMP, 58 ICMPv6, ...
  bool fragment = false;             // an IPv4 fragment after the first: no transport header
  uint16_t srcPort = 0, dstPort = 0; // UDP and TCP
  std::vector<uint8_t> payload;      // UDP: the datagram's payload; otherwise the IP payload (as captured)
  uint32_t payloadLength = 0;        // its whole length by the headers (more than payload.size() under a snap length)
  uint32_t wireLength = 0;           // the frame's length on the wire
  bool udp() const { return protocol == 17 && !fragment; }
  bool icmp() const { return protocol == 1 || protocol == 58; }
};

// Reads a pcap file (microsecond or nanosecond, either byte order; Ethernet, Linux cooked v1/v2 or
// raw IP frames). Throws std::runtime_error on a file that is not one.
std::vector<Packet> readPcap(const std::string &path);

struct CaptureOptions {
  std::vector<std::string> filter; // a tcpdump filter expression as separate words: {"udp", "port", "51820"}
  int snapLength = 0;              // bytes kept of each frame; 0: all
  // The kernel's capture buffer: a burst larger than it is dropped (droppedByKernel). 64 MiB holds a
  // few thousand full frames arriving faster than tcpdump writes them on two cores.
  int bufferKiB = 65536;
};

class Capture {
public:
  // Starts tcpdump on `dev` inside `ns` and waits until it listens. Holds a reference to `ns`: destroy
  // it first.
  Capture(Namespace &ns, const std::string &dev, const CaptureOptions &options = {});
  ~Capture();
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;

  // Stops tcpdump (SIGTERM: it writes out what it holds) and reads the file back. Again: the same.
  const std::vector<Packet> &stop();
  const std::string &file() const { return file_; }
  // The payloads of the UDP datagrams seen (stops first).
  std::vector<std::vector<uint8_t>> udpPayloads();
  Process &process() { return *process_; }
  // What tcpdump reported as dropped by the kernel (after stop; 0 when it said nothing). A test that
  // claims what did not go over the wire checks that it is 0.
  long droppedByKernel() const { return dropped_; }

private:
  Process *process_ = nullptr;
  std::string file_;
  bool stopped_ = false;
  std::vector<Packet> packets_;
  long dropped_ = 0;
};

} // namespace tessel::netns
