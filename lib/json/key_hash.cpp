// SipHash-1-3 of a member's key: keyed, so a server cannot pick keys that
// collide and make an object's index a list again.
#include <sys/random.h>

#include <array>
#include <bit>
#include <cstring>
#include <ctime>

#include "lib/json/indexed_map.h"

namespace korvel::json::detail {
namespace {

struct SipKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

// getrandom may deliver fewer bytes than asked, so the loop continues from filled until both words
// are full. A zero or negative return ends it, leaving the bytes not yet written at zero.
SipKey DrawKey() {
  std::array<std::uint64_t, 2> words{};
  auto* bytes = reinterpret_cast<unsigned char*>(words.data());
  std::size_t filled = 0;
  while (filled < sizeof words) {
    const ssize_t n = getrandom(bytes + filled, sizeof words - filled, 0);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled < sizeof words) {
    // Without the kernel's source (a seccomp filter): still unknown to a server.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // XOR instead of assignment keeps whatever bytes getrandom delivered before it stopped.
    words[0] ^= static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull;
    words[1] ^= reinterpret_cast<std::uintptr_t>(&now) ^ static_cast<std::uint64_t>(now.tv_sec);
  }
  return {words[0], words[1]};
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void Absorb(std::uint64_t m) {
    v3 ^= m;
    Round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t KeyHash(std::string_view key) {
  // Drawn once, on the first call, and shared by all threads. Hashes therefore agree only within
  // one run of the process and must not be stored or sent elsewhere.
  static const SipKey k = DrawKey();
  SipState s{k.k0 ^ 0x736f6d6570736575ull, k.k1 ^ 0x646f72616e646f6dull, k.k0 ^ 0x6c7967656e657261ull,
             k.k1 ^ 0x7465646279746573ull};
  const std::size_t whole = key.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, key.data() + i, 8);
    s.Absorb(m);
  }
  // The last word holds the length modulo 256 in its top byte and up to seven leftover bytes below
  // it. An 11-byte key has whole = 8, so bytes 8 to 10 fill bits 0 to 23 and 11 sits at bit 56.
  std::uint64_t last = static_cast<std::uint64_t>(key.size()) << 56;
  for (std::size_t i = whole; i < key.size(); ++i) {
    // Without the unsigned char cast, a byte of 0x80 or more could sign-extend and overwrite the
    // bits above it.
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[i])) << (8 * (i - whole));
  }
  s.Absorb(last);
  s.v2 ^= 0xff;
  s.Round();
  s.Round();
  s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace korvel::json::detail
