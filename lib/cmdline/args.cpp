/*
 * Builds argument rules as closures that compare the argument count with a limit and return either
 * success or a formatted error. The limit is captured by value, so a rule does not depend on the
 * call that made it.
 */
#include "lib/cmdline/args.h"

#include "lib/cmdline/command.h"
#include "lib/text/quote.h"

namespace korvel::cmdline {

ArgsRule NoArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> Status {
    if (!args.empty()) {
      return Failf("unknown command {} for {}", text::Quote(args[0]), text::Quote(cmd.CommandPath()));
    }
    return {};
  };
}

ArgsRule ExactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    if (static_cast<int>(args.size()) != n) return Failf("accepts {} arg(s), received {}", n, args.size());
    return {};
  };
}

ArgsRule MaximumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    // The cast keeps the comparison signed; a negative n would otherwise become a huge limit.
    if (static_cast<int>(args.size()) > n) return Failf("accepts at most {} arg(s), received {}", n, args.size());
    return {};
  };
}

}  // namespace korvel::cmdline
