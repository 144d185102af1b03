// A peer's sessions and handshakes: staging packets until a session exists,
// sending initiations and responses, rotating keypairs, and the index table
// that maps our receiver indices back to peers.
#include <algorithm>

#include "lib/wireguard/crypto.h"
#include "lib/wireguard/device_impl.h"

namespace korvel::wireguard {
namespace {

// The staged packet in a pool buffer, its plaintext after the header room.
PacketPtr Unstage(PacketPool& pool, StagedPacket& staged) {
  // A staged packet is either still in its pool buffer or was copied to bytes by CompactStaged. A
  // keepalive has neither, so it takes the second path and comes out with size 0.
  if (staged.packet) return std::move(staged.packet);
  PacketPtr packet = pool.Get();
  std::copy(staged.bytes.begin(), staged.bytes.end(), packet->data.begin() + kTransportHeaderSize);
  packet->size = staged.bytes.size();
  return packet;
}

}  // namespace

// Does nothing for a running peer. StopPeer closes the queues for good, so every start makes new
// ones.
void Device::Impl::StartPeer(const std::shared_ptr<Peer>& peer) {
  if (peer->running) return;
  Verbose("{} - Starting", peer->name);
  {
    std::lock_guard lock(peer->handshake_mu);
    // Allow an initiation at once after a restart.
    peer->last_sent_handshake.reset();
  }
  {
    std::unique_lock lock(peer->queues_mu);
    peer->outbound = std::make_shared<BatchQueue>(kPeerQueueBatches);
    peer->inbound = std::make_shared<BatchQueue>(kPeerQueueBatches);
    // Set after the queues exist and under the same lock, so a sender that sees running while
    // holding queues_mu finds the new queues.
    peer->running = true;
  }
}

// The order matters: clear running so new sends give up, stop the timers, close the queues, wait
// for work in progress, then drop the keys. The exchange lets one of several concurrent callers do
// this.
void Device::Impl::StopPeer(const std::shared_ptr<Peer>& peer) {
  if (!peer->running.exchange(false)) return;
  Verbose("{} - Stopping", peer->name);
  {
    std::lock_guard lock(timers_mu_);
    peer->timers.StopAll();
  }
  std::shared_ptr<BatchQueue> outbound, inbound;
  {
    // The exclusive lock waits for senders that are pushing under the shared one. Later pushes
    // find running false.
    std::unique_lock lock(peer->queues_mu);
    outbound = peer->outbound;
    inbound = peer->inbound;
    outbound->Close();
    inbound->Close();
  }
  // Batches still with the workers are discarded when they finish; a stage
  // that runs now may still send or write, so wait for it.
  outbound->WaitIdle();
  inbound->WaitIdle();
  // Comes after both waits, so no running stage loses its session halfway.
  ZeroAndFlushAll(*peer);
}

// Takes over the packets and leaves the vector empty. With a full queue and three new packets, the
// three oldest are discarded. Their buffers go back to the pool after staged_mu is released.
void Device::Impl::StagePackets(Peer& peer, std::vector<PacketPtr>& packets) {
  std::vector<PacketPtr> dropped;
  {
    std::lock_guard lock(peer.staged_mu);
    for (auto& packet : packets) {
      // Full: the oldest goes.
      if (peer.staged.size() >= kStagedLimit) {
        // A compacted entry or a keepalive holds no pool buffer, so there is nothing to return.
        if (peer.staged.front().packet) dropped.push_back(std::move(peer.staged.front().packet));
        peer.staged.pop_front();
      }
      peer.staged.push_back({.packet = std::move(packet), .bytes = {}});
    }
  }
  packets.clear();
  pool_.Put(dropped);
}

void Device::Impl::FlushStaged(Peer& peer) {
  std::vector<PacketPtr> dropped;
  {
    std::lock_guard lock(peer.staged_mu);
    for (auto& staged : peer.staged) {
      if (staged.packet) dropped.push_back(std::move(staged.packet));
    }
    peer.staged.clear();
  }
  pool_.Put(dropped);
}

// Moves waiting plaintext into vectors of its exact size, so a peer that does not answer does not
// tie up pool buffers. Order is kept, and entries compacted earlier are skipped, so repeated calls
// cost little.
void Device::Impl::CompactStaged(Peer& peer) {
  std::vector<PacketPtr> buffers;
  {
    std::lock_guard lock(peer.staged_mu);
    for (auto& staged : peer.staged) {
      if (!staged.packet) continue;
      const uint8_t* plaintext = staged.packet->data.data() + kTransportHeaderSize;
      staged.bytes.assign(plaintext, plaintext + staged.packet->size);
      buffers.push_back(std::move(staged.packet));
    }
  }
  pool_.Put(buffers);
}

void Device::Impl::SendKeepalive(const std::shared_ptr<Peer>& peer) {
  {
    std::lock_guard lock(peer->staged_mu);
    if (peer->staged.empty()) {
      // An empty entry becomes a packet without payload. If something is already staged, sending
      // that serves as well, so nothing is added.
      peer->staged.emplace_back();
      Verbose("{} - Sending keepalive packet", peer->name);
    }
  }
  SendStagedPackets(peer);
}

// Encrypts nothing itself: it gives the staged packets their nonces, queues them as one batch and
// hands that over. Without a usable session the packets stay staged and a handshake is requested.
void Device::Impl::SendStagedPackets(const std::shared_ptr<Peer>& peer, Handoff handoff) {
  if (!peer->running || !up_) return;
  {
    std::lock_guard lock(peer->staged_mu);
    if (peer->staged.empty()) return;
  }
  const Clock::TimePoint now = clock().Now();
  // Before the session is looked at: a handshake it prompts is not started
  // once a response begins the next session.
  const uint64_t answered = peer->answered.load();
  // The copied pointer keeps the keypair alive even if a rotation removes it from the peer
  // meanwhile.
  std::shared_ptr<Keypair> keypair;
  {
    std::lock_guard lock(peer->keypairs_mu);
    keypair = peer->current;
  }
  // A session can send while it exists, has nonces left and is younger than reject_after_time.
  const auto usable = [&] {
    return keypair && keypair->send_nonce.load() < timings().reject_after_messages &&
           now - keypair->created < timings().reject_after_time;
  };
  if (!usable()) {
    CompactStaged(*peer);  // they wait for the handshake
    SendHandshakeInitiation(peer, false, answered);
    return;
  }
  bool need_handshake = false;
  BatchPtr queued;
  {
    // Held from taking the nonces to pushing the batch, so two senders cannot queue their batches
    // in a different order from their nonces.
    std::lock_guard send_lock(peer->send_mu);
    if (!peer->running) return;
    if (handoff == Handoff::kWorkersNoWait) {
      // Pushers hold send_mu, so the room seen here is still there below.
      std::shared_lock queues_lock(peer->queues_mu);
      // Returns before any nonce is taken or packet removed, so the packets simply stay staged.
      if (!peer->outbound->HasRoom()) return;
    }
    auto batch = std::make_shared<Batch>();
    batch->direction = Batch::Direction::kEncrypt;
    batch->peer = peer;
    batch->keypair = keypair;
    {
      std::lock_guard lock(peer->staged_mu);
      while (!peer->staged.empty()) {
        // Checked for every packet, since ExpireCurrentKeypairs can raise the counter to the limit
        // while this loop runs.
        const uint64_t nonce = keypair->send_nonce.fetch_add(1);
        if (nonce >= timings().reject_after_messages) {
          // With a limit of N, the last nonce used is N-1. The next fetch returns N and leaves
          // N+1; this puts the counter back to N, and the packet stays staged for the next
          // session.
          keypair->send_nonce.store(timings().reject_after_messages);
          need_handshake = true;
          break;
        }
        PacketPtr packet = Unstage(pool_, peer->staged.front());
        peer->staged.pop_front();
        packet->counter = nonce;
        batch->packets.push_back(std::move(packet));
      }
    }
    if (!batch->packets.empty()) {
      const uint64_t last = batch->packets.back()->counter;
      // Only the initiator renews a session that still works, which keeps both ends from starting
      // handshakes at the same moment. The packets just numbered still go out under the old keys.
      if (keypair->initiator &&
          (last >= timings().rekey_after_messages || now - keypair->created >= timings().rekey_after_time)) {
        need_handshake = true;
      }
      // The sender takes batches in this order; the workers may finish them in any.
      std::shared_lock queues_lock(peer->queues_mu);
      batch->queue = peer->outbound;
      // The peer may have stopped since the check above. The packets then go back to the pool, and
      // their nonces stay spent, because a nonce must not be used twice with one key.
      if (!peer->running || !batch->queue->Push(batch)) {
        pool_.Put(batch->packets);
      } else {
        queued = std::move(batch);
      }
    }
  }
  // Outside send_mu: the next batch of the peer may be built meanwhile.
  if (queued) HandOff(queued, handoff);
  if (need_handshake) SendHandshakeInitiation(peer, false, answered);
}

// Locks are taken in the order identity_mu_, handshake_mu, then timers_mu_ or index_mu_, and are
// released before the message is sent.
void Device::Impl::SendHandshakeInitiation(const std::shared_ptr<Peer>& peer, bool is_retry, uint64_t answered) {
  if (!peer->running || !up_) return;
  const Clock::TimePoint now = clock().Now();
  std::array<uint8_t, kInitiationSize> message;
  {
    // Held until the message is built, so the key pair cannot change halfway through.
    std::shared_lock identity_lock(identity_mu_);
    if (identity_.private_key.IsZero()) return;
    std::lock_guard lock(peer->handshake_mu);
    // Looked at under the lock a response begins its session with: the peer
    // holds that session as its next until our first packet under it comes,
    // and an initiation now would replace it there.
    if (peer->answered != answered) return;
    {
      std::lock_guard timers_lock(timers_mu_);
      if (!is_retry) {
        // A request that is not a retry starts a new round of attempts, even if the interval check
        // below then stops this one.
        peer->timers.ResetHandshakeAttempts();
      } else if (peer->timers.HandshakeAttempts() == 0) {
        return;  // completed since the timer chose to retry
      }
    }
    // Limits initiations to one per rekey_timeout. SendHandshakeResponse sets the same time, so a
    // response also holds back our own initiation.
    if (peer->last_sent_handshake && now - *peer->last_sent_handshake < timings().rekey_timeout) return;
    peer->last_sent_handshake = now;
    // The previous attempt's index goes first; a late response to it no longer finds this peer
    // through the table.
    if (peer->handshake.local_index != 0) UnregisterIndex(peer->handshake.local_index);
    const uint32_t index = RegisterHandshakeIndex(peer);
    if (!noise::CreateInitiation(identity_, peer->handshake, index, noise::TAI64N(clock().WallNow()), message)) {
      UnregisterIndex(index);
      peer->handshake.local_index = 0;
      LogError("{} - Failed to create initiation message", peer->name);
      return;
    }
  }
  Verbose("{} - Sending handshake initiation", peer->name);
  // The MACs go on last, as they cover the finished message.
  peer->cookies.AddMacs(message, now);
  WithTimers(*peer, [&](PeerTimers& t) {
    t.AnyAuthenticatedPacketTraversal(now);
    t.AnyAuthenticatedPacketSent();
    t.HandshakeInitiated(now, Jitter());
  });
  SendBuffer(*peer, message);
}

// Expects an initiation already accepted into the handshake, as CreateResponse refuses any other
// state.
void Device::Impl::SendHandshakeResponse(const std::shared_ptr<Peer>& peer) {
  const Clock::TimePoint now = clock().Now();
  std::array<uint8_t, kResponseSize> message;
  {
    std::lock_guard lock(peer->handshake_mu);
    peer->last_sent_handshake = now;
    const uint32_t index = RegisterHandshakeIndex(peer);
    if (!noise::CreateResponse(peer->handshake, index, message)) {
      UnregisterIndex(index);
      LogError("{} - Failed to create response message", peer->name);
      return;
    }
    // The session is registered before the response goes out, so the initiator's first data packet
    // finds its keypair.
    if (!BeginSession(peer)) return;
  }
  Verbose("{} - Sending handshake response", peer->name);
  peer->cookies.AddMacs(message, now);
  WithTimers(*peer, [&](PeerTimers& t) {
    t.SessionDerived(now);
    t.AnyAuthenticatedPacketTraversal(now);
    t.AnyAuthenticatedPacketSent();
  });
  SendBuffer(*peer, message);
}

// Copies the endpoint so that the lock is not held during the send. Failures are logged and not
// reported to the caller, and tx_bytes grows only after a successful send.
void Device::Impl::SendBuffer(Peer& peer, std::span<const uint8_t> message) {
  Endpoint endpoint;
  {
    std::lock_guard lock(peer.endpoint_mu);
    endpoint = peer.endpoint;
  }
  if (!endpoint.IsValid()) {
    Verbose("{} - Failed to send handshake: no known endpoint", peer.name);
    return;
  }
  const std::span<const uint8_t> buffers[] = {message};
  if (auto status = bind_->Send(buffers, endpoint); !status) {
    Verbose("{} - Failed to send handshake: {}", peer.name, status.error());
    return;
  }
  peer.tx_bytes += message.size();
}

// The caller holds handshake_mu. Turns the finished handshake into a keypair, moves its index over
// to it and places it in a slot according to our role. Returns false when the handshake is in no
// state to give keys.
bool Device::Impl::BeginSession(const std::shared_ptr<Peer>& self) {
  Peer& peer = *self;
  const uint32_t local_index = peer.handshake.local_index;
  const uint32_t remote_index = peer.handshake.remote_index;
  auto keys = noise::DeriveKeys(peer.handshake);
  if (!keys) return false;
  auto keypair = std::make_shared<Keypair>();
  keypair->send_key = keys->send;
  keypair->receive_key = keys->receive;
  keypair->created = clock().Now();
  keypair->initiator = keys->initiator;
  keypair->local_index = local_index;
  keypair->remote_index = remote_index;
  // The handshake's index now names the session.
  peer.handshake.local_index = 0;
  // Replaces the handshake's entry under the same index, the one the other side was told to use.
  RegisterKeypairIndex(self, keypair);

  std::vector<uint32_t> retired;
  {
    std::lock_guard lock(peer.keypairs_mu);
    // The initiator has the response as proof that the other side holds the keys, so it sends with
    // them at once. With previous A, current B and no next, A is retired, B becomes previous and
    // the new keypair current. With a next C, A and B are both retired and C becomes previous.
    if (keypair->initiator) {
      if (peer.next) {
        // The next becomes previous and the current leaves every slot: its
        // index goes too, or that session would go on decrypting.
        if (peer.previous) retired.push_back(peer.previous->local_index);
        if (peer.current) retired.push_back(peer.current->local_index);
        peer.previous = std::move(peer.next);
      } else {
        if (peer.previous) retired.push_back(peer.previous->local_index);
        peer.previous = peer.current;
      }
      peer.current = keypair;
    } else {
      // The responder has no such proof yet, so the keypair waits as next until
      // ReceivedWithKeypair sees a packet under it. An unconfirmed older next is replaced.
      if (peer.next) retired.push_back(peer.next->local_index);
      peer.next = keypair;
    }
  }
  // Done after keypairs_mu is released, so the index table's lock is not taken inside it.
  for (uint32_t index : retired) UnregisterIndex(index);
  peer.handshakes++;
  return true;
}

void Device::Impl::HandshakeCompleted(Peer& peer) {
  // Uses wall time, unlike the clock that ages keypairs.
  peer.last_handshake_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock().WallNow().time_since_epoch()).count();
  WithTimers(peer, [](PeerTimers& t) { t.HandshakeComplete(); });
}

