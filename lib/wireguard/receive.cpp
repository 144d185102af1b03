// The inbound packet path, network to TUN.
//
//   1. RoutineReceive (one per receive function of the bind) reads a batch
//      and sorts it: handshake messages and cookie replies go to the
//      handshake queue; transport messages are matched to a session by their
//      receiver index and queued, as runs per session, on that peer's ordered
//      inbound queue and on the shared crypto queue, or decrypted on the
//      receiving thread when the read drained the socket. Anything else is
//      dropped.
//   2. RoutineHandshake checks MACs, answers with cookies under load, runs
//      the Noise handshake and installs sessions.
//   3. RoutineCrypto workers decrypt batches in place, in parallel.
//   4. The thread that finishes the batch at the head of the peer's ordered
//      queue runs DeliverDecryptedBatch on it and on every finished batch
//      behind it, in arrival order: applies the replay window, rotates to the
//      next session when the peer first uses it, follows the peer's endpoint
//      (roaming), drops packets whose source address the peer may not use, and
//      writes the rest to the TUN device in one call.
#include <algorithm>
#include <thread>

#include "lib/wireguard/crypto.h"
#include "lib/wireguard/device_impl.h"

namespace korvel::wireguard {
namespace {

// The source address and true length of an IP packet; an empty span when the
// packet is not a well-formed IPv4 or IPv6 packet of at most length bytes.
std::span<const uint8_t> SourceAndLength(std::span<const uint8_t> packet, size_t& length) {
  if (packet.empty()) return {};
  const int version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20) {
    const size_t total = size_t{packet[2]} << 8 | packet[3];
    if (total < 20 || total > packet.size()) return {};
    length = total;
    return packet.subspan(12, 4);
  }
  if (version == 6 && packet.size() >= 40) {
    const size_t total = 40 + (size_t{packet[4]} << 8 | packet[5]);
    if (total > packet.size()) return {};
    length = total;
    return packet.subspan(8, 16);
  }
  return {};
}

}  // namespace

void Device::Impl::RoutineReceive(ReceiveFunc receive) {
  Verbose("Routine: receive incoming - started");
  const size_t batch_size = std::max<size_t>(1, bind_->BatchSize());
  std::vector<PacketPtr> packets(batch_size);
  std::vector<std::span<uint8_t>> spans(batch_size);
  std::vector<size_t> sizes(batch_size);
  std::vector<Endpoint> endpoints(batch_size);
  int failures = 0;
  for (;;) {
    pool_.Fill(packets);
    for (size_t i = 0; i < batch_size; ++i) {
      spans[i] = std::span<uint8_t>(packets[i]->data);
    }
    auto count = receive(spans, sizes, endpoints);
    if (!count) {
      if (count.error().Is(ErrorCode::kClosed) || closed_) break;
      Verbose("Failed to receive packet: {}", count.error());
      // Back off on a run of errors instead of spinning on a broken socket.
      if (++failures > 10) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(failures, 100)));
      continue;
    }
    failures = 0;
    // A short read drained the socket: this thread has time to decrypt.
    const bool keeping_up = *count < batch_size;
    BatchPtr batch;
    Keypair* batch_keypair = nullptr;
    uint32_t batch_receiver = 0;
    const Clock::TimePoint now = clock().Now();
    const auto flush = [&] {
      if (!batch) return;
      Peer& peer = *batch->peer;
      bool queued = false;
      {
        std::shared_lock lock(peer.queues_mu);
        if (peer.running) {
          batch->queue = peer.inbound;
          queued = batch->queue->Push(batch);
        }
      }
      if (queued) {
        HandOff(batch, keeping_up ? Handoff::kInline : Handoff::kWorkers);
      } else {
        pool_.Put(batch->packets);
      }
      batch.reset();
      batch_keypair = nullptr;
    };
    for (size_t i = 0; i < *count; ++i) {
      const size_t size = sizes[i];
      const std::span<const uint8_t> message(packets[i]->data.data(), size);
      const uint32_t type = MessageType(message);
      packets[i]->size = size;
      packets[i]->endpoint = endpoints[i];
      if ((type == kMessageInitiation && size == kInitiationSize) ||
          (type == kMessageResponse && size == kResponseSize) ||
          (type == kMessageCookieReply && size == kCookieReplySize)) {
        if (!handshake_queue_.TryPush(packets[i])) Verbose("Dropping handshake packet: queue full");
        continue;
      }
      if (type != kMessageTransport || size < kTransportMinSize) continue;
      const uint32_t receiver = LoadLE32(message.data() + transport::kReceiver);
      // A run of one session is looked up once, and the shared pointers are
      // copied once per run, not per packet: their counts are shared with
      // every thread that holds a batch of that peer. A batch keeps its
      // keypair alive, so the address compared names the same session.
      if (batch && receiver == batch_receiver) {
        batch->packets.push_back(std::move(packets[i]));
        continue;
      }
      std::shared_ptr<Peer> peer;
      std::shared_ptr<Keypair> keypair;
      {
        std::shared_lock lock(index_mu_);
        auto it = indices_.find(receiver);
        if (it == indices_.end() || !it->second.keypair) continue;
        if (now - it->second.keypair->created >= timings().reject_after_time) continue;
        if (it->second.keypair.get() != batch_keypair) {
          peer = it->second.peer;
          keypair = it->second.keypair;
        }
      }
      if (keypair) {
        flush();
        batch = std::make_shared<Batch>();
        batch->direction = Batch::Direction::kDecrypt;
        batch->peer = std::move(peer);
        batch->keypair = std::move(keypair);
        batch->packets.reserve(*count - i);
        batch_keypair = batch->keypair.get();
      }
      batch_receiver = receiver;
      batch->packets.push_back(std::move(packets[i]));
    }
    flush();
  }
  pool_.Put(packets);
  Verbose("Routine: receive incoming - stopped");
}

