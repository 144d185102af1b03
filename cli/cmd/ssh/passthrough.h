// The arguments meant for ssh(1) and scp(1): rebuilt from the raw command
// line (the parser tolerates flags it does not know but does not keep them
// faithfully), stripped of this program's own flags, split into options and
// the rest, and filtered for native SSH servers with a restricted option set.
// Pure list operations, apart from the one note on "--exec".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::ssh {

using Args = std::vector<std::string>;

// The raw arguments after the word that named cmd (the `ssh` or `scp` the
// parser matched, not just any word equal to it); empty when cmd was not
// reached through a word of the raw arguments.
Args ArgsAfterCommandWord(cmdline::Command& cmd);

// The pass-through list from the raw arguments after the command word: own
// flags stripped, then the first element equal to target removed. Empty when
// either is empty.
Args SSHPassThrough(const Args& after_command, const std::string& target);

// Drops "--exec" (with a note, once per call), "--builtin", "--port" and its
// value, and "-p" with an all-digit value, up to the first "--": a remote
// command keeps every word.
Args StripKorvelSSHKnownFlags(const Args& args);

// Not empty, only 0-9, and within a signed 64-bit integer.
bool IsAllDigits(std::string_view text);

// SSHPassThrough, or when that is empty the positional arguments after the
// first.
Args MergePassThrough(const Args& after_command, const std::string& target, const Args& positional_after_first);

struct SplitArgs {
  Args options;  // leading options with their arguments; "--" ends them and stays
  Args rest;     // operands, remote command
};
SplitArgs ParseOpenSSHPassThrough(const Args& args);

// How many following elements the option at index takes (0 or 1).
int OpenSSHOptionExtras(std::string_view element, const Args& args, size_t index);
bool LongOpenSSHWithArg(std::string_view option);

struct FilteredArgs {
  Args options;  // the allowed options with their arguments
  Args rest;     // unchanged
  Args removed;  // what was dropped, in order
};
FilteredArgs FilterForNativeMode(const Args& options, const Args& rest);
FilteredArgs FilterForNativeSCPMode(const Args& options, const Args& rest);

// The removed elements without repeats, joined by blanks.
std::string NativeStrippedWarning(const Args& removed);

}  // namespace korvel::cli::cmd::ssh
