#include "netns/capture.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <arpa/inet.h>

namespace tessel::netns {
namespace {

struct Reader {
  const std::vector<uint8_t> &d;
  bool swap;
  uint32_t u32(size_t at) const {
    uint32_t v;
    memcpy(&v, d.data() + at, 4);
    return swap ? __builtin_bswap32(v) : v;
  }
};

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

std::string addrText(int family, const uint8_t *p) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, p, buf, sizeof buf);
  return buf;
}

// Fills in the IP and transport fields from an IP packet of `len` captured bytes.
void parseIp(const uint8_t *p, size_t len, Packet &pk) {
  if (len < 1) return;
  const uint8_t *l4 = nullptr;
  size_t l4len = 0, ipPayload = 0;
  if ((p[0] >> 4) == 4 && len >= 20) {
    size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
    if (ihl < 20 || ihl > len) return;
    pk.ipVersion = 4;
    pk.protocol = p[9];
    pk.src = addrText(AF_INET, p + 12);
    pk.dst = addrText(AF_INET, p + 16);
    pk.fragment = (be16(p + 6) & 0x1fff) != 0;
    size_t total = std::min<size_t>(be16(p + 2), len);
    ipPayload = be16(p + 2) > ihl ? be16(p + 2) - ihl : 0;
    l4 = p + ihl;
    l4len = total > ihl ? total - ihl : 0;
  } else if ((p[0] >> 4) == 6 && len >= 40) {
    pk.ipVersion = 6;
    pk.src = addrText(AF_INET6, p + 8);
    pk.dst = addrText(AF_INET6, p + 24);
    int next = p[6];
    size_t off = 40, total = std::min<size_t>(40 + be16(p + 4), len);
    ipPayload = 40 + be16(p + 4);
    // Hop-by-hop, routing and destination options, and the fragment header.
    while ((next == 0 || next == 43 || next == 60 || next == 44) && off + 8 <= total) {
      if (next == 44) {
        if ((be16(p + off + 2) & 0xfff8) != 0) pk.fragment = true;
        next = p[off];
        off += 8;
      } else {
        int n = p[off];
        off += (static_cast<size_t>(p[off + 1]) + 1) * 8;
        next = n;
      }
    }
    pk.protocol = next;
    if (off > total) return;
    l4 = p + off;
    l4len = total - off;
    ipPayload = ipPayload > off ? ipPayload - off : 0;
  } else {
    return;
  }
  if ((pk.protocol == 17 || pk.protocol == 6) && !pk.fragment && l4len >= 4) {
    pk.srcPort = be16(l4);
    pk.dstPort = be16(l4 + 2);
  }
  if (pk.protocol == 17 && !pk.fragment && l4len >= 8) {
    size_t udpLen = be16(l4 + 4), n = std::min<size_t>(udpLen, l4len);
    if (n >= 8) pk.payload.assign(l4 + 8, l4 + n);
    pk.payloadLength = udpLen >= 8 ? static_cast<uint32_t>(udpLen - 8) : 0;
  } else {
    pk.payload.assign(l4, l4 + l4len);
    pk.payloadLength = static_cast<uint32_t>(ipPayload);
  }
}

} // namespace

std::vector<Packet> readPcap(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), {});
  if (d.size() < 24) throw std::runtime_error(path + ": not a pcap file");
  uint32_t magic;
  memcpy(&magic, d.data(), 4);
  bool swap;
  if (magic == 0xa1b2c3d4 || magic == 0xa1b23c4d) swap = false;
  else if (magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1) swap = true;
  else throw std::runtime_error(path + ": not a pcap file");
  Reader r{d, swap};
  const uint32_t linkType = r.u32(20) & 0x0fffffff;
  std::vector<Packet> out;
  size_t at = 24;
  while (at + 16 <= d.size()) {
    uint32_t incl = r.u32(at + 8), orig = r.u32(at + 12);
    at += 16;
    if (incl > d.size() - at) break; // cut short by a stop: the last record is incomplete
    const uint8_t *p = d.data() + at;
    size_t len = incl;
    at += incl;
    Packet pk;
    pk.wireLength = orig;
    size_t hdr = 0;
    uint16_t type = 0;
    switch (linkType) {
    case 1: // Ethernet
      if (len < 14) continue;
      type = be16(p + 12);
      hdr = 14;
      while ((type == 0x8100 || type == 0x88a8) && len >= hdr + 4) {
        type = be16(p + hdr + 2);
        hdr += 4;
      }
      break;
    case 113: // Linux cooked v1
      if (len < 16) continue;
      type = be16(p + 14);
      hdr = 16;
      break;
    case 276: // Linux cooked v2
      if (len < 20) continue;
      type = be16(p);
      hdr = 20;
      break;
    case 101: // raw IP
    case 12:
    case 228:
    case 229:
      if (len < 1) continue;
      type = (p[0] >> 4) == 6 ? 0x86dd : 0x0800;
      break;
    default: throw std::runtime_error(path + ": link type " + std::to_string(linkType) + " not read");
    }
    pk.etherType = type;
    if (type == 0x0800 || type == 0x86dd) parseIp(p + hdr, len - hdr, pk);
    out.push_back(std::move(pk));
  }
  return out;
}

Capture::Capture(Namespace &ns, const std::string &dev, const CaptureOptions &options) {
  static std::atomic<unsigned> counter{0};
  // The .pcap ending: the tcpdump AppArmor profile lets it write such files.
  file_ = ns.workDir() + "/capture-" + std::to_string(++counter) + ".pcap";
  // -U --immediate-mode: each packet reaches the file as it comes, so nothing waits in a buffer at the
  // stop; -Z root: Debian's tcpdump would otherwise drop to a user that cannot write the private folder.
  Argv argv = {"tcpdump",
               "-i",
               dev,
               "-w",
               file_,
               "-U",
               "--immediate-mode",
               "-n",
               "-Z",
               "root",
               "-s",
               std::to_string(options.snapLength),
               "-B",
               std::to_string(options.bufferKiB)};
  argv.insert(argv.end(), options.filter.begin(), options.filter.end());
  process_ = &ns.start(argv);
  if (!process_->waitForOutput("listening on", Millis(5000))) {
    std::string out = process_->output();
    process_->stop(SIGKILL);
    throw std::runtime_error("tcpdump on " + dev + " did not start: " + out);
  }
}

Capture::~Capture() {
  if (!stopped_ && process_) process_->stop(SIGTERM);
}

const std::vector<Packet> &Capture::stop() {
  if (stopped_) return packets_;
  stopped_ = true;
  process_->stop(SIGTERM);
  std::string out = process_->output();
  if (auto i = out.find(" packets dropped by kernel"); i != std::string::npos) {
    auto j = out.find_last_of('\n', i);
    dropped_ = std::strtol(out.c_str() + (j == std::string::npos ? 0 : j + 1), nullptr, 10);
  }
  packets_ = readPcap(file_);
  return packets_;
}

std::vector<std::vector<uint8_t>> Capture::udpPayloads() {
  std::vector<std::vector<uint8_t>> out;
  for (const auto &p : stop())
    if (p.udp()) out.push_back(p.payload);
  return out;
}

} // namespace tessel::netns