void Device::Impl::DecryptBatch(Batch& batch) {
  crypto::AeadRun run(batch.keypair->receive_key, crypto::AeadRun::Mode::kOpen);
  for (auto& packet : batch.packets) {
    uint8_t* data = packet->data.data();
    packet->counter = LoadLE64(data + transport::kCounter);
    std::span<uint8_t> content(data + kTransportHeaderSize, packet->size - kTransportHeaderSize);
    packet->ok = run.Open(packet->counter, content, content);
  }
}

void Device::Impl::DeliverDecryptedBatch(Batch& batch) {
  const std::shared_ptr<Peer>& peer = batch.peer;
  if (!peer->running) {
    pool_.Put(batch.packets);
    return;
  }
  thread_local std::vector<std::span<uint8_t>> writes;
  writes.clear();
  bool data_received = false;
  bool authenticated = false;
  const Clock::TimePoint now = clock().Now();
  Endpoint last_endpoint;
  // Sources are checked under one hold of the lock for the whole batch.
  thread_local std::vector<Packet*> accepted;
  accepted.clear();
  uint64_t received_bytes = 0;
  for (auto& packet : batch.packets) {
    if (!packet->ok) continue;
    if (!batch.keypair->replay.ValidateCounter(packet->counter, timings().reject_after_messages)) continue;
    // The batch's session is older than any next one a handshake makes
    // meanwhile, so its first authenticated packet decides the rotation.
    if (!authenticated && ReceivedWithKeypair(*peer, batch.keypair)) {
      HandshakeCompleted(*peer);
      SendStagedPackets(peer, Handoff::kWorkersNoWait);
    }
    authenticated = true;
    last_endpoint = packet->endpoint;
    received_bytes += packet->size;
    const size_t plaintext = packet->size - kTransportMinSize;
    if (plaintext == 0) {
      Verbose("{} - Receiving keepalive packet", peer->name);
      continue;
    }
    data_received = true;
    accepted.push_back(packet.get());
  }
  peer->rx_bytes += received_bytes;
  size_t not_ip = 0, unallowed = 0;
  {
    std::shared_lock lock(allowed_ips_mu_);
    RepeatLookup<Peer*> owner_of(allowed_ips_);
    for (Packet* packet : accepted) {
      size_t length = 0;
      std::span<uint8_t> inner(packet->data.data() + kTransportHeaderSize, packet->size - kTransportMinSize);
      auto source = SourceAndLength(inner, length);
      if (source.empty()) {
        ++not_ip;
      } else if (owner_of(source) != peer.get()) {
        ++unallowed;
      } else {
        writes.emplace_back(packet->data.data(), kTransportHeaderSize + length);
      }
    }
  }
  for (size_t i = 0; i < not_ip; ++i) Verbose("{} - Packet is not an IP packet of its stated length", peer->name);
  for (size_t i = 0; i < unallowed; ++i) Verbose("{} - Packet has unallowed src IP", peer->name);
  if (authenticated) {
    // Roaming: the peer is where its last authenticated packet came from.
    Roam(*peer, last_endpoint);
    WithTimers(*peer, [&](PeerTimers& t) {
      t.AnyAuthenticatedPacketTraversal(now);
      t.AnyAuthenticatedPacketReceived();
      if (data_received) t.DataReceived(now);
    });
    // Keep the session fresh from the receiving side: an initiator whose
    // session nears its end starts the next handshake itself.
    const Keypair& keypair = *batch.keypair;
    if (keypair.initiator &&
        now - keypair.created >= timings().reject_after_time - timings().keepalive_timeout - timings().rekey_timeout) {
      const uint64_t answered = peer->answered.load();
      bool current = false;
      {
        std::lock_guard lock(peer->keypairs_mu);
        current = peer->current == batch.keypair;
      }
      if (current) SendHandshakeInitiation(peer, false, answered);
    }
  }
  if (!writes.empty()) {
    if (auto written = tun_->Write(writes, kTransportHeaderSize); !written && !closed_) {
      LogError("Failed to write packets to TUN device: {}", written.error());
    }
  }
  pool_.Put(batch.packets);
}

