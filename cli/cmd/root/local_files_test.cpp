// The files korvel reads on a user's behalf (config.json, accounts.json, a
// blueprint, and at every start notices.json and the update-check cache) can
// be anything the user put there: the built program refuses all but a regular
// file of bounded size (or, for a blueprint, a pipe), at once and naming the
// file.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "cli/cmd/testing/run_korvel.h"

namespace korvel::cli::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunKorvel;
using testing::TempHome;

TEST(KorvelLocalFiles, OnlyBoundedRegularFilesAreRead) {
  struct Kind {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string error;  // after "read <path>: "
  };
  const Kind kinds[] = {
      // Far beyond every cap and this machine's memory, on no disk.
      {"sparse 3 GiB file",
       [](const std::string& path) {
         std::ofstream{path};
         ASSERT_EQ(truncate(path.c_str(), off_t{3} << 30), 0);
       },
       "file is larger than "},
      {"link to /dev/zero", [](const std::string& path) { fs::create_symlink("/dev/zero", path); },
       "not a regular file"},
      // No writer ever opens it: reading would wait for ever.
      {"FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"directory", [](const std::string& path) { fs::create_directory(path); }, "is a directory"},
  };
  struct Target {
    std::string file;  // under HOME
    std::vector<std::string> args;
    std::string cap;
    int status = 1;
    std::map<std::string, std::string> env;
    bool reads_fifos = false;  // a pipe is its input: it waits for the writer
  };
  // The command goes on without a notices state or a cache (as without the
  // file); only the debug log says why.
  const std::map<std::string, std::string> debug = {{"KORVEL_LOG_LEVEL", "debug"}};
  const Target targets[] = {
      {".config/korvel/config.json", {"config", "show"}, "1 MiB"},
      {".config/korvel/accounts.json", {"list"}, "4 MiB"},
      {"blueprint.yaml", {"apply", "-f", "@"}, "16 MiB", 1, {}, true},  // "@": the file's path
      {".config/korvel/notices.json", {"version"}, "65536 bytes", 0, debug},
      {".config/korvel/korvel-update-check.json", {"version"}, "65536 bytes", 0, debug},
  };
  for (const Target& target : targets) {
    for (const Kind& kind : kinds) {
      if (target.reads_fifos && kind.name == "FIFO") continue;
      SCOPED_TRACE(target.file + ", " + kind.name);
      TempHome home;
      const std::string path = home.path() + "/" + target.file;
      fs::create_directories(fs::path(path).parent_path());
      kind.make(path);
      std::vector<std::string> args = target.args;
      for (std::string& arg : args) {
        if (arg == "@") arg = path;
      }
      const auto start = std::chrono::steady_clock::now();
      auto result = RunKorvel(args, home, target.env);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
      EXPECT_EQ(result.status, target.status) << result.err;
      std::string expected = "read " + path + ": " + kind.error;
      if (kind.error.starts_with("file is larger")) expected += target.cap;
      EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
      EXPECT_EQ(result.err.find("terminate"), std::string::npos) << result.err;
    }
  }
}

}  // namespace
}  // namespace korvel::cli::cmd
