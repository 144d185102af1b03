// What one Open of SharedBind hands out: the state of its receive functions.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "engine/internal/bind/shared_bind.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/wireguard/udp_segment.h"

namespace korvel::engine::internal::bind {

struct SharedBind::Session {
  // Signalled once when the device closes this Open; pollers wake at once.
  fsutil::UniqueFd stop;
  std::atomic<bool> stopped{false};

  // Calls of the receive functions in progress; Close waits for none.
  std::mutex activeMu;  // guards active; leaf lock
  std::condition_variable idle;
  int active = 0;

  // Message records of a plain batch read, made once per Open and reused: the
  // socket receive function is called by one device thread at a time.
  std::array<mmsghdr, kBatchSize> messages{};
  std::array<iovec, kBatchSize> iovecs{};
  std::array<sockaddr_storage, kBatchSize> addresses{};

  // Reads on a coalescing socket; what does not fit the caller's buffers
  // waits for the next call, before anything new is read.
  wireguard::CoalescedReads coalesced;

  // Whether this Open holds datagrams read and not yet handled (counted in
  // the bind's holding_), and when the last of them reached the host
  // (steady clock, nanoseconds). Used by the one thread reading the socket.
  bool holding = false;
  int64_t lastArrival = 0;
};

}  // namespace korvel::engine::internal::bind
