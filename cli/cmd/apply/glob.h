// Shell-style file name patterns, with the rules of Go's path/filepath Match
// and Glob, which blueprint users write their -f patterns for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace korvel::cli::cmd::apply {

// Whether name matches pattern as a whole. "*" is any run of bytes but "/",
// "?" one code point but "/", "[abc]", "[a-z]" and "[^a-z]" a class of code
// points, "\\" takes the next character literally. A malformed pattern (an
// unclosed "[", a trailing "\\", an empty class, a range without an end) is
// the error "syntax error in pattern", even when the name would not match.
Result<bool> MatchPattern(std::string_view pattern, std::string_view name);

// The existing paths that pattern names, each segment matched with
// MatchPattern against the entries of its folder, the entries of each folder
// in byte order. Files and folders both match; unreadable folders give no
// matches. Only a malformed pattern is an error.
Result<std::vector<std::string>> Glob(const std::string& pattern);

}  // namespace korvel::cli::cmd::apply
