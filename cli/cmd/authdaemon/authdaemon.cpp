#include "cli/cmd/authdaemon/authdaemon.h"

#include "cli/cmd/notimplemented/not_implemented.h"

namespace korvel::cli::cmd::authdaemon {

using cmdline::Command;

namespace {

std::unique_ptr<Command> PrincipalsCmd() {
  auto opts = std::make_shared<PrincipalsCmdOpts>();
  auto principals = std::make_unique<Command>("principals");
  principals->KeepAlive(opts);
  principals->SetShort("Output principals for a username (for AuthorizedPrincipalsCommand in sshd_config)");
  principals->SetLong(
      "Read the principals file and print principals that match the given username, one per line. Configure in "
      "sshd_config with AuthorizedPrincipalsCommand and %u for the username.");
  principals->Flags().StringVar(&opts->principals_file, "principals-file", 0, std::string(kDefaultPrincipalsFile),
                                "Path to the principals file written by the auth daemon");
  principals->Flags().StringVar(&opts->username, "username", 0, "", "Username to look up (e.g. from sshd %u)")
      .required = true;
  principals->SetRun(
      [opts](Command& cmd, const std::vector<std::string>&) { return PrincipalsMain(cmd, *opts); });
  return principals;
}

}  // namespace

std::unique_ptr<Command> AuthDaemonCmd() {
  auto opts = std::make_shared<AuthDaemonCmdOpts>();
  auto daemon = std::make_unique<Command>("auth-daemon");
  daemon->KeepAlive(opts);
  daemon->SetShort("Start the auth daemon");
  daemon->SetLong("Start the auth daemon for remote SSH authentication");
  auto& flags = daemon->Flags();
  flags.StringVar(&opts->pre_shared_key, "pre-shared-key", 0, "",
                  "Preshared key required for all requests to the auth daemon (required). Can also be set via "
                  "AUTH_DAEMON_PRE_SHARED_KEY env var");
  flags.IntVar(&opts->port, "port", 0, kDefaultPort, "TCP listen port for the HTTPS server");
  flags.StringVar(&opts->principals_file, "principals-file", 0, std::string(kDefaultPrincipalsFile),
                  "Path to the principals file");
  flags.StringVar(&opts->ca_cert_path, "ca-cert-path", 0, std::string(kDefaultCACertPath),
                  "Path to the CA certificate file");
  flags.BoolVar(&opts->generate_random_password, "generate-random-password", 0, false,
                "Generate a random password for authenticated users");
  daemon->SetRun([opts](Command& cmd, const std::vector<std::string>&) { return AuthDaemonMain(cmd, *opts); });
  daemon->AddCommand(PrincipalsCmd());
  return daemon;
}

// Placeholders until the auth daemon is built (with the pre-runs of both commands).
Status AuthDaemonMain(Command&, const AuthDaemonCmdOpts&) { return notimplemented::NotImplementedYet(); }
Status PrincipalsMain(Command&, const PrincipalsCmdOpts&) { return notimplemented::NotImplementedYet(); }

}  // namespace korvel::cli::cmd::authdaemon
