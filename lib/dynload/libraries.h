// The libraries opened on first use, for callers that can report a missing
// one as an error before their first call into it.
#pragma once

#include "lib/errors/errors.h"

namespace korvel::dynload {

// Each opens its library once; "failed to load <soname>: <reason>".
Status LoadCurl();
Status LoadArchive();
Status LoadLibssh();

}  // namespace korvel::dynload
