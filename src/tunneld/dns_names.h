#pragma once
// The listed names: the block list's names and the user's domain exclusions. A name is listed when it
// or one of its parents is one of them ("www.example.com" and "example.com" for "example.com", never
// "notexample.com"). Built once per list version, then read-only: a lookup hashes each suffix of the
// asked name that could be listed (two labels and more) and probes one open-addressed table, so it
// costs a few probes whatever the list's size.
#include "dns_message.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::tunneld::dns {

class ListedNames {
public:
  ListedNames() = default;
  // `blockedText`: blocked.txt's bytes, a name a line; `exclusions`: the user's domain exclusions.
  // Each is taken as the client writes names: ASCII white space around it, any case, one final dot;
  // labels of letters, digits and "-" of 1 to 63 bytes, at least two of them, at most 253 bytes in
  // all. Anything else is skipped (and counted).
  ListedNames(std::string_view blockedText, std::span<const std::string> exclusions);

  // `name` in text (any case, a final dot allowed).
  bool listed(std::string_view name) const;
  // A question's name as the parser reads it.
  bool listed(const Name &name) const;

  std::size_t size() const { return count_; } // distinct names
  std::size_t skipped() const { return skipped_; }
  bool empty() const { return count_ == 0; }

  // The form a name is held in (lower case, no final dot), or empty when it is not a name.
  static std::string normalized(std::string_view name);

private:
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0; // 0: free
  };
  void add(std::string_view raw);
  void insert(std::string_view name);
  bool contains(std::string_view suffix) const;
  bool anySuffix(std::string_view text, const std::uint8_t *starts, std::size_t labels, std::size_t plainFrom) const;

  std::string chars_;
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
  std::size_t skipped_ = 0;
};

} // namespace tessel::tunneld::dns
