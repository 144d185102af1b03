// The log ring's entries as GET "/logs" writes them.
#pragma once

#include <string>
#include <vector>

#include "lib/json/json_fwd.h"

#include "engine/internal/logger/ring_buffer.h"

namespace korvel::engine::api {

// {"id","timestamp","level","message"}.
json::OrderedJson ToJSON(const internal::logger::LogEntry& entry);
json::OrderedJson ToJSON(const std::vector<internal::logger::LogEntry>& entries);

// One "[2025-03-01 14:05:09] [INFO] message" line per entry, oldest first.
std::string ExportText(const std::vector<internal::logger::LogEntry>& entries);

}  // namespace korvel::engine::api
