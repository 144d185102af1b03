// `whoami`: the auth status at the top of the tree.
#pragma once

#include <memory>

#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::whoami {

std::unique_ptr<cmdline::Command> WhoamiCmd();

}  // namespace korvel::cli::cmd::whoami