// Confirms a responder's session on the first packet that arrives under it, and returns true for
// that packet alone. With previous A, current B and next C, A is retired, B becomes previous, C
// becomes current and next is left empty.
bool Device::Impl::ReceivedWithKeypair(Peer& peer, const std::shared_ptr<Keypair>& keypair) {
  uint32_t retired = 0;
  {
    std::lock_guard lock(peer.keypairs_mu);
    if (peer.next != keypair) return false;
    if (peer.previous) retired = peer.previous->local_index;
    peer.previous = std::move(peer.current);
    peer.current = std::move(peer.next);
  }
  // 0 can mean that nothing was retired because RegisterHandshakeIndex does not give out that
  // index.
  if (retired) UnregisterIndex(retired);
  return true;
}

// Ends sending without dropping the sessions: a counter at the limit makes SendStagedPackets treat
// the keypair as unusable and ask for a handshake. Resetting last_sent_handshake lets that one go
// out at once. The previous keypair is left alone, as sends use current.
void Device::Impl::ExpireCurrentKeypairs(Peer& peer) {
  {
    std::lock_guard lock(peer.handshake_mu);
    if (peer.handshake.local_index != 0) UnregisterIndex(peer.handshake.local_index);
    peer.handshake.local_index = 0;
    peer.handshake.Wipe();
    peer.last_sent_handshake.reset();
  }
  std::lock_guard lock(peer.keypairs_mu);
  if (peer.current) peer.current->send_nonce.store(timings().reject_after_messages);
  if (peer.next) peer.next->send_nonce.store(timings().reject_after_messages);
}

