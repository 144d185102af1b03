// Rules for the number of positional arguments a command takes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace korvel::cmdline {

class Command;

using ArgsRule = std::function<Status(const Command& cmd, const std::vector<std::string>& args)>;

// Any argument is "unknown command".
ArgsRule NoArgs();
ArgsRule ExactArgs(int n);
ArgsRule MaximumNArgs(int n);

}  // namespace korvel::cmdline
