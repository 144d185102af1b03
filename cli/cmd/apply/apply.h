// `apply`: sends YAML resource or blueprint files to the portal, which
// applies them. The files are not parsed here.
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

// Every path as it is ("-" and paths without "*", "?" or "[") or expanded as
// a pattern; a path met again, as given or as a match, is dropped. Errors:
// "invalid glob pattern <p>: <cause>", "no files matched pattern <p>".
Result<std::vector<std::string>> ResolveBlueprintPaths(const std::vector<std::string>& paths);

// Applies the files one at a time in order and stops at the first failure,
// which is "<path>: <cause>"; files applied before it stay applied.
Status ApplyMain(cmdline::Command& cmd, const ApplyCmdOpts& opts, const std::vector<std::string>& args);

// Applies one file: name, read, placeholders, then the portal call as the
// integration key (with opts.api_key) or as the logged-in user.
Status ApplyBlueprintMain(cmdline::Command& cmd, const std::string& path, const ApplyCmdOpts& opts);

}  // namespace korvel::cli::cmd::apply
