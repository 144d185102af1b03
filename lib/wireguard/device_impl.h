// The device's insides, shared by its files: peers, sessions, packet buffers
// and the threads that move packets.
//
// Threads (one pattern of names: Routine<What>):
//   RoutineReadFromTun      one: TUN batches -> per-peer staged packets; a
//                           batch that drained the device it encrypts itself
//   RoutineReceive          one per receive function of the bind; likewise
//                           decrypts a batch that drained the socket
//   RoutineHandshake        a few: handshake messages, cookies, sessions
//   RoutineCrypto           one per worker: encrypt or decrypt one batch, then
//                           hand it to its peer's ordered queue; the thread
//                           that finishes the head batch sends it (outbound)
//                           or checks it and writes it to TUN (inbound), and
//                           the finished batches behind it, in order
//   RoutineTimers           one: the protocol timers of every peer
//   RoutineTunEvents        one: up, down and MTU events of the TUN device
//
// Lock order, outermost first: state_mu_ > identity_mu_ > peers_mu_ >
// Peer::handshake_mu > index_mu_ > Peer::keypairs_mu > allowed_ips_mu_ >
// Peer::send_mu > Peer::queues_mu > Peer::staged_mu > timers_mu_ > Peer::endpoint_mu. Queue,
// pool, cookie and rate-limiter locks are leaves. No lock is held while a
// thread is joined or a logger is called.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "lib/wireguard/allowed_ips.h"
#include "lib/wireguard/cookie.h"
#include "lib/wireguard/device.h"
#include "lib/wireguard/keys.h"
#include "lib/wireguard/messages.h"
#include "lib/wireguard/noise.h"
#include "lib/wireguard/queue.h"
#include "lib/wireguard/ratelimiter.h"
#include "lib/wireguard/replay.h"
#include "lib/wireguard/timers.h"

namespace korvel::wireguard {

// Room for a transport header, a packet up to 9000-byte jumbo MTUs, its
// padding and the tag; larger datagrams are dropped.
inline constexpr size_t kPacketBufferSize = 9216 + 64;
inline constexpr size_t kMaxPlaintext = kPacketBufferSize - kTransportHeaderSize - kPaddingMultiple - 16;
inline constexpr size_t kStagedLimit = 128;
inline constexpr size_t kPeerQueueBatches = 64;
inline constexpr size_t kCryptoQueueBatches = 512;
inline constexpr size_t kHandshakeQueueSize = 1024;

// The fields sit before the data: the stages read them on another core than
// the one that wrote the packet, and next to the data's first bytes they share
// its page and cache misses.
struct Packet {
  size_t size = 0;  // bytes used from data[0] (outbound before encryption: the plaintext length after the header)
  uint64_t counter = 0;
  Endpoint endpoint;
  bool ok = false;
  alignas(64) std::array<uint8_t, kPacketBufferSize> data;
};
using PacketPtr = std::unique_ptr<Packet>;

// Recycles packet buffers so the hot path does not allocate.
class PacketPool {
 public:
  PacketPtr Get();
  // Gives every empty slot a buffer, taking the lock once.
  void Fill(std::span<PacketPtr> slots);
  void Put(PacketPtr packet);
  void Put(std::vector<PacketPtr>& packets);

 private:
  static constexpr size_t kMaxFree = 1024;
  std::mutex mu_;  // guards free_; leaf lock
  std::vector<PacketPtr> free_;
};

// A packet in a peer's staged queue. One that waits for a handshake (up to
// the attempt time, 90 s) keeps only its own bytes: a pool buffer is sized for
// the largest frame, and each small probe to a silent peer would pin one.
struct StagedPacket {
  PacketPtr packet;            // the packet in a pool buffer, or none:
  std::vector<uint8_t> bytes;  // its plaintext alone (a keepalive's is empty)
};

class Peer;

struct Keypair {
  noise::SymmetricKey send_key{};
  noise::SymmetricKey receive_key{};
  std::atomic<uint64_t> send_nonce{0};
  ReplayFilter replay;  // used only by the peer's sequential receiver
  Clock::TimePoint created{};
  bool initiator = false;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  ~Keypair();
};

// One unit of crypto work: packets of one peer under one session, in order.
struct Batch {
  enum class Direction { kEncrypt, kDecrypt };
  Direction direction = Direction::kEncrypt;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
  std::vector<PacketPtr> packets;
  // The peer's queue it was pushed on (a restarted peer has new ones).
  std::shared_ptr<OrderedQueue<Batch>> queue;
};
using BatchPtr = std::shared_ptr<Batch>;
using BatchQueue = OrderedQueue<Batch>;

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(Device::Impl& device, const PublicKey& public_key, uint64_t sequence);

  Device::Impl& device;
  const PublicKey public_key;
  const uint64_t sequence;  // creation order, for a stable configuration listing
  const std::string name;   // short form for log lines

