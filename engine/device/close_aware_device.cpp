/*
 * Ties two threads to the life of one TUN device. Events leave the device's queue through
 * ForwardEvents and enter the queue given at construction, which must outlive the forwarder, while
 * the pump runs the caller's body.
 */
#include "engine/device/close_aware_device.h"

#include <chrono>

namespace korvel::engine::device {

CloseAwareDevice::CloseAwareDevice(std::unique_ptr<wireguard::TunDevice> device,
                                   wireguard::TunEvents& forward_to, std::function<void()> wake)
    : device_(std::move(device)), wake_(std::move(wake)) {
  forwarder_ = std::jthread([this, &forward_to] { ForwardEvents(forward_to); });
}

CloseAwareDevice::~CloseAwareDevice() { (void)Close(); }

void CloseAwareDevice::StartPump(PumpBody body) {
  pump_ = std::jthread([this, body = std::move(body)] { body(*this); });
}

void CloseAwareDevice::ForwardEvents(wireguard::TunEvents& forward_to) {
  // The kernel device's queue closes with the device, which ends Pop.
  while (auto event = device_->Events().Pop()) {
    if (IsClosed()) return;
    if (*event == wireguard::TunEvent::kDown) continue;
    // Wait for room, but never past this device's close.
    while (!forward_to.TryPush(*event)) {
      // A full target is retried every 5 ms; setting the close event cuts the wait short, so
      // Close's join cannot hang here.
      if (forward_to.IsClosed() || close_event_.WaitFor(std::chrono::milliseconds(5))) return;
    }
  }
}

Status CloseAwareDevice::Close() {
  Status result;
  std::call_once(close_once_, [&] {
    // The signals precede the joins, since both threads end only once they see them.
    closed_.store(true, std::memory_order_release);
    close_event_.Set();
    if (wake_) wake_();
    result = device_->Close();
    if (pump_.joinable()) pump_.join();
    if (forwarder_.joinable()) forwarder_.join();
  });
  return result;
}

}  // namespace korvel::engine::device
