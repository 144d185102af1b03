// Device life cycle: threads, up and down, the bind, timers and TUN events.
//
// Close order, and why: mark closed (new work is refused); close the TUN
// device, which wakes the TUN reader and ends the event queue; join those two
// so no Up can race the rest; go down (the bind's receivers stop, then the
// peers' ordered stages finish while the crypto workers still run); remove
// every peer, wiping its keys; close the work queues and join the workers and
// the timer thread; Close and then Release the bind; wipe the private key.
#include "lib/wireguard/device_impl.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "lib/wireguard/crypto.h"

namespace korvel::wireguard {
namespace {

// The CPUs this process may run on (fewer than the machine's under taskset
// or a cgroup's cpuset): more workers than that only wait for each other.
unsigned UsableCpus() {
  // The fixed-size set fails on machines whose kernel mask is larger than cpu_set_t holds; the
  // thread library's count is used then. That count may be 0 when unknown, so the result is raised
  // to at least 1 and Start always makes a worker.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Not zeroed: a packet's bytes are written before they are read, as they must
// be for a recycled one, and an idle peer's few small packets then touch only
// the pages they use.
PacketPtr NewPacket() { return std::make_unique_for_overwrite<Packet>(); }

}  // namespace

PacketPtr PacketPool::Get() {
  {
    // The lock covers only the free list. A miss allocates after the block ends, so a slow
    // allocation does not hold up other threads.
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      PacketPtr packet = std::move(free_.back());
      free_.pop_back();
      return packet;
    }
  }
  return NewPacket();
}

void PacketPool::Fill(std::span<PacketPtr> slots) {
  {
    std::lock_guard lock(mu_);
    for (PacketPtr& slot : slots) {
      // A slot that already holds a buffer keeps it. When the list runs out, the remaining slots
      // stay null here and are allocated below, outside the lock.
      if (slot || free_.empty()) continue;
      slot = std::move(free_.back());
      free_.pop_back();
    }
  }
  for (PacketPtr& slot : slots) {
    if (!slot) slot = NewPacket();
  }
}

// Only size and ok are reset. The counter, the endpoint and the data keep the last user's values,
// so whoever takes the packet next must set what it reads.
void PacketPool::Put(PacketPtr packet) {
  if (!packet) return;
  packet->size = 0;
  packet->ok = false;
  std::lock_guard lock(mu_);
  // With kMaxFree buffers already kept, the packet is freed on return instead. The data arrays
  // held idle thus stay within 1024 * 9280 bytes, about 9.5 MB.
  if (free_.size() < kMaxFree) free_.push_back(std::move(packet));
}

void PacketPool::Put(std::vector<PacketPtr>& packets) {
  std::lock_guard lock(mu_);
  for (auto& packet : packets) {
    if (!packet) continue;
    packet->size = 0;
    packet->ok = false;
    // A packet that finds the list full stays in the vector and is freed by the clear below. The
    // caller's vector ends up empty either way, which HandOff uses to turn a batch into an empty
    // one.
    if (free_.size() < kMaxFree) free_.push_back(std::move(packet));
  }
  packets.clear();
}

// Runs when the last share goes. A batch holds a share of its keypair, so keys dropped by the peer
// stay usable until the batches in flight under them are done.
Keypair::~Keypair() {
  crypto::Wipe(send_key);
  crypto::Wipe(receive_key);
}

std::string PeerName(const PublicKey& key) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Encodes three bytes to four characters. For a 32-byte key the last group starts at 30 and has
  // two bytes, so its fourth character is '=' and the text is 44 characters long.
  for (size_t i = 0; i < key.size(); i += 3) {
    const uint32_t chunk = uint32_t{key[i]} << 16 | (i + 1 < key.size() ? uint32_t{key[i + 1]} << 8 : 0) |
                           (i + 2 < key.size() ? key[i + 2] : 0);
    b64 += kAlphabet[chunk >> 18 & 63];
    b64 += kAlphabet[chunk >> 12 & 63];
    b64 += i + 1 < key.size() ? kAlphabet[chunk >> 6 & 63] : '=';
    b64 += i + 2 < key.size() ? kAlphabet[chunk & 63] : '=';
  }
  // Takes characters 0 to 3 and 39 to 42, leaving out the '=' at 43. Both offsets depend on the
  // 44-character length.
  return "peer(" + b64.substr(0, 4) + "…" + b64.substr(39, 4) + ")";
}

