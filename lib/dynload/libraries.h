// The libraries opened on first use, for callers that can report a missing
// one as an error before their first call into it.
#pragma once

#include "lib/errors/errors.h"

namespace korvel::dynload {

// Each opens its library once; "failed to load <soname>: <reason>".
Status LoadCurl();
Status LoadArchive();
Status LoadLibssh();

// Opens OpenSSL's libcrypto and initialises it, once, telling it not to
// clean up at exit. OpenSSL is opened on first use, which can come after a
// function-local static (a background task group) whose destructor joins a
// request still running at exit: OpenSSL's exit handler, registered later,
// would run first and free what that request uses. Runs before any library
// that brings OpenSSL is opened, so none of them initialises it first.
void InitOpenSSL();

}  // namespace korvel::dynload
