/*
 * Resolves a command line by walking down a tree of commands one word at a time, parses what is
 * left with the flags in scope at the command reached, then validates and runs it. Execute and
 * Find share the same search, so both settle on the same command. Parents own their children, and
 * children point back; inherited flags, output streams and raw arguments are looked up through
 * those back pointers at the time of use. A run leaves its context, unknown flags and dash
 * position on the command it ran.
 */
#include "lib/cmdline/command.h"

#include <algorithm>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "lib/cmdline/suggest.h"
#include "lib/text/cut.h"
#include "lib/text/quote.h"

namespace korvel::cmdline {

Command::Command(std::string use) : use_(std::move(use)) {}

std::string Command::Name() const {
  size_t blank = use_.find(' ');
  return use_.substr(0, blank);
}

bool Command::HasAlias(std::string_view name) const {
  return std::find(aliases_.begin(), aliases_.end(), name) != aliases_.end();
}

// The pointers are borrowed from the flag sets of this command and its ancestors, which keep
// ownership.
std::vector<Flag*> Command::AllFlags() const {
  std::vector<Flag*> all;
  for (const auto& flag : flags_.All()) all.push_back(flag.get());
  for (const auto& flag : persistent_flags_.All()) all.push_back(flag.get());
  for (Flag* flag : InheritedFlags()) all.push_back(flag);
  return all;
}

std::vector<Flag*> Command::InheritedFlags() const {
  std::vector<Flag*> inherited;
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (const auto& flag : p->persistent_flags_.All()) inherited.push_back(flag.get());
  }
  return inherited;
}

// May be called repeatedly, as the search and the execution both do: the second call finds the
// flag and returns. An inherited "help" counts too, and if another flag in scope holds 'h', help
// gets no shorthand.
void Command::InitDefaultHelpFlag() {
  bool h_taken = false;
  for (Flag* flag : AllFlags()) {
    if (flag->name == "help") return;
    h_taken = h_taken || flag->shorthand == 'h';
  }
  flags_.Bool("help", h_taken ? 0 : 'h', false, "help for " + Name());
}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  // Stays valid when more children are added, since the vector moves only the owning pointers.
  return *children_.back();
}

void Command::SetHelpCommand(std::unique_ptr<Command> help) {
  // Remembered so that HasAvailableSubCommands can leave it out; a help command alone does not
  // make a command a group.
  help_command_ = &AddCommand(std::move(help));
}

Command& Command::Root() {
  Command* cmd = this;
  while (cmd->parent_ != nullptr) cmd = cmd->parent_;
  return *cmd;
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& child : children_) {
    if (child->Name() == name || child->HasAlias(name)) return child.get();
  }
  return nullptr;
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + use_ : use_;
  std::vector<Flag*> all = AllFlags();
  // The default help flag counts only once InitDefaultHelpFlag has added it.
  bool has_flags = std::any_of(all.begin(), all.end(), [](const Flag* flag) { return !flag->hidden; });
  if (has_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// A child without a run function counts only if something below it is available, so an empty group
// is ignored.
bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(), [this](const auto& child) {
    if (child->hidden_ || child.get() == help_command_) return false;
    return child->Runnable() || child->HasAvailableSubCommands();
  });
}

std::ostream& Command::Out() const {
  for (const Command* cmd = this; cmd != nullptr; cmd = cmd->parent_) {
    if (cmd->out_ != nullptr) return *cmd->out_;
  }
  return std::cout;
}

std::ostream& Command::Err() const {
  for (const Command* cmd = this; cmd != nullptr; cmd = cmd->parent_) {
    if (cmd->err_ != nullptr) return *cmd->err_;
  }
  return std::cerr;
}

// Execute stores the words on the command it is called on, the root, so a subcommand has to climb
// to find them.
const std::vector<std::string>& Command::RawArgs() const {
  const Command* cmd = this;
  while (cmd->parent_ != nullptr) cmd = cmd->parent_;
  return cmd->raw_args_;
}

