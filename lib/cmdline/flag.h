// Typed command-line flags and the set of flags one command knows.
//
// Flags follow the usual GNU-style syntax: "--name=value", "--name value",
// "-n value", "-nvalue", "-n=value", groups of short booleans ("-abc"), and
// "--" ending the flags. Boolean flags take a value only after "=".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace korvel::cmdline {

class Command;

// What the shell does with the completions a completion function returns.
// Bits, combinable; the completion scripts read them.
enum class CompletionDirective : int {
  kDefault = 0,
  kError = 1,       // completion failed: offer nothing
  kNoSpace = 2,     // no blank after the completed word
  kNoFileComp = 4,  // no file names when there are no candidates
};

inline CompletionDirective operator|(CompletionDirective a, CompletionDirective b) {
  return static_cast<CompletionDirective>(static_cast<int>(a) | static_cast<int>(b));
}

struct Completions {
  std::vector<std::string> candidates;  // each optionally "value\tdescription"
  CompletionDirective directive = CompletionDirective::kDefault;
};

// Completes a flag value or a positional argument: (command being completed,
// its positional arguments so far, the text typed so far). The command's
// Context() holds what the pre-run stored.
using CompletionFunc =
    std::function<Completions(Command& cmd, const std::vector<std::string>& args, std::string_view to_complete)>;

// The value behind a flag. Set is called once per occurrence on the command line.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Status Set(std::string_view text) = 0;
  // The current value as the help shows defaults: "true", "5s", "[a,b]".
  virtual std::string String() const = 0;
  // The argument name the usage line shows when the help text names none
  // ("string", "int", "duration", "strings", "stringArray"); empty for booleans.
  virtual std::string_view TypeName() const = 0;
  // Booleans take no separate argument: "--flag" means true.
  virtual bool IsBool() const { return false; }
};

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: none
  std::string usage;
  std::string default_text;  // String() of the value when it was defined
  std::shared_ptr<FlagValue> value;
  bool changed = false;  // given on the command line
  bool hidden = false;
  bool required = false;
  CompletionFunc completion;

  // "-n, --lines" or "--lines", as error messages name the flag.
  std::string DisplayName() const;
};

// The outcome of parsing a command's arguments.
struct ParsedArgs {
  std::vector<std::string> positional;
  // Number of positional arguments before "--", or -1 when there was none.
  int args_len_at_dash = -1;
  // Undefined flags (with the value each took), in command-line order; only
  // filled when unknown flags are accepted.
  std::vector<std::string> unknown_flags;
};

// Flags are shared by pointer, so two commands can carry the very same flag.
class FlagSet {
 public:
  // Binds a flag to a variable that must outlive every parse (typically a
  // member of an options record that the command holds with KeepAlive).
  // The variable's current value becomes the default; `def` sets it first.
  Flag& BoolVar(bool* target, std::string name, char shorthand, bool def, std::string usage);
  Flag& StringVar(std::string* target, std::string name, char shorthand, std::string def, std::string usage);
  Flag& IntVar(int* target, std::string name, char shorthand, int def, std::string usage);
  Flag& DurationVar(std::chrono::nanoseconds* target, std::string name, char shorthand, std::chrono::nanoseconds def,
                    std::string usage);
  // Comma-separated values (with CSV quoting); every occurrence appends.
  Flag& StringSliceVar(std::vector<std::string>* target, std::string name, char shorthand,
                       std::vector<std::string> def, std::string usage);
  // One value per occurrence, never split.
  Flag& StringArrayVar(std::vector<std::string>* target, std::string name, char shorthand,
                       std::vector<std::string> def, std::string usage);

  // A flag whose value the set keeps itself (the default help flag).
  Flag& Bool(std::string name, char shorthand, bool def, std::string usage);

  // Adds a flag made elsewhere (shared with another set). Replaces nothing:
  // a second flag of the same name is a programming error and aborts.
  Flag& Add(std::shared_ptr<Flag> flag);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char shorthand) const;
  std::shared_ptr<Flag> Shared(std::string_view name) const;
  bool Changed(std::string_view name) const;

  Status MarkRequired(std::string_view name);
  Status SetCompletion(std::string_view name, CompletionFunc completion);

  // In definition order.
  const std::vector<std::shared_ptr<Flag>>& All() const { return flags_; }

 private:
  Flag& Define(std::shared_ptr<FlagValue> value, std::string name, char shorthand, std::string usage);
  std::vector<std::shared_ptr<Flag>> flags_;
};

// The flag of that name or shorthand among `known`, or nullptr.
Flag* FindFlag(const std::vector<Flag*>& known, std::string_view name);
Flag* FindShorthand(const std::vector<Flag*>& known, char shorthand);

// Parses args against the flags of `known` (the command's own and inherited
// ones). With allow_unknown an undefined flag is no error: it is recorded, and
// when written without "=" it also takes the next argument as its value unless
// that begins with "-".
Result<ParsedArgs> ParseFlags(const std::vector<Flag*>& known, const std::vector<std::string>& args,
                              bool allow_unknown);

// The "Flags:" block of the help: one line per flag that is not hidden,
// sorted by name, help texts aligned, each line ending in a line feed.
std::string FlagUsages(std::vector<const Flag*> flags);

// The help text without back quotes, and the argument name the first
// back-quoted word gives (else the value's type name): ("Ping `interval`") ->
// ("interval", "Ping interval").
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

}  // namespace korvel::cmdline
