// The local API over real sockets, driven with curl as the commands and other
// local programs would drive it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/api/api.h"
#include "engine/api/listeners.h"
#include "engine/api/profiling.h"
#include "engine/internal/logger/logger.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/task/group.h"
#include "lib/task/thread_limit_test_support.h"
#include "tests/fixtures/paths/temp_dir.h"
#include "tests/fixtures/wait/eventually.h"

// POSIX leaves this declaration to the program. RunProgram hands it to posix_spawnp so that curl
// and setpriv inherit the test's environment.
extern char** environ;

namespace korvel::engine::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace logger = internal::logger;

// An exit_code of -1 stands for a program that gave no exit status: the pipe or the spawn failed,
// or a signal ended it.
struct Output {
  int exit_code = -1;
  std::string text;
};

// Runs a program and returns its exit status and standard output.
Output RunProgram(const std::vector<std::string>& argv) {
  int fds[2];
  // Both ends close on exec. The copy that dup2 makes on standard output does not carry the flag,
  // so it is the one pipe descriptor the program keeps.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  // posix_spawnp wants non-const pointers. They point into argv's strings, which outlive the call.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  Output out;
  char buffer[4096];
  // The parent's write end is already closed, so read returns 0 once the program's copy is gone.
  // Reading comes before waitpid because a program with more output than the pipe holds would
  // block and never exit.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  // A failed spawn leaves no child to wait for. The text is then empty and exit_code stays -1.
  if (rc != 0) return out;
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// A status of 0 means that no reply was found, for instance because curl could not connect.
struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
};

// The last HTTP reply in curl -i output.
Reply ParseReply(const std::string& text) {
  Reply reply;
  // Searching from the end skips interim replies: in "HTTP/1.1 100 Continue" followed by "HTTP/1.1
  // 202 Accepted" the second one is taken.
  size_t start = text.rfind("HTTP/1.1 ");
  if (start == std::string::npos) return reply;
  // "HTTP/1.1 " has 9 characters, so the 3 after it are the code: "HTTP/1.1 202 Accepted" gives
  // 202.
  reply.status = std::stoi(text.substr(start + 9, 3));
  size_t end = text.find("\r\n\r\n", start);
  // Without a blank line end is npos, the length is cut at the end of the text, and everything
  // from the status line on counts as headers.
  reply.headers = text.substr(start, end - start);
  if (end != std::string::npos) reply.body = text.substr(end + 4);
  return reply;
}

// Tests fill this in member order and leave off the tail. An empty body sends neither data nor a
// Content-Type, and an empty as_user runs curl under the test's own uid.
struct CurlCall {
  std::string method;
  std::string path;
  std::string body;
  std::vector<std::string> headers;
  std::vector<std::string> as_user;  // e.g. setpriv ... prefix
};

