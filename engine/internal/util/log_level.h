// The engine log level named in the settings.
#pragma once

#include <string_view>

#include "engine/internal/logger/handler.h"

namespace korvel::engine::internal::util {

// "debug", "info", "warn", "error", "fatal" in any letter case; every other
// name ("warning" and "" included) gives INFO.
logger::LogLevel ParseLogLevel(std::string_view name);

}  // namespace korvel::engine::internal::util
