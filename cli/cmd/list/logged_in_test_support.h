// A temporary HOME holding one logged-in account of the portal at `host`.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/cmd/testing/run_korvel.h"

namespace korvel::cli::cmd::list {

inline void LogIn(const testing::TempHome& home, const std::string& host) {
  const std::string dir = home.path() + "/.config/korvel";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/accounts.json") << R"({"activeUserId":"u1","accounts":{"u1":{"userId":"u1","host":")" + host +
                                               R"(","email":"ann@example.com","sessionToken":"tok-1"}}})";
  std::filesystem::permissions(dir + "/accounts.json", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);  // as login makes it
}

}  // namespace korvel::cli::cmd::list