namespace {

// The index of the first argument that is no flag and no flag's value, the way
// ParseFlags will read them; nullopt when there is none before "--".
std::optional<size_t> FirstWord(const Command& cmd, const std::vector<std::string>& args) {
  // What counts as a value depends on the flags in scope: in "-f a.yaml x" the word is "x" if -f
  // takes a value, but "a.yaml" if it is boolean.
  std::vector<Flag*> known = cmd.AllFlags();
  auto takes_value = [&](Flag* flag) { return flag != nullptr && !flag->value->IsBool(); };
  auto next_is_value = [&](size_t i) { return i + 1 < args.size() && !args[i + 1].starts_with('-'); };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") return std::nullopt;
    // Neither can name a command. Passing over them here also makes arg[0] and arg[1] below valid
    // to read.
    if (arg.empty() || arg == "-") continue;
    if (arg[0] != '-') return i;
    if (arg[1] == '-') {
      if (arg.find('=') != std::string::npos) continue;
      Flag* flag = FindFlag(known, std::string_view(arg).substr(2));
      // A known flag that takes a value claims the next argument even if that starts with a dash.
      // An unknown flag claims it only if it does not, so in "--nosuch run" the word "run" is
      // skipped as a value.
      if (takes_value(flag) || (flag == nullptr && next_is_value(i))) ++i;
      continue;
    }
    std::string_view group = std::string_view(arg).substr(1);
    for (size_t j = 0; j < group.size(); ++j) {
      Flag* flag = FindShorthand(known, group[j]);
      bool last = j + 1 == group.size();
      // Letters after an unknown one cannot be told from its value, so the group ends here.
      if (flag == nullptr) {
        if (last && next_is_value(i)) ++i;
        break;
      }
      if (takes_value(flag)) {
        // Only a value flag at the end of the group takes the next argument; in "-fa.yaml" the
        // value is already attached.
        if (last) ++i;
        break;
      }
    }
  }
  return std::nullopt;
}

Error UnknownCommandError(const Command& cmd, const std::string& word) {
  std::string text = fmt::format("unknown command {} for {}", text::Quote(word), text::Quote(cmd.CommandPath()));
  std::vector<std::string> names;
  for (const auto& child : cmd.Commands()) {
    if (!child->Hidden()) names.push_back(child->Name());
  }
  std::vector<std::string> suggestions = SuggestionsFor(word, names);
  if (!suggestions.empty()) {
    text += "\n\nDid you mean this?\n";
    // The text then ends in a line break and ErrorLine adds another, which leaves a blank line
    // before the hint that Execute prints.
    for (const auto& name : suggestions) text += "\t" + name + "\n";
  }
  return Error(std::move(text));
}

// An error may carry a portal's or the engine's text, a whole reply body
// even: escaped, and cut as the console logger cuts its lines.
std::string ErrorLine(const Error& error) {
  // Escaping can lengthen the text, so it comes before the cut and the limit applies to the
  // escaped form.
  return "Error: " + text::CutLongText(text::EscapeControlsKeepLines(error.What()), text::kMaxMessageBytes) + "\n";
}

}  // namespace

Command::Search Command::SearchCommand(const std::vector<std::string>& args) {
  Search search{this, args, std::nullopt};
  // A command that disables flag parsing ends the descent, and everything after its name stays as
  // typed.
  while (!search.command->disable_flag_parsing_) {
    Command& cmd = *search.command;
    // Must come before FirstWord: in "-h run", -h has to be known as boolean, or "run" would be
    // taken for the value of an unknown flag.
    cmd.InitDefaultHelpFlag();
    std::optional<size_t> word = FirstWord(cmd, search.args);
    if (!word) break;
    Command* child = cmd.FindChild(search.args[*word]);
    if (child == nullptr) {
      // A group without a run function of its own takes no arguments but
      // the names of its children.
      if (!cmd.args_rule_ && !cmd.Runnable() && !cmd.children_.empty()) {
        search.error = UnknownCommandError(cmd, search.args[*word]);
      }
      break;
    }
    // Only the command word goes. Flags given before it stay and are parsed with the child's
    // flags: {"-h", "run"} leaves {"-h"} for run.
    search.args.erase(search.args.begin() + static_cast<std::ptrdiff_t>(*word));
    search.command = child;
  }
  return search;
}

