/*
 * Splits a command line into flag values, positional arguments and undefined flags in one pass
 * from left to right. ParseFlags looks up each name or letter among the known flags and passes the
 * text to SetFlag, which writes it through the flag's value object, so only the remaining words
 * come back in ParsedArgs. The first error ends the pass, and flags set before it keep their new
 * values.
 */
#include <fmt/format.h>

#include "lib/cmdline/flag.h"
#include "lib/text/quote.h"

namespace korvel::cmdline {

namespace {

Status SetFlag(Flag& flag, std::string_view value) {
  if (auto status = flag.value->Set(value); !status) {
    return Fail(Wrapf(status.error(), "invalid argument {} for {} flag", text::Quote(value),
                      text::Quote(flag.DisplayName())));
  }
  // Reached only after Set has accepted the text, so a rejected value does not mark the flag.
  flag.changed = true;
  return {};
}

// An undefined flag without an attached value takes the next argument as its
// value unless that looks like a flag itself.
void TakeUnknownValue(const std::vector<std::string>& args, size_t& i, ParsedArgs& out) {
  // Advancing i here keeps the caller's loop from seeing the value again as a positional. A lone
  // "-" and "--" also begin with a dash, so they are left for that loop.
  if (i + 1 < args.size() && !args[i + 1].starts_with('-')) out.unknown_flags.push_back(args[++i]);
}

}  // namespace

Flag* FindFlag(const std::vector<Flag*>& known, std::string_view name) {
  for (Flag* flag : known) {
    if (flag->name == name) return flag;
  }
  return nullptr;
}

Flag* FindShorthand(const std::vector<Flag*>& known, char shorthand) {
  for (Flag* flag : known) {
    if (flag->shorthand == shorthand) return flag;
  }
  return nullptr;
}

Result<ParsedArgs> ParseFlags(const std::vector<Flag*>& known, const std::vector<std::string>& args,
                              bool allow_unknown) {
  ParsedArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // The count is taken before the tail is appended, so it marks where the tail starts: "a --
      // b" gives 1.
      out.args_len_at_dash = static_cast<int>(out.positional.size());
      out.positional.insert(out.positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // A lone "-" and an empty string are positional. The size check also keeps arg[1] below in
    // range.
    if (arg.size() < 2 || arg[0] != '-') {
      out.positional.push_back(arg);
      continue;
    }

    if (arg[1] == '-') {
      std::string_view body = std::string_view(arg).substr(2);
      if (body.starts_with('-') || body.starts_with('=')) return Failf("bad flag syntax: {}", arg);
      size_t eq = body.find('=');
      // Without "=", eq is npos and substr takes the whole body as the name.
      std::string_view name = body.substr(0, eq);
      Flag* flag = FindFlag(known, name);
      if (flag == nullptr) {
        if (!allow_unknown) return Failf("unknown flag: --{}", name);
        out.unknown_flags.push_back(arg);
        if (eq == std::string_view::npos) TakeUnknownValue(args, i, out);
        continue;
      }
      if (eq != std::string_view::npos) {
        if (auto status = SetFlag(*flag, body.substr(eq + 1)); !status) return Fail(status.error());
      } else if (flag->value->IsBool()) {
        if (auto status = SetFlag(*flag, "true"); !status) return Fail(status.error());
      } else if (i + 1 < args.size()) {
        // The next argument is taken even when it begins with a dash.
        if (auto status = SetFlag(*flag, args[++i]); !status) return Fail(status.error());
      } else {
        return Failf("flag needs an argument: --{}", name);
      }
      continue;
    }

    // A group of short flags; a flag that takes a value ends the group.
    std::string_view group = std::string_view(arg).substr(1);
    // In "-van 7", v and a are booleans and let the loop go on, then n finds nothing left in the
    // group and takes "7".
    for (size_t j = 0; j < group.size(); ++j) {
      char c = group[j];
      Flag* flag = FindShorthand(known, c);
      if (flag == nullptr) {
        if (!allow_unknown) return Failf("unknown shorthand flag: '{}' in -{}", c, group);
        // Whether an unknown letter takes a value is not known, so the rest
        // of the group stays with it.
        std::string unknown = "-";
        unknown.append(group.substr(j));
        out.unknown_flags.push_back(std::move(unknown));
        // Only the last letter may look to the next argument; in "-Lfoo" the value is already
        // attached.
        if (j + 1 == group.size()) TakeUnknownValue(args, i, out);
        break;
      }
      std::string_view rest = group.substr(j + 1);
      // Tested before the boolean case, so that "-v=false" passes on "false" instead of looking up
      // "=" as the next letter.
      if (rest.starts_with('=')) {
        if (auto status = SetFlag(*flag, rest.substr(1)); !status) return Fail(status.error());
        break;
      }
      if (flag->value->IsBool()) {
        if (auto status = SetFlag(*flag, "true"); !status) return Fail(status.error());
        continue;
      }
      if (!rest.empty()) {
        if (auto status = SetFlag(*flag, rest); !status) return Fail(status.error());
      } else if (i + 1 < args.size()) {
        if (auto status = SetFlag(*flag, args[++i]); !status) return Fail(status.error());
      } else {
        return Failf("flag needs an argument: '{}' in -{}", c, group);
      }
      break;
    }
  }
  return out;
}

}  // namespace korvel::cmdline
