// Addresses from literals the test knows to be valid.
#pragma once

#include <string_view>

#include "lib/netstack/address.h"

namespace korvel::netstack::testing {

inline Address A(std::string_view text) { return *Address::Parse(text); }

}  // namespace korvel::netstack::testing
