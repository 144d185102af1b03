#include "engine/client/data_plane.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "engine/websocket/client_test_support.h"
#include "lib/task/thread_limit_test_support.h"
#include "lib/wireguard/testing/channel.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::engine::client {
namespace {

using websocket::LogCapture;

fsutil::UniqueFd Connect(const std::string& path) {
  fsutil::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd.Reset();
  return fd;
}

// What the server sends until it closes the connection, sends `until`, or
// 20 s pass.
std::string Read(int fd, std::string_view until = {}) {
  std::string text;
  char buffer[512];
  while (until.empty() || text.find(until) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20'000) != 1) return text + "<no end>";
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// A host out of threads: without its accept thread the device is not served
// and its socket goes; a connection whose thread is refused is closed at
// once; both with an error line, and the next connection is served.
TEST(UapiServerTest, RefusedThreadsNeverEndTheProcess) {
  test_paths::TempDir root("korvel-uapi-server-");
  const std::string folder = root.Path("wireguard");
  ::chmod(root.path().c_str(), 0755);  // the limit's own user must reach the sockets
  task::testing::ExpectChildSucceeds([&] {
    LogCapture::Get().Clear();
    auto network = wireguard::testing::ChannelNetwork::Create();
    auto device = wireguard::Device::Create(std::make_shared<wireguard::testing::ChannelTun>(),
                                            network->NewBind(*wireguard::IpAddress::Parse("192.0.2.1")));
    // Up now, with its threads: the TUN's up event then starts none.
    if (!device->Up()) return 13;
    auto listen = [&](const std::string& name) -> std::unique_ptr<wireguard::UapiListener> {
      auto socket = wireguard::UapiOpen(name, folder);
      if (!socket) return nullptr;
      auto listener = wireguard::UapiListener::Listen(std::move(*socket));
      if (!listener) return nullptr;
      ::chmod(folder.c_str(), 0755);
      ::chmod((folder + "/" + name + ".sock").c_str(), 0666);
      return std::move(*listener);
    };
    auto unserved_listener = listen("wgt0");
    auto served_listener = listen("wgt1");
    if (!unserved_listener || !served_listener) return 1;

    if (!task::testing::LimitThreads(0)) return 2;
    UapiServer unserved(std::move(unserved_listener), device);
    if (!LogCapture::Get().Contains("Not serving UAPI: failed to start thread UAPI accept")) return 3;
    if (Connect(folder + "/wgt0.sock")) return 4;

    if (!task::testing::UnlimitThreads()) return 5;
    UapiServer served(std::move(served_listener), device);
    if (!task::testing::LimitThreads(0)) return 6;
    fsutil::UniqueFd refused = Connect(folder + "/wgt1.sock");
    if (!refused) return 7;
    if (!Read(refused.get()).empty()) return 8;
    if (!LogCapture::Get().Contains("Refusing a UAPI connection: failed to start thread UAPI connection")) return 9;

    if (!task::testing::UnlimitThreads()) return 10;
    fsutil::UniqueFd next = Connect(folder + "/wgt1.sock");
    if (!next || ::write(next.get(), "get=1\n\n", 7) != 7) return 11;
    if (Read(next.get(), "errno=0\n\n").find("errno=0\n\n") == std::string::npos) return 12;
    served.Close();
    return 0;
  });
}

}  // namespace
}  // namespace korvel::engine::client
