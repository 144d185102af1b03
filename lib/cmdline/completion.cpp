/*
 * Works out completion candidates for a partly typed command line and adds the commands that serve
 * them to shells. The request command splits off the last word and passes the rest to Complete,
 * which finds the command as Execute would. Complete then offers values for a flag, flag names, or
 * child commands together with the command's own completions. Flags are parsed before names are
 * listed, because the listing depends on which were given. The answer is printed as one candidate
 * per line, followed by a colon and the directive's number.
 */
#include "lib/cmdline/completion.h"

#include <algorithm>
#include <ostream>

namespace korvel::cmdline {

namespace {

constexpr std::string_view kCompletionCommand = "completion";

// One line of the protocol: a description must not hold line breaks or tabs.
std::string Candidate(std::string_view value, std::string_view description) {
  std::string line(value);
  // Without a line break find returns npos and the whole description is kept. Tabs inside it
  // become blanks, since a tab separates value and description.
  std::string_view first_line = description.substr(0, description.find('\n'));
  if (!first_line.empty()) {
    line += '\t';
    for (char c : first_line) line += c == '\t' ? ' ' : c;
  }
  return line;
}

// The flag that `word` leaves waiting for its value ("--account", "-a",
// "-xa"), or nullptr.
Flag* FlagAwaitingValue(const std::vector<Flag*>& known, std::string_view word) {
  // The length check makes word[1] valid to read.
  if (word.size() < 2 || word[0] != '-' || word == "--") return nullptr;
  if (word[1] == '-') {
    if (word.find('=') != std::string_view::npos) return nullptr;
    Flag* flag = FindFlag(known, word.substr(2));
    return flag != nullptr && !flag->value->IsBool() ? flag : nullptr;
  }
  std::string_view group = word.substr(1);
  for (size_t j = 0; j < group.size(); ++j) {
    Flag* flag = FindShorthand(known, group[j]);
    if (flag == nullptr) return nullptr;
    // In "-xa" with a boolean x, a value flag at the end is still waiting. If x takes a value
    // itself, "a" is that value and nothing is pending.
    if (!flag->value->IsBool()) return j + 1 == group.size() ? flag : nullptr;
  }
  return nullptr;
}

Completions CompleteFlagValue(Command& cmd, const Flag& flag, const std::vector<std::string>& positional,
                              std::string_view to_complete, std::string_view prefix) {
  if (!flag.completion) return {};
  Completions out = flag.completion(cmd, positional, to_complete);
  // The completion function sees only the value part, but candidates stand for the whole word, so
  // "--file=" goes back in front.
  for (auto& candidate : out.candidates) candidate.insert(0, prefix);
  return out;
}

bool IsListed(const Command& child) {
  return !child.Hidden() && (child.Runnable() || child.HasAvailableSubCommands());
}

}  // namespace

Completions Complete(Command& root, const std::vector<std::string>& words, std::string_view to_complete,
                     const Command& request) {
  auto found = root.Find(words);
  if (!found) return {{}, CompletionDirective::kNoFileComp};
  Command& cmd = *found->command;
  // Lets completion functions use what the pre-runs put into the request command's context; the
  // found command's own hooks do not run here.
  cmd.SetContext(request.Context());
  std::vector<std::string> args = std::move(found->args);

  if (cmd.DisableFlagParsing()) {
    if (cmd.ValidArgsFunction()) return cmd.ValidArgsFunction()(cmd, args, to_complete);
    return {};
  }
  cmd.InitDefaultHelpFlag();
  // Collected after the help flag is added, so that --help is offered as well.
  std::vector<Flag*> known = cmd.AllFlags();

  if (to_complete.starts_with("--")) {
    size_t eq = to_complete.find('=');
    if (eq != std::string_view::npos) {
      // For "--file=a", eq is 6: the name is the 4 characters from index 2, the value to complete
      // is "a" and the prefix is "--file=".
      Flag* flag = FindFlag(known, to_complete.substr(2, eq - 2));
      if (flag == nullptr || flag->value->IsBool()) return {{}, CompletionDirective::kNoFileComp};
      // Unknown flags are accepted, since a line that is still being typed need not be valid. If
      // parsing fails anyway, the value is completed without positional arguments.
      auto parsed = ParseFlags(known, args, true);
      std::vector<std::string> positional = parsed ? parsed->positional : std::vector<std::string>{};
      return CompleteFlagValue(cmd, *flag, positional, to_complete.substr(eq + 1), to_complete.substr(0, eq + 1));
    }
  }

  Flag* pending = args.empty() ? nullptr : FlagAwaitingValue(known, args.back());
  // The flag has no value yet, so it has to go before the rest is parsed.
  if (pending != nullptr) args.pop_back();
  auto parsed = ParseFlags(known, args, true);
  if (!parsed) return {{}, CompletionDirective::kError};
  const std::vector<std::string>& positional = parsed->positional;
  if (pending != nullptr) return CompleteFlagValue(cmd, *pending, positional, to_complete, "");

  Completions out;
  // After "--" a word with a leading dash is an ordinary argument, and child commands are no
  // longer offered.
  bool after_dash = parsed->args_len_at_dash >= 0;
  if (to_complete.starts_with('-') && !after_dash) {
    std::sort(known.begin(), known.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
    for (Flag* flag : known) {
      // A flag given already is offered again only when it can repeat.
      bool repeats = flag->value->TypeName() == "strings" || flag->value->TypeName() == "stringArray";
      // `changed` reflects the parse above, so this loop must come after it.
      if (flag->hidden || (flag->changed && !repeats)) continue;
      std::string description = UnquoteUsage(*flag).second;
      std::string long_name = "--" + flag->name;
      if (long_name.starts_with(to_complete)) out.candidates.push_back(Candidate(long_name, description));
      // A bare "-" offers both forms and "-f" only the shorthand; "--" passes the length check,
      // but no shorthand starts with it.
      if (flag->shorthand != 0 && to_complete.size() <= 2) {
        std::string short_name = {'-', flag->shorthand};
        if (short_name.starts_with(to_complete)) out.candidates.push_back(Candidate(short_name, description));
      }
    }
    out.directive = CompletionDirective::kNoFileComp;
    return out;
  }

  // Find has already consumed the words that name commands, so a remaining positional means that
  // no child name can follow.
  if (positional.empty() && !after_dash) {
    std::vector<const Command*> children;
    for (const auto& child : cmd.Commands()) {
      if (IsListed(*child) && child->Name().starts_with(to_complete)) children.push_back(child.get());
    }
    std::sort(children.begin(), children.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    for (const Command* child : children) out.candidates.push_back(Candidate(child->Name(), child->Short()));
  }
  if (cmd.ValidArgsFunction()) {
    Completions extra = cmd.ValidArgsFunction()(cmd, positional, to_complete);
    out.candidates.insert(out.candidates.end(), extra.candidates.begin(), extra.candidates.end());
    // The function's directive applies to the whole answer, including the child names added above.
    out.directive = extra.directive;
  } else if (!cmd.Commands().empty()) {
    out.directive = CompletionDirective::kNoFileComp;
  }
  return out;
}

// Climbs from the command towards the root, so "completion bash" counts through its parent. The
// name has to sit directly below the root; a deeper command called "completion" does not match.
bool IsShellCompletionCommand(const Command& cmd) {
  for (const Command* c = &cmd; c != nullptr; c = c->Parent()) {
    if (c->Parent() != nullptr && c->Parent()->Parent() == nullptr &&
        (c->Name() == kCompletionRequestCommand || c->Name() == kCompletionCommand)) {
      return true;
    }
  }
  return false;
}

void AddCompletionCommands(Command& root) {
  auto request = std::make_unique<Command>(std::string(kCompletionRequestCommand) + " [command-line]");
  request->SetShort("Request shell completion choices for the specified command-line");
  request->SetHidden(true);
  // The words belong to another command line: flags such as --file must arrive untouched and not
  // be parsed as flags of this command.
  request->SetDisableFlagParsing(true);
  request->SetRun([](Command& cmd, const std::vector<std::string>& args) -> Status {
    std::vector<std::string> words = args;
    std::string to_complete;
    if (!words.empty()) {
      // The last word is the one being completed, even when empty: {"run", ""} asks what may
      // follow run, while {"run"} completes the name itself.
      to_complete = std::move(words.back());
      words.pop_back();
    }
    Completions result = Complete(cmd.Root(), words, to_complete, cmd);
    std::ostream& out = cmd.Out();
    for (const auto& candidate : result.candidates) out << candidate << '\n';
    out << ':' << static_cast<int>(result.directive) << '\n' << std::flush;
    return {};
  });
  root.AddCommand(std::move(request));

  // Fixed here for the help texts, whereas the scripts read the root's name when they are
  // generated.
  const std::string program = root.Name();
  auto completion = std::make_unique<Command>(std::string(kCompletionCommand));
  completion->SetShort("Generate the autocompletion script for the specified shell");
  completion->SetLong("Generate the autocompletion script for " + program +
                      " for the specified shell.\nSee each sub-command's help for details on how to use the "
                      "generated script.");
  completion->SetHidden(true);
  completion->SetArgs(NoArgs());

  struct Shell {
    const char* name;
    std::string (*script)(const std::string&);
    std::string how_to;
  };
  const Shell shells[] = {
      {"bash", BashCompletionScript,
       "To load completions in your current shell session:\n\n\tsource <(" + program +
           " completion bash)\n\nTo load completions for every new session, execute once:\n\n\t" + program +
           " completion bash > /etc/bash_completion.d/" + program +
           "\n\nThe script works best with the bash-completion package installed."},
      {"zsh", ZshCompletionScript,
       "To load completions in your current shell session:\n\n\tsource <(" + program +
           " completion zsh)\n\nTo load completions for every new session, execute once:\n\n\t" + program +
           " completion zsh > \"${fpath[1]}/_" + program +
           "\"\n\nCompletion must be enabled in your environment (autoload -U compinit; compinit)."},
      {"fish", FishCompletionScript,
       "To load completions in your current shell session:\n\n\t" + program +
           " completion fish | source\n\nTo load completions for every new session, execute once:\n\n\t" + program +
           " completion fish > ~/.config/fish/completions/" + program + ".fish"},
  };
  for (const Shell& shell : shells) {
    auto child = std::make_unique<Command>(shell.name);
    child->SetShort(std::string("Generate the autocompletion script for ") + shell.name);
    child->SetLong(std::string("Generate the autocompletion script for the ") + shell.name + " shell.\n\n" +
                   shell.how_to);
    child->SetArgs(NoArgs());
    // Copied out because `shells` is gone by the time the run function is called.
    auto script = shell.script;
    child->SetRun([script](Command& cmd, const std::vector<std::string>&) -> Status {
      cmd.Out() << script(cmd.Root().Name()) << std::flush;
      return {};
    });
    completion->AddCommand(std::move(child));
  }
  root.AddCommand(std::move(completion));
}

}  // namespace korvel::cmdline
