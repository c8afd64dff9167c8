#pragma once
// Domain names as the block list holds them: lower-case ASCII, in file order, duplicates kept. The
// names live back to back in one buffer, so a list of ~100,000 names costs two allocations instead of
// one per name; NameSet answers membership over such a list without copying the text again.
#include <QByteArrayView>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace tessel::BlockList {

class NameList {
public:
  NameList() = default;

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : ends_[i - 1];
    return {chars_.get() + from, ends_[i] - from};
  }

  class const_iterator {
  public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    std::string_view operator*() const { return (*list_)[i_]; }
    const_iterator &operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto t = *this;
      ++i_;
      return t;
    }
    bool operator==(const const_iterator &o) const { return i_ == o.i_; }

  private:
    friend class NameList;
    const_iterator(const NameList *l, std::size_t i) : list_(l), i_(i) {}
    const NameList *list_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  QStringList toStringList() const;
  // The names with "\n" after each one: the form "blocked.txt" is written in.
  QByteArray joined() const;

  friend bool operator==(const NameList &a, const NameList &b);

private:
  friend class NameListBuilder;
  std::unique_ptr<char[]> chars_;
  std::vector<std::size_t> ends_; // end offset of each name in chars_
};

// Membership over the names of a NameList (which it keeps). Built once, then read-only: safe to share
// between threads for lookups.
class NameSet {
public:
  NameSet() = default;
  explicit NameSet(NameList names);

  bool contains(std::string_view name) const;
  bool empty() const { return names_.empty(); }
  const NameList &names() const { return names_; }

private:
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t index = 0; // 1-based index into names_; 0 = free
  };
  NameList names_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// The domain names of a UTF-8 text: the text is split at "\n" (empty pieces dropped), each piece is
// trimmed of white space and line breaks at both ends and lower-cased, and kept when it matches
// ^[a-z0-9-]+(\.[a-z0-9-]+)+$ as a whole. File order, duplicates included. One pass over the bytes;
// lines holding non-ASCII bytes (rare) take a slower exact path.
NameList names(QByteArrayView utf8);
// Whether names(utf8) is non-empty; stops at the first name.
bool hasNames(QByteArrayView utf8);
// The scanner names() runs on: "sse2" (64 bytes at a time), or "scalar" (byte by byte) where SSE2 is
// missing or the build sets TESSEL_LISTS_SCALAR. Both give the same names.
const char *scanner();

// True when `name` (already trimmed and lower-cased) matches ^[a-z0-9-]+(\.[a-z0-9-]+)+$ as a whole.
bool isDomainName(std::string_view name);

} // namespace tessel::BlockList
