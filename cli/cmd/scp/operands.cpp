/*
 * Decides which scp(1) operands are remote and puts the portal's login name and host into those
 * that name the resource. ParseSCPRemoteHost and RewriteSCPOperand both rely on SplitSCPOperand,
 * so they agree on what counts as remote. CountSCPOperands works apart from them: it looks at
 * options and position, not at colons. Nothing here keeps state between calls.
 */
#include "cli/cmd/scp/operands.h"

namespace korvel::cli::cmd::scp {
namespace {

// Only the exact two-character word matches. "-P22" carries its value itself, so no following word
// may be skipped for it.
bool TakesArgument(std::string_view option) {
  for (std::string_view o : {"-F", "-J", "-P", "-S", "-i", "-l", "-o"}) {
    if (option == o) return true;
  }
  return false;
}

}  // namespace

int CountSCPOperands(const Args& args) {
  int count = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // For {"a", "--", "-b", "c"} the count is 1 at index 1, and 4 - 1 - 1 = 2 words follow, which
    // gives 3.
    if (a == "--") return count + static_cast<int>(args.size() - i - 1);
    // The empty test comes first because a[0] is read next.
    if (a.empty() || a[0] != '-' || a == "-") {
      ++count;
    } else if (TakesArgument(a) && i + 1 < args.size()) {
      ++i;
    }
  }
  return count;
}

bool ParseSCPRemoteHost(const Args& args, RemoteHost& out) {
  for (const auto& element : args) {
    Operand operand = SplitSCPOperand(element);
    if (!operand.remote) continue;
    size_t at = operand.host_part.find('@');
    if (at == std::string::npos) {
      out = {"", operand.host_part};
      return true;
    }
    // "@db1" and "db1@" do not end the search; a later operand may still be usable.
    if (at == 0 || at + 1 == operand.host_part.size()) continue;
    out = {operand.host_part.substr(0, at), operand.host_part.substr(at + 1)};
    return true;
  }
  return false;
}

Operand SplitSCPOperand(std::string_view element) {
  size_t colon = element.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == element.size()) return {};
  return {std::string(element.substr(0, colon)), std::string(element.substr(colon + 1)), true};
}

bool MatchesTargetHost(std::string_view host_part, std::string_view resource) {
  size_t at = host_part.find('@');
  if (at == std::string_view::npos) return host_part == resource;
  return at > 0 && host_part.substr(at + 1) == resource;
}

std::string RewriteSCPOperand(const std::string& element, const std::string& resource, const std::string& username,
                              const std::string& host) {
  Operand operand = SplitSCPOperand(element);
  // The original element is returned, not rebuilt from its parts, because a local operand comes
  // back from the split with both parts empty.
  if (!operand.remote || !MatchesTargetHost(operand.host_part, resource)) return element;
  // scp(1) reads "host:path" up to the first ":", so an IPv6 host needs its brackets.
  std::string target = host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : host;
  if (!username.empty()) target = username + "@" + target;
  return target + ":" + operand.path;
}

Args RewriteSCPOperands(const Args& rest, const std::string& resource, const std::string& username,
                        const std::string& host) {
  Args out;
  out.reserve(rest.size());
  // One element out for each one in, in the same order, so source and destination keep their
  // places.
  for (const auto& element : rest) out.push_back(RewriteSCPOperand(element, resource, username, host));
  return out;
}

}  // namespace korvel::cli::cmd::scp