Result<Command::Found> Command::Find(const std::vector<std::string>& args) {
  Search search = SearchCommand(args);
  if (search.error) return Fail(*search.error);
  return Found{search.command, std::move(search.args)};
}

Status Command::Execute(const std::vector<std::string>& args) {
  raw_args_ = args;
  Search search = SearchCommand(args);
  Command& cmd = *search.command;
  if (search.error) {
    cmd.Err() << ErrorLine(*search.error) << "Run '" << cmd.CommandPath() << " --help' for usage.\n"
              << std::flush;
    return Fail(*search.error);
  }
  // A subcommand gets a new copy on every run, replacing whatever an earlier pre-run set on it.
  if (&cmd != this) cmd.context_ = context_;
  Status status = ExecuteFound(cmd, search.args);
  if (!status) cmd.Err() << ErrorLine(status.error()) << std::flush;
  return status;
}

// The order matters: parse errors come first, then help, so "run --help" works without the
// required --file. Arguments and required flags are checked before any hook runs.
Status Command::ExecuteFound(Command& cmd, const std::vector<std::string>& args) {
  std::vector<std::string> positional = args;
  if (!cmd.disable_flag_parsing_) {
    cmd.InitDefaultHelpFlag();
    auto parsed = ParseFlags(cmd.AllFlags(), args, cmd.accept_unknown_flags_);
    if (!parsed) return Fail(parsed.error());
    positional = std::move(parsed->positional);
    cmd.unknown_flags_ = std::move(parsed->unknown_flags);
    cmd.args_len_at_dash_ = parsed->args_len_at_dash;
    for (Flag* flag : cmd.AllFlags()) {
      // The type check lets a command define its own "help" flag that takes a value without
      // triggering this.
      if (flag->name == "help" && flag->value->IsBool() && flag->value->String() == "true") {
        cmd.PrintHelp();
        return {};
      }
    }
  }
  if (!cmd.Runnable()) {
    cmd.PrintHelp();
    return {};
  }
  if (auto status = cmd.ValidateArgs(positional); !status) return status;
  if (auto status = cmd.ValidateRequiredFlags(); !status) return status;

  // The walk starts at the command itself. The hook receives `cmd` and not the ancestor that holds
  // it, so a context it sets reaches the pre-run and the run function.
  for (Command* p = &cmd; p != nullptr; p = p->parent_) {
    if (p->persistent_pre_run_) {
      if (auto status = p->persistent_pre_run_(cmd, positional); !status) return status;
      break;
    }
  }
  if (cmd.pre_run_) {
    if (auto status = cmd.pre_run_(cmd, positional); !status) return status;
  }
  return cmd.run_(cmd, positional);
}

Status Command::ValidateArgs(const std::vector<std::string>& args) const {
  if (args_rule_) return args_rule_(*this, args);
  return {};
}

Status Command::ValidateRequiredFlags() const {
  std::vector<std::string> missing;
  for (Flag* flag : AllFlags()) {
    // A default value does not satisfy a required flag; it has to be marked as changed.
    if (flag->required && !flag->changed) missing.push_back(text::Quote(flag->name));
  }
  if (missing.empty()) return {};
  // Keeps the message independent of the order in which the flags were defined.
  std::sort(missing.begin(), missing.end());
  std::string names;
  for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
  return Failf("required flag(s) {} not set", names);
}

void Command::PrintHelp() { Out() << HelpText() << std::flush; }

}  // namespace korvel::cmdline
