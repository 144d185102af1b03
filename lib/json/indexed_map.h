// The object type of OrderedJson: members in insertion order, as
// nlohmann::ordered_map keeps them, with a hash index once an object is wide,
// so that building or reading an object of n members costs O(n), not O(n^2).
//
// Semantics are ordered_map's: emplace and operator[] keep the first position
// of a key (a repeated key in a document keeps its first place and its last
// value); erase closes the gap; == and <=> compare members in order.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/json/json_fwd.h"

namespace korvel::json::detail {

// A hash of a member's key under a key drawn once per process, so that no
// document can be written whose keys all fall into the same slots.
std::uint64_t KeyHash(std::string_view key);

template <class Key, class T, class IgnoredLess, class Allocator>
class IndexedMap {
  static_assert(std::is_same_v<Key, std::string>, "keys are texts");

 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<const Key, T>;
  using Container = std::vector<value_type, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using reference = value_type&;
  using const_reference = const value_type&;
  // Transparent: nlohmann then looks up by string_view and const char* too.
  using key_compare = std::equal_to<>;

  IndexedMap() = default;
  template <class It>
  IndexedMap(It first, It last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const_iterator cbegin() const noexcept { return entries_.cbegin(); }
  const_iterator cend() const noexcept { return entries_.cend(); }

  bool empty() const noexcept { return entries_.empty(); }
  size_type size() const noexcept { return entries_.size(); }
  size_type max_size() const noexcept { return std::min<size_type>(entries_.max_size(), kMaxMembers); }

  void clear() noexcept {
    entries_.clear();
    slots_.clear();
  }

  template <class K>
  iterator find(const K& key) {
    const std::size_t at = Position(key);
    return at == kNone ? end() : begin() + static_cast<difference_type>(at);
  }
  template <class K>
  const_iterator find(const K& key) const {
    const std::size_t at = Position(key);
    return at == kNone ? end() : begin() + static_cast<difference_type>(at);
  }
  template <class K>
  size_type count(const K& key) const {
    return Position(key) == kNone ? 0 : 1;
  }
  // As a map's at (nlohmann's binary writers use it on keys they found).
  template <class K>
  T& at(const K& key) {
    const auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  const T& at(const K& key) const {
    const auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }

  // Appends key with a value made of args, unless key is a member already.
  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    const std::string_view name(key);
    const bool indexed = !slots_.empty() || entries_.size() + 1 >= kIndexFrom;
    const std::uint64_t hash = indexed ? KeyHash(name) : 0;
    if (const std::size_t at = Position(name, hash); at != kNone) {
      return {begin() + static_cast<difference_type>(at), false};
    }
    if (indexed) ReserveSlotFor(entries_.size() + 1);
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    if (!slots_.empty()) Occupy(entries_.size() - 1, hash);
    return {std::prev(end()), true};
  }

  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }

  std::pair<iterator, bool> insert(const value_type& value) { return emplace(value.first, value.second); }
  std::pair<iterator, bool> insert(value_type&& value) { return emplace(value.first, std::move(value.second)); }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  template <class K>
    requires std::is_convertible_v<const K&, std::string_view>
  size_type erase(const K& key) {
    const std::size_t at = Position(key);
    if (at == kNone) return 0;
    erase(begin() + static_cast<difference_type>(at));
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const auto offset = std::distance(begin(), first);
    const auto removed = std::distance(first, last);
    // Keys are const: each member after the gap is rebuilt in place, a gap earlier.
    for (auto it = first; std::next(it, removed) != end(); ++it) {
      std::destroy_at(std::addressof(*it));
      std::construct_at(std::addressof(*it), std::move(*std::next(it, removed)));
    }
    for (auto i = removed; i > 0; --i) entries_.pop_back();
    Reindex();
    return begin() + offset;
  }

  friend bool operator==(const IndexedMap& a, const IndexedMap& b) { return a.entries_ == b.entries_; }
  friend auto operator<=>(const IndexedMap& a, const IndexedMap& b) { return a.entries_ <=> b.entries_; }

 private:
  // Below this many members a lookup compares the keys one by one, as fast
  // as hashing and without the index's memory.
  static constexpr std::size_t kIndexFrom = 16;
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t kMaxMembers = std::numeric_limits<std::uint32_t>::max() - 1;

  // An index slot: the member's position + 1 (0: free) and the low bits of
  // its key's hash, which also place it again when the index grows.
  struct Slot {
    std::uint32_t entry = 0;
    std::uint32_t hash = 0;
  };

  template <class K>
  std::size_t Position(const K& key) const {
    const std::string_view name(key);
    return Position(name, slots_.empty() ? 0 : KeyHash(name));
  }

  std::size_t Position(std::string_view name, std::uint64_t hash) const {
    if (slots_.empty()) {
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first == name) return i;
      }
      return kNone;
    }
    const std::size_t mask = slots_.size() - 1;
    const auto low = static_cast<std::uint32_t>(hash);
    for (std::size_t i = low & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.entry == 0) return kNone;
      if (slot.hash == low && entries_[slot.entry - 1].first == name) return slot.entry - 1;
    }
  }

  // Makes room in the index for members entries, at most half the slots in
  // use; builds the index the first time. Throws before anything changed.
  void ReserveSlotFor(std::size_t members) {
    if (members > kMaxMembers) throw std::length_error("JSON object too large");
    if (!slots_.empty() && members * 2 <= slots_.size()) return;
    std::size_t size = slots_.empty() ? 2 * kIndexFrom : slots_.size();
    while (members * 2 > size) size *= 2;
    std::vector<Slot> grown(size);
    if (slots_.empty()) {
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        Place(grown, {static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(KeyHash(entries_[i].first))});
      }
    } else {
      for (const Slot& slot : slots_) {
        if (slot.entry != 0) Place(grown, slot);
      }
    }
    slots_ = std::move(grown);
  }

  void Occupy(std::size_t position, std::uint64_t hash) {
    Place(slots_, {static_cast<std::uint32_t>(position + 1), static_cast<std::uint32_t>(hash)});
  }

  static void Place(std::vector<Slot>& slots, Slot slot) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = slot.hash & mask;
    while (slots[i].entry != 0) i = (i + 1) & mask;
    slots[i] = slot;
  }

  // After an erase the positions moved: the index is filled again, in place.
  void Reindex() noexcept {
    if (slots_.empty()) return;
    for (Slot& slot : slots_) slot = {};
    for (std::size_t i = 0; i < entries_.size(); ++i) Occupy(i, KeyHash(entries_[i].first));
  }

  Container entries_;
  std::vector<Slot> slots_;  // empty, or an index of every member
};

}  // namespace korvel::json::detail
