// The profiling address of the engine settings. There is no runtime profiler
// to serve in this build, so the address is only acknowledged in the log.
#pragma once

#include <string>

namespace korvel::engine::api {

// With a non-empty address, logs once per process at warn level that
// profiling is not supported; serves nothing.
void WarnProfilingUnsupported(const std::string& address);

}  // namespace korvel::engine::api
