#include "cli/cmd/up/client/handover.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/cmd/up/client/launch.h"
#include "lib/proc/proc.h"

extern char** environ;

namespace korvel::cli::cmd::up::client {

namespace {

bool EnvIsOne(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

Status StartChildProper(int argc, char** argv) {
  auto executable = proc::ExecutablePath();
  if (!executable) return Fail(executable.error());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  auto child = StartBackgroundChild(*executable, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                                    std::move(env), STDERR_FILENO);
  if (!child) return Fail(child.error());
  return {};
}

}  // namespace

void HandOverToBackgroundChild(int argc, char** argv) {
  if (!EnvIsOne(kHandOverEnv) || !EnvIsOne("KORVEL_SUBPROCESS")) return;
  ::unsetenv(kHandOverEnv);
  if (Status started = StartChildProper(argc, argv); !started) {
    fmt::print(stderr, "Error: failed to start detached process: {}\n", started.error().What());
    std::exit(1);
  }
  std::exit(0);
}

}  // namespace korvel::cli::cmd::up::client