// Drops the handshake, the three keypairs and the staged packets. The indices must go too, because
// their table entries hold references that would keep the keypairs alive.
void Device::Impl::ZeroAndFlushAll(Peer& peer) {
  std::vector<uint32_t> retired;
  {
    std::lock_guard lock(peer.handshake_mu);
    if (peer.handshake.local_index != 0) retired.push_back(peer.handshake.local_index);
    peer.handshake.local_index = 0;
    peer.handshake.Wipe();
  }
  {
    std::lock_guard lock(peer.keypairs_mu);
    for (auto* keypair : {&peer.previous, &peer.current, &peer.next}) {
      if (*keypair) retired.push_back((*keypair)->local_index);
      keypair->reset();
    }
  }
  for (uint32_t index : retired) UnregisterIndex(index);
  FlushStaged(peer);
}

void Device::Impl::SetEndpoint(Peer& peer, const Endpoint& endpoint) {
  std::lock_guard lock(peer.endpoint_mu);
  peer.endpoint = endpoint;
  // Counts writes so that Roam can tell whether the endpoint was set while it was asking, even to
  // the same value.
  ++peer.endpoint_writes;
}

// Moves the peer to the address a packet came from, if the roam option agrees. endpoint_mu is not
// held during that call, so the callback may set an endpoint itself.
void Device::Impl::Roam(Peer& peer, const Endpoint& source) {
  uint64_t writes = 0;
  {
    std::lock_guard lock(peer.endpoint_mu);
    if (peer.endpoint == source) return;
    writes = peer.endpoint_writes;
  }
  bool asked = false;
  // Captures locals by reference, so the callback must call it before returning and must not keep
  // it. If writes was 5 and another write made it 6, it returns false; so does a second call after
  // a successful one.
  const std::function<bool()> follow = [&] {
    asked = true;
    std::lock_guard lock(peer.endpoint_mu);
    // An endpoint written meanwhile is the embedder's later choice.
    if (peer.endpoint_writes != writes) return false;
    peer.endpoint = source;
    ++peer.endpoint_writes;
    return true;
  };
  if (!options_.roam) {
    follow();
    return;
  }
  options_.roam(peer.public_key, source, follow);
  if (!asked) Verbose("{} - Not roaming to {}", peer.name, source.ToString());
}

