// The one check of a tunnel interface name, used by every command and back-end
// that hands the name to the system.
#pragma once

#include <string_view>

#include "lib/errors/errors.h"

namespace korvel::engine::dns::platform {

// Letters, digits, "_", "." and "-", 1 to 15 characters (the kernel's limit),
// not starting with "-" (it would read as an option), not "." or "..".
// openresolv globs the name and removes files by it as root, so "*" or "../x"
// must never get that far.
Status ValidateInterfaceName(std::string_view name);

}  // namespace korvel::engine::dns::platform
