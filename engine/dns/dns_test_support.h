// Test support for the DNS proxy: queries and their wire form, a scriptable
// UDP server on a loopback address, and a proxy over an in-memory TUN device.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/device/middle_device.h"
#include "engine/dns/dns_proxy.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/netstack/address.h"
#include "lib/wireguard/testing/channel.h"

namespace korvel::engine::dns::testing {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// How long a packet or reply that is to come is waited for. It only ends a
// failing test, so it leaves room for a loaded machine: there a sanitized
// proxy's thread may take seconds to start. A wait for one that must not come
// passes its own short bound.
inline constexpr std::chrono::milliseconds kPacketWait = 10s;

// An address literal's own bytes (4 or 16), as the records carry them.
inline IPBytes V4(const char* text) {
  auto a = *netstack::Address::Parse(text);
  return IPBytes(a.Bytes().begin(), a.Bytes().end());
}

struct QueryOptions {
  uint16_t id = 0x1234;
  uint16_t klass = 1;
  bool rd = true;
  bool cd = false;
  bool qr = false;
  uint8_t opcode = 0;
  uint16_t edns_size = 0;  // 0: no OPT record
  std::vector<std::pair<std::string, uint16_t>> extra_questions;
};
Bytes MakeQuery(const std::string& name, uint16_t type, const QueryOptions& options = {});

// A decoded reply, as far as the tests look at it.
struct Reply {
  uint16_t id = 0;
  bool qr = false, aa = false, ra = false, rd = false, cd = false;
  uint8_t opcode = 0;
  uint8_t rcode = 0;
  size_t questions = 0, authority = 0, additional = 0;
  std::string question;  // first question's name as written
  bool edns = false;
  struct Record {
    std::string owner;
    uint16_t type = 0;
    uint16_t klass = 0;
    uint32_t ttl = 0;
    std::string data;  // presentation form of the first rdata field
  };
  std::vector<Record> answers;
};
std::optional<Reply> ParseReply(std::span<const uint8_t> wire);

// IPv4 packets carrying UDP, and their payload (checksums verified).
Bytes UDPPacket(const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport,
                std::span<const uint8_t> payload);
struct UDPInfo {
  netstack::Address source, destination;
  uint16_t source_port = 0, destination_port = 0;
  Bytes payload;
};
std::optional<UDPInfo> ParseUDPPacket(std::span<const uint8_t> packet);

// A DNS server on a UDP socket that runs a script per query: return the
// datagrams to send back (none: stay silent).
class ScriptedServer {
 public:
  using Script = std::function<std::vector<Bytes>(std::span<const uint8_t> query)>;
  ScriptedServer(const std::string& address, Script script);
  ~ScriptedServer();
  bool ok() const { return fd_.valid(); }
  std::string server() const;  // "127.0.0.1:port"
  int queries() const { return queries_.load(); }

  // Scripts: answer A queries with address; answer with an rcode; never answer.
  static Script Answer(const std::string& address);
  static Script Rcode(uint8_t rcode);
  static Script Silent();

 private:
  fsutil::UniqueFd fd_;
  fsutil::UniqueFd wake_;
  std::string address_;
  uint16_t port_ = 0;
  Script script_;
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// The reply of a server that takes over the query's id and question.
Bytes ReplyTo(std::span<const uint8_t> query, uint8_t rcode, const std::vector<std::string>& answers);

// A middle device over a channel TUN, with a stand-in for WireGuard's reader
// that keeps what the rules pass on.
class InMemoryTun {
 public:
  InMemoryTun();
  ~InMemoryTun();
  std::shared_ptr<device::MiddleDevice> middle() { return middle_; }
  // As if the host sent the packet into the tunnel.
  void FromHost(Bytes packet) { tun_->Inject(std::move(packet)); }
  // What reached the host (replies written to the TUN device).
  std::optional<Bytes> ToHost(std::chrono::milliseconds timeout = kPacketWait) { return tun_->NextWritten(timeout); }
  // What reached the host besides the replies Ask waited for: those Ask passed
  // over first, then ToHost.
  std::optional<Bytes> OtherToHost(std::chrono::milliseconds timeout = kPacketWait) {
    if (auto skipped = skipped_.Pop(0ms)) return skipped;
    return ToHost(timeout);
  }
  void Skipped(Bytes packet) { skipped_.Push(std::move(packet)); }
  // What the rules passed on towards WireGuard.
  std::optional<Bytes> ToTunnel(std::chrono::milliseconds timeout = kPacketWait) { return to_tunnel_.Pop(timeout); }
  // As if WireGuard delivered the packet from a peer.
  void FromTunnel(Bytes packet);

 private:
  wireguard::testing::ChannelTun* tun_ = nullptr;
  std::shared_ptr<device::MiddleDevice> middle_;
  wireguard::testing::Channel<Bytes> to_tunnel_;
  wireguard::testing::Channel<Bytes> skipped_;
  std::thread reader_;
};

inline constexpr const char* kHostAddress = "198.18.0.1";
inline constexpr const char* kUtilitySubnet = "198.18.64.0/24";
inline constexpr const char* kProxyAddress = "198.18.64.1";

// Sends the query from the host side and waits for the reply packet.
std::optional<Reply> Ask(InMemoryTun& tun, const Bytes& query, std::chrono::milliseconds timeout = kPacketWait,
                         uint16_t source_port = 40000);

}  // namespace korvel::engine::dns::testing