// Removes just the map entry; FinishPeerRemoval takes down the rest, with the shared_ptr keeping
// the peer alive.
void Device::Impl::RemovePeerLocked(const std::shared_ptr<Peer>& peer) { peers_.erase(peer->public_key); }

void Device::Impl::FinishPeerRemoval(const std::shared_ptr<Peer>& peer) {
  StopPeer(peer);
  {
    std::unique_lock lock(allowed_ips_mu_);
    // The table is keyed back to the peer by raw pointer, so its entries must go before the peer
    // is destroyed.
    allowed_ips_.RemoveByValue(peer.get());
  }
  // StopPeer returns early for a peer that is not running, so the keys and staged packets are
  // cleared here as well.
  ZeroAndFlushAll(*peer);
  {
    std::lock_guard lock(peer->handshake_mu);
    // Handshake::Wipe leaves the preshared key, so it is wiped separately.
    crypto::Wipe(peer->handshake.preshared_key);
  }
  Verbose("{} - Removed", peer->name);
}

// The caller holds handshake_mu, since this also writes handshake.local_index. The lookup and the
// insertion share one exclusive lock, so two peers cannot draw the same index.
uint32_t Device::Impl::RegisterHandshakeIndex(const std::shared_ptr<Peer>& peer) {
  std::unique_lock lock(index_mu_);
  for (;;) {
    const uint32_t index = crypto::RandomUint32();
    // 0 stands for no index elsewhere in this code, so it is drawn again, as is one already in
    // use.
    if (index == 0 || indices_.contains(index)) continue;
    // The null keypair marks an index that still belongs to a handshake; RegisterKeypairIndex
    // fills it in later.
    indices_.emplace(index, IndexEntry{peer, nullptr});
    peer->handshake.local_index = index;
    return index;
  }
}

void Device::Impl::RegisterKeypairIndex(const std::shared_ptr<Peer>& peer, const std::shared_ptr<Keypair>& keypair) {
  std::unique_lock lock(index_mu_);
  indices_[keypair->local_index] = IndexEntry{peer, keypair};
}

// Erasing an index that is already gone does nothing. Once erased, it can be drawn again for any
// peer.
void Device::Impl::UnregisterIndex(uint32_t index) {
  std::unique_lock lock(index_mu_);
  indices_.erase(index);
}

}  // namespace korvel::wireguard
