/*
 * Packs outgoing datagrams into segmented messages and splits coalesced incoming messages back
 * into datagrams. When sending, Plan keeps views of the caller's datagrams and address, Build
 * groups them into messages, and SendAll sends these, regrouping the unsent rest if segmentation
 * is refused. When receiving, Receive alternates Cut, which copies datagrams out, with Read, which
 * refills the message area once it is drained. Planned messages point into the batch's own vectors
 * and the caller's memory, so both must stay in place until sending ends.
 */
#include "lib/wireguard/udp_segment.h"

#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvel::wireguard {
namespace {

constexpr size_t kControlSpace = CMSG_SPACE(sizeof(uint16_t));

}  // namespace

void UdpSegmentation::Probe(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  // Only the success of the call counts; the size it reads back is ignored.
  enabled_ = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &length) == 0;
}

void SegmentedBatch::Plan(std::span<const std::span<const uint8_t>> datagrams, const sockaddr_storage& address,
                          socklen_t address_length, bool segment) {
  datagrams_ = datagrams;
  address_ = &address;
  address_length_ = address_length;
  Build(segment);
}

void SegmentedBatch::Build(bool segment) {
  const size_t n = datagrams_.size();
  // iovecs_ and control_ get their full size before the loop because messages keep pointers into
  // them, which a later reallocation would leave dangling.
  iovecs_.resize(n);
  messages_.clear();
  first_.clear();
  control_.assign(n * kControlSpace, 0);
  size_t i = 0;
  while (i < n) {
    const size_t size = datagrams_[i].size();
    size_t end = i + 1;
    size_t bytes = size;
    // Sizes 1452, 1452, 600, 1452, 1452 give runs of three and two, as 600 closes the first.
    // Datagrams of 2904 bytes stop at 22 per message: 63888 bytes fit in kMaxBytes, 66792 would
    // not. An empty datagram neither starts nor joins a run.
    if (segment && size > 0) {
      // Equal sizes, then at most one shorter datagram to close the run.
      while (end < n && end - i < kMaxSegments && bytes + datagrams_[end].size() <= kMaxBytes &&
             datagrams_[end].size() <= size && datagrams_[end].size() > 0) {
        bytes += datagrams_[end].size();
        ++end;
        if (datagrams_[end - 1].size() < size) break;
      }
    }
    for (size_t k = i; k < end; ++k) iovecs_[k] = {const_cast<uint8_t*>(datagrams_[k].data()), datagrams_[k].size()};
    mmsghdr message{};
    message.msg_hdr.msg_name = const_cast<sockaddr_storage*>(address_);
    message.msg_hdr.msg_namelen = address_length_;
    message.msg_hdr.msg_iov = &iovecs_[i];
    message.msg_hdr.msg_iovlen = end - i;
    // A lone datagram gets no control message, and SendAll relies on that to tell plain messages
    // from segmented ones.
    if (end - i > 1) {
      uint8_t* control = control_.data() + messages_.size() * kControlSpace;
      message.msg_hdr.msg_control = control;
      message.msg_hdr.msg_controllen = kControlSpace;
      cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr);
      header->cmsg_level = SOL_UDP;
      header->cmsg_type = UDP_SEGMENT;
      header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      // The cast loses nothing: a run of two or more holds at most kMaxBytes in total, so its
      // first size fits in 16 bits.
      const auto segment_size = static_cast<uint16_t>(size);
      std::memcpy(CMSG_DATA(header), &segment_size, sizeof segment_size);
    }
    messages_.push_back(message);
    first_.push_back(i);
    i = end;
  }
}

std::vector<size_t> SegmentedBatch::MessageSizes() const {
  std::vector<size_t> sizes;
  for (const mmsghdr& message : messages_) sizes.push_back(message.msg_hdr.msg_iovlen);
  return sizes;
}

Status SegmentedBatch::SendAll(int fd, int flags, UdpSegmentation& segmentation, bool (*wait)(void*),
                               void* context) {
  size_t sent = 0;
  while (sent < messages_.size()) {
    const int done = ::sendmmsg(fd, messages_.data() + sent, static_cast<unsigned>(messages_.size() - sent), flags);
    if (done > 0) {
      // The kernel may take only part of the batch; the next call starts at the first unsent
      // message.
      sent += static_cast<size_t>(done);
      continue;
    }
    if (done < 0 && errno == EINTR) continue;
    if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait(context)) return Fail(ErrnoError(EAGAIN));
      continue;
    }
    // A return of zero sets no errno, so it counts as EIO rather than letting the loop spin.
    const int error = done < 0 ? errno : EIO;
    if (error == EIO && messages_[sent].msg_hdr.msg_control != nullptr) {
      // The route's device cannot take segmented datagrams: plain messages
      // from here on, starting again with this one's datagrams.
      segmentation.Disable();
      // Read before Build clears first_. If messages of 41 and 2 datagrams were planned and the
      // second is refused, from is 41 and only the last two go again. The rebuilt messages carry
      // no control data, so this branch cannot repeat within the call.
      const size_t from = first_[sent];
      datagrams_ = datagrams_.subspan(from);
      Build(false);
      sent = 0;
      continue;
    }
    return Fail(ErrnoError(error));
  }
  return {};
}

}  // namespace korvel::wireguard

