/*
 * Logs a single warning when a profiling address is configured and does nothing else.
 */
#include "engine/api/profiling.h"

#include <mutex>

#include "engine/internal/logger/logger.h"

namespace korvel::engine::api {

void WarnProfilingUnsupported(const std::string& address) {
  // Returning before call_once keeps an empty address from using up the one warning.
  if (address.empty()) return;
  static std::once_flag once;
  std::call_once(once, [&] {
    internal::logger::Warn("Profiling server on {} is not supported by this build; nothing is served", address);
  });
}

}  // namespace korvel::engine::api
