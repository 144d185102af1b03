/*
 * Echoes test requests on a UDP socket from one worker thread, turning each request into its
 * response in the receive buffer. The thread starts only after a successful bind and runs until
 * the destructor stops it; the counter and the real-time flag are atomic because other threads
 * read them meanwhile.
 */
#include "tests/e2e/named_org/magic_responder.h"

#include "tests/e2e/named_org/another_machine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <string_view>

namespace korvel::e2e {
namespace {

// Both words are 15 bytes, so writing one over the other leaves the token behind it in place.
constexpr std::string_view kRequest = "KORVEL_TEST_REQ";
constexpr std::string_view kResponse = "KORVEL_TEST_RSP";
constexpr size_t kToken = 8;

}  // namespace

MagicResponder::MagicResponder(const std::string& ip, uint16_t port)
    : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (socket_.get() < 0 || inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1 ||
      ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    socket_.Reset();
    return;
  }
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

MagicResponder::~MagicResponder() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void MagicResponder::Serve(std::stop_token stop) {
  realtime_ = RunAsAnotherMachine();
  while (!stop.stop_requested()) {
    pollfd pfd{socket_.get(), POLLIN, 0};
    // A timeout or an error leads back to the stop check, at most about 20 ms later.
    if (::poll(&pfd, 1, 20) <= 0) continue;
    for (;;) {
      uint8_t buffer[2048];
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      ssize_t n = ::recvfrom(socket_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &length);
      if (n <= 0) break;
      // Exactly 15 + 8 = 23 bytes; the length is tested first, so the comparison reads only
      // received bytes.
      const bool request = static_cast<size_t>(n) == kRequest.size() + kToken &&
                           std::memcmp(buffer, kRequest.data(), kRequest.size()) == 0;
      if (!request) continue;
      std::memcpy(buffer, kResponse.data(), kResponse.size());
      if (::sendto(socket_.get(), buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), length) == n) {
        ++answered_;
      }
    }
  }
}

}  // namespace korvel::e2e
