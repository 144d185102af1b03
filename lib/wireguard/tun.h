// The packet side of a WireGuard device: the TUN device it reads plaintext IP
// packets from and writes decrypted ones to.
//
// Packets travel in batches. Every buffer carries header room before the packet
// (the offset), so the device can build the 16-byte transport header in front
// of a packet and encrypt in place, and a kernel device may put its own header
// there. The engine's middle device implements TunDevice over the kernel TUN
// device that CreateTUN / CreateTUNFromFD make.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "lib/errors/errors.h"

namespace korvel::wireguard {

enum class TunEvent {
  kUp,         // the interface came up: the device brings itself up
  kDown,       // the interface went down: the device goes down
  kMtuUpdate,  // the MTU changed: the device asks MTU() again
};

// A bounded, closable queue of TUN events. Thread-safe; any number of
// producers and consumers.
class TunEvents {
 public:
  explicit TunEvents(size_t capacity = 16) : capacity_(capacity) {}

  // Waits for room; false when the queue is closed (the event is dropped).
  bool Push(TunEvent event);
  // Adds without waiting; false when full or closed.
  bool TryPush(TunEvent event);
  // Waits for an event; nullopt once the queue is closed and drained.
  std::optional<TunEvent> Pop();
  // As Pop, but gives up after the timeout (nullopt, queue still open).
  std::optional<TunEvent> PopFor(std::chrono::steady_clock::duration timeout);
  // Wakes every waiter; later Push calls fail, Pop drains what is left.
  void Close();
  bool IsClosed() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;  // guards events_, closed_; leaf lock
  std::condition_variable cv_;
  std::deque<TunEvent> events_;
  bool closed_ = false;
};

// What a WireGuard device needs of a TUN device. All methods are thread-safe
// unless a method says otherwise.
class TunDevice {
 public:
  virtual ~TunDevice() = default;

  // The descriptor of the kernel device, owned by this object, or -1 when
  // there is none. The device never calls it; for the embedder only.
  virtual int File() = 0;

  // Reads up to buffers.size() packets (at most BatchSize()). Packet i lands
  // at buffers[i][offset...], its length in sizes[i]; returns the count, which
  // may be 0. The bytes before offset are header room the implementation may
  // scribble on. buffers and sizes have the same length; they and the bytes
  // they point to belong to the caller and are only used during the call.
  // Blocks until a packet arrives or Close; after Close, and when Close wakes
  // it, returns an error with ErrorCode::kClosed ("file already closed").
  // Called by one device thread at a time.
  virtual Result<size_t> Read(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes,
                              size_t offset) = 0;

  // Writes one packet per buffer: the bytes of buffers[i] from offset to its
  // end. The bytes before offset are header room the implementation may
  // overwrite. A kernel device (CreateTUN, CreateTUNFromFD) leaves the packet
  // bytes as they are, so a failed write can be handed to another device; a
  // device that filters may rewrite them in place. Returns the
  // number of buffers handled (written or deliberately dropped) and the first
  // hard error. Called by several device threads at once. Does not block
  // longer than a write to the kernel device does. After Close returns
  // ErrorCode::kClosed.
  virtual Result<size_t> Write(std::span<const std::span<uint8_t>> buffers, size_t offset) = 0;

  // The interface MTU (payload bytes of one IP packet).
  virtual Result<int> MTU() = 0;
  // The interface name the kernel gave.
  virtual Result<std::string> Name() = 0;

  // The events of this device. The queue lives as long as the device object;
  // Close closes it, which ends the device's event reader.
  virtual TunEvents& Events() = 0;

  // Wakes a blocked Read, closes the kernel device and the event queue. May be
  // called more than once and from any thread; later calls do nothing and
  // return success.
  virtual Status Close() = 0;

  // The most buffers Read fills and Write takes per call. At least 1; constant.
  virtual size_t BatchSize() const = 0;
};

// Whether a TUN device moves TCP and UDP data in segmentation-offload frames
// of up to 64 KiB (IFF_VNET_HDR, TUNSETOFFLOAD). Packets through the
// TunDevice interface are single IP packets with complete checksums either way.
enum class TunOffloads {
  kAuto,  // used when the kernel grants TCP offloads, else the plain path
  kOff,
};

// Creates the Linux TUN interface `name` ("" lets the kernel pick "tunN"),
// without packet information, and sets its MTU. Reading and writing are
// non-blocking underneath, woken by an eventfd on Close. Queues kUp once at
// start; it does not follow the link state afterwards, so the embedder's Up
// and Down decide. Errors: "failed to open /dev/net/tun: <errno>",
// "failed to create TUN interface: <errno>", "failed to set MTU: <errno>".
Result<std::unique_ptr<TunDevice>> CreateTUN(const std::string& name, int mtu,
                                             TunOffloads offloads = TunOffloads::kAuto);

// Makes a TUN device of an already configured TUN descriptor handed in by an
// embedding program. The descriptor is duplicated (F_DUPFD_CLOEXEC) and the
// duplicate set non-blocking; the device owns the duplicate, and the caller
// keeps (and closes) its own descriptor. The MTU is set on the interface when
// it is positive. A descriptor opened with IFF_VNET_HDR gets the offloads
// the kernel grants. Errors: "failed to duplicate TUN descriptor: <errno>", "failed to set TUN
// descriptor non-blocking: <errno>", "failed to read TUN interface name: <errno>".
Result<std::unique_ptr<TunDevice>> CreateTUNFromFD(int fd, int mtu);

}  // namespace korvel::wireguard
