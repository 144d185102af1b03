// libFuzzer target for what arrives on the WireGuard socket: the obfuscation
// restore, then the parsing of the four message types (MAC checks, the
// handshake messages, cookie replies). A message obfuscated and restored must
// come back, and a restore never grows a datagram.
// Built by fuzz/CMakeLists.txt.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/internal/obfs/obfs.h"
#include "engine/internal/obfs/sm4.h"
#include "lib/wireguard/cookie.h"
#include "lib/wireguard/messages.h"
#include "lib/wireguard/noise.h"

namespace korvel::wireguard {
namespace {

namespace obfs = engine::internal::obfs;
using noise::Handshake;
using noise::Identity;
using noise::TAI64N;

struct Keys {
  Keys() {
    std::array<uint8_t, kKeySize> local_bytes{}, remote_bytes{};
    local_bytes.fill(0x11);
    remote_bytes.fill(0x22);
    local.private_key = PrivateKey(local_bytes);
    local.public_key = local.private_key.Public();
    remote.private_key = PrivateKey(remote_bytes);
    remote.public_key = remote.private_key.Public();
    checker.SetPublicKey(local.public_key);
    generator.SetPublicKey(remote.public_key);
    const std::array<uint8_t, obfs::SM4Cipher::kKeySize> key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto made = obfs::NewSM4Cipher(key);
    if (!made) std::abort();
    cipher.emplace(*made);
  }
  Identity local, remote;
  CookieChecker checker;
  CookieGenerator generator;
  std::optional<obfs::SM4Cipher> cipher;
};

Keys& TheKeys() {
  static Keys keys;
  return keys;
}

void ParseMessage(std::span<const uint8_t> datagram) {
  Keys& keys = TheKeys();
  const auto now = SystemClock().Now();
  switch (MessageType(datagram)) {
    case kMessageInitiation:
      if (datagram.size() != kInitiationSize) return;
      (void)keys.checker.CheckMac1(datagram);
      (void)ConsumeInitiation(keys.local, datagram);
      return;
    case kMessageResponse: {
      if (datagram.size() != kResponseSize) return;
      (void)keys.checker.CheckMac1(datagram);
      Handshake hs;
      hs.remote_static = keys.remote.public_key;
      std::array<uint8_t, kInitiationSize> initiation{};
      if (!CreateInitiation(keys.local, hs, 7, TAI64N(std::chrono::system_clock::now()), initiation)) std::abort();
      (void)ConsumeResponse(keys.local, hs, datagram);
      return;
    }
    case kMessageCookieReply:
      if (datagram.size() != kCookieReplySize) return;
      (void)keys.generator.ConsumeReply(datagram, now);
      return;
    case kMessageTransport:
      if (datagram.size() < kTransportMinSize) return;
      (void)LoadLE32(datagram.data() + transport::kReceiver);
      (void)LoadLE64(datagram.data() + transport::kCounter);
      return;
    default:
      return;
  }
}

}  // namespace
}  // namespace korvel::wireguard

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel::wireguard;
  namespace obfs = korvel::engine::internal::obfs;
  const obfs::SM4Cipher& cipher = *TheKeys().cipher;
  std::vector<uint8_t> datagram(data, data + size);
  const size_t restored = obfs::Deobfuscate(cipher, datagram);
  if (restored > size) std::abort();
  ParseMessage(std::span(datagram).first(restored));
  ParseMessage(std::span(data, size));

  // The input taken as a message to send: what leaves is restored, exactly
  // but for the padding of a handshake of the wrong size, which stays on so
  // that WireGuard refuses it by its size.
  std::vector<uint8_t> wire;
  std::span<const uint8_t> sent = obfs::Obfuscate(cipher, std::span(data, size), wire);
  std::vector<uint8_t> received(sent.begin(), sent.end());
  const size_t length = obfs::Deobfuscate(cipher, received);
  const uint32_t type = MessageType(std::span(data, size));
  const bool exact = (type != kMessageInitiation || size == kInitiationSize) &&
                     (type != kMessageResponse || size == kResponseSize);
  if (length < size || (exact && length != size) || !std::equal(data, data + size, received.begin())) std::abort();
  return 0;
}
