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
#include <memory>
#include <span>
#include <vector>

#include "lib/wireguard/netip.h"

namespace korvel::wireguard {

// A binary trie per family, one level per address bit. V is a small value type
// (a peer pointer) whose default value means "no owner". Not thread-safe: the
// device guards it with a read-write lock.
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
    node->value = value;
    node->has_value = true;
  }

  // Removes the prefix when value owns it; true when removed.
  bool Remove(const IpPrefix& prefix, V value) {
    const IpPrefix masked = prefix.Masked();
    bool removed = false;
    RemoveAt(Root(masked.address), masked.address.Bytes(), 0, masked.bits, value, removed);
    return removed;
  }

  void RemoveByValue(V value) {
    RemoveValue(v4_, value);
    RemoveValue(v6_, value);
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

  std::vector<IpPrefix> EntriesFor(V value) const {
    std::vector<IpPrefix> out;
    std::array<uint8_t, 16> path{};
    Collect(v4_, value, path, 0, false, out);
    path.fill(0);
    Collect(v6_, value, path, 0, true, out);
    return out;
  }

 private:
  struct Node {
    std::unique_ptr<Node> child[2];
    V value{};
    bool has_value = false;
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

  static void RemoveValue(Node& node, V value) {
    if (node.has_value && node.value == value) {
      node.has_value = false;
      node.value = V{};
    }
    for (auto& child : node.child) {
      if (!child) continue;
      RemoveValue(*child, value);
      if (Empty(*child)) child.reset();
    }
  }

  static void Collect(const Node& node, V value, std::array<uint8_t, 16>& path, int depth, bool v6,
                      std::vector<IpPrefix>& out) {
    if (node.has_value && node.value == value) {
      IpAddress address = v6 ? IpAddress::V6(std::span<const uint8_t, 16>(path.data(), 16))
                             : IpAddress::V4(std::span<const uint8_t, 4>(path.data(), 4));
      out.push_back(IpPrefix{address, depth});
    }
    for (int bit = 0; bit < 2; ++bit) {
      if (!node.child[bit]) continue;
      const uint8_t mask = static_cast<uint8_t>(0x80 >> (depth % 8));
      if (bit) path[depth / 8] |= mask;
      Collect(*node.child[bit], value, path, depth + 1, v6, out);
      path[depth / 8] &= static_cast<uint8_t>(~mask);
    }
  }

  Node v4_;
  Node v6_;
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