void Device::Impl::RoutineHandshake() {
  while (auto packet = handshake_queue_.Pop()) {
    HandleHandshakeMessage(**packet);
    pool_.Put(std::move(*packet));
  }
}

void Device::Impl::HandleHandshakeMessage(Packet& packet) {
  const std::span<const uint8_t> message(packet.data.data(), packet.size);
  const uint32_t type = MessageType(message);
  const Clock::TimePoint now = clock().Now();

  if (type == kMessageCookieReply) {
    const uint32_t receiver = LoadLE32(message.data() + cookie_reply::kReceiver);
    std::shared_ptr<Peer> peer;
    {
      std::shared_lock lock(index_mu_);
      auto it = indices_.find(receiver);
      if (it == indices_.end()) return;
      peer = it->second.peer;
    }
    if (!peer->cookies.ConsumeReply(message, now)) {
      Verbose("Could not decrypt invalid cookie response");
      return;
    }
    Verbose("{} - Received cookie response", peer->name);
    return;
  }

  if (!cookie_checker_.CheckMac1(message)) {
    Verbose("Received packet with invalid mac1");
    return;
  }
  if (UnderLoad()) {
    if (!cookie_checker_.CheckMac2(message, packet.endpoint, now)) {
      // Prove the sender owns its address before spending DH work on it.
      const uint32_t sender = LoadLE32(message.data() + 4);
      std::array<uint8_t, kCookieReplySize> reply;
      cookie_checker_.CreateReply(message, sender, packet.endpoint, now, reply);
      const std::span<const uint8_t> buffers[] = {reply};
      if (auto status = bind_->Send(buffers, packet.endpoint); !status) {
        Verbose("Failed to send cookie reply: {}", status.error());
      }
      return;
    }
    if (!rate_limiter_.Allow(packet.endpoint.Address(), now)) return;
  }

  if (type == kMessageInitiation) {
    std::optional<noise::ConsumedInitiation> consumed;
    {
      std::shared_lock lock(identity_mu_);
      consumed = noise::ConsumeInitiation(identity_, message);
    }
    if (!consumed) {
      Verbose("Received invalid initiation message from {}", packet.endpoint.ToString());
      return;
    }
    auto peer = PeerByKey(consumed->remote_static);
    if (!peer) return;
    if (!peer->running) return;
    {
      std::lock_guard lock(peer->handshake_mu);
      // A replayed or re-ordered initiation carries a timestamp that is not
      // newer; initiations in quick succession are a flood.
      if (!noise::TimestampAfter(consumed->timestamp, peer->last_timestamp)) {
        Verbose("{} - Received replayed or stale initiation", peer->name);
        return;
      }
      if (peer->last_initiation_consumption &&
          now - *peer->last_initiation_consumption < timings().handshake_initiation_rate) {
        return;
      }
      if (peer->handshake.local_index != 0) UnregisterIndex(peer->handshake.local_index);
      peer->handshake.local_index = 0;
      noise::AcceptInitiation(peer->handshake, *consumed);
      peer->last_timestamp = consumed->timestamp;
      peer->last_initiation_consumption = now;
    }
    Verbose("{} - Received handshake initiation", peer->name);
    Roam(*peer, packet.endpoint);
    WithTimers(*peer, [&](PeerTimers& t) {
      t.AnyAuthenticatedPacketTraversal(now);
      t.AnyAuthenticatedPacketReceived();
    });
    SendHandshakeResponse(peer);
    return;
  }

  if (type == kMessageResponse) {
    const uint32_t receiver = LoadLE32(message.data() + response::kReceiver);
    std::shared_ptr<Peer> peer;
    {
      std::shared_lock lock(index_mu_);
      auto it = indices_.find(receiver);
      if (it == indices_.end() || it->second.keypair) return;
      peer = it->second.peer;
    }
    if (!peer->running) return;
    {
      std::shared_lock identity_lock(identity_mu_);
      std::lock_guard lock(peer->handshake_mu);
      if (peer->handshake.local_index != receiver ||
          !noise::ConsumeResponse(identity_, peer->handshake, message)) {
        Verbose("{} - Received invalid response message", peer->name);
        return;
      }
      if (!BeginSession(peer)) return;
      // With the session, as one step for a sender or timer that chose to
      // initiate before (SendHandshakeInitiation): its retry or rekey is moot.
      WithTimers(*peer, [&](PeerTimers& t) {
        t.AnyAuthenticatedPacketTraversal(now);
        t.AnyAuthenticatedPacketReceived();
        t.SessionDerived(now);
      });
      HandshakeCompleted(*peer);
      ++peer->answered;
    }
    Verbose("{} - Received handshake response", peer->name);
    Roam(*peer, packet.endpoint);
    SendKeepalive(peer);
  }
}

}  // namespace korvel::wireguard
