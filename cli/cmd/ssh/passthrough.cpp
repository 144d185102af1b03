/*
 * Turns the raw words after the command word into the argument lists for ssh(1) and scp(1).
 * ArgsAfterCommandWord cuts the raw line, MergePassThrough strips own flags and the target by way
 * of SSHPassThrough, and ParseOpenSSHPassThrough divides a list into leading options and the rest.
 * The two native filters sort an options list into allowed and removed through one shared loop
 * that differs only in its allow-list. Both the split and the filters ask OpenSSHOptionExtras
 * whether an option owns the next element, so a change there moves both. No state is kept between
 * calls.
 */
#include "cli/cmd/ssh/passthrough.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <set>

#include "cli/internal/logger/logger.h"

namespace korvel::cli::cmd::ssh {
namespace {

// Short options of ssh(1) that take an argument when written alone.
constexpr std::string_view kShortWithArg = "BDEFIJKLOPRSUWbcehilmop";

// Entries must be lower case: LongOpenSSHWithArg lowers the option before it compares, so a
// capital here would never match.
constexpr std::string_view kLongWithArg[] = {"--bind-address", "--ciphers", "--kex",  "--kexalgorithms",
                                             "--log-level",    "--macs",    "--keygen", "--user"};

bool IsOptionValue(const Args& args, size_t next) {
  return next < args.size() && (args[next].empty() || args[next][0] != '-');
}

// "-v", "-vv", "-vvv", ...
bool IsVerbose(std::string_view element) {
  // The size check keeps a lone "-" out, because all_of over no characters is true.
  return element.size() >= 2 && element[0] == '-' &&
         std::all_of(element.begin() + 1, element.end(), [](char c) { return c == 'v'; });
}

struct Allowed {
  bool allowed = false;
  bool takes_arg = false;
};

// Elements are compared whole, so "-i" "file" passes while the joined "-ifile" ends up among the
// removed.
Allowed NativeAllowedOption(std::string_view element) {
  if (IsVerbose(element)) return {true, false};
  if (element == "-q" || element == "-t" || element == "-C" || element == "-T") return {true, false};
  if (element == "-i" || element == "-e") return {true, true};
  return {};
}

Allowed SCPNativeAllowedOption(std::string_view element) {
  if (IsVerbose(element)) return {true, false};
  for (std::string_view flag : {"-p", "-q", "-r", "-C", "-R", "-3", "-B"}) {
    if (element == flag) return {true, false};
  }
  if (element == "-c" || element == "-l") return {true, true};
  return {};
}

FilteredArgs Filter(const Args& options, const Args& rest, Allowed (*allowed)(std::string_view)) {
  FilteredArgs out;
  out.rest = rest;
  for (size_t i = 0; i < options.size(); ++i) {
    const std::string& element = options[i];
    // The "--" and all that follows it go into neither list, so a warning built from removed does
    // not mention them.
    if (element == "--") break;
    Allowed a = allowed(element);
    if (a.allowed) {
      out.options.push_back(element);
      // An allowed option takes its argument whatever that looks like: "-i" "-N" keeps both. As
      // the last element it is kept alone.
      if (a.takes_arg && i + 1 < options.size()) out.options.push_back(options[++i]);
      continue;
    }
    out.removed.push_back(element);
    // The argument must leave together with its option. From "-o" "-v" a leftover "-v" would
    // otherwise be judged next and kept as a verbosity flag.
    int extras = OpenSSHOptionExtras(element, options, i);
    for (int k = 0; k < extras && i + 1 < options.size(); ++k) out.removed.push_back(options[++i]);
  }
  return out;
}

}  // namespace

Args ArgsAfterCommandWord(cmdline::Command& cmd) {
  const Args& raw = cmd.RawArgs();
  // The parser names the command by the first word that is no flag and no
  // flag's value; ask it which occurrence that was.
  cmdline::Command& root = cmd.Root();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != cmd.Name()) continue;
    // Only the words up to and including this one are looked up. If the word was a flag's value,
    // the lookup does not end at cmd and the search moves on to the next equal word.
    auto found = root.Find(Args(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(i) + 1));
    if (found && found->command == &cmd) return Args(raw.begin() + static_cast<std::ptrdiff_t>(i) + 1, raw.end());
  }
  return {};
}