// Puts the as_user prefix before curl, so that the prefix program switches the uid and then runs
// curl. An empty socket means TCP, and call.path must then be a full URL. The -q has to stay
// curl's first argument, or a curlrc file of the host could change the results.
Reply Curl(const std::string& socket, const CurlCall& call) {
  std::vector<std::string> argv = call.as_user;
  // A body that waits for an invitation that never comes costs 20 s, far
  // from what an invited one takes even on a loaded machine.
  argv.insert(argv.end(), {"curl", "-q", "-s", "-i", "--max-time", "30", "--expect100-timeout", "20"});
  if (!socket.empty()) argv.insert(argv.end(), {"--unix-socket", socket});
  // With "-X HEAD" curl would still wait for the body that Content-Length announces; -I tells it
  // that none follows.
  if (call.method == "HEAD") {
    argv.push_back("-I");
  } else {
    argv.insert(argv.end(), {"-X", call.method});
  }
  // curl would take a value that starts with "@" as the name of a file to send. The JSON bodies
  // here start with "{".
  if (!call.body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", call.body});
  for (const std::string& header : call.headers) argv.insert(argv.end(), {"-H", header});
  // Over the Unix socket the host name only fills the URL and the Host header; the connection goes
  // to the socket path.
  argv.push_back(call.path.starts_with("http") ? call.path : "http://localhost" + call.path);
  return ParseReply(RunProgram(argv).text);
}

bool IsRoot() { return ::geteuid() == 0; }

// Holds the paths, options and flags that the handlers share with the test body. Tests change
// options_ and the handler flags before they call StartSocketAPI. Each test keeps the API in a
// local variable, which is destroyed before the fixture members that the handlers reach through
// this.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (RunProgram({"curl", "--version"}).exit_code != 0) GTEST_SKIP() << "curl is not installed";
    ::chmod(dir_.path().c_str(), 0755);  // other uids must reach the socket
    // Differs from root and from 65534, the uid that stands for a stranger in the tests, so owner,
    // root and stranger can be told apart.
    options_.owner_uid = 4242;
    options_.exit_delay = 100ms;
  }

  // Installs handlers that succeed at once, apart from the hold and slow switches, so the statuses
  // that tests see come from the server's own routing and checks. The handlers are in place before
  // Start, since requests can arrive from then on.
  std::unique_ptr<API> StartSocketAPI() {
    auto api = NewAPISocket(socket_, options_);
    APIHandlers handlers;
    handlers.onConnect = [](const ConnectionRequest&) { return Status{}; };
    handlers.onMetadataChange = [](const MetadataChangeRequest&) { return Status{}; };
    handlers.onExit = [this] {
      // WaitFor returns false when the 10 s pass without reply_seen_. That happens if the server
      // holds its reply back until this handler returns, as the caller cannot set the event before
      // it has the reply.
      if (hold_exit_ && !reply_seen_.WaitFor(10s)) exit_before_reply_ = true;
      // Stored last, so a test that sees a value other than 0 can rely on exit_before_reply_ being
      // final.
      exit_called_at_ = task::Clock::now().time_since_epoch().count();
      return Status{};
    };
    handlers.onRebind = [] { return Status{}; };
    handlers.onPowerMode = [](const PowerModeRequest&) { return Status{}; };
    handlers.onJITConnect = [](const JITConnectionRequest&) { return Status{}; };
    api->SetHandlers(handlers);
    api->SetUserTokenHandler([](const std::string&) { return Status{}; });
    api->SetRoutingRulesHandler([] { return RoutingRulesReport{}; });
    api->SetDiagnosticHandler([this](const task::Context& context) -> Result<DiagnosticReport> {
      // Holds the request open for up to 5 s, and records whether its context was cancelled before
      // that.
      if (slow_diagnose_) {
        diagnose_cancelled_ = context.WaitFor(5s);
        return Failf("gave up");
      }
      return DiagnosticReport{};
    });
    Status started = api->Start();
    // An ASSERT would not compile here, because it returns without a value and this function
    // returns the API.
    EXPECT_TRUE(started.has_value()) << started.error().What();
    return api;
  }

  // Must be declared before socket_, whose initializer calls dir_.Path.
  test_paths::TempDir dir_{"korvel-api-test-"};
  // Nothing in the fixture creates the "run" directory, so a successful Start also shows that the
  // API makes it.
  std::string socket_ = dir_.Path("run/korvel.sock");
  APIOptions options_;
  // Stays 0 until onExit has run. This and the flags below are atomic because handlers run on the
  // server's threads while the test reads and writes them.
  std::atomic<int64_t> exit_called_at_{0};
  // Set by a test of the order: the exit waits until the caller holds its
  // reply (reply_seen_), and tells whether it had to wait that out.
  std::atomic<bool> hold_exit_{false};
  task::Event reply_seen_;
  std::atomic<bool> exit_before_reply_{false};
  std::atomic<bool> slow_diagnose_{false};
  std::atomic<bool> diagnose_cancelled_{false};
};

