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
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/wireguard/conn.h"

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

// Receiving with UDP_GRO (Linux 5.0): the kernel hands over a run of
// datagrams from one sender as one message, their size in a control message,
// instead of one trip per datagram. CoalescedReads reads such messages and
// cuts them back into the datagrams as they were sent, in order. Used by one
// thread at a time.
class CoalescedReads {
 public:
  static constexpr size_t kMessages = 16;
  static constexpr size_t kMessageSize = 65535;

  // Asks the kernel to coalesce on fd; false when it cannot.
  static bool Enable(int fd);

  // Whether datagrams of the last read are still to be handed out.
  bool Pending() const { return next_ < count_; }
  // Hands out pending datagrams, one per buffer, with their sizes and
  // senders; returns how many. What does not fit waits for the next call. A
  // datagram larger than its buffer, and every datagram of a message the
  // kernel cut short, is dropped alone.
  size_t Cut(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes, std::span<Endpoint> endpoints);
  // Cut, reading fd (without waiting) whenever nothing is pending and buffers
  // are left: how many were handed out, fewer than the buffers only once
  // nothing more is waiting on fd (0 when nothing was), or "<errno text>".
  Result<size_t> Receive(int fd, std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes,
                         std::span<Endpoint> endpoints);

 private:
  void Prepare();
  // One recvmmsg(MSG_DONTWAIT) of up to kMessages messages; the message
  // count (0 when none was waiting) or "<errno text>".
  Result<size_t> Read(int fd);

  // kMessages * kMessageSize, made on first use and left untouched until the
  // kernel writes there, so an idle socket costs no resident memory.
  std::unique_ptr<uint8_t[]> area_;
  std::vector<mmsghdr> messages_;
  std::vector<iovec> iovecs_;
  std::vector<sockaddr_storage> addresses_;
  std::vector<uint8_t> control_;
  std::vector<size_t> segment_;  // datagram size of each message read
  std::vector<Endpoint> senders_;
  size_t count_ = 0;            // messages read
  size_t next_ = 0;             // first message not fully handed out
  size_t offset_ = 0;           // bytes of it handed out
};

template <class Wait>
Status SegmentedBatch::Send(int fd, int flags, UdpSegmentation& segmentation, Wait&& wait) {
  using Fn = std::remove_reference_t<Wait>;
  return SendAll(fd, flags, segmentation, [](void* context) { return (*static_cast<Fn*>(context))(); },
                 static_cast<void*>(&wait));
}

}  // namespace korvel::wireguard
