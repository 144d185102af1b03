/*
 * Runs a program with a search path chosen here instead of inherited; the path is a built-in
 * default unless an override has been set.
 */
#include "engine/dns/platform/programs.h"

#include <mutex>

namespace korvel::engine::dns::platform {

namespace {
std::mutex& PathMutex() {
  static std::mutex mu;  // guards Override(); leaf lock
  return mu;
}
std::string& Override() {
  static std::string path;
  return path;
}
}  // namespace

std::string TrustedSearchPath() {
  std::lock_guard lock(PathMutex());
  // Returned by value, so the caller's copy stays valid after the lock is released and the
  // override changes.
  return Override().empty() ? std::string(proc::kTrustedSearchPath) : Override();
}

void SetTrustedSearchPathForTesting(std::string path) {
  std::lock_guard lock(PathMutex());
  Override() = std::move(path);
}

proc::RunResult RunRootProgram(const std::string& program, std::vector<std::string> args,
                               const proc::RunOptions& options) {
  // Read once, so the program look-up and the child's PATH agree even if the override changes
  // meanwhile.
  std::string path = TrustedSearchPath();
  proc::Command command{.program = program,
                        .args = std::move(args),
                        .search_path = path,
                        .env = {"PATH=" + path},
                        .session = proc::Session::kNewProcessGroup};
  return proc::Run(task::Context::Background(), command, options);
}

}  // namespace korvel::engine::dns::platform