TEST_F(ServerTest, RoutesOverTheUnixSocket) {
  auto api = StartSocketAPI();
  struct stat info{};
  ASSERT_EQ(::stat(socket_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Each local user may connect to the socket. What a caller may do is decided per request, as
  // OtherUsersGetOnlyHealth checks.
  EXPECT_EQ(info.st_mode & 0777, 0666u);

  struct Case {
    CurlCall call;
    int status;
    const char* body;
  };
  // The rows fix some fine points: a trailing slash makes another path, a token of blanks counts
  // as missing, and power modes are case-sensitive. A wrong method gives 405 on a known path,
  // while an unknown path gives 404.
  const Case cases[] = {
      {{"GET", "/health"}, 200, "{\"status\":\"ok\"}\n"},
      {{"HEAD", "/health"}, 405, ""},
      {{"POST", "/health"}, 405, "Method not allowed\n"},
      {{"GET", "/health/"}, 404, "404 page not found\n"},
      {{"POST", "/connect", R"({"id":"a","secret":"b","endpoint":"c"})"}, 202,
       "{\"status\":\"connection request accepted\"}\n"},
      {{"POST", "/connect", "{}"}, 400, "Missing required fields: id, secret, and endpoint must be provided\n"},
      {{"POST", "/user-token", R"({"userToken":"   "})"}, 400, "userToken is required\n"},
      {{"PUT", "/metadata", R"({"fingerprint":{}})"}, 200, "{\"status\":\"metadata updated\"}\n"},
      {{"POST", "/disconnect"}, 200, "{\"status\":\"disconnect initiated\"}\n"},
      {{"POST", "/rebind"}, 200, "{\"status\":\"socket rebound successfully\"}\n"},
      {{"POST", "/power-mode", R"({"mode":"NORMAL"})"}, 400, "Invalid power mode: must be 'normal' or 'low'\n"},
      {{"POST", "/jit-connect", R"({"resource":"r1"})"}, 202, "{\"status\":\"JIT connection request accepted\"}\n"},
      {{"GET", "/jit-connect"}, 405, "Method not allowed\n"},
      {{"DELETE", "/logs"}, 200, "{\"status\":\"logs cleared\"}\n"},
      {{"GET", "/routing/rules/x"}, 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    Reply reply = Curl(socket_, c.call);
    EXPECT_EQ(reply.status, c.status) << c.call.method << " " << c.call.path;
    EXPECT_EQ(reply.body, c.body) << c.call.method << " " << c.call.path;
  }

  Reply status = Curl(socket_, {"GET", "/status"});
  EXPECT_EQ(status.status, 200);
  EXPECT_THAT(status.headers, HasSubstr("Content-Type: application/json"));
  // The announced length must equal the bytes received, not just be present.
  EXPECT_THAT(status.headers, HasSubstr("Content-Length: " + std::to_string(status.body.size())));
  // The status reply ends with its brace, without the newline that closes the short replies above.
  EXPECT_EQ(status.body.back(), '}');

  Reply head = Curl(socket_, {"HEAD", "/health"});
  EXPECT_THAT(head.headers, HasSubstr("Content-Length: 19"));  // "Method not allowed\n", announced only

  Reply exported = Curl(socket_, {"GET", "/logs/export"});
  EXPECT_THAT(exported.headers, HasSubstr("Content-Disposition: attachment; filename=korvel-client.log"));
}

// Given several URLs of one host, curl keeps its connection open between them if the server allows
// it, so the later requests follow on the same socket.
TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto api = StartSocketAPI();
  Output out = RunProgram({"curl", "-q", "-s", "-i", "--unix-socket", socket_, "http://localhost/health",
                    "http://localhost/status", "http://localhost/health"});
  size_t count = 0;
  // Stepping one past the match keeps find from returning the same position forever.
  for (size_t at = 0; (at = out.text.find("HTTP/1.1 200", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 3u) << out.text;
}

TEST_F(ServerTest, ExitRepliesBeforeTheEngineStops) {
  auto api = StartSocketAPI();
  // Has to be set before the request, because onExit may run as soon as the server has the call.
  hold_exit_ = true;
  Reply reply = Curl(socket_, {"POST", "/exit"});
  // Curl returns only when the reply is complete, so this releases onExit at the earliest moment
  // the caller can know the answer.
  reply_seen_.Set();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"status\":\"shutdown initiated\"}\n");
  // The handler runs on a server thread after the reply, so the test has to poll for it. Once the
  // time is set, exit_before_reply_ is final too.
  ASSERT_TRUE(korvel::testing::Eventually([&] { return exit_called_at_ != 0; }));
  EXPECT_FALSE(exit_before_reply_) << "the engine was told to exit before the caller had its reply";
}

TEST_F(ServerTest, ASecondEngineIsRefusedAndAStaleSocketReplaced) {
  {
    // The inner scope destroys both APIs at its end, which leaves the socket file without a
    // listener for the third start.
    auto first = StartSocketAPI();
    auto second = NewAPISocket(socket_, options_);
    Status refused = second->Start();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().What(),
              "failed to create socket listener: active korvel-client daemon is already listening on " + socket_);
    EXPECT_EQ(Curl(socket_, {"GET", "/health"}).status, 200);  // the first one still serves
  }
  // The first engine is gone but its socket file stays.
  ASSERT_TRUE(std::filesystem::exists(socket_));
  // A bind to an existing path fails with "address already in use", so this start succeeds only if
  // it first gets the leftover file out of the way.
  auto third = StartSocketAPI();
  EXPECT_EQ(Curl(socket_, {"GET", "/health"}).status, 200);
}

// Another engine between its bind and its listen holds the socket's lock:
// a start beside it waits for the lock, and never takes the bound socket for
// a leftover to remove. Once it listens and lets go, the start is refused.
TEST_F(ServerTest, AStartBesideAnotherEnginesBindLeavesItsSocket) {
  // The test binds the socket itself here, so it also has to make the directory that Start would
  // otherwise create.
  std::filesystem::create_directories(std::filesystem::path(socket_).parent_path());
  auto held = LockSocketPath(socket_, 1s);
  ASSERT_TRUE(held) << held.error().What();
  // Plays the other engine. Between bind and listen a connect to this socket is refused, just as
  // with a leftover file, so only the lock tells the two apart.
  fsutil::UniqueFd other(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so that at least one zero byte of the cleared address remains after the copy
  // and ends the path.
  ASSERT_LT(socket_.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_.data(), socket_.size());
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  struct stat bound{};
  ASSERT_EQ(::stat(socket_.c_str(), &bound), 0);

  // The test still holds the lock, so this start has to give up after 100 ms.
  auto beside = CreateSocketListener(socket_, 100ms);
  ASSERT_FALSE(beside.has_value());
  EXPECT_THAT(beside.error().What(), HasSubstr("timed out waiting for the lock"));
  struct stat after{};
  ASSERT_EQ(::stat(socket_.c_str(), &after), 0);
  // A socket that was removed and bound anew would be another file; the same inode shows that this
  // one was left alone.
  EXPECT_EQ(after.st_ino, bound.st_ino);

  // Listening must come before the lock is released. In the other order a start could get the lock
  // while connects are still refused, and take the socket for a leftover.
  ASSERT_EQ(::listen(other.get(), 1), 0);
  held->Reset();
  auto refused = CreateSocketListener(socket_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().What(), HasSubstr("already listening on " + socket_));
}

TEST_F(ServerTest, StartFailures) {
  // The stub has neither a socket path nor an address, so there is nothing for Start to listen on.
  Status stub = NewAPIStub(options_)->Start();
  ASSERT_FALSE(stub.has_value());
  EXPECT_EQ(stub.error().What(), "either socketPath or addr must be provided to start the API server");

  // A regular file stands where the socket's directory should be, so creating the directory fails
  // even for root.
  std::string blocker = dir_.Path("file");
  std::ofstream(blocker) << "x";
  Status bad_dir = NewAPISocket(blocker + "/korvel.sock", options_)->Start();
  ASSERT_FALSE(bad_dir.has_value());
  // Only the start of the message is compared, because the rest comes from the system's error.
  EXPECT_THAT(bad_dir.error().What(), ::testing::StartsWith("failed to create socket listener: failed to create "
                                                            "socket directory: "));

  auto api = StartSocketAPI();
  // Start on an API that is already running is an error, not a silent success.
  Status again = api->Start();
  EXPECT_FALSE(again.has_value());
}

TEST_F(ServerTest, RequestBodiesAreCapped) {
  options_.max_body_bytes = 1024;
  auto api = StartSocketAPI();
  // The body is 9 + 2000 + 2 = 2011 bytes, above the cap of 1024. Its mode is invalid too, so 413
  // instead of 400 shows that the size is judged first.
  std::string big = R"({"mode":")" + std::string(2000, 'x') + R"("})";
  Reply reply = Curl(socket_, {"POST", "/power-mode", big});
  EXPECT_EQ(reply.status, 413);
  // A small body still passes, so the refusal did not disturb the server.
  EXPECT_EQ(Curl(socket_, {"POST", "/power-mode", R"({"mode":"low"})"}).status, 200);
}

TEST_F(ServerTest, LargerBodiesAreInvitedAtOnce) {
  auto api = StartSocketAPI();
  // curl asks "Expect: 100-continue" for bodies over 1 KiB and waits for the
  // invitation (20 s here) before sending anyway.
  std::string body = R"({"id":"a","secret":"b","endpoint":"c","fingerprint":{"pad":")" + std::string(4000, 'x') + "\"}}";
  auto start = task::Clock::now();
  Reply reply = Curl(socket_, {"POST", "/connect", body});
  EXPECT_EQ(reply.status, 202);
  // Waiting out curl's 20 s would overrun this limit by far, while a loaded machine still has
  // ample time.
  EXPECT_LT(task::Clock::now() - start, 10s);
}

// A raw client connection to the socket.
fsutil::UniqueFd Connect(const std::string& path) {
  fsutil::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds, so the zeroed address always keeps its
  // terminator. A longer path would be cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // The empty descriptor tests false, which callers check before they use it.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// Waits for bytes or the end of the stream; "" on time-out, "EOF" at the end.
std::string ReadSome(int fd, std::chrono::milliseconds timeout) {
  pollfd pfd{fd, POLLIN, 0};
  // A failed poll also gives "", the same as a time-out.
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return "";
  char buffer[4096];
  // One read may return just part of a reply, so callers compare no more than its beginning.
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  // A read error, such as a reset connection, counts as the end as well.
  if (n <= 0) return "EOF";
  return std::string(buffer, static_cast<size_t>(n));
}

// One connection sends nothing and the other stops in the middle of its headers; the server has to
// close both by itself.
TEST_F(ServerTest, IdleAndSlowConnectionsTimeOut) {
  options_.io_timeout = 200ms;
  auto api = StartSocketAPI();
  fsutil::UniqueFd idle = Connect(socket_);
  fsutil::UniqueFd slow = Connect(socket_);
  ASSERT_TRUE(idle && slow);
  const char partial[] = "GET /health HTTP/1.1\r\nHost: x\r\n";  // headers never finish
  // The size less one leaves out the string's terminating zero, which is not part of the request.
  ASSERT_GT(::write(slow.get(), partial, sizeof partial - 1), 0);
  auto start = task::Clock::now();
  EXPECT_EQ(ReadSome(idle.get(), 3s), "EOF");
  EXPECT_EQ(ReadSome(slow.get(), 3s), "EOF");
  // Catches a server that closes at once instead of waiting. The bound is below the 200 ms
  // time-out because the connections were opened before start was taken.
  EXPECT_GE(task::Clock::now() - start, 150ms);
}

TEST_F(ServerTest, ConnectionsBeyondTheCapWait) {
  options_.max_connections = 2;
  // Long enough that the first two connections are not closed for idleness while the third is
  // watched: 300 ms and then at most 3 s stay below 5 s.
  options_.io_timeout = 5s;
  auto api = StartSocketAPI();
  fsutil::UniqueFd first = Connect(socket_);
  fsutil::UniqueFd second = Connect(socket_);
  fsutil::UniqueFd third = Connect(socket_);  // queued by the kernel
  ASSERT_TRUE(first && second && third);
  const char request[] = "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // The write succeeds although the server has not accepted the connection; the bytes wait in the
  // socket's buffer.
  ASSERT_GT(::write(third.get(), request, sizeof request - 1), 0);
  EXPECT_EQ(ReadSome(third.get(), 300ms), "");
  // Closing one of the two held connections frees the place that the third is waiting for.
  first.Reset();
  EXPECT_THAT(ReadSome(third.get(), 3s), ::testing::StartsWith("HTTP/1.1 200"));
}

// Another local user opens more connections than the cap and never finishes
// a request; root and the owner still get in at once.
TEST_F(ServerTest, OtherUsersHoldingConnectionsDoNotLockTheOwnerOut) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to connect as another uid";
  auto api = StartSocketAPI();
  constexpr int kHeld = 80;  // more than the 64 connections of the server
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
  // The child writes one byte to ready when its connections are up. It then blocks on hold until
  // the parent closes its end, which keeps the connections open in between.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here: the parent has other threads.
    ::close(ready[0]);
    ::close(hold[1]);  // else the read below never sees the parent close it
    constexpr uid_t kNobody = 65534;
    // The groups go first and the uid last, because a process that has given up root may no longer
    // change its groups. The raw calls affect just this process; the C library's wrappers would
    // try to bring in other threads, which do not exist after fork.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
        ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) {
      ::_exit(2);
    }
    static const char partial[] = "GET /health HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < kHeld; ++i) {
      // The descriptors are never closed in the loop, so all the connections stay open until the
      // child exits.
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
      if (::write(fd, partial, sizeof partial - 1) < 0) ::_exit(4);
    }
    (void)!::write(ready[1], "r", 1);
    char byte;
    (void)!::read(hold[0], &byte, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char byte = 0;
  // If the child fails early, its end of the pipe closes and read returns 0. The test then reports
  // the failure instead of hanging.
  const bool held = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);

  auto start = task::Clock::now();
  // Runs as root while the child still holds its connections.
  Reply status = Curl(socket_, {"GET", "/status"});
  auto took = task::Clock::now() - start;
  ::close(hold[1]);
  int child_status = 0;
  ::waitpid(child, &child_status, 0);
  // Checked only after hold is closed and the child has been reaped, so that a failure here leaves
  // no process behind.
  ASSERT_TRUE(held) << "the other user's connections failed, exit status " << WEXITSTATUS(child_status);
  EXPECT_EQ(status.status, 200);
  EXPECT_LT(took, 3s);
}

