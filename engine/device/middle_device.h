// MiddleDevice: the TUN device WireGuard is given, decorating the kernel TUN
// device between them.
//
// Directions are those of the network (Direction in filter_rule.h): Read is the
// outbound path, packets the operating system sends into the tunnel (towards
// WireGuard); Write is the inbound path, packets WireGuard delivers to the
// operating system. On each path every packet is offered to the destination
// rules that cover it, and leaked magic test datagrams are dropped. The engine's
// services put packets on the path with InjectOutbound (as if the operating
// system had sent them) and WriteToTun (straight to the kernel, around the rules).
//
// Tasks: one pump and one event forwarder per wrapped kernel device. The pump
// reads ahead into a queue of 16 batches, each in fresh buffers with 16 bytes of
// header room, so a queued batch is never overwritten.
//
// Locks: devices_mu_ guards only the device list and is never held while a
// device is read or written; rules_mu_ is held only to copy or swap the rule list
// (a snapshot stays valid while its reader walks it), so handlers run without any
// lock of the middle device and may add or remove rules.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "engine/device/close_aware_device.h"
#include "engine/device/filter_rule.h"
#include "engine/device/read_queues.h"
#include "lib/wireguard/tun.h"

namespace korvel::engine::device {

struct MiddleDeviceOptions {
  size_t read_ahead_batches = 16;
  size_t inject_queue = 100;
  size_t event_queue = 16;
  // Pause before an operation that met a device closed under it tries again.
  std::chrono::steady_clock::duration retry_delay = std::chrono::milliseconds(1);
};

class MiddleDevice final : public wireguard::TunDevice {
 public:
  // Packets land this far into each pump buffer; the bytes before are header room.
  static constexpr size_t kPumpOffset = 16;
  static constexpr size_t kPumpBufferSize = 2048;

  // With a device, makes it current at once (AddDevice).
  static std::shared_ptr<MiddleDevice> NewMiddleDevice(std::unique_ptr<wireguard::TunDevice> device,
                                                       MiddleDeviceOptions options = {});
  explicit MiddleDevice(MiddleDeviceOptions options = {});
  ~MiddleDevice() override;
  MiddleDevice(const MiddleDevice&) = delete;
  MiddleDevice& operator=(const MiddleDevice&) = delete;

  // Makes device the current one and closes the previous one. After Close it
  // closes the given device instead.
  void AddDevice(std::unique_ptr<wireguard::TunDevice> device);

  // Appends a rule offered packets on the given paths; one address may carry
  // several. Returns the handle that removes this rule alone. Thread-safe.
  RuleHandle AddRule(const netstack::Address& destination, PacketHandler handler,
                     Direction paths = Direction::kBoth);
  // Removes every rule of the address, whoever added it, keeping the others' order.
  void RemoveRule(const netstack::Address& destination);
  // Removes the one rule AddRule returned the handle for; others of the same
  // address stay. An unknown handle changes nothing.
  void RemoveRule(RuleHandle handle);
  // The destination of every rule, in order. Thread-safe.
  std::vector<netstack::Address> RuleDestinations() const;

  // Queues one IP packet for Read as if the operating system had sent it. Never
  // blocks: the packet is dropped when the queue is full or the device closed.
  void InjectOutbound(std::vector<uint8_t> packet);
  // Writes the buffers (packets from offset on) to the current kernel device,
  // without rules or filtering.
  Result<size_t> WriteToTun(std::span<const std::span<uint8_t>> buffers, size_t offset);

  // wireguard::TunDevice. After Close, Read, Write, MTU and Name fail with
  // kClosed ("EOF").
  int File() override { return -1; }
  Result<size_t> Read(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes,
                      size_t offset) override;
  // Returns the number of buffers handled: written, consumed by a rule or dropped.
  Result<size_t> Write(std::span<const std::span<uint8_t>> buffers, size_t offset) override;
  Result<int> MTU() override;
  Result<std::string> Name() override;
  wireguard::TunEvents& Events() override { return events_; }
  // Closes every wrapped device and the queues. Idempotent.
  Status Close() override;
  size_t BatchSize() const override;

 private:
  using DevicePtr = std::shared_ptr<CloseAwareDevice>;

  // The current device, waiting for one; nullptr once closed.
  DevicePtr CurrentOrWait();
  std::shared_ptr<const RuleList> Rules() const;
  void RemoveRulesWhere(const std::function<bool(const FilterRule&)>& matches);
  void Pump(CloseAwareDevice& device);
  // Drops leaked magic packets and consumed ones among the first count packets,
  // moving survivors down in order; returns how many are left.
  size_t FilterRead(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes,
                    size_t offset, size_t count) const;
  Result<size_t> WriteThrough(std::span<const std::span<uint8_t>> buffers, size_t offset);
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

  const MiddleDeviceOptions options_;
  std::atomic<bool> closed_{false};
  wireguard::TunEvents events_;
  ReadQueues queues_;

  mutable std::mutex devices_mu_;  // guards devices_; leaf lock
  std::condition_variable devices_cv_;  // a device was added, or the middle device closed
  std::vector<DevicePtr> devices_;

  mutable std::shared_mutex rules_mu_;  // guards rules_ and next_handle_; leaf lock
  std::shared_ptr<const RuleList> rules_;
  RuleHandle next_handle_ = 1;
};

}  // namespace korvel::engine::device
