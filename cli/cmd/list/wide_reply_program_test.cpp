// `korvel list` against a reply with an object of very many members: reading
// it costs time in proportion to its size, so the reply's size cap also caps
// the time the command takes.
#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/cmd/list/logged_in_test_support.h"
#include "cli/cmd/testing/reply_server.h"
#include "cli/cmd/testing/run_korvel.h"
#include "lib/fsutil/atomic_file.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/proc/proc.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::cmd::list {
namespace {

using korvel::testing::FakePortal;
using testing::ReplyServer;
using testing::ResidentBytes;
using testing::RunKorvel;
using testing::TempHome;

// {"k0":0,"k1":0,...}: about 12 bytes a member.
std::string WideObject(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":0";
  }
  return text + "}";
}

// 200 000 members in a member nobody reads (2.4 MB): a lookup that walks the
// members took 92 s in a release build. Linear, it takes well under a second
// there and a few under the sanitizers; the bound leaves room for a loaded
// machine and is out of reach of a walk per member.
TEST(ListProgram, AnObjectOfManyMembersIsReadInLinearTime) {
  FakePortal portal;
  ASSERT_TRUE(portal.ok());
  portal.Route("GET", "/api/app/my-apps",
               {.body = R"({"code":0,"data":{"list":[],"extra":)" + WideObject(200'000) +
                        R"(,"privateResources":[{"name":"DB","mode":"host","alias":"db.corp"}]}})"});
  TempHome home;
  LogIn(home, portal.base_url());

  const auto start = std::chrono::steady_clock::now();
  auto result = RunKorvel({"list"}, home);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "db.corp\n");
  std::printf("list with 200000 members: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, std::chrono::seconds(30));
}

// A reply of 11 MB (near the portal stand-in's limit) takes the sanitized build
// seconds to parse: Ctrl+C or SIGTERM, sent once the command is parsing it,
// ends the command there, without a listing.
TEST(ListProgram, ASignalEndsTheReadingOfALongReply) {
  FakePortal portal;
  ASSERT_TRUE(portal.ok());
  std::string extra = "[";
  const std::string text(1000, 'x');
  for (int i = 0; i < 11'000; ++i) extra += "\"" + text + "\",";
  extra += "0]";
  const std::string reply = R"({"code":0,"data":{"list":[],"extra":)" + extra +
                            R"(,"privateResources":[{"name":"DB","mode":"host","alias":"db.corp"}]}})";
  TempHome home;
  LogIn(home, portal.base_url());

  for (const int signal : {SIGINT, SIGTERM}) {
    portal.Reset();
    portal.Route("GET", "/api/app/my-apps", {.body = reply});
    const std::string out_path = home.path() + "/out";
    const std::string err_path = home.path() + "/err";
    fsutil::UniqueFd out(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    fsutil::UniqueFd err(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto child = proc::Spawn(
        proc::Command{.program = testing::KorvelPath(),
                      .args = {"list"},
                      .env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "KORVEL_DISABLE_UPDATE_CHECK=1"}},
        proc::StdioFds{.out = out.get(), .err = err.get()});
    ASSERT_TRUE(child) << child.error().What();
    while (portal.Requests().empty()) {
      auto early = child->Wait(std::chrono::milliseconds(5));
      ASSERT_TRUE(early && !early->has_value()) << "korvel ended before it asked";
    }
    // Receiving holds the reply and the pieces it grew from, at most about
    // twice its size; reading it as JSON makes two more copies. Past two and
    // a half times its size, the command is reading the JSON.
    const std::size_t asked = ResidentBytes(child->pid());
    while (ResidentBytes(child->pid()) < asked + reply.size() * 5 / 2) {
      auto early = child->Wait(std::chrono::milliseconds(5));
      ASSERT_TRUE(early && !early->has_value()) << "korvel ended before it read the reply";
    }
    ASSERT_TRUE(child->Signal(signal));
    const auto signalled = std::chrono::steady_clock::now();
    auto ended = child->Wait(std::chrono::seconds(20));
    if (!ended || !ended->has_value()) {
      (void)child->Signal(SIGKILL);
      (void)child->Wait(std::chrono::milliseconds(-1));
      FAIL() << "korvel list still reading 20 s after " << sigabbrev_np(signal);
    }
    std::printf("list ended %lld ms after %s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - signalled)
                                           .count()),
                sigabbrev_np(signal));
    EXPECT_EQ((*ended)->signal != 0 ? 128 + (*ended)->signal : (*ended)->code, 130);
    EXPECT_EQ(fsutil::ReadFile(out_path).value_or("?"), "");
    const std::string error = fsutil::ReadFile(err_path).value_or("");
    EXPECT_NE(error.find(std::string("received signal ") + sigabbrev_np(signal)), std::string::npos) << error;
  }
}

// The pre-run's update check runs beside the command and is cut when the
// command's own work is done: `list` ends with its reply, whatever the check
// is at. A 50 MB release manifest (an unused array of 25 million zeros) is
// given up as it arrives; read whole it took a release build 19 s, all of
// which `list` waited for.
TEST(ListProgram, EndsWithItsOwnWorkNotTheUpdateCheck) {
  std::string large = R"({"cli": {"version": "1.6.0"}, "unused": [0)";
  large.reserve(50'000'100);
  for (int i = 1; i < 25'000'000; ++i) large += ",0";
  large += "]}";
  const std::string reply = R"({"code":0,"data":{"list":[],"privateResources":[{"name":"DB","mode":"host","alias":"db.corp"}]}})";
  struct Case {
    std::string name;
    std::string manifest;
    ReplyServer::Mode mode;
  } cases[] = {
      {"a 50 MB manifest", large, ReplyServer::Mode::kAtOnce},
      {"a release server that does not answer", R"({"cli": {"version": "1.6.0"}})", ReplyServer::Mode::kHeld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyServer releases(c.manifest, c.mode);
    ReplyServer portal(reply, ReplyServer::Mode::kHeld);
    ASSERT_TRUE(releases.ok() && portal.ok());
    TempHome home;
    LogIn(home, portal.base_url());
    auto run = testing::Start(testing::KorvelPath(), {"list"}, home,
                              {{"KORVEL_VERSIONS_URL", releases.base_url() + "/version.json"},
                               {"KORVEL_LOG_LEVEL", "debug"}});
    ASSERT_TRUE(run) << run.error().What();
    ASSERT_TRUE(portal.WaitAsked(std::chrono::seconds(60))) << run->Err();
    ASSERT_TRUE(releases.WaitAsked(std::chrono::seconds(60))) << run->Err();
    // The check is at the manifest when the command's work ends: waiting
    // for it, reading it (holding more than twice its size), or given up.
    const std::size_t asked = ResidentBytes(run->child.pid());
    while (c.mode == ReplyServer::Mode::kAtOnce && ResidentBytes(run->child.pid()) < asked + large.size() * 5 / 2 &&
           run->Err().find("Background update check failed") == std::string::npos) {
      auto early = run->child.Wait(std::chrono::milliseconds(5));
      ASSERT_TRUE(early && !early->has_value()) << "korvel ended before its reply";
    }
    portal.Answer();
    const auto answered = std::chrono::steady_clock::now();
    auto ended = run->child.Wait(std::chrono::seconds(120));
    if (!ended || !ended->has_value()) {
      (void)run->child.Signal(SIGKILL);
      (void)run->child.Wait(std::chrono::milliseconds(-1));
      FAIL() << "korvel list still running 120 s after its reply";
    }
    const auto took = std::chrono::steady_clock::now() - answered;
    std::printf("list beside %s ended %lld ms after its reply\n", c.name.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_TRUE((*ended)->Success()) << run->Err();
    EXPECT_EQ(run->Out(), "db.corp\n");
    // Cut at once, or within the second a transfer that waits for its
    // server takes to notice.
    EXPECT_LT(took, std::chrono::seconds(4));
  }
}

}  // namespace
}  // namespace korvel::cli::cmd::list