Args SSHPassThrough(const Args& after_command, const std::string& target) {
  if (after_command.empty() || target.empty()) return {};
  Args stripped = StripKorvelSSHKnownFlags(after_command);
  auto it = std::find(stripped.begin(), stripped.end(), target);
  if (it != stripped.end()) stripped.erase(it);
  return stripped;
}

Args StripKorvelSSHKnownFlags(const Args& args) {
  Args out;
  bool noted = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // The "--" is copied as well, since ParseOpenSSHPassThrough needs it to find where the
      // options end.
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (a == "--exec") {
      if (!noted) {
        logger::Info(
            "Note: --exec is no longer needed; the system OpenSSH client is the default. This flag is ignored and "
            "not passed to ssh(1).\n");
        noted = true;
      }
      continue;
    }
    if (a == "--builtin") continue;
    if (a == "--port" && i + 1 < args.size()) {
      ++i;
      continue;
    }
    // Without a numeric value "-p" is kept, and its value is then kept by the next round: "-p"
    // "22x" stays whole.
    if (a == "-p" && i + 1 < args.size() && IsAllDigits(args[i + 1])) {
      ++i;
      continue;
    }
    out.push_back(a);
  }
  return out;
}

bool IsAllDigits(std::string_view text) {
  if (text.empty()) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  int64_t value = 0;
  // The digits are known to be good here, so this catches overflow: 9223372036854775808 is one too
  // large and fails.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

Args MergePassThrough(const Args& after_command, const std::string& target, const Args& positional_after_first) {
  Args from_raw = SSHPassThrough(after_command, target);
  // An empty list can also mean that only the target and own flags were given; the positional
  // arguments are used then too.
  if (!from_raw.empty()) return from_raw;
  return positional_after_first;
}

SplitArgs ParseOpenSSHPassThrough(const Args& args) {
  SplitArgs out;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "--") {
      out.options.push_back(a);
      ++i;
      break;
    }
    if (a.empty() || a[0] != '-') break;
    out.options.push_back(a);
    size_t extras = static_cast<size_t>(OpenSSHOptionExtras(a, args, i));
    for (size_t k = 0; k < extras && i + 1 < args.size(); ++k) out.options.push_back(args[++i]);
    ++i;
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

// A two-character option is answered from the table without a look at what follows, so 1 may come
// back for the last element. Callers check the bounds before taking it.
int OpenSSHOptionExtras(std::string_view element, const Args& args, size_t index) {
  if (element.empty() || element == "--") return 0;
  if (element.starts_with("--")) {
    return element.find('=') == std::string_view::npos && IsOptionValue(args, index + 1) &&
                   LongOpenSSHWithArg(element)
               ? 1
               : 0;
  }
  if (element.size() == 2 && element[0] == '-') {
    return kShortWithArg.find(element[1]) != std::string_view::npos ? 1 : 0;
  }
  if (element.starts_with("-L") || element.starts_with("-R")) {
    // "-L8080" still needs its forwarding target; "-L8080:host:80" does not.
    return IsOptionValue(args, index + 1) && element.substr(2).find(':') == std::string_view::npos ? 1 : 0;
  }
  return 0;
}

bool LongOpenSSHWithArg(std::string_view option) {
  std::string lower(option);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::find(std::begin(kLongWithArg), std::end(kLongWithArg), lower) != std::end(kLongWithArg);
}

FilteredArgs FilterForNativeMode(const Args& options, const Args& rest) {
  return Filter(options, rest, NativeAllowedOption);
}

FilteredArgs FilterForNativeSCPMode(const Args& options, const Args& rest) {
  return Filter(options, rest, SCPNativeAllowedOption);
}

std::string NativeStrippedWarning(const Args& removed) {
  std::set<std::string> seen;
  std::string out;
  for (const auto& r : removed) {
    // The set only detects repeats; the output keeps the order of first appearance.
    if (!seen.insert(r).second) continue;
    if (!out.empty()) out += ' ';
    out += r;
  }
  return out;
}

}  // namespace korvel::cli::cmd::ssh
