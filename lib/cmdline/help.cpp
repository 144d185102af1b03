// The help and usage texts of a command.
#include <algorithm>
#include <cctype>

#include "lib/cmdline/command.h"

namespace korvel::cmdline {

namespace {

// The cast matters because isspace is undefined for negative char values other than EOF.
std::string TrimTrailingSpace(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

}  // namespace

std::string Command::HelpText() {
  // Adds the help flag before anything is listed. UsageText makes the same call again, so it has
  // to stand being repeated.
  InitDefaultHelpFlag();
  std::string out;
  std::string about = TrimTrailingSpace(long_.empty() ? short_ : long_);
  if (!about.empty()) out += about + "\n\n";
  if (Runnable() || !children_.empty()) out += UsageText();
  return out;
}

std::string Command::UsageText() {
  InitDefaultHelpFlag();
  // Each later section brings its own leading line breaks, so sections can be left out without
  // leaving gaps, and the final line break is added once at the end.
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  bool listed_children = HasAvailableSubCommands();
  if (listed_children) out += "\n  " + CommandPath() + " [command]";

  if (!aliases_.empty()) {
    out += "\n\nAliases:\n  " + Name();
    for (const auto& alias : aliases_) out += ", " + alias;
  }
  if (!example_.empty()) out += "\n\nExamples:\n" + example_;

  if (listed_children) {
    std::vector<const Command*> listed;
    for (const auto& child : children_) {
      bool available = !child->hidden_ && (child->Runnable() || child->HasAvailableSubCommands());
      // The help command is listed even when it is hidden.
      if (available || child.get() == help_command_) listed.push_back(child.get());
    }
    std::sort(listed.begin(), listed.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    // Pads names to the longest one plus a space: with "up" and "status" the width is 6, so "up"
    // gets five spaces and "status" one. As width is the maximum, the subtraction cannot wrap.
    size_t width = 0;
    for (const Command* child : listed) width = std::max(width, child->Name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* child : listed) {
      std::string name = child->Name();
      out += "\n  " + name + std::string(width - name.size() + 1, ' ') + child->short_;
    }
  }

  std::vector<const Flag*> local;
  for (const auto& flag : flags_.All()) local.push_back(flag.get());
  for (const auto& flag : persistent_flags_.All()) local.push_back(flag.get());
  // The listing ends in a line break, which is trimmed so that the next section's blank line stays
  // single.
  if (std::string usages = FlagUsages(local); !usages.empty()) out += "\n\nFlags:\n" + TrimTrailingSpace(usages);

  std::vector<Flag*> inherited_flags = InheritedFlags();
  // FlagUsages takes pointers to const, and a vector of plain pointers does not convert to that,
  // so the pointers are copied over.
  std::vector<const Flag*> inherited(inherited_flags.begin(), inherited_flags.end());
  if (std::string usages = FlagUsages(inherited); !usages.empty()) {
    out += "\n\nGlobal Flags:\n" + TrimTrailingSpace(usages);
  }

  if (listed_children) {
    out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

}  // namespace korvel::cmdline
