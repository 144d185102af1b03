#include "engine/internal/logger/text_handler.h"

#include <fmt/format.h>

#include "lib/text/quote.h"

namespace korvel::engine::internal::logger {

TextHandler::TextHandler(Writer writer, LevelVar level, LogRingBuffer& ring)
    : writer_(std::move(writer)), level_(std::move(level)), ring_(ring) {}

bool TextHandler::Enabled(int64_t record_level) const { return record_level >= level_->load(); }

Status TextHandler::Handle(const Record& record) {
  std::lock_guard lock(mu_);
  std::string_view level = RecordLevelName(record.level);
  std::string message = record.message;
  for (const Attr& attr : record.attrs) {
    Attr safe = SanitizeAttr(attr);
    message += fmt::format(" {}={}", safe.key, safe.value);
  }
  // The values come from the server too (a site's name): no escape sequence
  // nor bidi control of theirs reaches a terminal that shows the log. Line
  // feeds stay, for the lines that span several by design.
  message = text::EscapeControlsKeepLines(message);
  std::string line = fmt::format("{}: {} {}\n", level, FormatLocal(record.time, "%Y/%m/%d %H:%M:%S"), message);
  Status written = writer_(line);
  std::string lower(level);
  for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
  ring_.Push(lower, message);
  return written;
}

}  // namespace korvel::engine::internal::logger
