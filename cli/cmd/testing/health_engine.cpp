/*
 * Binds and listens in the parent, then forks a child that answers connection after connection
 * with one fixed reply. As the socket listens before the fork, a client can connect as soon as
 * Start returns and waits in the backlog until the child accepts. The object owns the child's pid
 * until Kill or destruction ends and reaps it.
 */
#include "cli/cmd/testing/health_engine.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "lib/fsutil/unique_fd.h"

namespace korvel::cli::cmd::testing {

namespace {

// Content-Length must match the body: {"status":"ok"} is 15 bytes.
constexpr char kReply[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
    "{\"status\":\"ok\"}";

// Runs in the forked child of a threaded test process: system calls only.
[[noreturn]] void Serve(int listener) {
  while (true) {
    const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    char request[4096];
    (void)!read(conn, request, sizeof request);
    (void)!write(conn, kReply, sizeof kReply - 1);
    close(conn);
  }
}

}  // namespace

Result<HealthEngine> HealthEngine::Start(const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero: a 108-byte sun_path holds at most 107
  // characters.
  if (socket_path.size() >= sizeof address.sun_path) return Failf("socket path too long: {}", socket_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  fsutil::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return Fail(ErrnoError(errno));
  // bind refuses a path that exists, even a socket file left by a killed engine.
  unlink(socket_path.c_str());
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), 16) != 0) {
    return Fail(Wrapf(ErrnoError(errno), "listen on {}", socket_path));
  }
  const pid_t pid = fork();
  if (pid < 0) return Fail(ErrnoError(errno));
  // Serve never returns, so the child cannot run on into the test's code.
  if (pid == 0) Serve(listener.get());
  return HealthEngine(pid);
}

HealthEngine::HealthEngine(HealthEngine&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

HealthEngine::~HealthEngine() { Kill(); }

void HealthEngine::Kill() {
  // Also keeps kill from getting 0 or -1, which address whole groups of processes.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace korvel::cli::cmd::testing
