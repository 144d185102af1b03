// The tunnel start command, which the root adds as `up`.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::up::client {

// The flag values; one record per command, shared by its pre-run and run.
struct ClientUpCmdOpts {
  std::string id;
  std::string secret;
  std::string secret_file;  // --secret-file: the secret from a file or "-" (standard input)
  std::string endpoint;
  int mtu = 1280;
  std::string dns;  // --netstack-dns
  std::string interface_name;
  std::string log_level;
  std::string http_addr;
  std::chrono::nanoseconds ping_interval{};
  std::chrono::nanoseconds ping_timeout{};
  bool holepunch = true;
  std::string tls_client_cert;
  bool attached = false;
  bool silent = false;
  bool override_dns = true;
  bool tunnel_dns = false;
  std::vector<std::string> upstream_dns;
  std::vector<std::string> match_domains;
  bool prefer_local_routes = false;
  // Not a flag: the obfuscation key, taken by the pre-run from the
  // environment (or, in the background child, from the file the launch
  // handed over); it reaches the engine in its settings.
  std::string obfuscation_key;
};

// Use "client"; the root relabels it.
std::unique_ptr<cmdline::Command> ClientUpCmd();
// The command's flags, bound to opts.
void DefineUpFlags(cmdline::FlagSet& flags, ClientUpCmdOpts& opts);
// The background child's standard error is the launching command's pipe,
// which goes once the command ends: there SIGPIPE is ignored, so that a line
// written after that fails instead of ending the child. The first thing the
// process does, before anything may write.
void IgnoreSigpipeInBackgroundChild();
// Validation and the configuration defaults, and a log file that is none of
// the stores; in the background child it first takes the secret of explicit
// mode that the launch handed over.
Status ClientUpPreRun(cmdline::Command& cmd, ClientUpCmdOpts& opts);
// The obfuscation key of the environment; as root the variable is removed
// once read, so that no program root starts inherits it.
std::string TakeObfuscationKeyFromEnvironment(bool as_root);
// The checks, then the detached launch with its start-up screen, or the
// engine in this process (attached mode and the background child).
Status ClientUpMain(cmdline::Command& cmd, ClientUpCmdOpts& opts, const std::vector<std::string>& args);

}  // namespace korvel::cli::cmd::up::client