// A new peer is inert: running is false, so WithTimers and RunTimerActions skip it, and it has no
// queues until StartPeer.
Peer::Peer(Device::Impl& device_impl, const PublicKey& key, uint64_t seq)
    : device(device_impl),
      public_key(key),
      sequence(seq),
      name(PeerName(key)),
      timers(device_impl.timings()),
      cookies(device_impl.timings().cookie_refresh_time) {
  handshake.remote_static = key;
  cookies.SetPublicKey(key);
}

// Starts no thread. Create calls Start once a Device owns this object, so a failure in between
// leaves nothing running.
Device::Impl::Impl(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind, DeviceOptions options)
    : tun_(std::move(tun)),
      bind_(std::move(bind)),
      options_(std::move(options)),
      cookie_checker_(options_.timings.cookie_refresh_time) {
  workers_ = options_.workers ? options_.workers : UsableCpus();
  if (options_.under_load_queue_length) under_load_length_ = options_.under_load_queue_length;
  close_wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

// After ~Device this call finds closed_ set and the teardown finished, and returns at once.
Device::Impl::~Impl() { Close(); }

// A failed MTU read is not fatal: mtu_ keeps its initial 1420 until a kMtuUpdate event brings a
// readable value.
void Device::Impl::Start() {
  if (auto mtu = tun_->MTU(); mtu) {
    mtu_ = *mtu;
  } else {
    LogError("Trouble determining MTU, assuming default: {}", mtu.error());
  }
  for (unsigned i = 0; i < workers_; ++i) crypto_threads_.emplace_back([this] { RoutineCrypto(); });
  // Handshake threads follow the worker count up to 4: 2 workers give 2, 16 give 4.
  const unsigned handshakers = std::max(1u, std::min(workers_, 4u));
  for (unsigned i = 0; i < handshakers; ++i) handshake_threads_.emplace_back([this] { RoutineHandshake(); });
  // Only this thread is ended by a stop token, because it waits on a condition variable. The
  // others leave their loops when the queue or device they read from is closed.
  timer_thread_ = std::jthread([this](std::stop_token stop) { RoutineTimers(stop); });
  tun_reader_ = std::jthread([this] { RoutineReadFromTun(); });
  tun_events_ = std::jthread([this] { RoutineTunEvents(); });
}

Status Device::Impl::OpenBindLocked() {
  // Joins any receivers of an earlier open first, so the threads added below are the only ones in
  // receive_threads_.
  CloseBindLocked();
  auto opened = bind_->Open(listen_port_);
  if (!opened) return Fail(Wrap(opened.error(), "failed to open bind"));
  if (fwmark_ != 0) {
    // A mark that cannot be set is only logged; the bind stays open and Up still succeeds. A mark
    // of 0 is not passed on at all.
    if (auto status = bind_->SetMark(fwmark_); !status) LogError("Failed to set firewall mark: {}", status.error());
  }
  bound_port_ = opened->port;
  for (auto& receive : opened->receivers) {
    receive_threads_.emplace_back([this, receive = std::move(receive)] { RoutineReceive(receive); });
  }
  Verbose("UDP bind has been updated");
  return {};
}

void Device::Impl::CloseBindLocked() {
  // Also reached before the first Open, since OpenBindLocked starts here, so a Bind must accept
  // Close while not open. It has to come before the join: the receivers end only once the bind is
  // closed.
  if (auto status = bind_->Close(); !status) LogError("Failed to close bind: {}", status.error());
  // The caller holds state_mu_ through this join, so nothing a receive thread runs may take that
  // mutex.
  receive_threads_.clear();  // joins
  bound_port_ = 0;
}

Status Device::Impl::Up() {
  std::lock_guard lock(state_mu_);
  // Checked under state_mu_. Close sets closed_ before it takes this mutex, so an Up either
  // completes before the teardown takes the device down or is refused here.
  if (closed_) return Fail(MakeError("device closed", ErrorCode::kClosed));
  if (up_) return {};
  Verbose("Interface state was Down, requested Up, now Up");
  if (auto status = OpenBindLocked(); !status) {
    CloseBindLocked();
    return status;
  }
  up_ = true;
  for (const auto& peer : PeersSnapshot()) {
    // StartPeer comes first because it gives the peer the queues that sending pushes its batches
    // on.
    StartPeer(peer);
    if (peer->timers.PersistentKeepalive() > Clock::Duration::zero()) SendKeepalive(peer);
    SendStagedPackets(peer);
  }
  return {};
}

Status Device::Impl::Down() {
  std::lock_guard lock(state_mu_);
  if (!up_) return {};
  Verbose("Interface state was Up, requested Down, now Down");
  up_ = false;
  // The receivers are joined before any peer stops, so none of them is still handing in packets
  // while the peers' queues close.
  CloseBindLocked();
  for (const auto& peer : PeersSnapshot()) StopPeer(peer);
  return {};
}

void Device::Impl::Close() {
  // The exchange picks one caller to do the teardown; a concurrent one waits until it has
  // finished. None may be a thread of the device, which would end up waiting for itself.
  if (closed_.exchange(true)) {
    Wait();
    return;
  }
  Verbose("Device closing");
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(close_wake_.get(), &one, sizeof one);
  if (auto status = tun_->Close(); !status) LogError("Failed to close TUN device: {}", status.error());
  // Joined before state_mu_ is taken: the event thread may be inside Up or Down waiting for that
  // mutex, and joining it with the mutex held would deadlock. The thread is not joinable if Start
  // failed before creating it.
  if (tun_reader_.joinable()) tun_reader_.join();
  if (tun_events_.joinable()) tun_events_.join();
  {
    std::lock_guard lock(state_mu_);
    up_ = false;
    CloseBindLocked();
    std::vector<std::shared_ptr<Peer>> removed;
    {
      // The peers are moved out under the lock but finished after it is released, so the removal
      // work does not run under peers_mu_. The vector's shares keep them alive until then.
      std::unique_lock peers_lock(peers_mu_);
      for (auto& [key, peer] : peers_) removed.push_back(peer);
      peers_.clear();
    }
    for (const auto& peer : removed) FinishPeerRemoval(peer);
  }
  // A closed queue ends the workers' Pop loops, which is what lets the clear calls below join
  // them. Closing it earlier would strand batches the peers' ordered queues still wait for.
  crypto_queue_.Close();
  handshake_queue_.Close();
  crypto_threads_.clear();
  handshake_threads_.clear();
  if (timer_thread_.joinable()) {
    {
      std::lock_guard lock(timers_mu_);
      timer_thread_.request_stop();
    }
    timers_cv_.notify_all();
    timer_thread_.join();
  }
  if (auto status = bind_->Close(); !status) LogError("Failed to close bind: {}", status.error());
  bind_->Release();
  {
    // The exclusive lock waits for readers still using the identity before a blank one replaces
    // it.
    std::unique_lock lock(identity_mu_);
    identity_ = noise::Identity();
  }
  Verbose("Device closed");
  // Notifying with closed_mu_ held keeps a waiter from leaving Wait, and perhaps destroying the
  // device, before notify_all is done with closed_cv_.
  std::lock_guard lock(closed_mu_);
  finished_ = true;
  closed_cv_.notify_all();
}

void Device::Impl::Wait() const {
  std::unique_lock lock(closed_mu_);
  closed_cv_.wait(lock, [&] { return finished_; });
}

// The returned share keeps the peer alive, not configured: it may be removed as soon as the lock
// is released.
std::shared_ptr<Peer> Device::Impl::PeerByKey(const PublicKey& key) const {
  std::shared_lock lock(peers_mu_);
  auto it = peers_.find(key);
  return it == peers_.end() ? nullptr : it->second;
}

// The map iterates in key order, hence the sort by sequence. Callers walk the copy without
// peers_mu_, so a peer in it may already have been removed.
std::vector<std::shared_ptr<Peer>> Device::Impl::PeersSnapshot(bool inOrderAdded) const {
  std::shared_lock lock(peers_mu_);
  std::vector<std::shared_ptr<Peer>> out;
  out.reserve(peers_.size());
  for (const auto& [key, peer] : peers_) out.push_back(peer);
  if (inOrderAdded) {
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->sequence < b->sequence; });
  }
  return out;
}

