/*
 * Checks the descriptor flags, the assigned port and the bind error against real kernel sockets.
 */
#include "engine/internal/bind/udp_socket.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace korvel::engine::internal::bind {
namespace {

TEST(UdpSocketTest, OpensNonBlockingCloseOnExecSockets) {
  // On a host without IPv6 the first pass ends up on an IPv4 socket too, and the same expectations
  // hold for it.
  for (bool dualStack : {true, false}) {
    auto socket = OpenUDPSocket(0, dualStack);
    ASSERT_TRUE(socket) << socket.error().What();
    EXPECT_NE(::fcntl(socket->get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(socket->get(), F_GETFL) & O_NONBLOCK, 0);
    auto port = LocalPort(socket->get());
    ASSERT_TRUE(port);
    EXPECT_NE(*port, 0);
  }
}

TEST(UdpSocketTest, PortInUseIsNamed) {
  // Port 0 gets a free port from the kernel; first must stay in scope, since closing it would
  // release the port.
  auto first = OpenUDPSocket(0, /*dual_stack=*/false);
  ASSERT_TRUE(first);
  const uint16_t port = *LocalPort(first->get());
  auto second = OpenUDPSocket(port, /*dual_stack=*/false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().What(), fmt::format("listen udp 0.0.0.0:{}: address already in use", port));
  // A dual-stack socket takes the IPv4 port too, so it cannot share it either.
  EXPECT_FALSE(OpenUDPSocket(port));
}

}  // namespace
}  // namespace korvel::engine::internal::bind
