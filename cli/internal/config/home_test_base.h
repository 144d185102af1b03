// The base of the configuration tests: a temporary HOME, umask 022 and none of
// the variables the configuration reads; everything is put back afterwards.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::cli::config::testing {

inline constexpr const char* kEnvNames[] = {
    "HOME", "SUDO_USER", "SUDO_UID", "SUDO_GID", "KORVEL_LOG_LEVEL", "KORVEL_LOG_FILE",
    "KORVEL_DISABLE_UPDATE_CHECK", "KORVEL_DISABLE_COMPANION_MODE", "KORVEL_SESSION_COOKIE_NAME",
    "KORVEL_UP_TUNNEL_DNS", "KORVEL_UP_OVERRIDE_DNS", "KORVEL_UP_PREFER_LOCAL_ROUTES",
    "KORVEL_UP_UPSTREAM_DNS", "KORVEL_UP_MATCH_DOMAINS_DNS",
};

class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kEnvNames) {
      // Records only variables that were set, an empty value included, so the restore can tell
      // empty from unset.
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    // Clears what a test set itself; restoring the saved values alone would leave such a variable
    // behind for the next test.
    for (const char* name : kEnvNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::string Path(const std::string& name) const { return home_.Path(name); }
  static void WriteFile(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type but keeps setuid, setgid and sticky beside the permission bits, so
    // 0100600 compares as 0600.
    return st.st_mode & 07777;
  }

  test_paths::TempDir home_{"korvel-config-"};

 private:
  std::map<std::string, std::string> saved_;
  mode_t old_umask_ = 022;
};

}  // namespace korvel::cli::config::testing