TEST_F(ServerTest, ACallerThatHangsUpCancelsItsRequest) {
  slow_diagnose_ = true;
  auto api = StartSocketAPI();
  // After 0.3 s curl exits and its connection closes, while the handler would wait for up to 5 s.
  Output out = RunProgram({"curl", "-q", "-s", "--max-time", "0.3", "--unix-socket", socket_, "http://localhost/diagnose"});
  EXPECT_NE(out.exit_code, 0);  // curl gave up
  // True only if the closed connection cancelled the request's context before the handler's own
  // wait ran out.
  EXPECT_TRUE(korvel::testing::Eventually([&] { return diagnose_cancelled_.load(); }));
}

TEST_F(ServerTest, OtherUsersGetOnlyHealth) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to run curl under other uids";
  if (RunProgram({"setpriv", "--version"}).exit_code != 0) GTEST_SKIP() << "setpriv is not installed";
  auto api = StartSocketAPI();
  // Numeric ids: the host need not have a "nobody" user or a "nogroup" group.
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  // The same number as options_.owner_uid, which is what makes this caller the owner.
  const std::vector<std::string> owner = {"setpriv", "--reuid=4242", "--regid=4242", "--clear-groups"};
  struct Case {
    std::vector<std::string> as;
    const char* method;
    const char* path;
    int status;
  };
  // A stranger gets GET "/health" and nothing else. The refusal comes before routing: HEAD
  // "/health" gives 403 where root gets 405, and a path that does not exist gives 403 rather than
  // 404, so it tells nothing about the routes.
  const Case cases[] = {
      {nobody, "GET", "/health", 200},   {nobody, "GET", "/status", 403},  {nobody, "POST", "/exit", 403},
      {nobody, "HEAD", "/health", 403},  {nobody, "GET", "/logs", 403},    {nobody, "GET", "/missing", 403},
      {owner, "GET", "/status", 200},    {owner, "DELETE", "/logs", 200},  {{}, "GET", "/status", 200},
  };
  for (const Case& c : cases) {
    CurlCall call{c.method, c.path};
    call.as_user = c.as;
    Reply reply = Curl(socket_, call);
    EXPECT_EQ(reply.status, c.status) << (c.as.empty() ? "root" : c.as[1]) << " " << c.method << " " << c.path;
    // A reply to HEAD carries no body to compare.
    if (c.status == 403 && std::string(c.method) != "HEAD") {
      EXPECT_EQ(reply.body, "forbidden\n");
    }
  }
  // The stranger's POST "/exit" must not reach the handler, whatever status it was answered with.
  EXPECT_EQ(exit_called_at_, 0);
}

