/*
 * Turns the text of a flag into a typed value and, for durations and lists, back into text for
 * display. Each Set parses first and writes to its target only on success, so a rejected text
 * leaves the earlier value in place. Lists differ from the other types in that they gather values
 * over several calls.
 */
#include "lib/cmdline/flag_values.h"

#include <charconv>

#include "lib/text/duration.h"

namespace korvel::cmdline {

Status BoolValue::Set(std::string_view text) {
  // The spellings every GNU-style parser of this kind accepts.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view word : kTrue) {
    if (text == word) {
      *target_ = true;
      return {};
    }
  }
  for (std::string_view word : kFalse) {
    if (text == word) {
      *target_ = false;
      return {};
    }
  }
  return Fail(MakeError("not a boolean (use true or false)"));
}

Status IntValue::Set(std::string_view text) {
  int value = 0;
  std::string_view digits = text;
  // from_chars does not accept a leading plus, so it is removed first: "+7" gives 7.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc::result_out_of_range) return Fail(MakeError("value out of range"));
  // The end check refuses trailing text: for "12x" from_chars reads 12 and stops at the x.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return Fail(MakeError("not an integer"));
  }
  *target_ = value;
  return {};
}

Status DurationValue::Set(std::string_view text) {
  auto duration = text::ParseDuration(text);
  if (!duration) return Fail(duration.error());
  *target_ = *duration;
  return {};
}

std::string DurationValue::String() const { return text::FormatDuration(*target_); }

Status StringListValue::Set(std::string_view text) {
  std::vector<std::string> values;
  // In this mode commas are kept, and an empty text adds an empty string.
  if (mode_ == kWhole) {
    values.emplace_back(text);
  } else if (!text.empty()) {
    auto split = SplitCsvLine(text);
    if (!split) return Fail(split.error());
    values = std::move(*split);
  }
  // With default a,b, a first "c" gives c alone and a later "d" gives c,d. The split comes before
  // this step, so a malformed first value does not wipe the default.
  if (!set_) target_->clear();
  set_ = true;
  target_->insert(target_->end(), values.begin(), values.end());
  return {};
}

std::string StringListValue::String() const {
  std::string out = "[";
  for (size_t i = 0; i < target_->size(); ++i) {
    if (i > 0) out += ',';
    out += (*target_)[i];
  }
  return out + "]";
}

Result<std::vector<std::string>> SplitCsvLine(std::string_view text) {
  std::vector<std::string> fields;
  size_t pos = 0;
  while (true) {
    std::string field;
    if (pos < text.size() && text[pos] == '"') {
      ++pos;
      while (true) {
        if (pos >= text.size()) return Failf("extraneous or missing \" in quoted field");
        if (text[pos] == '"') {
          // A doubled quote stands for one quote and the field goes on; a single one closes it.
          if (pos + 1 < text.size() && text[pos + 1] == '"') {
            field += '"';
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        field += text[pos++];
      }
      if (pos < text.size() && text[pos] != ',') return Failf("extraneous or missing \" in quoted field");
    } else {
      size_t comma = text.find(',', pos);
      std::string_view raw = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
      if (raw.find('"') != std::string_view::npos) return Failf("bare \" in non-quoted field");
      field = std::string(raw);
      pos += raw.size();
    }
    fields.push_back(std::move(field));
    // Testing for the end before skipping the comma lets "a," go round once more and add its empty
    // last field. It also keeps pos within the text for substr.
    if (pos >= text.size()) break;
    ++pos;  // the comma
  }
  return fields;
}

}  // namespace korvel::cmdline
