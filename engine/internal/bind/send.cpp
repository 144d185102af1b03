// The send side of SharedBind: obfuscate each WireGuard message and write the
// batch with one multi-message send where the kernel takes it.
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "engine/internal/bind/shared_bind.h"
#include "engine/internal/obfs/obfs.h"
#include "lib/wireguard/udp_segment.h"

namespace korvel::engine::internal::bind {
namespace {

// Per send thread, so the obfuscation copies reuse their memory from batch to batch.
struct SendScratch {
  std::vector<std::vector<uint8_t>> copies;
  std::vector<std::span<const uint8_t>> datagrams;
  wireguard::SegmentedBatch batch;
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
  scratch.datagrams.resize(n);
  sockaddr_storage address{};
  const socklen_t addressLength = endpoint.ToSockaddr(address, socket->is_v6());
  // Obfuscation works datagram by datagram; runs of equal sizes then leave in
  // segmented messages, cut back into the same datagrams by the kernel.
  for (size_t i = 0; i < n; ++i) scratch.datagrams[i] = obfs::Obfuscate(*cipher_, buffers[i], scratch.copies[i]);
  scratch.batch.Plan(scratch.datagrams, address, addressLength, socket->segmentation().enabled());
  auto status = scratch.batch.Send(socket->fd(), MSG_NOSIGNAL, socket->segmentation(), [&] {
    if (!socket->IsShut()) socket->WaitWritable();
    return !socket->IsShut();
  });
  if (!status) {
    if (socket->IsShut()) return Fail(ClosedConnectionError());
    return Fail(Wrapf(status.error(), "write udp {}", endpoint.ToString()));
  }
  return {};
}

}  // namespace korvel::engine::internal::bind
