// Test support for running the tunnel commands through the built program
// while a fake engine owns the fixed socket /var/run/korvel.sock: the test
// body runs in a forked child with a private tmpfs over /run, and reports
// failures by its exit code.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/cmd/testing/run_korvel.h"

namespace korvel::cli::cmd::testing {

// Runs body in the private mount namespace and expects it to return 0;
// skips the test when the namespace cannot be made.
void InEngineNamespace(const std::function<int()>& body);

// 0 when ok; else prints what (on standard error) and returns code.
int Check(bool ok, int code, const std::string& what);

// korvel with args, a temporary HOME, colour and the update check off.
ProcessResult RunCommand(const std::vector<std::string>& args, const TempHome& home,
                         const std::map<std::string, std::string>& env = {});

// Writes <home>/.config/korvel/accounts.json with one active account.
void WriteActiveAccount(const TempHome& home, const std::string& email, const std::string& host);

}  // namespace korvel::cli::cmd::testing
