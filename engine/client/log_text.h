// The control server's data in the engine's debug lines. `up --attach` writes
// the engine's lines to a terminal, and JSON escapes only C0 controls: C1 and
// bidi controls in the server's strings would reach it as they are.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace korvel::engine::client {

// The data as compact JSON with every control character escaped. Empty, and
// not computed, while debug lines are off: a large message then costs the
// control channel's reader nothing for a line that is not written.
std::string DebugDataText(const nlohmann::json& data);

}  // namespace korvel::engine::client