  std::mutex handshake_mu;  // guards the fields below it
  noise::Handshake handshake;
  noise::Timestamp last_timestamp{};
  std::optional<Clock::TimePoint> last_initiation_consumption;
  std::optional<Clock::TimePoint> last_sent_handshake;
  // Responses to our initiations that began a session, counted under
  // handshake_mu after the timer updates they cause. An initiation chosen
  // before one (by a sender or a timer) is moot: sent anyway, it would
  // replace, on the peer, the session we begin to send on.
  std::atomic<uint64_t> answered{0};

  std::mutex keypairs_mu;  // guards previous/current/next
  std::shared_ptr<Keypair> previous, current, next;

  std::mutex send_mu;  // keeps nonce order equal to queue order

  std::mutex staged_mu;  // guards staged
  std::deque<StagedPacket> staged;  // oldest first, at most kStagedLimit

  PeerTimers timers;  // guarded by Device::Impl::timers_mu_

  std::mutex endpoint_mu;  // guards endpoint and endpoint_writes
  Endpoint endpoint;
  uint64_t endpoint_writes = 0;  // counts every change, so a roam can tell it was overtaken

  CookieGenerator cookies;

  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> tx_bytes{0};
  std::atomic<int64_t> last_handshake_ns{0};  // wall clock, since the epoch
  std::atomic<uint64_t> handshakes{0};
  std::atomic<bool> running{false};

  // Replaced by StartPeer and closed by StopPeer under queues_mu held
  // exclusively; pushers hold it shared (a Push may wait for room, which the
  // ordered stages make without taking queues_mu).
  std::shared_mutex queues_mu;
  std::shared_ptr<BatchQueue> outbound;
  std::shared_ptr<BatchQueue> inbound;
};

class Device::Impl {
 public:
  Impl(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind, DeviceOptions options);
  ~Impl();

  void Start();
  Status Up();
  Status Down();
  void Close();
  bool IsClosed() const { return closed_; }
  void Wait() const;
  Status IpcSet(std::string_view config);
  Result<std::string> IpcGet();
  void IpcHandle(fsutil::UniqueFd connection);
  Result<PeerStats> GetPeerStats(std::span<const uint8_t> public_key) const;
  TrafficTotals GetTrafficTotals() const;

  static std::string_view FormatText(fmt::string_view text) { return std::string_view(text.data(), text.size()); }
  template <class... Args>
  void Verbose(fmt::format_string<Args...> format, Args&&... args) const {
    if (options_.logger.verbose) {
      options_.logger.verbose(FormatText(format), fmt::format(format, std::forward<Args>(args)...));
    }
  }
  template <class... Args>
  void LogError(fmt::format_string<Args...> format, Args&&... args) const {
    if (options_.logger.error) options_.logger.error(FormatText(format), fmt::format(format, std::forward<Args>(args)...));
  }

  // Peer operations (peer.cpp).
  void StartPeer(const std::shared_ptr<Peer>& peer);
  void StopPeer(const std::shared_ptr<Peer>& peer);
  void StagePackets(Peer& peer, std::vector<PacketPtr>& packets);
  // Who encrypts a batch once it is on its peer's ordered queue.
  enum class Handoff {
    kWorkers,        // the crypto workers; waits for room in the queues
    kWorkersNoWait,  // the crypto workers, from a crypto worker, which must
                     // not wait for them: packets stay staged while the peer's
                     // queue is full and are dropped when the crypto queue is
    kInline,         // the calling thread, which keeps up with its input, so
                     // waking a worker would cost more than the work
  };
  // Encrypts the staged packets under the current session, or starts a
  // handshake.
  void SendStagedPackets(const std::shared_ptr<Peer>& peer, Handoff handoff = Handoff::kWorkers);
  // Puts a batch, already on its peer's queue, in the hands handoff names.
  void HandOff(const BatchPtr& batch, Handoff handoff);
  void SendKeepalive(const std::shared_ptr<Peer>& peer);
  // answered: Peer::answered as read before choosing to initiate.
  void SendHandshakeInitiation(const std::shared_ptr<Peer>& peer, bool is_retry, uint64_t answered);
  void SendHandshakeResponse(const std::shared_ptr<Peer>& peer);
  void SendBuffer(Peer& peer, std::span<const uint8_t> message);
  // Installs the session just derived from peer.handshake (handshake_mu held).
  bool BeginSession(const std::shared_ptr<Peer>& peer);
  // Makes the next session current once the peer used it; true when it did.
  bool ReceivedWithKeypair(Peer& peer, const std::shared_ptr<Keypair>& keypair);
  void ExpireCurrentKeypairs(Peer& peer);
  // Records a completed handshake for the timers and the last-handshake time.
  void HandshakeCompleted(Peer& peer);
  void ZeroAndFlushAll(Peer& peer);
  void FlushStaged(Peer& peer);
  // Gives the staged packets' pool buffers back, keeping their bytes.
  void CompactStaged(Peer& peer);
  void RemovePeerLocked(const std::shared_ptr<Peer>& peer);
  void FinishPeerRemoval(const std::shared_ptr<Peer>& peer);
  void SetEndpoint(Peer& peer, const Endpoint& endpoint);
  // The endpoint an authenticated packet came from, where the roam hook
  // follows it and no endpoint was written since.
  void Roam(Peer& peer, const Endpoint& source);

