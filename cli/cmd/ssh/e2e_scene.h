// Test support for runs of the korvel binary against a real sshd: the fake
// portal that signs with the test CA, a fake engine on the engine's socket,
// a temporary HOME with an account, and a private TMPDIR to show that no key
// file stays behind. Use it inside RunWithPrivateMounts with a tmpfs /run and
// an overlay over the passwd home (where ssh(1) keeps known_hosts).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lib/json/json.h"
#include "lib/proc/proc.h"
#include "tests/fixtures/portal/fake_portal.h"
#include "tests/fixtures/namespace/private_mounts.h"
#include "tests/fixtures/paths/temp_dir.h"
#include "tests/fixtures/sshd/sshd.h"

namespace korvel::cli::cmd::ssh::testing {

using nlohmann::json;

class Scene {
 public:
  // Starts sshd, both fakes and writes the account; false with a reason.
  bool Start(std::string* why);

  // The sign answer: data merged into {"sshHost": "127.0.0.1",
  // "sshUsername": "root", "siteId": 7}; the certificate signed for
  // principals with the given validity.
  void ScriptSign(const json& data = json::object(), const std::string& principals = "root",
                  const std::string& validity = "+5m");
  // /status with site 7 in the given state; "none" lists no peer.
  void ScriptPeer(const std::string& state, int times = 0);

  // Runs korvel with args (and, for ssh/scp, "--port" of the sshd added
  // by the caller), standard input from input.
  proc::RunResult Korvel(const std::vector<std::string>& args, const std::string& input = "",
                         const std::map<std::string, std::string>& env = {});
  // The environment assignments for a shell command line (tmux).
  std::string EnvPrefix() const;

  std::string Port() const { return std::to_string(sshd->port()); }
  const std::string& home() const { return home_.path(); }
  const std::string& tmp() const { return tmp_.path(); }
  const std::string& work() const { return work_.path(); }
  // Files left in TMPDIR.
  std::vector<std::string> TmpEntries() const;
  std::vector<korvel::testing::RecordedRequest> EngineRequests(const std::string& path);
  std::vector<korvel::testing::RecordedRequest> PortalRequests(const std::string& path);

  std::unique_ptr<korvel::tests::sshd::Sshd> sshd;
  korvel::testing::FakePortal portal;
  std::unique_ptr<korvel::testing::FakePortal> engine;

 private:
  test_paths::TempDir home_{"korvel-e2e-home-"};
  test_paths::TempDir tmp_{"korvel-e2e-tmp-"};
  test_paths::TempDir work_{"korvel-e2e-work-"};
};

// Runs body in a private mount namespace (tmpfs /run, overlay over the
// passwd home); the test is skipped when that cannot be made.
#define KORVEL_IN_NAMESPACE(...)                                                                      \
  do {                                                                                                \
    auto outcome = korvel::testing::RunWithPrivateMounts(                                             \
        {.tmpfs_run = true, .overlays = {korvel::tests::sshd::PasswdHome()}}, [&]() -> int {              \
          try {                                                                                       \
            [&] { __VA_ARGS__; }();                                                                   \
          } catch (const std::exception& e) {                                                         \
            ADD_FAILURE() << "exception: " << e.what();                                               \
          }                                                                                           \
          return ::testing::Test::HasFailure() ? 1 : 0;                                               \
        });                                                                                           \
    if (!outcome.skip_reason.empty()) GTEST_SKIP() << outcome.skip_reason;                            \
    EXPECT_EQ(outcome.exit_code, 0) << "the checks inside the namespace failed (see above)";          \
  } while (0)

}  // namespace korvel::cli::cmd::ssh::testing