Clock::Duration Device::Impl::Jitter() const {
  const auto max = timings().rekey_timeout_jitter_max;
  if (max <= Clock::Duration::zero()) return Clock::Duration::zero();
  // Adding 1 makes the maximum itself possible: with nanosecond ticks, 334 ms gives a remainder
  // from 0 to 334,000,000. The random value has 32 bits, so a maximum above about 4.29 s would not
  // be reached.
  return Clock::Duration(crypto::RandomUint32() % (max.count() + 1));
}

void Device::Impl::RoutineTimers(std::stop_token stop) {
  Verbose("Routine: timers - started");
  std::unique_lock lock(timers_mu_);
  while (!stop.stop_requested()) {
    const Clock::TimePoint now = clock().Now();
    struct Due {
      std::shared_ptr<Peer> peer;
      std::vector<TimerAction> actions;
      uint64_t answered;
    };
    std::vector<Due> due;
    Clock::TimePoint next = Clock::TimePoint::max();
    // peers_mu_ comes before timers_mu_ in the lock order, so the snapshot must be taken with
    // timers_mu_ released.
    lock.unlock();
    auto peers = PeersSnapshot(false);
    lock.lock();
    for (auto& peer : peers) {
      // Read before the timers: a response counted after it answers the
      // handshake a retry would repeat.
      const uint64_t answered = peer->answered.load();
      auto actions = peer->timers.Expire(now);
      if (!actions.empty()) due.push_back({peer, std::move(actions), answered});
      if (auto deadline = peer->timers.NextDeadline(); deadline && *deadline < next) next = *deadline;
    }
    // Due peers act in the order they were added, as a sorted pass had them.
    std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.peer->sequence < b.peer->sequence; });
    // What the actions arm earlier lowers it (WithTimers), so no second
    // pass over every peer is needed to find the next wake-up.
    next_wake_ = next;
    if (!due.empty()) {
      // The actions take timers_mu_ themselves and also locks that come before it in the order, so
      // they cannot run with it held.
      lock.unlock();
      for (const Due& entry : due) RunTimerActions(entry.peer, entry.actions, entry.answered);
      lock.lock();
    }
    // Close asks to stop under timers_mu_: a request made while this thread
    // let go of it is seen here, not lost before a wait that nothing ends.
    if (stop.stop_requested()) break;
    // No timer is armed for any peer in the pass, so there is no time to wait for; WithTimers ends
    // the wait by lowering next_wake_.
    if (next_wake_ == Clock::TimePoint::max()) {
      timers_cv_.wait(lock, [&] { return stop.stop_requested() || next_wake_ != Clock::TimePoint::max(); });
    } else {
      // Waking early does no harm: the loop reads the clock again, and Expire returns only what is
      // due by then.
      clock().WaitUntil(lock, timers_cv_, next_wake_);
    }
  }
  Verbose("Routine: timers - stopped");
}

