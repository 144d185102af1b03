#include "engine/internal/logger/json_handler.h"

#include "lib/json/json.h"
#include "lib/timefmt/timefmt.h"

namespace korvel::engine::internal::logger {

JSONHandler::JSONHandler(Writer writer, LevelVar level) : writer_(std::move(writer)), level_(std::move(level)) {}

bool JSONHandler::Enabled(int64_t record_level) const { return record_level >= level_->load(); }

Status JSONHandler::Handle(const Record& record) {
  json::OrderedJson line = json::OrderedJson::object();
  line["time"] = timefmt::FormatRFC3339Nano(record.time);
  line["level"] = RecordLevelName(record.level);
  line["msg"] = record.message;
  for (const Attr& attr : record.attrs) {
    Attr safe = SanitizeAttr(attr);
    line[safe.key] = safe.value;
  }
  // Messages may carry outside text that is not valid UTF-8; the structured
  // log handler does not escape <, > and &.
  std::string text = json::Dump(line, {.indent = "", .escape_html = false});
  text += '\n';
  std::lock_guard lock(mu_);
  return writer_(text);
}

}  // namespace korvel::engine::internal::logger