namespace korvel::wireguard {
namespace {

// Received sizes arrive as an int, while the send option takes 16 bits.
constexpr size_t kGroControlSpace = CMSG_SPACE(sizeof(int));

}  // namespace

bool CoalescedReads::Enable(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

void CoalescedReads::Prepare() {
  if (!area_) {
    area_ = std::make_unique_for_overwrite<uint8_t[]>(kMessages * kMessageSize);
    messages_.resize(kMessages);
    iovecs_.resize(kMessages);
    addresses_.resize(kMessages);
    control_.resize(kMessages * kGroControlSpace);
    segment_.resize(kMessages);
    senders_.resize(kMessages);
  }
  // The kernel overwrites the name length, control length and flags of each message it fills, so
  // the headers are set up afresh before every read.
  for (size_t i = 0; i < kMessages; ++i) {
    iovecs_[i] = {area_.get() + i * kMessageSize, kMessageSize};
    messages_[i] = {};
    msghdr& header = messages_[i].msg_hdr;
    header.msg_name = &addresses_[i];
    header.msg_namelen = sizeof addresses_[i];
    header.msg_iov = &iovecs_[i];
    header.msg_iovlen = 1;
    header.msg_control = control_.data() + i * kGroControlSpace;
    header.msg_controllen = kGroControlSpace;
  }
}

Result<size_t> CoalescedReads::Read(int fd) {
  Prepare();
  // Cleared before the call, so a failed or empty read leaves nothing pending.
  count_ = next_ = offset_ = 0;
  int got;
  do {
    got = ::recvmmsg(fd, messages_.data(), kMessages, MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return Fail(ErrnoError(errno));
  }
  count_ = static_cast<size_t>(got);
  for (size_t i = 0; i < count_; ++i) {
    msghdr& header = messages_[i].msg_hdr;
    // Without a size the message is a single datagram.
    segment_[i] = messages_[i].msg_len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) segment_[i] = static_cast<size_t>(size);
    }
    senders_[i] = Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&addresses_[i]), header.msg_namelen);
  }
  return count_;
}

size_t CoalescedReads::Cut(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes,
                           std::span<Endpoint> endpoints) {
  const size_t limit = std::min({buffers.size(), sizes.size(), endpoints.size()});
  size_t n = 0;
  while (Pending() && n < limit) {
    const mmsghdr& message = messages_[next_];
    const size_t total = message.msg_len;
    // Passes over a message that was truncated, is empty or is used up. A zero segment size must
    // not get further, since offset_ would then stop advancing.
    if ((message.msg_hdr.msg_flags & MSG_TRUNC) || segment_[next_] == 0 || offset_ >= total) {
      ++next_;
      offset_ = 0;
      continue;
    }
    // The last datagram may be shorter: with 58157 bytes in segments of 1452, offset 58080 leaves
    // 77.
    const size_t length = std::min(segment_[next_], total - offset_);
    if (length <= buffers[n].size()) {
      std::memcpy(buffers[n].data(), area_.get() + next_ * kMessageSize + offset_, length);
      sizes[n] = length;
      endpoints[n] = senders_[next_];
      ++n;
    }
    // Advances even when the datagram was too large for its buffer, so the next one starts at its
    // proper border and reuses that buffer.
    offset_ += length;
    if (offset_ >= total) {
      ++next_;
      offset_ = 0;
    }
  }
  return n;
}

Result<size_t> CoalescedReads::Receive(int fd, std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes,
                                       std::span<Endpoint> endpoints) {
  const size_t limit = std::min({buffers.size(), sizes.size(), endpoints.size()});
  size_t n = 0;
  for (;;) {
    n += Cut(buffers.subspan(n), sizes.subspan(n), endpoints.subspan(n));
    // Read refills area_ from the start, so it may run only when nothing is pending.
    if (n == limit || Pending()) return n;
    // Everything read is handed out or dropped and there is room: read on,
    // so that a short batch means the socket had nothing more (the device
    // then has time to decrypt it itself).
    Result<size_t> read = Read(fd);
    if (!read) {
      // What was handed out goes first; a lasting error comes back next call.
      if (n > 0) return n;
      return Fail(read.error());
    }
    if (*read == 0) return n;
  }
}

}  // namespace korvel::wireguard
