// `auth-daemon`: prepares an SSH target host for certificate logins, and its
// `principals` child for sshd's AuthorizedPrincipalsCommand.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/cmdline/command.h"

namespace korvel::cli::cmd::authdaemon {

inline constexpr std::string_view kDefaultPrincipalsFile = "/var/run/auth-daemon/principals";
inline constexpr std::string_view kDefaultCACertPath = "/etc/ssh/ca.pem";
inline constexpr int kDefaultPort = 22123;

struct AuthDaemonCmdOpts {
  std::string pre_shared_key;
  int port = kDefaultPort;
  std::string principals_file;
  std::string ca_cert_path;
  bool generate_random_password = false;
};

struct PrincipalsCmdOpts {
  std::string principals_file;
  std::string username;
};

std::unique_ptr<cmdline::Command> AuthDaemonCmd();

Status AuthDaemonMain(cmdline::Command& cmd, const AuthDaemonCmdOpts& opts);
Status PrincipalsMain(cmdline::Command& cmd, const PrincipalsCmdOpts& opts);

}  // namespace korvel::cli::cmd::authdaemon
