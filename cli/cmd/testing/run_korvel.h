// Test support: runs the built korvel binary as a child process with a
// temporary HOME and collects what it printed; golden files of its output.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/proc/proc.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::cli::cmd::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// A temporary folder used as HOME, removed with the object.
class TempHome {
 public:
  const std::string& path() const { return dir_.path(); }
  // Writes <home>/.config/korvel/config.json.
  void WriteConfig(const std::string& content) const;
  // Writes an update-check cache, checked just now, that knows version as
  // the latest release: the pre-run announces it and fetches nothing.
  void WriteCachedRelease(const std::string& version) const;

 private:
  test_paths::TempDir dir_{"korvel-home-"};
};

// The korvel binary of this build.
std::string KorvelPath();

// Runs program with args, standard input from /dev/null, and an environment of
// only HOME, PATH (the binary's folder first), KORVEL_VERSIONS_URL (a dead
// loopback address unless `env` gives one) and `env`. Kills it after 120 s.
ProcessResult Run(const std::string& program, const std::vector<std::string>& args, const TempHome& home,
                  const std::map<std::string, std::string>& env = {});
ProcessResult RunKorvel(const std::vector<std::string>& args, const TempHome& home,
                        const std::map<std::string, std::string>& env = {});
// RunKorvel with the stack limited as `ulimit -s` does (threads get the same
// size by default), through prlimit.
ProcessResult RunKorvelWithStack(std::size_t stack_bytes, const std::vector<std::string>& args, const TempHome& home,
                                 const std::map<std::string, std::string>& env = {});

// A run the test watches while it goes on (to signal it, to read its
// memory): started as Run starts it, with standard input from /dev/null and
// its output and errors in files of the home folder.
struct StartedRun {
  proc::Child child;
  std::string out_path;
  std::string err_path;
  std::string Out() const;
  std::string Err() const;
};
Result<StartedRun> Start(const std::string& program, const std::vector<std::string>& args, const TempHome& home,
                         const std::map<std::string, std::string>& env = {});

// The memory a process holds (VmRSS), in bytes; 0 once it is gone.
std::size_t ResidentBytes(pid_t pid);

// <source>/<folder>/<name>.golden, folder relative to the source root.
std::string GoldenPath(const std::string& folder, const std::string& name);
// Expects actual to equal that golden file; with KORVEL_UPDATE_GOLDEN=1 the
// file is rewritten from actual first.
void ExpectGolden(const std::string& folder, const std::string& name, const std::string& actual);

}  // namespace korvel::cli::cmd::testing
