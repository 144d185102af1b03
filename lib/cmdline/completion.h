// Shell completion: a hidden completion-request command that the shell
// scripts call, and the `completion` command that prints those scripts.
//
// Protocol: the script runs `<program> __complete <words before the cursor>
// <word at the cursor>`; the program prints one candidate per line
// ("value" or "value<TAB>description") and then ":<directive>" (the bits of
// CompletionDirective). Nothing else goes to standard output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/cmdline/command.h"

namespace korvel::cmdline {

inline constexpr std::string_view kCompletionRequestCommand = "__complete";

// Adds the hidden completion-request command and the hidden `completion`
// command with its bash, zsh and fish children to the root.
void AddCompletionCommands(Command& root);

// Whether cmd is the completion-request command or one of the script
// commands: their standard output is read by a shell, so a pre-run must
// print nothing there for them (no notices, no update announcement).
bool IsShellCompletionCommand(const Command& cmd);

// The candidates for the word at the cursor. `words` are the words before it
// (without the program name); `request` is the command whose context the
// completion functions get.
Completions Complete(Command& root, const std::vector<std::string>& words, std::string_view to_complete,
                     const Command& request);

// The scripts, for the program named by root.Name().
std::string BashCompletionScript(const std::string& program);
std::string ZshCompletionScript(const std::string& program);
std::string FishCompletionScript(const std::string& program);

}  // namespace korvel::cmdline
