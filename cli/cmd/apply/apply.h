// `apply`: sends YAML resource or blueprint files to the portal.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::apply {

struct ApplyCmdOpts {
  std::string name;                // --name
  std::vector<std::string> paths;  // --file, then the positional arguments
  std::string api_key;             // --api-key
  std::string endpoint;            // --endpoint
};

std::unique_ptr<cmdline::Command> ApplyCommand();
Status ApplyMain(cmdline::Command& cmd, const ApplyCmdOpts& opts, const std::vector<std::string>& args);

}  // namespace korvel::cli::cmd::apply
