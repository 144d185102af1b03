// Name handling shared by the record store and the DNS proxy: normalisation,
// the wildcard patterns of site aliases and reverse-lookup names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/netstack/address.h"

namespace korvel::engine::dns {

// Fully qualified (a dot appended unless the name ends in a dot that no
// backslash escapes) and ASCII lower-cased: "Host.Corp" -> "host.corp.".
std::string NormalizeName(std::string_view name);

// A normalised name holding "*" or "?" is a pattern; any other is an exact name.
bool IsWildcardPattern(std::string_view name);

// Glob match of a whole name, characters compared exactly: "?" is one character,
// "*" any run, dots included. A leading "*." must cover at least one character,
// so "*.corp." matches "a.corp." and "a.b.corp." but not "corp.". Runs in
// O(|pattern| * |name|) time and constant space, whatever the input.
bool MatchWildcard(std::string_view pattern, std::string_view name);

// The address a reverse name stands for: "5.0.0.10.in-addr.arpa" -> 10.0.0.5,
// 32 one-digit nibble labels before "ip6.arpa." -> the IPv6 address. nullopt for
// every other name.
std::optional<netstack::Address> ReverseDNSToIP(std::string_view name);

}  // namespace korvel::engine::dns
