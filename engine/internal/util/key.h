// WireGuard keys as the configuration text writes them.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace korvel::engine::internal::util {

// Standard base64 (blanks around it ignored) to lower-case hexadecimal: a
// 32-byte key gives 64 characters. Any decoded length is accepted.
Result<std::string> FixKey(std::string_view key);

}  // namespace korvel::engine::internal::util
