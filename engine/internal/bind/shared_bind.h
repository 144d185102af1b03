// SharedBind: the one UDP socket of a tunnel run.
//
// WireGuard, hole punching and the endpoint tester all send from this socket,
// so a hole punched for the port is a hole WireGuard can use. Outgoing
// WireGuard messages are obfuscated; the engine's own datagrams (hole punches,
// magic tests) go out raw through WriteToUDP. Each received datagram is
// classified before WireGuard sees it:
//   1. empty: dropped;
//   2. magic test request (23+ bytes starting "KORVEL_TEST_REQ"): answered at
//      once with "KORVEL_TEST_RSP" and the request's 8 bytes, within the
//      reply rate limits, and consumed;
//   3. magic test response: handed to the magic response callback, consumed;
//   4. obfuscated WireGuard message: restored in place;
//   5. anything else: delivered as received.
//
// Holders are counted: New gives the engine its reference (count 1), and each
// WireGuard device gets a bind of its own from NewDeviceBind, which takes one
// more and gives it back once, when that device closes. The last Release
// closes the bind for good. CloseSocket and Rebind swap the operating-system
// socket underneath while WireGuard's receive threads wait.
//
// Lock order: mu_ is a leaf, held only to take or swap the current socket and
// to wait for a rebind, never across a send, a receive or a callback.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string_view>

#include "engine/internal/bind/magic_limiter.h"
#include "engine/internal/bind/os_socket.h"
#include "engine/internal/obfs/sm4.h"
#include "lib/errors/errors.h"
#include "lib/wireguard/conn.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::engine::internal::bind {

inline constexpr std::string_view kMagicRequestMarker = "KORVEL_TEST_REQ";
inline constexpr std::string_view kMagicResponseMarker = "KORVEL_TEST_RSP";
inline constexpr size_t kMagicPacketSize = 23;  // marker and 8 echoed bytes
inline constexpr size_t kMagicTokenSize = 8;

// Receives the sender and the 8 echoed bytes of a magic test response. Runs on
// a receive thread: it must be quick and must not call Rebind or Release. The
// bytes are valid only during the call.
using MagicResponseCallback =
    std::function<void(const wireguard::Endpoint& sender, std::span<const uint8_t, kMagicTokenSize> echoed)>;

struct SharedBindOptions {
  MagicReplyLimits magic_reply_limits;
  // The obfuscation cipher; none means the process-wide one.
  std::shared_ptr<const obfs::SM4Cipher> cipher;
  // How long CloseSocket and the final close wait for threads still inside a
  // socket call to leave it, so that its port is free when they return.
  std::chrono::milliseconds socket_release_timeout{5000};
  // Segmented sends and coalesced reads where the kernel has them; off keeps
  // one datagram per message both ways (tests, comparisons).
  bool udp_offloads = true;
};

class SharedBind : public std::enable_shared_from_this<SharedBind> {
 public:
  static constexpr size_t kBatchSize = 128;

  // Wraps an open UDP socket (see OpenUDPSocket) with a reference count of 1.
  // Errors: "udpConn cannot be nil" for no socket; the obfuscation key's error
  // when the process has no valid key, so no tunnel runs unobfuscated.
  static Result<std::shared_ptr<SharedBind>> New(fsutil::UniqueFd udpConn,
                                                 SharedBindOptions options = {});
  ~SharedBind();
  SharedBind(const SharedBind&) = delete;
  SharedBind& operator=(const SharedBind&) = delete;

  // The bind to give one WireGuard device. It takes a reference now and drops
  // it once: in its Release, which the device calls at its final close, or
  // when it is destroyed without one. Its Close only stops the receive
  // functions of its own last Open; the socket stays for everyone else.
  std::shared_ptr<wireguard::Bind> NewDeviceBind();

  void AddRef();
  int32_t GetRefCount() const;
  bool IsClosed() const;
  // Drops one reference; the one that brings the count to 0 closes the bind
  // (the socket's close error is its result). Below zero the count is reset to
  // 0 and "SharedBind reference count went negative" returned.
  Status Release();

  // Closes only the operating-system socket and enters rebinding: receive
  // functions wait for Rebind, sends fail with the closed-connection error.
  // Returns the port it had, free again on return (unless a thread stayed in
  // the socket longer than socket_release_timeout). "bind is closed" after close.
  Result<uint16_t> CloseSocket();
  // Adopts a new socket (any port, dual-stack or IPv4) and wakes the waiting
  // receive functions; when this fails the new socket is closed and the bind
  // stays as it was. Errors: "newConn cannot be nil", "bind is closed".
  Status Rebind(fsutil::UniqueFd newConn);

