/*
 * Converts control messages between wire bytes and the envelope struct, and builds the log form of
 * their data. Gunzip turns a compressed frame into text that ParseMessage can take, and
 * EncodeMessage writes text that ParseMessage reads back. RedactedText copies a value through
 * Redacted, which asks IsSecretKey about each object key. The functions share no state, and bad
 * input comes back as an error value.
 */
#include "engine/websocket/message.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "lib/json/json.h"
#include "lib/jsondecode/jsondecode.h"

namespace korvel::engine::websocket {
namespace {

using nlohmann::json;

// Go's encoder, as the server's own peers write JSON.
std::string Dump(const json& value) { return ::korvel::json::Dump(value); }

// Recurses into a copy and leaves the input as it was. A secret key hides its whole value, so an
// object or number under it also becomes the marker string.
json Redacted(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [key, member] : value.items()) out[key] = IsSecretKey(key) ? json("***REDACTED***") : Redacted(member);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(Redacted(item));
    return out;
  }
  return value;
}

}  // namespace

std::string EncodeMessage(const WSMessage& message, bool with_config_version) {
  // Written by hand so "type" leads, as the server's own messages do.
  std::string text = "{\"type\":" + Dump(message.Type) + ",\"data\":" + Dump(message.Data);
  // Leaving out 0 loses nothing, since ParseMessage reads a missing version as 0.
  if (with_config_version && message.ConfigVersion != 0)
    text += ",\"configVersion\":" + std::to_string(message.ConfigVersion);
  text += "}\n";
  return text;
}

Result<WSMessage> ParseMessage(std::string_view text) {
  Result<json> document = ::korvel::json::Parse<json>(text);
  if (!document) return Fail(document.error());
  json& parsed = *document;
  if (!parsed.is_object()) return Fail(jsondecode::Mismatch({}, "an object", ::korvel::json::KindName(parsed)));
  WSMessage message;
  // A missing type is accepted and leaves Type empty, while a null one fails the string check.
  if (auto type = parsed.find("type"); type != parsed.end()) {
    if (!type->is_string()) return Fail(jsondecode::Mismatch({"type"}, "a string", ::korvel::json::KindName(*type)));
    message.Type = type->get<std::string>();
  }
  // Moved rather than copied, as the parsed document is not asked for its data again. Without the
  // key, Data stays null.
  if (auto data = parsed.find("data"); data != parsed.end()) message.Data = std::move(*data);
  if (auto version = parsed.find("configVersion"); version != parsed.end() && !version->is_null()) {
    if (!version->is_number_integer()) {
      return Fail(jsondecode::Mismatch({"configVersion"}, "an integer", ::korvel::json::KindName(*version)));
    }
    message.ConfigVersion = version->get<std::int64_t>();
  }
  return message;
}

std::expected<std::string, GunzipError> Gunzip(std::string_view compressed, std::uint64_t max_size) {
  auto failure = [](GunzipError::Kind kind, Error error) {
    return std::unexpected(GunzipError{kind, std::move(error)});
  };
  // The fixed part of a gzip header: magic 1f 8b and method 8 (deflate).
  if (compressed.size() < 10 || static_cast<unsigned char>(compressed[0]) != 0x1f ||
      static_cast<unsigned char>(compressed[1]) != 0x8b || compressed[2] != 8)
    return failure(GunzipError::kHeader, Error("gzip: invalid header"));

  z_stream stream{};
  // 16 + MAX_WBITS: a gzip header and trailer, not a raw zlib stream.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return failure(GunzipError::kData, Error("zlib: out of memory"));
  // Frees the inflate state on every return below; declared after inflateInit2 has succeeded.
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&stream};

  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = chunk.size();
    const int rc = inflate(&stream, Z_NO_FLUSH);
    // The output chunk is empty at each call, so no progress means the input ran out before the
    // stream ended.
    if (rc == Z_BUF_ERROR) return failure(GunzipError::kData, Error("unexpected EOF"));
    if (rc != Z_OK && rc != Z_STREAM_END)
      return failure(GunzipError::kData, Errorf("gzip: {}", stream.msg ? stream.msg : "invalid data"));
    const std::size_t produced = chunk.size() - stream.avail_out;
    // Checked before the append, so out stays within max_size and at most one 64 KiB chunk is
    // inflated past it. Exactly max_size bytes still pass.
    if (out.size() + produced > max_size)
      return failure(GunzipError::kTooLarge, Errorf("decompressed message exceeds {} bytes", max_size));
    out.append(chunk.data(), produced);
    if (rc == Z_STREAM_END) return out;
    // Input cut inside the gzip header gives Z_OK with no output; this ends the loop then.
    if (stream.avail_in == 0 && produced == 0) return failure(GunzipError::kData, Error("unexpected EOF"));
  }
}

bool IsSecretKey(std::string_view key) {
  static constexpr std::array<std::string_view, 7> kWords = {"token",    "secret",  "password", "passwd",
                                                             "privatekey", "certkey", "authtoken"};
  std::string lower(key);
  // Matching is by lower-case substring, so "userToken" is caught by "token" and new entries in
  // kWords must be lower case. The unsigned char parameter keeps negative char values out of
  // tolower.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

std::string RedactedText(const nlohmann::json& value) { return Dump(Redacted(value)); }

}  // namespace korvel::engine::websocket