TEST_F(ServerTest, LoopbackTCPNeedsTheBearerToken) {
  options_.token_path = dir_.Path("korvel-api.token");
  // Only root can give a file to another uid; without root the token file has to belong to the
  // test's own user.
  options_.owner_uid = IsRoot() ? 4242 : ::getuid();
  // Port 0 lets the kernel choose a free port, so parallel runs do not collide; tcp_port() tells
  // which one it was.
  auto api = NewAPI("127.0.0.1:0", options_);
  Status started = api->Start();
  ASSERT_TRUE(started.has_value()) << started.error().What();
  ASSERT_NE(api->tcp_port(), 0);
  const std::string address = fmt::format("127.0.0.1:{}", api->tcp_port());

  struct stat info{};
  ASSERT_EQ(::stat(options_.token_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The owner must be able to read a file with mode 0600, so the file has to belong to that uid
  // and not to the engine's.
  EXPECT_EQ(info.st_uid, *options_.owner_uid);
  std::string token;
  std::getline(std::ifstream(options_.token_path), token);
  ASSERT_EQ(token.size(), 64u);

  std::string base = "http://" + address;
  EXPECT_EQ(Curl("", {"GET", base + "/health"}).status, 200);
  Reply refused = Curl("", {"GET", base + "/status"});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "unauthorized\n");
  EXPECT_EQ(Curl("", {"GET", base + "/status", "", {"Authorization: Bearer " + std::string(64, '0')}}).status, 401);
  // The right token under another scheme is still refused.
  EXPECT_EQ(Curl("", {"GET", base + "/status", "", {"Authorization: Basic " + token}}).status, 401);
  EXPECT_EQ(Curl("", {"GET", base + "/status", "", {"Authorization: Bearer " + token}}).status, 200);
  // No token is sent, yet the answer is 405 and not 401: over TCP the path "/health" is open and
  // its method check applies as usual.
  EXPECT_EQ(Curl("", {"POST", base + "/health"}).status, 405);

  // The token never reaches the log.
  for (const auto& entry : logger::GetRecentLogs(0, "")) EXPECT_EQ(entry.Message.find(token), std::string::npos);
}

TEST_F(ServerTest, TCPOnlyOnLoopback) {
  options_.token_path = dir_.Path("korvel-api.token");
  for (const char* address : {"0.0.0.0:18080", ":18080", "192.0.2.1:80", "[::]:18080", "example.com:80"}) {
    Status refused = NewAPI(address, options_)->Start();
    ASSERT_FALSE(refused.has_value()) << address;
    EXPECT_EQ(refused.error().What(),
              fmt::format("failed to create TCP listener: refusing \"{}\": the local API listens only on loopback "
                          "addresses",
                          address));
  }
  // The address is checked before the token is written, so a refused start leaves no token file.
  EXPECT_FALSE(std::filesystem::exists(options_.token_path));
  // An address without a port is reported as malformed, apart from the refusal of addresses that
  // are not loopback.
  Status malformed = NewAPI("127.0.0.1", options_)->Start();
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().What(), "failed to create TCP listener: invalid address \"127.0.0.1\"");
}

