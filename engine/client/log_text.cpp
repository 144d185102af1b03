/*
 * Dumps the JSON first and escapes the finished text afterwards, returning early with an empty
 * string when debug is off.
 */
#include "engine/client/log_text.h"

#include "engine/internal/logger/logger.h"
#include "lib/json/json.h"
#include "lib/text/quote.h"

namespace korvel::engine::client {

std::string DebugDataText(const nlohmann::json& data) {
  if (!internal::logger::GetLogger().Enabled(internal::logger::LogLevel::kDebug)) return {};
  return text::EscapeControls(korvel::json::Dump(data));
}

}  // namespace korvel::engine::client
