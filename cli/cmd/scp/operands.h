// scp(1)'s operands: which one names the resource, and how it is rewritten
// to the login name and host the portal gave.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::cli::cmd::scp {

using Args = std::vector<std::string>;

// Operands in an scp(1) command line, options and their arguments skipped.
int CountSCPOperands(const Args& args);

struct RemoteHost {
  std::string username;  // may be empty
  std::string host;
};
// The first remote operand with a usable "user@host" or "host" part.
bool ParseSCPRemoteHost(const Args& args, RemoteHost& out);

struct Operand {
  std::string host_part;  // before the first ":"
  std::string path;
  bool remote = false;  // a ":" after the first character and before the last
};
Operand SplitSCPOperand(std::string_view element);

// host_part is the resource, or "user@" and the resource.
bool MatchesTargetHost(std::string_view host_part, std::string_view resource);

// An operand naming the resource as "<login>@<host>:<path>" ("<host>:<path>"
// without a login name; an IPv6 host in brackets); others unchanged.
std::string RewriteSCPOperand(const std::string& element, const std::string& resource, const std::string& username,
                              const std::string& host);
Args RewriteSCPOperands(const Args& rest, const std::string& resource, const std::string& username,
                        const std::string& host);

}  // namespace korvel::cli::cmd::scp
