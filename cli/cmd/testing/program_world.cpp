/*
 * Lets a test body run the built program inside a private mount namespace and report back through
 * a single exit code. The body chains Check calls and returns the first nonzero code, which
 * InEngineNamespace turns into a gtest failure in the parent. WriteActiveAccount prepares a login
 * in the temporary home that RunCommand then hands to the program.
 */
#include "cli/cmd/testing/program_world.h"

#include <filesystem>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "tests/fixtures/namespace/private_mounts.h"

namespace korvel::cli::cmd::testing {

void InEngineNamespace(const std::function<int()>& body) {
  auto outcome = korvel::testing::RunWithPrivateMounts({.tmpfs_run = true}, body);
  // GTEST_SKIP returns from this function only; statements after the call in the test still run.
  if (!outcome.skip_reason.empty()) GTEST_SKIP() << outcome.skip_reason;
  EXPECT_EQ(outcome.exit_code, 0);
}

int Check(bool ok, int code, const std::string& what) {
  if (ok) return 0;
  std::cerr << "check " << code << " failed:\n" << what << "\n";
  return code;
}

ProcessResult RunCommand(const std::vector<std::string>& args, const TempHome& home,
                         const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars = env;
  // try_emplace keeps a value already in env, so a test can choose its own.
  vars.try_emplace("KORVEL_DISABLE_UPDATE_CHECK", "1");
  return RunKorvel(args, home, vars);
}

void WriteActiveAccount(const TempHome& home, const std::string& email, const std::string& host) {
  const nlohmann::json store = {
      {"activeUserId", "7"},
      {"accounts", {{"7", {{"userId", "7"}, {"host", host}, {"email", email}, {"sessionToken", "session-7"}}}}}};
  const std::filesystem::path dir = std::filesystem::path(home.path()) / ".config" / "korvel";
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the permissions change.
  std::ofstream(dir / "accounts.json") << store.dump(2);
  std::filesystem::permissions(dir / "accounts.json", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);  // as login makes it
}

}  // namespace korvel::cli::cmd::testing
