/*
 * Runs the built program, or another one, as a child process with a temporary home and a chosen
 * set of variables. Run waits for the child and gathers both outputs through pipes, while Start
 * returns with the child running and its outputs going to files in the home, which StartedRun
 * reads on request. Both build their variables with Environment. TempHome's writers put files into
 * the home beforehand, and ExpectGolden compares a result with a stored file.
 */
#include "cli/cmd/testing/run_korvel.h"
#include "lib/fsutil/atomic_file.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/timefmt/timefmt.h"
#include "tests/fixtures/paths/paths.h"
#include "tests/fixtures/ports/refused_port.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace korvel::cli::cmd::testing {

namespace {

// Only a guard against a hung child: a sanitized run of the program takes
// seconds to start on a loaded machine, and a shell may start several.
constexpr auto kProcessTimeout = std::chrono::seconds(120);

}  // namespace

namespace {

// Creates the folder on demand, and an existing one is no error, so the writers below can be
// called in any order.
std::filesystem::path KorvelDir(const TempHome& home) {
  std::filesystem::path dir = std::filesystem::path(home.path()) / ".config" / "korvel";
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

void TempHome::WriteConfig(const std::string& content) const {
  std::ofstream(KorvelDir(*this) / "config.json") << content;
}

// Stamped with the current time, so the record reads as a check made just now.
void TempHome::WriteCachedRelease(const std::string& version) const {
  std::ofstream(KorvelDir(*this) / "korvel-update-check.json")
      << R"({"last_check_time": ")" << timefmt::FormatRFC3339Nano(std::chrono::system_clock::now())
      << R"(", "latest_version": ")" << version << R"("})";
}

std::string KorvelPath() { return korvel::test_paths::BinaryDir() + "/korvel"; }

namespace {

// HOME, PATH with the binary's folder first, KORVEL_VERSIONS_URL and env.
std::vector<std::string> Environment(const TempHome& home, const std::map<std::string, std::string>& env) {
  // Starts from env, not from the test process's own variables. HOME and PATH replace what env
  // says, whereas KORVEL_VERSIONS_URL gives way to a value in env.
  std::map<std::string, std::string> vars = env;
  vars["HOME"] = home.path();
  // The update check of the pre-run never leaves the machine in a test.
  vars.try_emplace("KORVEL_VERSIONS_URL", korvel::testing::RefusedLoopbackURL() + "/version.json");
  // The inherited PATH follows the build folder, so a shell started by a test finds the built
  // korvel before an installed one.
  const char* path = std::getenv("PATH");
  vars["PATH"] = korvel::test_paths::BinaryDir() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  std::vector<std::string> env_strings;
  for (const auto& [key, value] : vars) env_strings.push_back(key + "=" + value);
  return env_strings;
}

}  // namespace

ProcessResult Run(const std::string& program, const std::vector<std::string>& args, const TempHome& home,
                  const std::map<std::string, std::string>& env) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps these ends out of other children, where a stray write end would delay end of
  // file. The copies dup2 makes at 1 and 2 do not carry the flag, so the child keeps those.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its input sees end of file instead of waiting on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> env_strings = Environment(home, env);
  std::vector<char*> envp;
  // These pointers lead into env_strings, which must stay unchanged until the spawn; the same
  // holds for argv and argv_strings. Both arrays end with a null pointer.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // A program name without a slash, such as prlimit, is looked up in PATH.
  int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds the write ends, the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("cannot start " + program);
  }

  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + kProcessTimeout;
  // Both pipes are drained in one loop, because reading one to its end first could deadlock with a
  // child blocked on the other, full one.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    // Worked out anew from a fixed deadline, so steady output does not extend the limit: after 30
    // s, 90000 ms are left.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // A child still running here is reaped below and gives status 128 + 9 = 137, with the output
      // read so far.
      kill(pid, SIGKILL);
      break;
    }
    // A signal can interrupt poll; the next turn retries with the time that is left.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // When the child closes its end, POLLHUP may come without POLLIN, and the read then returns
      // 0.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe is not reported again while the
        // other is still open.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // Descriptors are still open here only after the timeout.
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // Same form as a shell's: exit code 3 gives 3, death by signal 11 gives 139.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

ProcessResult RunKorvel(const std::vector<std::string>& args, const TempHome& home,
                        const std::map<std::string, std::string>& env) {
  return Run(KorvelPath(), args, home, env);
}

ProcessResult RunKorvelWithStack(std::size_t stack_bytes, const std::vector<std::string>& args, const TempHome& home,
                                 const std::map<std::string, std::string>& env) {
  // prlimit sets the limit on itself and then becomes the program, so the test process keeps its
  // own stack limit. The "--" stops prlimit from taking korvel's options as its own.
  std::vector<std::string> limited = {"--stack=" + std::to_string(stack_bytes), "--", KorvelPath()};
  limited.insert(limited.end(), args.begin(), args.end());
  return Run("prlimit", limited, home, env);
}

// Reads the file anew at each call, so it also works while the child is still writing; an
// unreadable file gives an empty string.
std::string StartedRun::Out() const { return fsutil::ReadFile(out_path).value_or(""); }
std::string StartedRun::Err() const { return fsutil::ReadFile(err_path).value_or(""); }

Result<StartedRun> Start(const std::string& program, const std::vector<std::string>& args, const TempHome& home,
                         const std::map<std::string, std::string>& env) {
  // The names are fixed and the files are truncated on opening, so a home holds the output of one
  // started run at a time.
  StartedRun run{.out_path = home.path() + "/started.out", .err_path = home.path() + "/started.err"};
  fsutil::UniqueFd out(open(run.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  fsutil::UniqueFd err(open(run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out || !err) return Failf("cannot create the output files in {}", home.path());
  auto child = proc::Spawn(proc::Command{.program = program, .args = args, .env = Environment(home, env)},
                           proc::StdioFds{.out = out.get(), .err = err.get()});
  if (!child) return Fail(child.error());
  run.child = std::move(*child);
  return run;
}

// The kernel gives VmRSS in kB: "VmRSS: 2048 kB" becomes 2048 * 1024 = 2097152. stoull skips the
// blanks after the six-character label and stops at the unit. The result is 0 when the process is
// gone or its status has no such line.
std::size_t ResidentBytes(pid_t pid) {
  const std::string status = fsutil::ReadFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

std::string GoldenPath(const std::string& folder, const std::string& name) {
  return korvel::test_paths::SourceDir() + "/" + folder + "/" + name + ".golden";
}

void ExpectGolden(const std::string& folder, const std::string& name, const std::string& actual) {
  const std::string path = GoldenPath(folder, name);
  // In update mode the file is rewritten first and then read back below, so the comparison runs
  // against the new content.
  if (const char* update = std::getenv("KORVEL_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    std::ofstream(path) << actual;
  }
  std::ifstream in(path);
  std::stringstream golden;
  golden << in.rdbuf();
  // A golden file that cannot be opened reads as empty, so any nonempty output fails and the
  // message names the path.
  EXPECT_EQ(actual, golden.str()) << "golden file " << path;
}

}  // namespace korvel::cli::cmd::testing
