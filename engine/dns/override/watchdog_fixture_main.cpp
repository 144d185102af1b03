// A stand-in for "korvel watchdog" in the tests: the same flags, the same
// function, plus the test-only trusted search path as an extra word.
#include <cstdio>
#include <string>

#include "engine/dns/override/override.h"
#include "engine/dns/platform/programs.h"
#include "lib/task/signals.h"

namespace {

std::chrono::milliseconds ParseDuration(const std::string& text) {
  // The longer suffix is tested first, since "250ms" also ends in "s"; stol stops at the first
  // non-digit and yields 250.
  if (text.ends_with("ms")) return std::chrono::milliseconds(std::stol(text));
  // Goes through a double so that fractions work: "1.5s" becomes 1.5 * 1000 = 1500 ms.
  if (text.ends_with("s")) return std::chrono::milliseconds(static_cast<long>(std::stod(text) * 1000));
  return std::chrono::milliseconds(std::stol(text));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvel::engine::dns;
  korvel::task::SignalContext signals;
  // Interval and threshold stay 0 unless given, and RunWatchdog turns 0 into its defaults of 5 s
  // and 3 failures.
  override::WatchdogOptions options{.interface_name = "korvel"};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Without an '=' find gives npos, and npos + 1 wraps to 0, so value is then the whole word and
    // substr stays in range.
    auto value = arg.substr(arg.find('=') + 1);
    if (arg == "watchdog") continue;
    if (arg.starts_with("--parent-pid=")) options.parent_pid = std::stoi(value);
    else if (arg.starts_with("--interface=")) options.interface_name = value;
    else if (arg.starts_with("--socket=")) options.socket_path = value;
    else if (arg.starts_with("--interval=")) options.interval = ParseDuration(value);
    else if (arg.starts_with("--threshold=")) options.threshold = std::stoi(value);
    else if (arg.starts_with("--trusted-path=")) platform::SetTrustedSearchPathForTesting(value);
    else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  auto line = [](FILE* to) { return [to](const std::string& s) { std::fprintf(to, "%s\n", s.c_str()); }; };
  override::Console console{.Success = line(stdout), .Warning = line(stderr), .Error = line(stderr)};
  auto st = override::RunWatchdogCommand(signals.context(), options, console);
  // A cancellation counts as a clean end, so a signal exits with 0; 1 means the command failed, 2
  // a bad argument.
  if (!st) {
    std::fprintf(stderr, "Error: %s\n", st.error().What().c_str());
    return 1;
  }
  return 0;
}