void Device::Impl::RunTimerActions(const std::shared_ptr<Peer>& peer, const std::vector<TimerAction>& actions,
                                   uint64_t answered) {
  // The peer may have been stopped after its timers expired, while timers_mu_ was free; its
  // actions are dropped then.
  if (!peer->running) return;
  const auto seconds = [](Clock::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); };
  for (TimerAction action : actions) {
    switch (action) {
      case TimerAction::kRetransmitHandshake: {
        int attempts;
        {
          std::lock_guard lock(timers_mu_);
          attempts = peer->timers.HandshakeAttempts();
        }
        Verbose("{} - Handshake did not complete after {} seconds, retrying (try {})", peer->name,
                seconds(timings().rekey_timeout), attempts + 1);
        SendHandshakeInitiation(peer, true, answered);
        break;
      }
      case TimerAction::kGiveUpHandshake:
        Verbose("{} - Handshake did not complete after {} attempts, giving up", peer->name,
                timings().rekey_attempt_time / timings().rekey_timeout + 2);
        FlushStaged(*peer);
        break;
      case TimerAction::kSendKeepalive:
      case TimerAction::kPersistentKeepalive:
        SendKeepalive(peer);
        break;
      case TimerAction::kNewHandshake:
        Verbose("{} - Retrying handshake because we stopped hearing back after {} seconds", peer->name,
                seconds(timings().keepalive_timeout + timings().rekey_timeout));
        SendHandshakeInitiation(peer, false, answered);
        break;
      case TimerAction::kZeroKeyMaterial:
        Verbose("{} - Removing all keys, since we haven't received a new one in {} seconds", peer->name,
                seconds(3 * timings().reject_after_time));
        // The time logged above is three times reject_after_time, 540 seconds by default.
        ZeroAndFlushAll(*peer);
        break;
    }
  }
}

