#pragma once
// The object type of Json: members in the order they were first inserted (records are written in their
// field order, texts received are passed on as they came), found through a hash index instead of a
// linear search, so decoding an object of n keys takes time linear in n.
//
// Same behaviour as nlohmann::ordered_map otherwise: a key inserted again keeps its first place
// (operator[] and the parser assign the later value there: the last of repeated keys wins), erasing
// moves the later members forward, equality and iteration follow insertion order.
//
// Objects of fewer than kIndexFrom members are searched linearly and carry no index; larger ones keep an
// open-addressing table of member positions, hashed with Qt's per-process seed (QHashSeed), so keys
// chosen to collide cannot be prepared in advance.
#include <QByteArrayView>
#include <QHashFunctions>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/detail/meta/type_traits.hpp>

namespace tessel::json {

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedMap : public std::vector<std::pair<const Key, T>, Allocator> {
public:
  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<const Key, T>, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  // Below this many members a linear search is as fast and needs no index.
  static constexpr size_type kIndexFrom = 16;

  template <class K>
  using UsableKey =
      nlohmann::detail::enable_if_t<nlohmann::detail::is_usable_as_key_type<key_compare, key_type, K>::value, int>;

  IndexedMap() noexcept(noexcept(Container())) : Container{} {}
  explicit IndexedMap(const Allocator &alloc) noexcept(noexcept(Container(alloc))) : Container{alloc} {}
  template <class It> IndexedMap(It first, It last, const Allocator &alloc = Allocator()) : Container{alloc} {
    insert(first, last);
  }
  IndexedMap(std::initializer_list<value_type> init, const Allocator &alloc = Allocator()) : Container{alloc} {
    Container::reserve(init.size());
    insert(init.begin(), init.end());
  }

  std::pair<iterator, bool> emplace(const key_type &key, T &&t) { return place(key, std::move(t)); }
  template <class K, UsableKey<K> = 0> std::pair<iterator, bool> emplace(K &&key, T &&t) {
    return place(std::forward<K>(key), std::move(t));
  }

  T &operator[](const key_type &key) { return emplace(key, T{}).first->second; }
  template <class K, UsableKey<K> = 0> T &operator[](K &&key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  const T &operator[](const key_type &key) const { return at(key); }
  template <class K, UsableKey<K> = 0> const T &operator[](K &&key) const { return at(std::forward<K>(key)); }

  T &at(const key_type &key) { return atPosition(locate(key)); }
  template <class K, UsableKey<K> = 0> T &at(K &&key) { return atPosition(locate(key)); }
  const T &at(const key_type &key) const { return atPosition(locate(key)); }
  template <class K, UsableKey<K> = 0> const T &at(K &&key) const { return atPosition(locate(key)); }

  size_type count(const key_type &key) const { return locate(key) == npos ? 0 : 1; }
  template <class K, UsableKey<K> = 0> size_type count(K &&key) const { return locate(key) == npos ? 0 : 1; }

  iterator find(const key_type &key) { return iteratorAt(locate(key)); }
  template <class K, UsableKey<K> = 0> iterator find(K &&key) { return iteratorAt(locate(key)); }
  const_iterator find(const key_type &key) const {
    const size_type at = locate(key);
    return at == npos ? Container::end() : Container::begin() + difference(at);
  }

  size_type erase(const key_type &key) { return eraseAt(locate(key)); }
  template <class K, UsableKey<K> = 0> size_type erase(K &&key) { return eraseAt(locate(key)); }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const auto removed = std::distance(first, last);
    const auto offset = std::distance(Container::begin(), first);
    // The keys are const: the later members are re-made in place, one step forward.
    for (auto it = first; std::next(it, removed) != Container::end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, removed))};
    }
    Container::resize(this->size() - size_type(removed));
    reindex();
    return Container::begin() + offset;
  }

  std::pair<iterator, bool> insert(value_type &&value) { return emplace(value.first, std::move(value.second)); }
  std::pair<iterator, bool> insert(const value_type &value) {
    if (const size_type at = locate(value.first); at != npos) return {iteratorAt(at), false};
    Container::push_back(value);
    added();
    return {std::prev(Container::end()), true};
  }
  template <class InputIt, class = std::enable_if_t<std::is_convertible_v<
                               typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
  void insert(InputIt first, InputIt last) {
    for (auto it = first; it != last; ++it) insert(*it);
  }

  void clear() noexcept {
    Container::clear();
    slots_.clear();
  }
  void swap(IndexedMap &other) noexcept {
    Container::swap(other);
    slots_.swap(other.slots_);
  }

  // Whether lookups go through the index (for tests).
  bool indexed() const { return !slots_.empty(); }

private:
  static constexpr size_type npos = std::numeric_limits<size_type>::max();
  // A slot holds a member's position plus one; 0 is empty.
  using Slot = std::uint32_t;

  // The vector's own ways of adding and removing members would bypass the index.
  using Container::assign;
  using Container::emplace_back;
  using Container::pop_back;
  using Container::push_back;
  using Container::resize;

  // The vector's own operator[] is hidden by the keyed one.
  value_type &member(size_type at) { return Container::operator[](at); }
  const value_type &member(size_type at) const { return Container::operator[](at); }

  static auto difference(size_type at) { return static_cast<typename Container::difference_type>(at); }

  template <class K> static std::size_t hashOf(const K &key) {
    const std::string_view text(key);
    return qHash(QByteArrayView(text.data(), qsizetype(text.size())), QHashSeed::globalSeed());
  }

  template <class K> size_type locate(const K &key) const {
    const key_compare same;
    if (slots_.empty()) {
      for (size_type i = 0; i < this->size(); ++i)
        if (same(member(i).first, key)) return i;
      return npos;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hashOf(key) & mask;; i = (i + 1) & mask) {
      const Slot slot = slots_[i];
      if (slot == 0) return npos;
      if (same(member(slot - 1).first, key)) return slot - 1;
    }
  }

  template <class K> std::pair<iterator, bool> place(K &&key, T &&t) {
    if (const size_type at = locate(key); at != npos) return {iteratorAt(at), false};
    Container::emplace_back(std::forward<K>(key), std::move(t));
    added();
    return {std::prev(Container::end()), true};
  }

  iterator iteratorAt(size_type at) { return at == npos ? Container::end() : Container::begin() + difference(at); }

  T &atPosition(size_type at) {
    if (at == npos) throw std::out_of_range("key not found");
    return member(at).second;
  }
  const T &atPosition(size_type at) const {
    if (at == npos) throw std::out_of_range("key not found");
    return member(at).second;
  }

  size_type eraseAt(size_type at) {
    if (at == npos) return 0;
    erase(Container::begin() + difference(at));
    return 1;
  }

  // The last member was appended: into the index, which grows to stay at most half full.
  void added() {
    const size_type n = this->size();
    if (n > std::numeric_limits<Slot>::max() - 1) throw std::length_error("object too large");
    if (slots_.empty()) {
      if (n >= kIndexFrom) reindex();
      return;
    }
    if (2 * n > slots_.size()) {
      reindex();
      return;
    }
    put(n - 1);
  }

  void put(size_type at) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hashOf(member(at).first) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = Slot(at + 1);
  }

  void reindex() {
    const size_type n = this->size();
    slots_.clear();
    if (n < kIndexFrom) {
      slots_.shrink_to_fit();
      return;
    }
    std::size_t capacity = 2 * kIndexFrom;
    while (capacity < 4 * n) capacity *= 2;
    slots_.assign(capacity, 0);
    for (size_type at = 0; at < n; ++at) put(at);
  }

  std::vector<Slot> slots_;
};

} // namespace tessel::json
