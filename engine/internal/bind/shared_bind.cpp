/*
 * Holds the life of the shared socket: creation, counting of its holders, replacement under a
 * running tunnel, and the final close. Users copy the socket's shared_ptr under mu_ and work on
 * the copy without the lock, while CloseSocket, Rebind and CloseBind move it out under mu_ and
 * retire it after unlocking. A null udpConn_ therefore means either rebinding or closed. CloseBind
 * sets closed_ before it takes mu_, so a check of closed_ under mu_ settles whether a swap or the
 * close comes first.
 */
#include "engine/internal/bind/shared_bind.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "engine/internal/logger/logger.h"
#include "engine/internal/bind/session.h"
#include "engine/internal/obfs/key.h"
#include "engine/internal/obfs/obfs.h"

namespace korvel::engine::internal::bind {

Result<std::shared_ptr<SharedBind>> SharedBind::New(fsutil::UniqueFd udpConn,
                                                    SharedBindOptions options) {
  if (!udpConn) return Failf("udpConn cannot be nil");
  std::shared_ptr<const obfs::SM4Cipher> cipher = options.cipher;
  // Settled before the socket is adopted, so a missing key ends New with no bind made.
  if (!cipher) {
    auto processCipher = obfs::ProcessCipher();
    if (!processCipher) return Fail(processCipher.error());
    cipher = *processCipher;
  }
  auto socket = OsSocket::Adopt(std::move(udpConn), options.udp_offloads);
  if (!socket) return Fail(socket.error());
  fsutil::UniqueFd closeEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!closeEvent) return Fail(Wrap(ErrnoError(errno), "failed to create eventfd"));
  return std::shared_ptr<SharedBind>(
      new SharedBind(std::move(*socket), std::move(options), std::move(cipher), std::move(closeEvent)));
}

// The initialisers read options_ and udpConn_, so both must stay declared before the members built
// from them.
SharedBind::SharedBind(std::shared_ptr<OsSocket> socket, SharedBindOptions options,
                       std::shared_ptr<const obfs::SM4Cipher> cipher, fsutil::UniqueFd closeEvent)
    : options_(std::move(options)),
      cipher_(std::move(cipher)),
      magicLimiter_(options_.magic_reply_limits),
      udpConn_(std::move(socket)),
      port_(udpConn_->port()),
      closeEvent_(std::move(closeEvent)) {}

SharedBind::~SharedBind() {
  // Nobody can use the socket any more; shut it so its close is immediate.
  if (udpConn_) udpConn_->Shutdown();
}

void SharedBind::AddRef() { refCount_.fetch_add(1, std::memory_order_acq_rel); }

int32_t SharedBind::GetRefCount() const { return refCount_.load(std::memory_order_acquire); }

bool SharedBind::IsClosed() const { return closed_.load(std::memory_order_acquire); }

uint16_t SharedBind::Port() const {
  std::shared_lock lock(mu_);
  return port_;
}

Status SharedBind::Release() {
  // fetch_sub returns the value before the subtraction: 2 gives count 1 and keeps the bind, 1
  // gives 0 and closes it, 0 gives -1 and is reset.
  int32_t count = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) return CloseBind();
  if (count < 0) {
    refCount_.store(0, std::memory_order_release);
    return Failf("SharedBind reference count went negative");
  }
  return {};
}

Status SharedBind::CloseBind() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(closeEvent_.get(), &one, sizeof(one));
  std::shared_ptr<OsSocket> socket;
  {
    // Notifying under mu_ leaves no gap in which a waiter has checked closed_ but not yet gone to
    // sleep.
    std::unique_lock lock(mu_);
    socket = std::move(udpConn_);
    rebindingCond_.notify_all();
  }
  if (!socket) return {};
  return RetireSocket(std::move(socket));
}

std::shared_ptr<OsSocket> SharedBind::CurrentSocket() const {
  std::shared_lock lock(mu_);
  return udpConn_;
}

Status SharedBind::RetireSocket(std::shared_ptr<OsSocket> socket) {
  std::shared_ptr<SocketClosed> closed = socket->closed();
  socket->Shutdown();
  // Our own reference has to go before the wait, since it too would keep the descriptor open until
  // the time-out.
  socket.reset();
  // No value means the time ran out, which counts as success.
  std::optional<int> closeErrno = closed->WaitFor(options_.socket_release_timeout);
  // A thread still inside the socket after the time-out closes it on its way out.
  if (closeErrno && *closeErrno != 0) return Fail(Wrap(ErrnoError(*closeErrno), "failed to close UDP socket"));
  return {};
}

Result<uint16_t> SharedBind::CloseSocket() {
  std::shared_ptr<OsSocket> socket;
  uint16_t port = 0;
  {
    std::unique_lock lock(mu_);
    if (IsClosed()) return Failf("bind is closed");
    rebinding_ = true;
    port = port_;
    // On a second call this is already null, and the port remembered in port_ is returned.
    socket = std::move(udpConn_);
  }
  if (socket) {
    logger::Debug("Closing UDP connection to release port {} (rebinding)", port);
    // Receive threads in this socket see it shut, find the bind rebinding and wait.
    if (auto closed = RetireSocket(std::move(socket)); !closed) return Fail(closed.error());
  }
  return port;
}

Status SharedBind::Rebind(fsutil::UniqueFd newConn) {
  if (!newConn) return Failf("newConn cannot be nil");
  std::shared_ptr<OsSocket> old;
  uint16_t port = 0;
  {
    std::unique_lock lock(mu_);
    if (IsClosed()) return Failf("bind is closed");
    // Adopted before anything changes, so a failure leaves the old socket and rebinding_ as they
    // were.
    auto socket = OsSocket::Adopt(std::move(newConn), options_.udp_offloads);
    if (!socket) return Fail(socket.error());
    if (udpConn_) logger::Debug("Closing old UDP connection during rebind");
    old = std::move(udpConn_);
    udpConn_ = std::move(*socket);
    port = port_ = udpConn_->port();
    rebinding_ = false;
    rebindingCond_.notify_all();
  }
  logger::Info("Rebound UDP socket to port {}", port);
  logger::Debug("Rebind complete, waiting receive tasks signalled");
  // Outside mu_, because this can wait up to socket_release_timeout. An error here is the old
  // socket's; the new one is already in use.
  if (old) return RetireSocket(std::move(old));
  return {};
}

Result<size_t> SharedBind::WriteToUDP(std::span<const uint8_t> bytes, const wireguard::Endpoint& to,
                                      bool waitWritable) {
  if (IsClosed()) return Fail(ClosedConnectionError());
  std::shared_ptr<OsSocket> socket = CurrentSocket();
  if (!socket) return Fail(ClosedConnectionError());
  return socket->SendTo(bytes, to, waitWritable);
}

void SharedBind::WaitWritable() const {
  if (std::shared_ptr<OsSocket> socket = CurrentSocket(); socket && !IsClosed()) socket->WaitWritable();
}

void SharedBind::SetMagicResponseCallback(MagicResponseCallback callback) {
  if (callback) {
    // Swaps a pointer only: a thread that loaded the earlier callback keeps it alive through its
    // own reference.
    magicResponseCallback_.store(std::make_shared<const MagicResponseCallback>(std::move(callback)));
  } else {
    magicResponseCallback_.store(nullptr);
  }
}

}  // namespace korvel::engine::internal::bind
