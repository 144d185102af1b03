// Sending a batch of datagrams to one address with as few trips through the
// kernel's UDP stack as possible: each run of equal-sized datagrams (the last
// of a run may be shorter) goes as one message with UDP_SEGMENT (Linux 4.18),
// and the kernel cuts it into the same datagrams on the wire. Each datagram is
// sent as it is; only the number of trips changes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "lib/errors/errors.h"

namespace korvel::wireguard {

// Whether a socket may send segmented messages: on until the kernel refuses
// one (EIO where the route's device cannot checksum them), then off for good.
// Thread-safe.
class UdpSegmentation {
 public:
  // Off until Probe finds that the socket knows the option.
  void Probe(int fd);
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void Disable() { enabled_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> enabled_{false};
};

// The messages of one batch, built for one sendmmsg loop. Reused from batch to
// batch by one thread at a time (keep one per sending thread).
class SegmentedBatch {
 public:
  // The most datagrams in one message (UDP_MAX_SEGMENTS of older kernels) and
  // the most bytes (an IPv4 datagram's payload limit).
  static constexpr size_t kMaxSegments = 64;
  static constexpr size_t kMaxBytes = 65507;

  // Plans messages for datagrams to address (which must outlive the sends).
  // With segment false every datagram is a message of its own.
  void Plan(std::span<const std::span<const uint8_t>> datagrams, const sockaddr_storage& address,
            socklen_t address_length, bool segment);

  // Sends what Plan made with sendmmsg(flags). wait is called when the socket
  // buffer is full (EAGAIN); false from it gives up with that error. A message
  // the kernel refuses to segment (EIO) disables segmentation and the rest of
  // the batch goes again without it. Errors: "<errno text>".
  template <class Wait>
  Status Send(int fd, int flags, UdpSegmentation& segmentation, Wait&& wait);

  // The datagrams of each planned message, for tests.
  std::vector<size_t> MessageSizes() const;

 private:
  void Build(bool segment);
  Status SendAll(int fd, int flags, UdpSegmentation& segmentation, bool (*wait)(void*), void* context);

  std::span<const std::span<const uint8_t>> datagrams_;
  const sockaddr_storage* address_ = nullptr;
  socklen_t address_length_ = 0;
  std::vector<iovec> iovecs_;
  std::vector<mmsghdr> messages_;
  std::vector<size_t> first_;  // index of each message's first datagram
  std::vector<uint8_t> control_;
};

template <class Wait>
Status SegmentedBatch::Send(int fd, int flags, UdpSegmentation& segmentation, Wait&& wait) {
  using Fn = std::remove_reference_t<Wait>;
  return SendAll(fd, flags, segmentation, [](void* context) { return (*static_cast<Fn*>(context))(); },
                 static_cast<void*>(&wait));
}

}  // namespace korvel::wireguard
