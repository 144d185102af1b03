// The outbound packet path, TUN to network.
//
//   1. RoutineReadFromTun reads a batch with 16 bytes of header room, finds
//      each packet's peer by destination address and stages it there.
//   2. SendStagedPackets (peer.cpp) gives the staged packets consecutive
//      nonces of the current session under the peer's send lock and queues the
//      batch on the peer's ordered outbound queue, then on the shared crypto
//      queue, or, when the read drained the TUN device, encrypts it on the
//      reading thread (waking a worker costs more then). Without a usable
//      session it starts a handshake instead and the packets wait.
//   3. RoutineCrypto workers (many, in parallel) pad and encrypt batches in
//      place, writing the transport header into the header room.
//   4. The thread that finishes the batch at the head of the peer's ordered
//      queue sends it, and every finished batch behind it, each to the bind
//      in one Send (SendEncryptedBatch). So a peer's packets leave in nonce
//      order while different batches are encrypted at the same time.
#include <algorithm>
#include <unordered_map>

#include "lib/wireguard/crypto.h"
#include "lib/wireguard/device_impl.h"

namespace korvel::wireguard {
namespace {

// Pads the plaintext to a multiple of 16 without exceeding the MTU.
size_t PaddedLength(size_t length, int mtu) {
  const size_t rounded = (length + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  if (mtu <= 0) return rounded;
  const size_t limit = static_cast<size_t>(mtu);
  if (length >= limit) return length;
  return std::min(rounded, limit);
}

// The destination address of an IP packet, or an empty span.
std::span<const uint8_t> Destination(std::span<const uint8_t> packet) {
  if (packet.empty()) return {};
  const int version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20) return packet.subspan(16, 4);
  if (version == 6 && packet.size() >= 40) return packet.subspan(24, 16);
  return {};
}

}  // namespace

void Device::Impl::RoutineReadFromTun() {
  Verbose("Routine: TUN reader - started");
  const size_t batch_size = std::max<size_t>(1, tun_->BatchSize());
  std::vector<PacketPtr> packets(batch_size);
  std::vector<std::span<uint8_t>> spans(batch_size);
  std::vector<size_t> sizes(batch_size);
  std::unordered_map<Peer*, std::pair<std::shared_ptr<Peer>, std::vector<PacketPtr>>> by_peer;
  for (;;) {
    pool_.Fill(packets);
    for (size_t i = 0; i < batch_size; ++i) {
      // Leave room behind the packet for padding and the tag.
      spans[i] = std::span<uint8_t>(packets[i]->data.data(), kTransportHeaderSize + kMaxPlaintext);
    }
    auto count = tun_->Read(spans, sizes, kTransportHeaderSize);
    if (!count) {
      if (!closed_ && !count.error().Is(ErrorCode::kClosed)) {
        LogError("Failed to read packet from TUN device: {}", count.error());
      }
      break;
    }
    // A device that is down carries no traffic.
    const size_t usable = up_ ? *count : 0;
    {
      // One hold of the lock for the whole batch.
      std::shared_lock lock(allowed_ips_mu_);
      RepeatLookup<Peer*> owner_of(allowed_ips_);
      for (size_t i = 0; i < usable; ++i) {
        const size_t length = sizes[i];
        if (length == 0 || length > kMaxPlaintext) continue;
        auto destination =
            Destination(std::span<const uint8_t>(packets[i]->data.data() + kTransportHeaderSize, length));
        if (destination.empty()) continue;
        Peer* owner = owner_of(destination);
        if (!owner) continue;
        auto& entry = by_peer[owner];
        // A peer in the table is alive: its removal takes it out under this
        // lock before letting go of its last reference.
        if (!entry.first) entry.first = owner->shared_from_this();
        packets[i]->size = length;
        entry.second.push_back(std::move(packets[i]));
      }
    }
    // A short read drained the TUN queue: this thread has time to encrypt.
    const Handoff handoff = *count < batch_size ? Handoff::kInline : Handoff::kWorkers;
    for (auto& [raw, entry] : by_peer) {
      StagePackets(*entry.first, entry.second);
      SendStagedPackets(entry.first, handoff);
    }
    by_peer.clear();
  }
  pool_.Put(packets);
  Verbose("Routine: TUN reader - stopped");
}

void Device::Impl::EncryptBatch(Batch& batch) {
  const int mtu = mtu_;
  const Keypair& keypair = *batch.keypair;
  crypto::AeadRun run(keypair.send_key, crypto::AeadRun::Mode::kSeal);
  for (auto& packet : batch.packets) {
    const size_t length = packet->size;
    const size_t padded = PaddedLength(length, mtu);
    uint8_t* data = packet->data.data();
    std::fill(data + kTransportHeaderSize + length, data + kTransportHeaderSize + padded, 0);
    StoreLE32(data, kMessageTransport);
    StoreLE32(data + transport::kReceiver, keypair.remote_index);
    StoreLE64(data + transport::kCounter, packet->counter);
    std::span<uint8_t> content(data + kTransportHeaderSize, padded + crypto::kAeadTagSize);
    run.Seal(packet->counter, content.first(padded), content);
    packet->size = kTransportHeaderSize + padded + crypto::kAeadTagSize;
    packet->ok = true;
  }
}

void Device::Impl::SendEncryptedBatch(Batch& batch) {
  Peer& peer = *batch.peer;
  if (batch.packets.empty()) return;
  if (!peer.running) {
    pool_.Put(batch.packets);
    return;
  }
  Endpoint endpoint;
  {
    std::lock_guard lock(peer.endpoint_mu);
    endpoint = peer.endpoint;
  }
  bool data_sent = false;
  uint64_t bytes = 0;
  thread_local std::vector<std::span<const uint8_t>> spans;
  spans.clear();
  for (const auto& packet : batch.packets) {
    spans.emplace_back(packet->data.data(), packet->size);
    bytes += packet->size;
    if (packet->size > kTransportMinSize) data_sent = true;
  }
  const Clock::TimePoint now = clock().Now();
  WithTimers(peer, [&](PeerTimers& t) {
    t.AnyAuthenticatedPacketTraversal(now);
    t.AnyAuthenticatedPacketSent();
  });
  if (!endpoint.IsValid()) {
    Verbose("{} - Failed to send data packets: no known endpoint", peer.name);
  } else if (auto status = bind_->Send(spans, endpoint); !status) {
    Verbose("{} - Failed to send data packets: {}", peer.name, status.error());
  } else {
    peer.tx_bytes += bytes;
    if (data_sent) WithTimers(peer, [&](PeerTimers& t) { t.DataSent(now); });
  }
  pool_.Put(batch.packets);
}

}  // namespace korvel::wireguard
