// The allowed-IPs table: which peer owns which IPv4 and IPv6 prefixes.
//
// Sending looks up a packet's destination (longest prefix wins); receiving
// checks that a decrypted packet's source maps back to the peer it came from.
// One prefix has one owner: inserting it for another peer moves it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "lib/wireguard/netip.h"

namespace korvel::wireguard {

// A binary trie per family, one level per address bit, and each owner's
// prefixes beside it: a device of thousands of peers replaces or lists one
// peer's prefixes without walking every peer's. V is a small ordered value
// type (a peer pointer) whose default value means "no owner". Not
// thread-safe: the device guards it with a read-write lock.
template <class V>
class AllowedIps {
 public:
  void Insert(const IpPrefix& prefix, V value) {
    const IpPrefix masked = prefix.Masked();
    Node* node = &Root(masked.address);
    auto bytes = masked.address.Bytes();
    for (int i = 0; i < masked.bits; ++i) {
      auto& child = node->child[Bit(bytes, i)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
    if (node->has_value) Disown(masked, node->value);
    node->value = value;
    node->has_value = true;
    owned_[value].insert(masked);
  }

  // Removes the prefix when value owns it; true when removed.
  bool Remove(const IpPrefix& prefix, V value) {
    const IpPrefix masked = prefix.Masked();
    bool removed = false;
    RemoveAt(Root(masked.address), masked.address.Bytes(), 0, masked.bits, value, removed);
    if (removed) Disown(masked, value);
    return removed;
  }

  void RemoveByValue(V value) {
    auto owner = owned_.find(value);
    if (owner == owned_.end()) return;
    for (const IpPrefix& prefix : owner->second) {
      bool removed = false;
      RemoveAt(Root(prefix.address), prefix.address.Bytes(), 0, prefix.bits, value, removed);
    }
    owned_.erase(owner);
  }

  // The owner of the longest prefix holding the address (4 or 16 bytes in
  // network order), or V{}.
  V Lookup(std::span<const uint8_t> address) const {
    const Node* node = address.size() == 4 ? &v4_ : address.size() == 16 ? &v6_ : nullptr;
    if (!node) return V{};
    V best{};
    const int bits = static_cast<int>(address.size() * 8);
    for (int i = 0;; ++i) {
      if (node->has_value) best = node->value;
      if (i == bits) break;
      node = node->child[Bit(address, i)].get();
      if (!node) break;
    }
    return best;
  }
  V Lookup(const IpAddress& address) const { return Lookup(address.Bytes()); }

  // IPv4 first, each family in address order, a prefix before those it holds.
  std::vector<IpPrefix> EntriesFor(V value) const {
    auto owner = owned_.find(value);
    if (owner == owned_.end()) return {};
    return {owner->second.begin(), owner->second.end()};
  }

 private:
  struct Node {
    std::unique_ptr<Node> child[2];
    V value{};
    bool has_value = false;
  };

  // The order of a walk of the tries: family, then address, then length.
  struct TrieOrder {
    bool operator()(const IpPrefix& a, const IpPrefix& b) const {
      if (a.address.IsV4() != b.address.IsV4()) return a.address.IsV4();
      const auto x = a.address.Bytes();
      const auto y = b.address.Bytes();
      if (auto order = std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end()); order != 0) {
        return order < 0;
      }
      return a.bits < b.bits;
    }
  };

  static int Bit(std::span<const uint8_t> bytes, int i) { return (bytes[i / 8] >> (7 - i % 8)) & 1; }
  Node& Root(const IpAddress& address) { return address.IsV4() ? v4_ : v6_; }
  static bool Empty(const Node& node) { return !node.has_value && !node.child[0] && !node.child[1]; }

  static void RemoveAt(Node& node, std::span<const uint8_t> bytes, int depth, int bits, V value, bool& removed) {
    if (depth == bits) {
      if (node.has_value && node.value == value) {
        node.has_value = false;
        node.value = V{};
        removed = true;
      }
      return;
    }
    auto& child = node.child[Bit(bytes, depth)];
    if (!child) return;
    RemoveAt(*child, bytes, depth + 1, bits, value, removed);
    if (Empty(*child)) child.reset();
  }

  void Disown(const IpPrefix& masked, V value) {
    auto owner = owned_.find(value);
    if (owner == owned_.end()) return;
    owner->second.erase(masked);
    if (owner->second.empty()) owned_.erase(owner);
  }

  Node v4_;
  Node v6_;
  std::map<V, std::set<IpPrefix, TrieOrder>> owned_;  // masked prefixes
};

// Looks addresses up in a table, answering a repeat of the last address
// without walking the trie again (one dependent load per address bit): the
// packets of a batch mostly share their addresses. Use it only while the
// table cannot change, under one hold of its lock.
template <class V>
class RepeatLookup {
 public:
  explicit RepeatLookup(const AllowedIps<V>& table) : table_(table) {}

  V operator()(std::span<const uint8_t> address) {
    if (address.size() == length_ && std::equal(address.begin(), address.end(), last_.begin())) return value_;
    if (address.size() > last_.size()) return table_.Lookup(address);
    std::copy(address.begin(), address.end(), last_.begin());
    length_ = address.size();
    value_ = table_.Lookup(address);
    return value_;
  }

 private:
  const AllowedIps<V>& table_;
  std::array<uint8_t, 16> last_{};
  size_t length_ = SIZE_MAX;  // none yet
  V value_{};
};

}  // namespace korvel::wireguard
