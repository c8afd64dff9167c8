#include "dns_names.h"

#include "shared/namehash.h"

#include <array>
#include <cstring>

namespace tessel::tunneld::dns {

namespace {

inline bool plainByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
inline bool spaceByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

constexpr std::size_t kMaxText = 253;

} // namespace

std::string ListedNames::normalized(std::string_view name) {
  while (!name.empty() && spaceByte(name.front())) name.remove_prefix(1);
  while (!name.empty() && spaceByte(name.back())) name.remove_suffix(1);
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxText) return {};
  std::string out(name.size(), '\0');
  std::size_t label = 0, labels = 1;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = lower(name[i]);
    if (c == '.') {
      if (label == 0) return {};
      label = 0;
      ++labels;
    } else if (plainByte(c)) {
      if (++label > kMaxLabel) return {};
    } else {
      return {};
    }
    out[i] = c;
  }
  if (label == 0 || labels < 2) return {};
  return out;
}

ListedNames::ListedNames(std::string_view blockedText, std::span<const std::string> exclusions) {
  std::size_t lines = 0;
  for (char c : blockedText) lines += c == '\n';
  chars_.reserve(blockedText.size() + 64);
  // At most half full with every line a name: probes stay short, and the table never grows.
  std::size_t want = 16;
  while (want < 2 * (lines + 1 + exclusions.size())) want <<= 1;
  slots_.resize(want);
  while (!blockedText.empty()) {
    const std::size_t nl = blockedText.find('\n');
    const std::string_view line = blockedText.substr(0, nl);
    if (!line.empty()) add(line);
    if (nl == std::string_view::npos) break;
    blockedText.remove_prefix(nl + 1);
  }
  for (const std::string &e : exclusions) add(e);
}

void ListedNames::add(std::string_view raw) {
  const std::string name = normalized(raw);
  if (name.empty()) {
    // A blank line is no name, and not a fault either.
    bool blank = true;
    for (char c : raw) blank = blank && spaceByte(c);
    if (!blank) ++skipped_;
    return;
  }
  insert(name);
}

void ListedNames::insert(std::string_view name) {
  const std::uint32_t h = names::hashName(name);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    Slot &s = slots_[i];
    if (s.length == 0) {
      s = {h, std::uint32_t(chars_.size()), std::uint32_t(name.size())};
      chars_.append(name);
      ++count_;
      return;
    }
    if (s.hash == h && std::string_view(chars_).substr(s.offset, s.length) == name) return;
  }
}

bool ListedNames::contains(std::string_view suffix) const {
  const std::uint32_t h = names::hashName(suffix);
  const std::size_t mask = slots_.size() - 1;
  const char *base = chars_.data();
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot &s = slots_[i];
    if (s.length == 0) return false;
    if (s.hash == h && s.length == suffix.size() && std::memcmp(base + s.offset, suffix.data(), s.length) == 0)
      return true;
  }
}

// Every suffix of two labels and more that holds only plain labels, shortest first.
bool ListedNames::anySuffix(std::string_view text, const std::uint8_t *starts, std::size_t labels,
                            std::size_t plainFrom) const {
  if (count_ == 0 || labels < 2) return false;
  for (std::size_t i = labels - 1; i-- > plainFrom;) {
    const std::string_view suffix = text.substr(starts[i]);
    if (contains(suffix)) return true;
  }
  return false;
}

bool ListedNames::listed(const Name &name) const {
  return anySuffix(name.view(), name.starts.data(), name.labels, name.plainFrom);
}

bool ListedNames::listed(std::string_view name) const {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxText) return false;
  std::array<char, kMaxText> text;
  std::array<std::uint8_t, kMaxLabels + 1> starts;
  std::size_t labels = 0, plainFrom = 0, label = 0;
  bool plain = true;
  starts[labels++] = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = lower(name[i]);
    text[i] = c;
    if (c == '.') {
      if (label == 0 || label > kMaxLabel || !plain) plainFrom = labels;
      if (labels > kMaxLabels) return false;
      starts[labels++] = std::uint8_t(i + 1);
      label = 0;
      plain = true;
    } else {
      ++label;
      plain = plain && plainByte(c);
    }
  }
  if (label == 0 || label > kMaxLabel || !plain) return false; // the last label is part of every suffix
  return anySuffix({text.data(), name.size()}, starts.data(), labels, plainFrom);
}

} // namespace tessel::tunneld::dns
