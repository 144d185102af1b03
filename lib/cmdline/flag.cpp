#include "lib/cmdline/flag.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/cmdline/flag_values.h"
#include "lib/text/quote.h"

namespace korvel::cmdline {

std::string Flag::DisplayName() const {
  if (shorthand != 0) return fmt::format("-{}, --{}", shorthand, name);
  return "--" + name;
}

Flag& FlagSet::Define(std::shared_ptr<FlagValue> value, std::string name, char shorthand, std::string usage) {
  auto flag = std::make_shared<Flag>();
  flag->name = std::move(name);
  flag->shorthand = shorthand;
  flag->usage = std::move(usage);
  flag->default_text = value->String();
  flag->value = std::move(value);
  return Add(std::move(flag));
}

Flag& FlagSet::Add(std::shared_ptr<Flag> flag) {
  if (Lookup(flag->name) != nullptr || (flag->shorthand != 0 && LookupShorthand(flag->shorthand) != nullptr)) {
    // Two flags of one name are a fault in the program's own tree.
    fmt::print(stderr, "cmdline: flag --{} defined twice\n", flag->name);
    std::abort();
  }
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

Flag& FlagSet::BoolVar(bool* target, std::string name, char shorthand, bool def, std::string usage) {
  *target = def;
  return Define(std::make_shared<BoolValue>(target), std::move(name), shorthand, std::move(usage));
}

Flag& FlagSet::StringVar(std::string* target, std::string name, char shorthand, std::string def, std::string usage) {
  *target = std::move(def);
  return Define(std::make_shared<StringValue>(target), std::move(name), shorthand, std::move(usage));
}

Flag& FlagSet::IntVar(int* target, std::string name, char shorthand, int def, std::string usage) {
  *target = def;
  return Define(std::make_shared<IntValue>(target), std::move(name), shorthand, std::move(usage));
}

Flag& FlagSet::DurationVar(std::chrono::nanoseconds* target, std::string name, char shorthand,
                           std::chrono::nanoseconds def, std::string usage) {
  *target = def;
  return Define(std::make_shared<DurationValue>(target), std::move(name), shorthand, std::move(usage));
}

Flag& FlagSet::StringSliceVar(std::vector<std::string>* target, std::string name, char shorthand,
                              std::vector<std::string> def, std::string usage) {
  *target = std::move(def);
  return Define(std::make_shared<StringListValue>(target, StringListValue::kSplitCommas), std::move(name),
                shorthand, std::move(usage));
}

Flag& FlagSet::StringArrayVar(std::vector<std::string>* target, std::string name, char shorthand,
                              std::vector<std::string> def, std::string usage) {
  *target = std::move(def);
  return Define(std::make_shared<StringListValue>(target, StringListValue::kWhole), std::move(name), shorthand,
                std::move(usage));
}

Flag& FlagSet::Bool(std::string name, char shorthand, bool def, std::string usage) {
  auto value = std::make_shared<BoolValue>(nullptr);
  value->Assign(def);
  return Define(std::move(value), std::move(name), shorthand, std::move(usage));
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& flag : flags_) {
    if (flag->name == name) return flag.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char shorthand) const {
  for (const auto& flag : flags_) {
    if (flag->shorthand == shorthand) return flag.get();
  }
  return nullptr;
}

std::shared_ptr<Flag> FlagSet::Shared(std::string_view name) const {
  for (const auto& flag : flags_) {
    if (flag->name == name) return flag;
  }
  return nullptr;
}

bool FlagSet::Changed(std::string_view name) const {
  const Flag* flag = Lookup(name);
  return flag != nullptr && flag->changed;
}

Status FlagSet::MarkRequired(std::string_view name) {
  Flag* flag = Lookup(name);
  if (flag == nullptr) return Failf("no such flag -{}", name);
  flag->required = true;
  return {};
}

Status FlagSet::SetCompletion(std::string_view name, CompletionFunc completion) {
  Flag* flag = Lookup(name);
  if (flag == nullptr) return Failf("no such flag -{}", name);
  flag->completion = std::move(completion);
  return {};
}

std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  size_t start = usage.find('`');
  if (start != std::string::npos) {
    size_t end = usage.find('`', start + 1);
    if (end != std::string::npos) {
      std::string name = usage.substr(start + 1, end - start - 1);
      std::string text = usage.substr(0, start) + name + usage.substr(end + 1);
      return {std::move(name), std::move(text)};
    }
  }
  return {std::string(flag.value->TypeName()), usage};
}

namespace {

// Whether the default is the type's zero value, which the help leaves unsaid.
bool IsZeroDefault(const Flag& flag) {
  const std::string& text = flag.default_text;
  return text.empty() || text == "false" || text == "0" || text == "0s" || text == "[]";
}

}  // namespace

std::string FlagUsages(std::vector<const Flag*> flags) {
  std::vector<const Flag*> visible;
  for (const Flag* flag : flags) {
    if (!flag->hidden) visible.push_back(flag);
  }
  std::sort(visible.begin(), visible.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  // Left column ("  -e, --endpoint string") and help text of each line; the
  // help texts start three blanks after the widest left column.
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* flag : visible) {
    std::string left = flag->shorthand != 0 ? fmt::format("  -{}, --{}", flag->shorthand, flag->name)
                                            : fmt::format("      --{}", flag->name);
    auto [arg_name, text] = UnquoteUsage(*flag);
    if (!arg_name.empty()) left += " " + arg_name;
    if (!IsZeroDefault(*flag)) {
      bool quoted = flag->value->TypeName() == "string";
      text += fmt::format(" (default {})", quoted ? text::Quote(flag->default_text) : flag->default_text);
    }
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(text));
  }
  std::string out;
  const std::string indent(width + 3, ' ');
  for (auto& [left, text] : lines) {
    out += left;
    out.append(width + 3 - left.size(), ' ');
    // Continuation lines of a multi-line help text stay in the help column.
    for (size_t pos = 0; (pos = text.find('\n', pos)) != std::string::npos; pos += 1 + indent.size()) {
      text.insert(pos + 1, indent);
    }
    out += text;
    out += '\n';
  }
  return out;
}

}  // namespace korvel::cmdline
