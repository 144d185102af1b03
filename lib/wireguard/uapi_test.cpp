/*
 * Runs UapiOpen and UapiListener against real unix sockets under a temporary directory. The first
 * test follows one socket from opening through a client connection to Close, checking file modes
 * on the way and that a blocked Accept is woken. The second opens the same name repeatedly to tell
 * a live socket from a stale file.
 */
#include "lib/wireguard/uapi.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::wireguard {
namespace {

class UapiTest : public ::testing::Test {
 protected:
  static mode_t Mode(const std::string& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    // The mask drops the file type bits, so the result compares directly with values such as 0700.
    return info.st_mode & 07777;
  }

  static fsutil::UniqueFd Connect(const std::string& path) {
    fsutil::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is held back, so sun_path stays terminated even
    // if the path is cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd.Reset();
    return fd;
  }

  test_paths::TempDir root_{"korvel-uapi-"};
  // Initialised from root_, so it has to be declared after it.
  std::string folder_ = root_.Path("wireguard");
};

TEST_F(UapiTest, PrivateFolderAndSocketAcceptAndClose) {
  auto socket = UapiOpen("wgt0", folder_);
  ASSERT_TRUE(socket) << socket.error().What();
  const std::string path = folder_ + "/wgt0.sock";
  EXPECT_EQ(Mode(folder_), 0700u);
  EXPECT_EQ(Mode(path), 0600u);

  auto listener = UapiListener::Listen(std::move(*socket));
  ASSERT_TRUE(listener);
  fsutil::UniqueFd client = Connect(path);
  ASSERT_TRUE(client);
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->valid());

  std::thread waiter([&] {
    auto next = (*listener)->Accept();
    EXPECT_FALSE(next);
    EXPECT_TRUE(next.error().Is(ErrorCode::kClosed));
  });
  // Gives the waiter time to block in Accept, so that Close most likely has to wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  (*listener)->Close();
  waiter.join();
  EXPECT_FALSE(std::filesystem::exists(path)) << "closing removes the socket file";
}

TEST_F(UapiTest, RefusesALiveSocketAndReplacesAStaleOne) {
  auto first = UapiOpen("wgt1", folder_);
  ASSERT_TRUE(first);
  auto second = UapiOpen("wgt1", folder_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().What(), "failed to listen on UAPI socket: address already in use");
  first->Reset();  // the file stays behind, nobody listens
  EXPECT_TRUE(UapiOpen("wgt1", folder_));
  // A name that would climb out of the folder is refused.
  EXPECT_FALSE(UapiOpen("../evil", folder_));
}

}  // namespace
}  // namespace korvel::wireguard
