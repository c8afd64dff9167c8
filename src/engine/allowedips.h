#pragma once
// The crypto routing table: the peers' allowed addresses as prefixes, looked up by longest match. It
// picks the peer an outgoing packet is sealed for (by its destination) and checks that a decrypted
// packet came from an address its peer may use (by its source). A binary trie per family, its nodes
// in one array: a lookup walks at most 32 or 128 nodes and allocates nothing. Not thread-safe: the
// data path reads a table that configuration replaces whole.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::engine {

using PeerId = std::uint32_t;

struct Prefix {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{}; // IPv4 in the first 4 bytes; host bits zero but in an address
  int length = 0;

  // "192.0.2.0/24", "2001:db8::/32"; an address without a length is a host prefix. Host bits are
  // cleared, as wg shows them, unless keepHostBits (an interface's own address in its network:
  // "10.97.0.2/16"). Nullopt for anything else (no names, no spaces, no length past the family's bits,
  // no leading zeros or signs in the length).
  static std::optional<Prefix> parse(std::string_view text, bool keepHostBits = false);
  std::string toString() const;
  bool operator==(const Prefix &) const = default;
};

class AllowedIps {
public:
  // Adds or moves the prefix to the peer (a prefix belongs to one peer: the last one given it).
  void insert(const Prefix &prefix, PeerId peer);
  // Removes every prefix of the peer.
  void removePeer(PeerId peer);
  // The peer of the longest prefix holding the address (4 or 16 bytes), or nullopt.
  std::optional<PeerId> lookup(std::span<const std::uint8_t> address) const;
  // The peer's prefixes, in no fixed order.
  std::vector<Prefix> prefixesOf(PeerId peer) const;
  void clear();

private:
  struct Node {
    std::uint32_t child[2] = {0, 0}; // 0: none (node 0 is a root, never a child)
    std::optional<PeerId> peer;
  };
  std::vector<Node> &trie(bool v6) { return v6 ? six : four; }
  const std::vector<Node> &trie(bool v6) const { return v6 ? six : four; }
  void collect(bool v6, std::uint32_t node, Prefix &path, PeerId peer, std::vector<Prefix> &out) const;

  std::vector<Node> four = std::vector<Node>(1);
  std::vector<Node> six = std::vector<Node>(1);
};

} // namespace tessel::engine