// A client on a connection made beforehand: the request and its reply pass
// without a thread or a process of the caller's.
struct RawConnection {
  fsutil::UniqueFd fd;

  static RawConnection To(const std::string& socket) {
    RawConnection c{fsutil::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // copy adds no terminator; the zeroed address and the byte left free supply it.
    socket.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(c.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) c.fd = {};
    return c;
  }
  // The whole reply to one request; empty when none came within 20 s.
  std::string Call(const std::string& method, const std::string& path) {
    // "Connection: close" makes the end of the stream mark the end of the reply, so each
    // connection serves a single Call.
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the process.
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
    std::string reply;
    char buffer[4096];
    for (;;) {
      pollfd p{fd.get(), POLLIN, 0};
      // The 20 s apply to each wait for more bytes, not to the whole reply. On a time-out the part
      // already read is dropped.
      if (::poll(&p, 1, 20'000) != 1) return "";
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n <= 0) return reply;
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
};

// A host out of threads: a request that no worker can take is answered 503
// with the reason, and the engine goes on; one that a running worker can take
// is served, and so is the delayed exit call it queues there. Once threads
// are there again the next request gets a worker of its own.
TEST_F(ServerTest, RequestsWithoutAWorkerThreadAreAnswered503OrQueued) {
  // The body runs in a child process, so the thread limit does not touch the other tests. It
  // returns 0 on success and otherwise a number that names the step that failed.
  task::testing::ExpectChildSucceeds([&] {
    auto api = StartSocketAPI();  // its io thread is the child's own
    // All four connections are made while threads are still allowed, which leaves only the
    // requests to meet the limit.
    RawConnection refused = RawConnection::To(socket_);
    RawConnection warm = RawConnection::To(socket_);
    RawConnection exit = RawConnection::To(socket_);
    RawConnection later = RawConnection::To(socket_);
    if (!refused.fd || !warm.fd || !exit.fd || !later.fd) return 1;
    if (!task::testing::LimitThreads(0)) return 2;
    const std::string reply = refused.Call("GET", "/health");
    if (!reply.starts_with("HTTP/1.1 503")) return 3;
    if (reply.find("failed to start thread local API worker") == std::string::npos) return 4;

    if (!task::testing::UnlimitThreads()) return 5;
    if (!warm.Call("GET", "/health").starts_with("HTTP/1.1 200")) return 6;  // leaves one idle worker
    if (!task::testing::LimitThreads(0)) return 7;
    // No new thread can start here, so the idle worker from the step before has to take both this
    // request and the exit call that follows.
    if (!exit.Call("POST", "/exit").starts_with("HTTP/1.1 200")) return 8;
    // Waits at most 2000 times 10 ms, which is 20 s.
    for (int i = 0; i < 2000 && exit_called_at_ == 0; ++i) std::this_thread::sleep_for(10ms);
    if (exit_called_at_ == 0) return 9;

    if (!task::testing::UnlimitThreads()) return 10;
    return later.Call("GET", "/health").starts_with("HTTP/1.1 200") ? 0 : 11;
  });
}

TEST(Profiling, WarnsOnceAndServesNothing) {
  // The log is shared by the whole process, so warnings left by earlier tests would spoil the
  // count.
  logger::ClearLogs();
  WarnProfilingUnsupported("");
  WarnProfilingUnsupported("127.0.0.1:6060");
  WarnProfilingUnsupported("127.0.0.1:6061");
  std::vector<logger::LogEntry> entries = logger::GetRecentLogs(0, "warn");
  ASSERT_EQ(entries.size(), 1u);
  // The empty address logs nothing and the later one adds no second entry, so the single warning
  // names port 6060.
  EXPECT_EQ(entries[0].Message, "Profiling server on 127.0.0.1:6060 is not supported by this build; nothing is served");
}

}  // namespace
}  // namespace korvel::engine::api
