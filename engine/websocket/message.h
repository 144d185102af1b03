// The envelope of every control message, and the conversions the read loop
// and the senders make: gzip frames, parsing, and the debug form of a message
// with its secrets hidden.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace korvel::engine::websocket {

struct WSMessage {
  std::string Type;
  nlohmann::json Data;  // left generic; each handler decodes its own record
  std::int64_t ConfigVersion = 0;  // "configVersion", omitted when 0
};

// One text frame's worth: the JSON object and a newline. "configVersion" is
// written only when with_config_version is set and the version is not 0.
std::string EncodeMessage(const WSMessage& message, bool with_config_version);

// Parses one received message. A missing "configVersion" reads as 0.
Result<WSMessage> ParseMessage(std::string_view text);

struct GunzipError {
  enum Kind { kHeader, kData, kTooLarge };
  Kind kind;
  Error error;
};

// Decompresses one gzip stream whole. Output longer than max_size fails, so a
// small frame cannot inflate without bound.
std::expected<std::string, GunzipError> Gunzip(std::string_view compressed, std::uint64_t max_size);

// True for keys whose values never reach a log line ("token", "secret", ...).
bool IsSecretKey(std::string_view key);

// The value as JSON text with every member under a secret key shown as
// "***REDACTED***", at any depth.
std::string RedactedText(const nlohmann::json& value);

}  // namespace korvel::engine::websocket