  // Writes bytes raw, never obfuscated: hole punches and magic datagrams.
  // Waits while the send buffer is full unless told not to: then 0 when it
  // is full. The closed-connection error when closed or between CloseSocket
  // and Rebind.
  Result<size_t> WriteToUDP(std::span<const uint8_t> bytes, const wireguard::Endpoint& to,
                            bool waitWritable = true);
  // Returns once the current socket has room to send, or there is none.
  void WaitWritable() const;
  // Stores the callback for magic test responses; an empty one clears it.
  void SetMagicResponseCallback(MagicResponseCallback callback);

  // The local port of the current socket (the last one during a rebind).
  uint16_t Port() const;

  // Whether every datagram that reached the current socket before `t` has
  // been handled (a magic response handed to its callback): by the kernel's
  // arrival stamps, a datagram that came at or after `t` has been handled,
  // or nothing waits to be read and no receive call holds datagrams it took.
  // False while a busy machine keeps the receive thread from datagrams that
  // came in time, however full the socket stays. True between sockets and
  // once closed.
  bool HandledArrivalsBefore(std::chrono::steady_clock::time_point t) const;

  // The state of one Open's receive functions (session.h); internal.
  struct Session;

 private:
  class DeviceBind;

  SharedBind(std::shared_ptr<OsSocket> socket, SharedBindOptions options,
             std::shared_ptr<const obfs::SM4Cipher> cipher, fsutil::UniqueFd closeEvent);

  // The bind slots, reached through DeviceBind.
  Result<std::pair<wireguard::Bind::Opened, std::shared_ptr<Session>>> Open();
  void StopSession(Session& session);
  Status Send(std::span<const std::span<const uint8_t>> buffers, const wireguard::Endpoint& endpoint);

  // The two receive functions of an Open.
  Result<size_t> ReceiveFromSocket(Session& session, std::span<const std::span<uint8_t>> buffers,
                                   std::span<size_t> sizes, std::span<wireguard::Endpoint> endpoints);
  Result<size_t> ReceiveFromQueue(Session& session);
  // Reads one batch from socket into buffers, sizes and senders (receives are
  // never shorter than asked), or hands out what is left of the last coalesced
  // read first; the datagram count (size 0 for one to drop) or the read error.
  // The session holds what it read until Handled.
  Result<size_t> ReadBatch(const OsSocket& socket, Session& session, std::span<const std::span<uint8_t>> buffers,
                           std::span<size_t> sizes, std::span<wireguard::Endpoint> endpoints);
  // What the session read is classified: unless a coalesced read still has
  // datagrams to hand out, their arrival counts as handled and the session
  // holds none.
  void Handled(Session& session);
  // Classifies the datagrams just read; moves those for WireGuard to the front.
  size_t Classify(size_t count, std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes,
                  std::span<wireguard::Endpoint> endpoints);
  void AnswerMagicRequest(std::span<const uint8_t> request, const wireguard::Endpoint& sender);
  void HandleMagicResponse(std::span<const uint8_t> response, const wireguard::Endpoint& sender);
  // Waits until rebinding ends, the bind closes or the session stops.
  void WaitForRebind(const Session& session);

  std::shared_ptr<OsSocket> CurrentSocket() const;
  // Shuts a socket that was taken out down and waits for its descriptor to close.
  Status RetireSocket(std::shared_ptr<OsSocket> socket);
  Status CloseBind();

  const SharedBindOptions options_;
  const std::shared_ptr<const obfs::SM4Cipher> cipher_;
  MagicReplyLimiter magicLimiter_;

  // Lock order: leaf. Guards udpConn_, port_ and rebinding_; rebindingCond_ waits on it.
  mutable std::shared_mutex mu_;
  std::shared_ptr<OsSocket> udpConn_;
  uint16_t port_ = 0;
  bool rebinding_ = false;
  std::condition_variable_any rebindingCond_;

  std::atomic<int32_t> refCount_{1};
  std::atomic<bool> closed_{false};
  fsutil::UniqueFd closeEvent_;  // eventfd, signalled once when the bind closes
  std::atomic<std::shared_ptr<const MagicResponseCallback>> magicResponseCallback_;

  // For HandledArrivalsBefore: the latest arrival among the datagrams
  // handled (steady clock, nanoseconds), and the sessions holding datagrams
  // taken off the socket and not yet handled.
  std::atomic<int64_t> handledArrival_{0};
  std::atomic<int> holding_{0};
};

}  // namespace korvel::engine::internal::bind
