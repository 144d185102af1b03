// A userspace WireGuard device: a TUN device on one side, a Bind on the other,
// peers configured through WireGuard's cross-platform text protocol.
//
// Typical use:
//   auto device = Device::Create(tun, bind, {.logger = logger});
//   device->Up();
//   device->IpcSet("private_key=...\npublic_key=...\nallowed_ip=10.0.0.0/24\n");
//   ...
//   device->Close();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/wireguard/clock.h"
#include "lib/wireguard/conn.h"
#include "lib/wireguard/keys.h"
#include "lib/wireguard/tun.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::wireguard {

// Where the device's log lines go. Each function gets the format text the line
// was made from (so a filter can match on it) and the finished line. Either may
// be empty, which drops those lines. Called from device threads, never with a
// device lock held; must not call back into the device.
struct Logger {
  std::function<void(std::string_view format, std::string_view line)> verbose;
  std::function<void(std::string_view format, std::string_view line)> error;
};

// The protocol's timing constants. Tests shrink them; the defaults are the
// protocol's values.
struct Timings {
  using Duration = std::chrono::steady_clock::duration;
  Duration rekey_after_time = std::chrono::seconds(120);
  Duration reject_after_time = std::chrono::seconds(180);
  Duration rekey_attempt_time = std::chrono::seconds(90);
  Duration rekey_timeout = std::chrono::seconds(5);
  Duration rekey_timeout_jitter_max = std::chrono::milliseconds(334);
  Duration keepalive_timeout = std::chrono::seconds(10);
  Duration cookie_refresh_time = std::chrono::seconds(120);
  // Initiations from one peer closer together than this are ignored.
  Duration handshake_initiation_rate = std::chrono::milliseconds(20);
  // How long the device stays "under load" after its handshake queue filled.
  Duration under_load_after_time = std::chrono::seconds(1);
  uint64_t rekey_after_messages = uint64_t{1} << 60;
  uint64_t reject_after_messages = UINT64_MAX - (uint64_t{1} << 13);
};

struct DeviceOptions {
  Logger logger;
  // Not owned; must outlive the device.
  const Clock* clock = &SystemClock();
  Timings timings;
  // Encryption/decryption workers; 0 means one per CPU.
  unsigned workers = 0;
  // The handshake queue length at which the device counts as under load and
  // answers initiations without a valid mac2 with a cookie reply. 0: 1024 / 8.
  size_t under_load_queue_length = 0;
  // Whether the peer of that public key follows an authenticated packet to
  // its source: the hook calls `follow` (at most once) where it allows the
  // roam, and `follow` moves the endpoint there unless one written by IpcSet
  // since the packet came overtook it (the embedder's later choice wins),
  // returning whether it moved. `follow` takes only the peer's endpoint lock
  // and never waits, so the embedder may call it under a lock of its own
  // that keeps its judgement true until the move. Asked only for a source
  // other than the current endpoint, on a receive thread, with no lock of
  // the device held; empty: everywhere.
  std::function<void(const PublicKey& peer, const Endpoint& from, const std::function<bool()>& follow)> roam;
};

class Device {
 public:
  // Starts the device's TUN reader, event reader, workers and timer threads
  // (a TUN read error other than kClosed is logged and ends the TUN reader:
  // the device then sends nothing more until it is made again);
  // the device is down (no bind open) until Up or a kUp event of the TUN
  // device. Takes a share of both: the device closes the TUN device and calls
  // Close and then Release of the bind when it closes.
  static std::shared_ptr<Device> Create(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind,
                                        DeviceOptions options = {});
  // Closes.
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens the bind on the configured listen port, starts the peers and sends
  // their staged packets. Up when up does nothing. Errors of Open are returned
  // ("failed to open bind: ..."); the device then stays down.
  Status Up();
  // Closes the bind and stops the peers; their sessions are wiped, so the
  // next Up starts with fresh handshakes. Down when down does nothing.
  Status Down();
  // Goes down, removes every peer (wiping its keys), closes the TUN device,
  // closes and releases the bind, wipes the private key and joins every
  // thread. Idempotent; later calls return at once. Must not be called from a
  // logger callback.
  void Close();
  bool IsClosed() const;
  // Blocks until Close has finished.
  void Wait() const;

  // Applies one configuration text ("key=value" lines). Lines apply in order;
  // on an error the lines before stay applied and the error names the key but
  // never the value ("invalid value for key private_key"). The keys: device
  // private_key, listen_port, fwmark, replace_peers; per peer public_key,
  // update_only, remove, preshared_key, endpoint, persistent_keepalive_interval,
  // replace_allowed_ips, allowed_ip, protocol_version. Setting the private key
  // the device already has changes nothing and keeps every session.
  // Thread-safe; calls are serialised.
  Status IpcSet(std::string_view config);
  // The device's configuration and counters as the protocol's "get" text,
  // without the final errno line.
  Result<std::string> IpcGet();
  // Serves one UAPI connection: "get=1" and "set=1" requests until the client
  // closes or the device closes. Blocks the calling thread; the device closes
  // the connection when done.
  void IpcHandle(fsutil::UniqueFd connection);

  // Sessions and counters for tests and diagnostics.
  struct PeerStats {
    uint64_t rx_bytes = 0;
    uint64_t tx_bytes = 0;
    std::chrono::system_clock::time_point last_handshake{};
    uint64_t handshakes = 0;  // completed handshakes, either side
    Endpoint endpoint;        // where the peer is sent to; invalid when nowhere
  };
  // The stats of the peer with this public key (32 raw bytes); kNotFound when absent.
  Result<PeerStats> GetPeerStats(std::span<const uint8_t> public_key) const;
  // The bytes received from and sent to all peers, each sum saturating. Read
  // from the counters alone, under no lock that a configuration change, the
  // timers or the data path hold, so that a status answers at once however
  // many peers are busy.
  struct TrafficTotals {
    uint64_t rx_bytes = 0;
    uint64_t tx_bytes = 0;
  };
  TrafficTotals GetTrafficTotals() const;

  class Impl;
  // For Create only (Impl is not visible outside the library).
  explicit Device(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::wireguard
