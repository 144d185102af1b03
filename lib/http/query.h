// URL query texts, encoded and decoded as Go's net/url does, so the addresses
// we build and the callbacks we parse match what the portal expects.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::http {

// Unreserved bytes kept, a blank as "+", every other byte as %XX.
std::string QueryEscape(std::string_view text);

// Pairs split at "&", "+" and %XX decoded; a pair with a bad escape or a ";"
// is dropped; the values of one key are kept in order.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view query);

}  // namespace korvel::http
