// What one Open of SharedBind hands out: the state of its receive functions.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "engine/internal/bind/shared_bind.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::engine::internal::bind {

struct SharedBind::Session {
  // Signalled once when the device closes this Open; pollers wake at once.
  fsutil::UniqueFd stop;
  std::atomic<bool> stopped{false};

  // Calls of the receive functions in progress; Close waits for none.
  std::mutex activeMu;  // guards active; leaf lock
  std::condition_variable idle;
  int active = 0;

  // Message records of the batch read, made once per Open and reused: the
  // socket receive function is called by one device thread at a time.
  std::array<mmsghdr, kBatchSize> messages{};
  std::array<iovec, kBatchSize> iovecs{};
  std::array<sockaddr_storage, kBatchSize> addresses{};

  // Each datagram placed in the caller's buffers by the last read.
  struct Datagram {
    size_t length = 0;       // as sent; more than was placed when cut short
    bool truncated = false;  // larger than the caller's buffer
    size_t message = 0;      // the message it came in, whose sender it has
  };
  std::array<Datagram, kBatchSize> datagrams{};

  // Reads on a coalescing socket: whole messages land here and are cut into
  // the caller's buffers, datagram by datagram; what does not fit waits for the
  // next call, before anything new is read.
  struct Coalesced {
    static constexpr size_t kMessages = 16;
    static constexpr size_t kMessageSize = 65536;  // more than any UDP payload
    static constexpr size_t kControlSize = CMSG_SPACE(sizeof(int));

    std::unique_ptr<uint8_t[]> area;  // kMessages * kMessageSize bytes, made on first use
    std::array<std::array<uint8_t, kControlSize>, kMessages> control{};
    std::array<size_t, kMessages> segment{};  // each message's datagram size
    size_t messages = 0;  // messages of the last read
    size_t next = 0;      // the first of them not handed out whole
    size_t offset = 0;    // bytes of it handed out

    bool Pending() const { return next < messages; }
  };
  Coalesced coalesced;
};

}  // namespace korvel::engine::internal::bind