void Device::Impl::RoutineTunEvents() {
  Verbose("Routine: event worker - started");
  // Pop returns nothing once the TUN device has ended its event queue, and that ends this thread.
  while (auto event = tun_->Events().Pop()) {
    if (closed_) break;
    switch (*event) {
      case TunEvent::kMtuUpdate:
        if (auto mtu = tun_->MTU(); mtu) {
          Verbose("MTU updated: {}", *mtu);
          mtu_ = *mtu;
        } else {
          LogError("Failed to load updated MTU of device: {}", mtu.error());
        }
        break;
      case TunEvent::kUp:
        if (auto status = Up(); !status) LogError("Failed to bring up device: {}", status.error());
        break;
      case TunEvent::kDown:
        if (auto status = Down(); !status) LogError("Failed to bring down device: {}", status.error());
        break;
    }
  }
  Verbose("Routine: event worker - stopped");
}

void Device::Impl::RoutineCrypto() {
  while (auto batch = crypto_queue_.Pop()) {
    if ((*batch)->direction == Batch::Direction::kEncrypt) {
      EncryptBatch(**batch);
    } else {
      DecryptBatch(**batch);
    }
    FinishBatch(*batch);
  }
}

// The batch already has its place in the peer's ordered queue, so every path must end in
// FinishBatch, here or on a worker. A batch left unfinished would hold back all those behind it.
void Device::Impl::HandOff(const BatchPtr& batch, Handoff handoff) {
  if (handoff == Handoff::kInline) {
    if (batch->direction == Batch::Direction::kEncrypt) {
      EncryptBatch(*batch);
    } else {
      DecryptBatch(*batch);
    }
    FinishBatch(batch);
    return;
  }
  // The queue is given a copy, so batch still refers to the work if the push fails.
  BatchPtr item = batch;
  if (!(handoff == Handoff::kWorkers ? crypto_queue_.Push(item) : crypto_queue_.TryPush(item))) {
    // A refused batch loses its packets but is still finished, empty, so its place in the order is
    // passed over.
    pool_.Put(batch->packets);
    FinishBatch(batch);
  }
}

