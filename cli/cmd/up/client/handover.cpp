#include "cli/cmd/up/client/handover.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/cmd/up/client/child_watch.h"
#include "cli/cmd/up/client/launch.h"
#include "lib/proc/proc.h"

extern char** environ;

namespace korvel::cli::cmd::up::client {

namespace {

bool EnvIsOne(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

// The command watches the child by the report on our standard output, which
// sudo copies out before it ends; a child the command cannot know is ended.
Status ReportChild(const proc::Child& child) {
  auto start = ProcessStartTime(child.pid());
  if (!start) return Fail(Wrap(start.error(), "failed to report the child"));
  const std::string line = FormatChildReport({.pid = child.pid(), .start_time = *start});
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return Fail(Wrap(ErrnoError(errno), "failed to report the child"));
  }
  return {};
}

Status StartChildProper(int argc, char** argv) {
  auto executable = proc::ExecutablePath();
  if (!executable) return Fail(executable.error());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  auto child = StartBackgroundChild(*executable, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                                    std::move(env), STDERR_FILENO);
  if (!child) return Fail(child.error());
  if (Status reported = ReportChild(*child); !reported) {
    (void)child->Signal(SIGTERM);
    return reported;
  }
  return {};
}

}  // namespace

void HandOverToBackgroundChild(int argc, char** argv) {
  if (!EnvIsOne(kHandOverEnv) || !EnvIsOne("KORVEL_SUBPROCESS")) return;
  ::unsetenv(kHandOverEnv);
  // A command gone before the report must fail the write, not end this copy
  // before it stops the child it could not report.
  ::signal(SIGPIPE, SIG_IGN);
  if (Status started = StartChildProper(argc, argv); !started) {
    fmt::print(stderr, "Error: failed to start detached process: {}\n", started.error().What());
    std::exit(1);
  }
  std::exit(0);
}

}  // namespace korvel::cli::cmd::up::client
