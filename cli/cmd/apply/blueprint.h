// One blueprint file: its name, its text and the environment placeholders in it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::cli::cmd::apply {

// The standard input path.
inline constexpr std::string_view kStdinPath = "-";

// The name sent with a blueprint: name_option unchanged when not empty, else
// the path's last element without a ".yaml" or ".yml" extension (any case).
// Errors: "name is required when using --file -", "name must be between
// 1-255 characters".
Result<std::string> BlueprintName(std::string_view path, const std::string& name_option);

// The most of a blueprint that is read, from a file or standard input.
inline constexpr std::size_t kMaxBlueprintBytes = std::size_t{16} << 20;

// The whole file, or standard input for "-" (a pipe or a file, never a
// terminal; empty input refused). A path names a regular file or a pipe
// (-f <(...), a FIFO), read as the invoking user; devices and folders are
// refused unopened. The context's end stops a read that waits. Errors name
// the path; more than kMaxBlueprintBytes is refused.
Result<std::string> ReadBlueprint(const task::Context& ctx, const std::string& path);

// Replaces each "{{ env.NAME }}" (blanks inside the braces optional) with the
// value of NAME, empty when unset, inserted as it is. Other placeholders stay.
// A result longer than max_bytes is refused as soon as the filling passes it:
// the read's cap holds for what is sent, and values can multiply a small file.
Result<std::string> InterpolateBlueprint(std::string_view text, std::size_t max_bytes = kMaxBlueprintBytes);

}  // namespace korvel::cli::cmd::apply
