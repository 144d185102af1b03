// A visible placeholder for command behaviour that is built later: the
// command, its flags and its help are final, and running it fails plainly.
#pragma once

#include "lib/errors/errors.h"

namespace korvel::cli::cmd::notimplemented {

inline Status NotImplementedYet() { return Fail(MakeError("not implemented yet")); }

}  // namespace korvel::cli::cmd::notimplemented
