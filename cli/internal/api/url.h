// Portal addresses: the base address rules and request addresses with query.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace korvel::cli::api {

// text with one trailing "/" cut.
std::string CutOneSlash(std::string text);
// Trimmed; "https://" put in front unless it begins with "http://" or
// "https://"; one trailing "/" cut. Empty stays empty.
std::string NormalizeBaseURL(std::string_view text);
// NormalizeBaseURL, one more "/" cut, "/api" appended unless it ends so.
std::string BuildAPIBaseURL(std::string_view text);
// The API base InitClient makes from an account's host (not trimmed): an
// empty host gives "https://api".
std::string InitClientBaseURL(std::string_view host);

// base (one trailing "/" cut) + path ("/" put in front when missing). With a
// query, its keys replace those already in the address and the whole query
// is written in Go's form: keys sorted, query escaping, joined with "&".
// Fails for an address that Go's URL parser refuses (control characters, bad
// percent escapes).
Result<std::string> BuildURL(std::string_view base, std::string_view path,
                             const std::map<std::string, std::string>& query);

}  // namespace korvel::cli::api