  // Indices (peer.cpp).
  uint32_t RegisterHandshakeIndex(const std::shared_ptr<Peer>& peer);
  void RegisterKeypairIndex(const std::shared_ptr<Peer>& peer, const std::shared_ptr<Keypair>& keypair);
  void UnregisterIndex(uint32_t index);

  // Timer events (timers are under timers_mu_; see device.cpp).
  template <class Fn>
  void WithTimers(Peer& peer, Fn&& fn) {
    std::optional<Clock::TimePoint> deadline;
    {
      std::lock_guard lock(timers_mu_);
      if (!peer.running) return;
      fn(peer.timers);
      deadline = peer.timers.NextDeadline();
      if (deadline && *deadline < next_wake_) next_wake_ = *deadline;
      else deadline.reset();
    }
    if (deadline) timers_cv_.notify_one();
  }
  Clock::Duration Jitter() const;

  // Threads (send.cpp, receive.cpp, device.cpp).
  void RoutineReadFromTun();
  void RoutineReceive(ReceiveFunc receive);
  void RoutineHandshake();
  void RoutineCrypto();
  void RoutineTimers(std::stop_token stop);
  void RoutineTunEvents();

  void EncryptBatch(Batch& batch);
  void DecryptBatch(Batch& batch);
  // Hands a batch that is on its peer's queue on once the crypto is done
  // (or it was emptied), running the ordered stage when it is this thread's turn.
  void FinishBatch(const BatchPtr& batch);
  // The ordered stages: send an encrypted batch / check a decrypted one and
  // write it to TUN. Each returns the batch's packets to the pool.
  void SendEncryptedBatch(Batch& batch);
  void DeliverDecryptedBatch(Batch& batch);
  void HandleHandshakeMessage(Packet& packet);
  void RunTimerActions(const std::shared_ptr<Peer>& peer, const std::vector<TimerAction>& actions, uint64_t answered);
  bool UnderLoad();

  // Bind management (device.cpp), state_mu_ held.
  Status OpenBindLocked();
  void CloseBindLocked();

  std::shared_ptr<Peer> PeerByKey(const PublicKey& key) const;
  // In the order they were added, unless any order does: the timers pass
  // over every peer at each wake-up, and sorting thousands each time cost
  // more than the pass.
  std::vector<std::shared_ptr<Peer>> PeersSnapshot(bool inOrderAdded = true) const;

  const Clock& clock() const { return *options_.clock; }
  const Timings& timings() const { return options_.timings; }

  // Immutable after construction.
  std::shared_ptr<TunDevice> tun_;
  std::shared_ptr<Bind> bind_;
  DeviceOptions options_;
  unsigned workers_ = 1;
  size_t under_load_length_ = kHandshakeQueueSize / 8;

  std::atomic<bool> closed_{false};
  std::atomic<bool> up_{false};
  std::atomic<int> mtu_{1420};
  PacketPool pool_;

  std::mutex state_mu_;  // serialises Up, Down, Close and IpcSet; outermost
  uint16_t listen_port_ = 0;  // configured
  uint16_t bound_port_ = 0;   // in use while up
  uint32_t fwmark_ = 0;
  std::vector<std::jthread> receive_threads_;

  mutable std::shared_mutex identity_mu_;  // guards identity_
  noise::Identity identity_;
  CookieChecker cookie_checker_;

  mutable std::shared_mutex peers_mu_;  // guards peers_, next_sequence_
  std::map<PublicKey, std::shared_ptr<Peer>> peers_;
  uint64_t next_sequence_ = 0;

  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null while the index names a handshake
  };
  mutable std::shared_mutex index_mu_;  // guards indices_
  std::unordered_map<uint32_t, IndexEntry> indices_;

  mutable std::shared_mutex allowed_ips_mu_;  // guards allowed_ips_
  AllowedIps<Peer*> allowed_ips_;

  std::mutex timers_mu_;  // guards every Peer::timers and next_wake_
  std::condition_variable timers_cv_;
  Clock::TimePoint next_wake_ = Clock::TimePoint::max();

  RateLimiter rate_limiter_;
  std::atomic<int64_t> under_load_until_ns_{0};

  BoundedQueue<BatchPtr> crypto_queue_{kCryptoQueueBatches};
  BoundedQueue<PacketPtr> handshake_queue_{kHandshakeQueueSize};

  std::vector<std::jthread> crypto_threads_;
  std::vector<std::jthread> handshake_threads_;
  std::jthread tun_reader_;
  std::jthread tun_events_;
  std::jthread timer_thread_;

  mutable std::mutex closed_mu_;  // guards finished_; leaf lock
  mutable std::condition_variable closed_cv_;
  bool finished_ = false;
  fsutil::UniqueFd close_wake_;  // eventfd signalled by Close, for IpcHandle
};

std::string PeerName(const PublicKey& key);

}  // namespace korvel::wireguard
