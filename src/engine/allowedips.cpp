#include "allowedips.h"

#include <arpa/inet.h>

namespace tessel::engine {

namespace {

int bitAt(std::span<const std::uint8_t> a, int i) { return (a[i / 8] >> (7 - i % 8)) & 1; }

} // namespace

std::optional<Prefix> Prefix::parse(std::string_view text, bool keepHostBits) {
  Prefix p;
  std::string address(text);
  int length = -1;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    length = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + (c - '0');
    }
    address = std::string(text.substr(0, slash));
  }
  if (address.find('%') != std::string::npos) return std::nullopt; // no zone indices
  if (inet_pton(AF_INET, address.c_str(), p.address.data()) == 1) {
    p.v6 = false;
  } else if (inet_pton(AF_INET6, address.c_str(), p.address.data()) == 1) {
    p.v6 = true;
  } else {
    return std::nullopt;
  }
  const int bits = p.v6 ? 128 : 32;
  if (length < 0) length = bits;
  if (length > bits) return std::nullopt;
  p.length = length;
  if (!keepHostBits)
    for (int i = length; i < bits; ++i) p.address[i / 8] &= static_cast<std::uint8_t>(~(0x80 >> (i % 8)));
  return p;
}

std::string Prefix::toString() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, address.data(), buffer, sizeof buffer);
  return std::string(buffer) + "/" + std::to_string(length);
}

void AllowedIps::insert(const Prefix &prefix, PeerId peer) {
  auto &t = trie(prefix.v6);
  std::uint32_t node = 0;
  for (int i = 0; i < prefix.length; ++i) {
    const int bit = bitAt(prefix.address, i);
    if (t[node].child[bit] == 0) {
      t[node].child[bit] = static_cast<std::uint32_t>(t.size());
      t.emplace_back();
    }
    node = t[node].child[bit];
  }
  t[node].peer = peer;
}

void AllowedIps::removePeer(PeerId peer) {
  // The nodes stay (a later insert reuses them); configuration rebuilds the table when it shrinks.
  for (auto *t : {&four, &six})
    for (auto &n : *t)
      if (n.peer == peer) n.peer.reset();
}

std::optional<PeerId> AllowedIps::lookup(std::span<const std::uint8_t> address) const {
  if (address.size() != 4 && address.size() != 16) return std::nullopt;
  const auto &t = trie(address.size() == 16);
  const int bits = static_cast<int>(address.size()) * 8;
  std::optional<PeerId> best = t[0].peer;
  std::uint32_t node = 0;
  for (int i = 0; i < bits; ++i) {
    node = t[node].child[bitAt(address, i)];
    if (node == 0) break;
    if (t[node].peer) best = t[node].peer;
  }
  return best;
}

void AllowedIps::collect(bool v6, std::uint32_t node, Prefix &path, PeerId peer, std::vector<Prefix> &out) const {
  const auto &t = trie(v6);
  if (t[node].peer == peer) out.push_back(path);
  for (int bit = 0; bit < 2; ++bit) {
    const std::uint32_t c = t[node].child[bit];
    if (c == 0) continue;
    const int i = path.length;
    if (bit) path.address[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    ++path.length;
    collect(v6, c, path, peer, out);
    --path.length;
    path.address[i / 8] &= static_cast<std::uint8_t>(~(0x80 >> (i % 8)));
  }
}

std::vector<Prefix> AllowedIps::prefixesOf(PeerId peer) const {
  std::vector<Prefix> out;
  for (bool v6 : {false, true}) {
    Prefix path;
    path.v6 = v6;
    collect(v6, 0, path, peer, out);
  }
  return out;
}

void AllowedIps::clear() {
  four.assign(1, Node{});
  six.assign(1, Node{});
}

} // namespace tessel::engine
