// PLACEHOLDER: the bind's log lines are dropped until engine/internal/logger is
// merged into this branch; these two functions then forward to its Debug and
// Info, and this file goes away.
#pragma once

#include <fmt/format.h>

namespace korvel::engine::internal::bind::log {

template <class... Args>
void Debug(fmt::format_string<Args...>, Args&&...) {}

template <class... Args>
void Info(fmt::format_string<Args...>, Args&&...) {}

}  // namespace korvel::engine::internal::bind::log
