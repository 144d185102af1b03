/*
 * Turns log entries into a JSON list or into plain text with one line feed after each entry. Both
 * keep the order of the vector they are given, without sorting or filtering.
 */
#include "engine/api/log_records.h"

#include <cctype>

#include <fmt/format.h>

#include "engine/internal/logger/time_text.h"
#include "lib/json/json.h"
#include "lib/timefmt/timefmt.h"

namespace korvel::engine::api {

json::OrderedJson ToJSON(const internal::logger::LogEntry& entry) {
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = entry.ID;
  out["timestamp"] = timefmt::FormatRFC3339Nano(entry.Timestamp);
  out["level"] = entry.Level;
  out["message"] = entry.Message;
  return out;
}

json::OrderedJson ToJSON(const std::vector<internal::logger::LogEntry>& entries) {
  // Starting from an array rather than a default value makes an empty log "[]" and not null.
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& entry : entries) list.push_back(ToJSON(entry));
  return list;
}

std::string ExportText(const std::vector<internal::logger::LogEntry>& entries) {
  std::string text;
  for (const auto& entry : entries) {
    std::string level = entry.Level;
    // toupper is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char.
    for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The text form leaves out the id and the fraction of a second.
    text += fmt::format("[{}] [{}] {}\n", internal::logger::FormatLocal(entry.Timestamp, "%Y-%m-%d %H:%M:%S"), level,
                        entry.Message);
  }
  return text;
}

}  // namespace korvel::engine::api
