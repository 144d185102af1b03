// In-memory stand-ins for the device's two edges, for tests: a TUN device fed
// and drained through queues, and binds joined by an in-process network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/wireguard/conn.h"
#include "lib/wireguard/tun.h"

namespace korvel::wireguard::testing {

using Bytes = std::vector<uint8_t>;

// A queue with close and a timed wait. Thread-safe.
template <class T>
class Channel {
 public:
  void Push(T item) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    items_.push_back(std::move(item));
    cv_.notify_all();
  }
  // nullopt when closed and empty, or when the timeout passes first.
  std::optional<T> Pop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); }) || items_.empty()) {
      return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  // Waits without a limit; nullopt once closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;  // leaf lock
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

struct Datagram {
  Bytes data;
  Endpoint from;
};

// A TUN device whose "operating system" is the test: Inject hands the device
// a packet to send into the tunnel, NextWritten returns what the device
// delivered out of it.
class ChannelTun : public TunDevice {
 public:
  explicit ChannelTun(std::string name = "chan0", int mtu = 1420, size_t batch_size = 16);

  void Inject(Bytes packet) { to_device_.Push(std::move(packet)); }
  // Injected packets the device has not read yet.
  size_t PendingCount() const { return to_device_.Size(); }
  std::optional<Bytes> NextWritten(std::chrono::milliseconds timeout) { return from_device_.Pop(timeout); }
  size_t WrittenCount() const { return from_device_.Size(); }
  void SetMtu(int mtu);

  int File() override { return -1; }
  Result<size_t> Read(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes, size_t offset) override;
  Result<size_t> Write(std::span<const std::span<uint8_t>> buffers, size_t offset) override;
  Result<int> MTU() override;
  Result<std::string> Name() override { return name_; }
  TunEvents& Events() override { return events_; }
  Status Close() override;
  size_t BatchSize() const override { return batch_size_; }

 private:
  const std::string name_;
  const size_t batch_size_;
  std::atomic<int> mtu_;
  std::atomic<bool> closed_{false};
  Channel<Bytes> to_device_;
  Channel<Bytes> from_device_;
  TunEvents events_;
};

class ChannelBind;

// Joins ChannelBinds: a datagram sent to an endpoint arrives at the bind open
// on it, with the sender's endpoint as its source. A filter sees every
// datagram first and may change it or drop it (return false). Thread-safe.
class ChannelNetwork : public std::enable_shared_from_this<ChannelNetwork> {
 public:
  using Filter = std::function<bool(const Endpoint& from, const Endpoint& to, Bytes& datagram)>;
  static std::shared_ptr<ChannelNetwork> Create() { return std::make_shared<ChannelNetwork>(); }

  // A bind that opens on address (port 0 picks a free one).
  std::shared_ptr<ChannelBind> NewBind(IpAddress address);
  // Returns once no call of the filter it replaces runs, so that filter may
  // use state that goes right after.
  void SetFilter(Filter filter);

  // For ChannelBind.
  Result<uint16_t> Attach(const IpAddress& address, uint16_t port, std::shared_ptr<Channel<Datagram>> inbox);
  void Detach(const Endpoint& endpoint);
  Status Deliver(const Endpoint& from, const Endpoint& to, Bytes datagram);

 private:
  struct Attached {
    std::shared_ptr<Channel<Datagram>> inbox;
  };
  std::mutex mu_;  // guards the members below; leaf lock
  std::condition_variable filter_returned_;
  std::map<std::pair<IpAddress, uint16_t>, Attached> binds_;
  uint16_t next_port_ = 40000;
  // Shared with the calls under way, which run outside mu_.
  std::shared_ptr<const Filter> filter_;
};

// A bind on a ChannelNetwork. Each Open makes a fresh inbox, so Close ends
// exactly the receive function of that Open.
class ChannelBind : public Bind {
 public:
  ChannelBind(std::shared_ptr<ChannelNetwork> network, IpAddress address);
  ~ChannelBind() override;

  Result<Opened> Open(uint16_t port) override;
  Status Close() override;
  void Release() override { released_ = true; }
  Status SetMark(uint32_t) override { return {}; }
  Status Send(std::span<const std::span<const uint8_t>> buffers, const Endpoint& endpoint) override;
  Result<Endpoint> ParseEndpoint(std::string_view text) override { return Endpoint::Parse(text); }
  size_t BatchSize() const override { return 32; }

  // The endpoint while open (invalid while closed).
  Endpoint LocalEndpoint() const;
  bool Released() const { return released_; }

 private:
  std::shared_ptr<ChannelNetwork> network_;
  const IpAddress address_;
  mutable std::mutex mu_;  // guards inbox_, local_
  std::shared_ptr<Channel<Datagram>> inbox_;
  Endpoint local_;
  std::atomic<bool> released_{false};
};

// Test packets: an IPv4 or IPv6 UDP datagram with a payload, and readers.
Bytes MakeIpv4Udp(const IpAddress& source, const IpAddress& destination, std::string_view payload);
Bytes MakeIpv6Udp(const IpAddress& source, const IpAddress& destination, std::string_view payload);
// The UDP payload of a packet made by the functions above ("" when it is not one).
std::string UdpPayload(const Bytes& packet);

}  // namespace korvel::wireguard::testing
