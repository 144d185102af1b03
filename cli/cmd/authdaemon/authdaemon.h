// `auth-daemon`: prepares an SSH target host for certificate logins, and its
// `principals` child for sshd's AuthorizedPrincipalsCommand.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/cmdline/command.h"
#include "lib/task/context.h"

namespace korvel::cli::cmd::authdaemon {

inline constexpr std::string_view kCommandName = "auth-daemon";
inline constexpr std::string_view kDefaultPrincipalsFile = "/var/run/auth-daemon/principals";
inline constexpr std::string_view kDefaultCACertPath = "/etc/ssh/ca.pem";
inline constexpr int kDefaultPort = 22123;

struct AuthDaemonCmdOpts {
  std::string pre_shared_key;
  std::string pre_shared_key_file;  // --pre-shared-key-file: the key from a file or "-" (standard input)
  int port = kDefaultPort;
  std::string principals_file;
  std::string ca_cert_path;
  bool generate_random_password = false;
};

struct PrincipalsCmdOpts {
  std::string principals_file;
  std::string username;
};

inline constexpr std::string_view kPresharedKeyEnv = "AUTH_DAEMON_PRE_SHARED_KEY";

std::unique_ptr<cmdline::Command> AuthDaemonCmd();

// Whether cmd is `auth-daemon` or one of its children. The shared pre-run
// shows no notices and starts no update check for them: sshd takes every line
// that `principals` prints as a principal, and the daemon runs unattended.
bool IsQuietCommand(const cmdline::Command& cmd);

// The pre-run: the key from the flag, its file or the environment, and root
// rights; ctx's end stops a wait for the key file's writer.
Status AuthDaemonPreRun(const task::Context& ctx, AuthDaemonCmdOpts& opts);
// Runs the daemon until SIGINT or SIGTERM; after a failure it logs the error
// and ends the process with status 1.
Status AuthDaemonMain(cmdline::Command& cmd, const AuthDaemonCmdOpts& opts);

Status PrincipalsPreRun(const PrincipalsCmdOpts& opts);
// Prints the user's principals, one per line (one empty line for none);
// after a failure it logs the error and ends the process with status 1.
Status PrincipalsMain(cmdline::Command& cmd, const PrincipalsCmdOpts& opts);

}  // namespace korvel::cli::cmd::authdaemon
