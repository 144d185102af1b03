// Durations as the log lines print them: "3s", "1.5s", "500ms", "0s".
#pragma once

#include <chrono>
#include <string>

namespace korvel::engine::websocket {

std::string DurationText(std::chrono::nanoseconds duration);

}  // namespace korvel::engine::websocket
