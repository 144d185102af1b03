// The root's help command: `help [command]`.
#include <ostream>

#include <fmt/format.h>

#include "cli/cmd/root/tree.h"
#include "lib/text/quote.h"

namespace korvel::cli::cmd {

using cmdline::Command;

// Resolves the given words from the root with Find and prints the help of the command they lead
// to, or reports an unknown topic on standard error with the root's usage and still succeeds.
// Completion walks the same way through the words already typed and offers that command's visible
// children.
std::unique_ptr<Command> HelpCmd() {
  auto help = std::make_unique<Command>("help [command]");
  help->SetShort("查看任意命令的帮助说明");
  help->SetLong("查看任意命令的详细帮助说明与用法指南。");
  help->SetRun([](Command& cmd, const std::vector<std::string>& args) -> Status {
    // The root is asked for at run time, because this command has no parent yet while it is being
    // built.
    Command& root = cmd.Root();
    auto found = root.Find(args);
    if (!found) {
      // An unknown topic is no failure of the help command.
      cmd.Err() << fmt::format("未知的帮助主题 {}\n", text::QuoteListBackquote(args)) << root.UsageText()
                << std::flush;
      return {};
    }
    found->command->PrintHelp();
    return {};
  });
  // Completes the words as command names.
  help->SetValidArgsFunction([](Command& cmd, const std::vector<std::string>& args, std::string_view typed) {
    cmdline::Completions out{{}, cmdline::CompletionDirective::kNoFileComp};
    auto found = cmd.Root().Find(args);
    if (!found) return out;
    for (const auto& child : found->command->Commands()) {
      std::string name = child->Name();
      // An empty typed word matches every visible child.
      if (!child->Hidden() && name.starts_with(typed)) out.candidates.push_back(name + "\t" + child->Short());
    }
    return out;
  });
  return help;
}

}  // namespace korvel::cli::cmd
