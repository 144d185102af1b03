// One kernel TUN device inside the middle device, with the two tasks that serve
// it: the pump (reads ahead into the middle device's queue) and the event
// forwarder (copies its events, except down, into the middle device's queue).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/errors/errors.h"
#include "lib/task/group.h"
#include "lib/wireguard/tun.h"

namespace korvel::engine::device {

class CloseAwareDevice {
 public:
  // The pump body runs on a thread of its own until it returns; it must return
  // once IsClosed is true and `wake` has been called.
  using PumpBody = std::function<void(CloseAwareDevice&)>;

  CloseAwareDevice(std::unique_ptr<wireguard::TunDevice> device, wireguard::TunEvents& forward_to,
                   std::function<void()> wake);
  ~CloseAwareDevice();
  CloseAwareDevice(const CloseAwareDevice&) = delete;
  CloseAwareDevice& operator=(const CloseAwareDevice&) = delete;

  void StartPump(PumpBody body);

  wireguard::TunDevice& device() { return *device_; }
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

  // Runs once: marks closed, wakes waiters, closes the kernel device, joins the
  // pump and the forwarder, and returns the kernel device's close error. Later
  // calls return success. Must not be called from the pump.
  Status Close();

 private:
  void ForwardEvents(wireguard::TunEvents& forward_to);

  std::atomic<bool> closed_{false};
  std::unique_ptr<wireguard::TunDevice> device_;
  task::Event close_event_;
  std::function<void()> wake_;
  std::once_flag close_once_;
  std::jthread forwarder_;
  std::jthread pump_;
};

}  // namespace korvel::engine::device
