// The send side of SharedBind: obfuscate each WireGuard message and write the
// batch with one multi-message send where the kernel takes it.
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "engine/internal/bind/shared_bind.h"
#include "engine/internal/obfs/obfs.h"

namespace korvel::engine::internal::bind {
namespace {

// Per send thread, so the obfuscation copies reuse their memory from batch to batch.
struct SendScratch {
  std::vector<std::vector<uint8_t>> copies;
  std::vector<iovec> iovecs;
  std::vector<mmsghdr> messages;
};

}  // namespace

Status SharedBind::Send(std::span<const std::span<const uint8_t>> buffers, const wireguard::Endpoint& endpoint) {
  if (IsClosed()) return Fail(ClosedConnectionError());
  if (!endpoint.IsValid()) return Failf("could not extract destination address from endpoint");
  std::shared_ptr<OsSocket> socket = CurrentSocket();
  if (!socket) return Fail(ClosedConnectionError());

  thread_local SendScratch scratch;
  const size_t n = buffers.size();
  if (scratch.copies.size() < n) scratch.copies.resize(n);
  scratch.iovecs.resize(n);
  scratch.messages.resize(n);
  sockaddr_storage address{};
  const socklen_t addressLength = endpoint.ToSockaddr(address, socket->is_v6());
  for (size_t i = 0; i < n; ++i) {
    std::span<const uint8_t> datagram = obfs::Obfuscate(*cipher_, buffers[i], scratch.copies[i]);
    scratch.iovecs[i] = {const_cast<uint8_t*>(datagram.data()), datagram.size()};
    scratch.messages[i] = {};
    scratch.messages[i].msg_hdr.msg_name = &address;
    scratch.messages[i].msg_hdr.msg_namelen = addressLength;
    scratch.messages[i].msg_hdr.msg_iov = &scratch.iovecs[i];
    scratch.messages[i].msg_hdr.msg_iovlen = 1;
  }

  size_t sent = 0;
  while (sent < n) {
    if (socket->IsShut()) return Fail(ClosedConnectionError());
    int count = ::sendmmsg(socket->fd(), scratch.messages.data() + sent, static_cast<unsigned>(n - sent),
                           MSG_NOSIGNAL);
    if (count > 0) {
      sent += static_cast<size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      socket->WaitWritable();
      continue;
    }
    if (socket->IsShut()) return Fail(ClosedConnectionError());
    return Fail(Wrapf(ErrnoError(errno), "write udp {}", endpoint.ToString()));
  }
  return {};
}

}  // namespace korvel::engine::internal::bind