// Uses the queue stored in the batch, not the peer's present one: after a restart the peer has new
// queues that never held this batch. The callbacks may run for later batches too, so they act on
// their argument and not on batch.
void Device::Impl::FinishBatch(const BatchPtr& batch) {
  const auto discard = [this](Batch& b) { pool_.Put(b.packets); };
  if (batch->direction == Batch::Direction::kEncrypt) {
    batch->queue->Finish(batch, [this](Batch& b) { SendEncryptedBatch(b); }, discard);
  } else {
    batch->queue->Finish(batch, [this](Batch& b) { DeliverDecryptedBatch(b); }, discard);
  }
}

// Each look at a queue of at least under_load_length_ (128 by default) renews the period. If that
// happens at 10 s, the answer stays true at 10.9 s with a short queue and turns false at 11 s.
bool Device::Impl::UnderLoad() {
  const int64_t now = clock().Now().time_since_epoch().count();
  if (handshake_queue_.Size() >= under_load_length_) {
    under_load_until_ns_ = now + timings().under_load_after_time.count();
    return true;
  }
  return under_load_until_ns_.load() > now;
}

Result<Device::PeerStats> Device::Impl::GetPeerStats(std::span<const uint8_t> public_key) const {
  // The length is checked before the copy, since a longer span would write past the end of key.
  if (public_key.size() != kKeySize) return Fail(MakeError("no such peer", ErrorCode::kNotFound));
  PublicKey key;
  std::copy(public_key.begin(), public_key.end(), key.begin());
  auto peer = PeerByKey(key);
  if (!peer) return Fail(MakeError("no such peer", ErrorCode::kNotFound));
  PeerStats stats;
  // The counters are separate atomics read one after another, so under traffic they need not
  // belong to the same instant.
  stats.rx_bytes = peer->rx_bytes;
  stats.tx_bytes = peer->tx_bytes;
  // The stored nanoseconds are converted to the system clock's own tick. Zero, the value before
  // any handshake, becomes the epoch.
  stats.last_handshake = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(peer->last_handshake_ns)));
  stats.handshakes = peer->handshakes;
  {
    std::lock_guard lock(peer->endpoint_mu);
    stats.endpoint = peer->endpoint;
  }
  return stats;
}

Device::TrafficTotals Device::Impl::GetTrafficTotals() const {
  const auto add = [](uint64_t& total, uint64_t value) {
    // The builtin stores the wrapped sum on overflow, so it is replaced by the maximum. A later
    // nonzero value overflows again and the total stays there.
    if (__builtin_add_overflow(total, value, &total)) total = UINT64_MAX;
  };
  Device::TrafficTotals totals;
  for (const auto& peer : PeersSnapshot(false)) {
    add(totals.rx_bytes, peer->rx_bytes);
    add(totals.tx_bytes, peer->tx_bytes);
  }
  return totals;
}

std::shared_ptr<Device> Device::Create(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind,
                                       DeviceOptions options) {
  auto impl = std::make_unique<Impl>(std::move(tun), std::move(bind), std::move(options));
  // Taken before the move, as impl is null afterwards. If Start throws, the Device already owns
  // the object and its destructor closes what was started.
  Impl* raw = impl.get();
  auto device = std::make_shared<Device>(std::move(impl));
  raw->Start();
  return device;
}

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Waits for a Close running on another thread to finish, so the Impl is not freed under it.
Device::~Device() { impl_->Close(); }
Status Device::Up() { return impl_->Up(); }
Status Device::Down() { return impl_->Down(); }
void Device::Close() { impl_->Close(); }
bool Device::IsClosed() const { return impl_->IsClosed(); }
void Device::Wait() const { impl_->Wait(); }
Status Device::IpcSet(std::string_view config) { return impl_->IpcSet(config); }
Result<std::string> Device::IpcGet() { return impl_->IpcGet(); }
void Device::IpcHandle(fsutil::UniqueFd connection) { impl_->IpcHandle(std::move(connection)); }
Result<Device::PeerStats> Device::GetPeerStats(std::span<const uint8_t> public_key) const {
  return impl_->GetPeerStats(public_key);
}
Device::TrafficTotals Device::GetTrafficTotals() const { return impl_->GetTrafficTotals(); }

}  // namespace korvel::wireguard
