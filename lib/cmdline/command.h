// A tree of commands with flags, help texts and hooks, and its execution.
//
// Execute on the root finds the command that the leading words name, parses
// its flags, validates its arguments and required flags, and then runs, in
// this order: the persistent pre-run of the nearest command on the way to the
// root that has one, the command's own pre-run, and its run function. A help
// flag prints the command's help instead, and a command without a run function
// prints its help. Errors are printed as "Error: <text>" on standard error;
// usage text never follows an error.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cmdline/args.h"
#include "lib/cmdline/context.h"
#include "lib/cmdline/flag.h"
#include "lib/errors/errors.h"

namespace korvel::cmdline {

class Command {
 public:
  using RunFunc = std::function<Status(Command& cmd, const std::vector<std::string>& args)>;

  // `use` is the usage word list; its first word is the command's name.
  explicit Command(std::string use);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Texts.
  void SetUse(std::string use) { use_ = std::move(use); }
  void SetShort(std::string text) { short_ = std::move(text); }
  void SetLong(std::string text) { long_ = std::move(text); }
  // Shown under "Examples:" as written (indent it yourself).
  void SetExample(std::string text) { example_ = std::move(text); }
  void SetAliases(std::vector<std::string> aliases) { aliases_ = std::move(aliases); }
  // Hidden commands run, but help listings and completions leave them out.
  void SetHidden(bool hidden) { hidden_ = hidden; }

  const std::string& Use() const { return use_; }
  std::string Name() const;
  const std::string& Short() const { return short_; }
  const std::string& Long() const { return long_; }
  const std::string& Example() const { return example_; }
  const std::vector<std::string>& Aliases() const { return aliases_; }
  bool Hidden() const { return hidden_; }
  bool HasAlias(std::string_view name) const;

  // Behaviour. The default argument rule accepts anything, except on a command
  // without a run function that has children, where a first word that names
  // no child is an unknown command.
  void SetArgs(ArgsRule rule) { args_rule_ = std::move(rule); }
  void SetRun(RunFunc run) { run_ = std::move(run); }
  void SetPreRun(RunFunc pre_run) { pre_run_ = std::move(pre_run); }
  // Runs before the pre-run of this command and of every descendant.
  void SetPersistentPreRun(RunFunc pre_run) { persistent_pre_run_ = std::move(pre_run); }
  // Flags the command does not define are no error; they are kept in
  // UnknownFlags() for commands that hand them on to another program.
  void SetAcceptUnknownFlags(bool accept) { accept_unknown_flags_ = accept; }
  // Every argument reaches the run function unparsed (no help flag either).
  void SetDisableFlagParsing(bool disable) { disable_flag_parsing_ = disable; }
  // Completes positional arguments.
  void SetValidArgsFunction(CompletionFunc complete) { valid_args_function_ = std::move(complete); }
  bool Runnable() const { return static_cast<bool>(run_); }
  bool DisableFlagParsing() const { return disable_flag_parsing_; }
  const CompletionFunc& ValidArgsFunction() const { return valid_args_function_; }

  // Keeps the record that this command's flags are bound to alive as long as
  // the command, whatever becomes of its run function.
  void KeepAlive(std::shared_ptr<const void> owner) { kept_alive_.push_back(std::move(owner)); }

  // Flags of this command only, and flags that its descendants inherit.
  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistent_flags_; }
  const FlagSet& Flags() const { return flags_; }
  const FlagSet& PersistentFlags() const { return persistent_flags_; }
  // Own, persistent and inherited flags, in that order.
  std::vector<Flag*> AllFlags() const;
  std::vector<Flag*> InheritedFlags() const;
  // Adds "-h, --help" unless the command has a flag named "help".
  void InitDefaultHelpFlag();

  // The tree.
  Command& AddCommand(std::unique_ptr<Command> child);
  Command* Parent() const { return parent_; }
  Command& Root();
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  // The child named `name` (by name or alias), or nullptr.
  Command* FindChild(std::string_view name) const;
  // "korvel auth login".
  std::string CommandPath() const;
  // The usage line: the parent's path, the Use text and " [flags]" when the
  // command has flags and Use does not mention them.
  std::string UseLine() const;
  // Visible children (not hidden) and, for the help listing, the help command.
  bool HasAvailableSubCommands() const;

  // The context the command runs with: Execute hands it the root's, and the
  // pre-runs may replace it.
  const CommandContext& Context() const { return context_; }
  void SetContext(CommandContext context) { context_ = std::move(context); }

  // Where help and errors go; a command without its own uses the root's, and
  // the root defaults to standard output and standard error.
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  std::ostream& Out() const;
  std::ostream& Err() const;

  // What the last Execute left for the command that ran.
  const std::vector<std::string>& UnknownFlags() const { return unknown_flags_; }
  // Positional arguments before "--", or -1 when "--" was not given.
  int ArgsLenAtDash() const { return args_len_at_dash_; }
  // The arguments that Execute was given (without the program name).
  const std::vector<std::string>& RawArgs() const;

  // Help: the command's Long (or Short) text, a blank line and its usage.
  std::string HelpText();
  // "Usage:", aliases, examples, commands, flags and the help hint.
  std::string UsageText();
  void PrintHelp();

  // The root's help command: listed with the others and never hidden.
  void SetHelpCommand(std::unique_ptr<Command> help);

  // Runs the command line on this command (the root): prints errors and
  // returns the error of the step that failed.
  Status Execute(const std::vector<std::string>& args);

  // The command the words name and the arguments left for it, as Execute
  // finds it (flags are skipped on the way). Fails on an unknown command.
  struct Found {
    Command* command;
    std::vector<std::string> args;
  };
  Result<Found> Find(const std::vector<std::string>& args);

 private:
  // Where the search for the command stopped, the arguments left, and the
  // unknown-command error when a group was given a word that names no child.
  struct Search {
    Command* command;
    std::vector<std::string> args;
    std::optional<Error> error;
  };
  Search SearchCommand(const std::vector<std::string>& args);
  Status ExecuteFound(Command& cmd, const std::vector<std::string>& args);
  Status ValidateArgs(const std::vector<std::string>& args) const;
  Status ValidateRequiredFlags() const;

  std::string use_;
  std::string short_;
  std::string long_;
  std::string example_;
  std::vector<std::string> aliases_;
  bool hidden_ = false;

  ArgsRule args_rule_;
  RunFunc run_;
  RunFunc pre_run_;
  RunFunc persistent_pre_run_;
  bool accept_unknown_flags_ = false;
  bool disable_flag_parsing_ = false;
  CompletionFunc valid_args_function_;
  std::vector<std::shared_ptr<const void>> kept_alive_;

  FlagSet flags_;
  FlagSet persistent_flags_;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  Command* help_command_ = nullptr;

  CommandContext context_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;

  std::vector<std::string> unknown_flags_;
  int args_len_at_dash_ = -1;
  std::vector<std::string> raw_args_;
};

}  // namespace korvel::cmdline
