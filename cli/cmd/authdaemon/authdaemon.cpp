/*
 * Builds the auth daemon's command and its child that prints a user's principals, and holds the
 * code that both run. Flag values land in an options struct shared by the flags, the pre-run and
 * the main function, so the main functions rely on the pre-run having checked it. For the daemon
 * that means a usable key and root rights before a server is made. Pre-run errors go back to the
 * framework as a Status, while the main functions log their own errors and end the process.
 */
#include "cli/cmd/authdaemon/authdaemon.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/internal/authdaemon/principals.h"
#include "cli/internal/authdaemon/server.h"
#include "cli/internal/logger/logger.h"
#include "cli/internal/utils/secret_input.h"
#include "lib/fsutil/user_files.h"

namespace korvel::cli::cmd::authdaemon {

namespace daemonlib = korvel::cli::authdaemon;
using cmdline::Command;

namespace {

// Both commands end the process themselves after their own errors, which
// they have logged already (the framework would print them once more).
[[noreturn]] void EndProcess(int status) {
  // _exit runs no exit handlers and no stream destructors, so text still buffered would be lost.
  // The C++ streams go first, because they may pass their bytes on to stdio's buffers, which
  // fflush(nullptr) then writes out.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

std::unique_ptr<Command> PrincipalsCmd() {
  // The flags are given raw pointers into this struct, so it has to live as long as the command;
  // the lambdas below hold it through their own copies.
  auto opts = std::make_shared<PrincipalsCmdOpts>();
  auto principals = std::make_unique<Command>("principals");
  principals->KeepAlive(opts);
  principals->SetShort("Output principals for a username (for AuthorizedPrincipalsCommand in sshd_config)");
  principals->SetLong(
      "Read the principals file and print principals that match the given username, one per line. Configure in "
      "sshd_config with AuthorizedPrincipalsCommand and %u for the username.");
  principals->Flags().StringVar(&opts->principals_file, "principals-file", 0, std::string(kDefaultPrincipalsFile),
                                "Path to the principals file written by the auth daemon");
  // Being required catches a flag left out; an explicit empty value still gets through, and
  // PrincipalsPreRun refuses it.
  principals->Flags()
      .StringVar(&opts->username, "username", 0, "", "Username to look up (e.g. from sshd %u)")
      .required = true;
  principals->SetPreRun([opts](Command&, const std::vector<std::string>&) { return PrincipalsPreRun(*opts); });
  principals->SetRun([opts](Command& cmd, const std::vector<std::string>&) { return PrincipalsMain(cmd, *opts); });
  return principals;
}

}  // namespace

std::unique_ptr<Command> AuthDaemonCmd() {
  auto opts = std::make_shared<AuthDaemonCmdOpts>();
  auto daemon = std::make_unique<Command>(std::string(kCommandName));
  daemon->KeepAlive(opts);
  daemon->SetShort("Start the auth daemon");
  daemon->SetLong("Start the auth daemon for remote SSH authentication");
  auto& flags = daemon->Flags();
  flags.StringVar(&opts->pre_shared_key, "pre-shared-key", 0, "",
                  "Preshared key required for all requests to the auth daemon (required). Can also be set via "
                  "AUTH_DAEMON_PRE_SHARED_KEY env var");
  flags.StringVar(&opts->pre_shared_key_file, "pre-shared-key-file", 0, "",
                  "Read the preshared key from this `path` instead of --pre-shared-key (- for standard input)");
  flags.IntVar(&opts->port, "port", 0, kDefaultPort, "TCP listen port for the HTTPS server");
  flags.StringVar(&opts->principals_file, "principals-file", 0, std::string(kDefaultPrincipalsFile),
                  "Path to the principals file");
  flags.StringVar(&opts->ca_cert_path, "ca-cert-path", 0, std::string(kDefaultCACertPath),
                  "Path to the CA certificate file");
  flags.BoolVar(&opts->generate_random_password, "generate-random-password", 0, false,
                "Generate a random password for authenticated users");
  // The pre-run takes opts by mutable reference, since it stores a key from the file or the
  // environment in pre_shared_key, where AuthDaemonMain reads it.
  daemon->SetPreRun(
      [opts](Command& cmd, const std::vector<std::string>&) { return AuthDaemonPreRun(cmd.Context().Task(), *opts); });
  daemon->SetRun([opts](Command& cmd, const std::vector<std::string>&) { return AuthDaemonMain(cmd, *opts); });
  daemon->AddCommand(PrincipalsCmd());
  return daemon;
}

// Walks from cmd up to the root and accepts the name just below the root. For `korvel auth-daemon
// principals` the second step finds auth-daemon, whose parent has no parent: true. For `korvel
// status auth-daemon` the parent is `status`, which has one: false.
bool IsQuietCommand(const Command& cmd) {
  for (const Command* c = &cmd; c != nullptr; c = c->Parent()) {
    if (c->Name() == kCommandName && c->Parent() != nullptr && c->Parent()->Parent() == nullptr) return true;
  }
  return false;
}

// The file and the flag exclude each other, and the environment is asked when both are empty, so a
// flag wins over the variable. An explicit empty file path counts as not given. The root check
// comes last, so a user without root rights still learns what is wrong with the key.
Status AuthDaemonPreRun(const task::Context& ctx, AuthDaemonCmdOpts& opts) {
  if (!opts.pre_shared_key_file.empty()) {
    if (!opts.pre_shared_key.empty()) return Failf("--pre-shared-key and --pre-shared-key-file cannot be used together");
    // The daemon is a root service: its key file is root's (/etc), read with
    // this process's own rights.
    const fsutil::FileIdentity own{.uid = ::geteuid(), .gid = ::getegid(), .groups = {}};
    auto key = utils::ReadSecretInput(ctx, opts.pre_shared_key_file, own);
    if (!key) return Fail(Wrap(key.error(), "failed to read --pre-shared-key-file"));
    opts.pre_shared_key = std::move(*key);
  } else if (opts.pre_shared_key.empty()) {
    // getenv wants a terminated string, which a string_view does not promise, hence the temporary.
    // An unset variable gives null, which must not be assigned to a std::string.
    const char* from_env = std::getenv(std::string(kPresharedKeyEnv).c_str());
    opts.pre_shared_key = from_env != nullptr ? from_env : "";
    // Unset or empty: the key is missing, said below.
    Status checked = opts.pre_shared_key.empty() ? Status{} : utils::CheckSecret(opts.pre_shared_key);
    if (!checked) return Fail(Wrapf(checked.error(), "invalid {}", kPresharedKeyEnv));
  } else {
    logger::Warning(
        "auth-daemon: --pre-shared-key on the command line can be read by other local users; set the {} "
        "environment variable instead",
        kPresharedKeyEnv);
    if (Status checked = utils::CheckSecret(opts.pre_shared_key); !checked) {
      return Fail(Wrap(checked.error(), "invalid --pre-shared-key"));
    }
  }
  if (opts.pre_shared_key.empty()) return Failf("pre-shared-key is required");
  if (::geteuid() != 0) return Failf("auth-daemon must be run as root (use sudo)");
  return {};
}

Status AuthDaemonMain(Command& cmd, const AuthDaemonCmdOpts& opts) {
  daemonlib::Config cfg;
  cfg.disable_https = false;
  cfg.port = opts.port;
  cfg.preshared_key = opts.pre_shared_key;
  cfg.ca_cert_path = opts.ca_cert_path;
  cfg.force = true;
  cfg.principals_file_path = opts.principals_file;
  cfg.generate_random_password = opts.generate_random_password;
  auto server = daemonlib::NewServer(std::move(cfg));
  if (!server) {
    logger::Error(server.error().What());
    EndProcess(1);
  }
  // The command's context is the process's signal context: SIGINT and SIGTERM end the run.
  if (auto run = (*server)->Run(cmd.Context().Task()); !run) {
    logger::Error(run.error().What());
    EndProcess(1);
  }
  return {};
}

Status PrincipalsPreRun(const PrincipalsCmdOpts& opts) {
  if (opts.username.empty()) return Failf("username is required");
  return {};
}

Status PrincipalsMain(Command& cmd, const PrincipalsCmdOpts& opts) {
  std::string path = opts.principals_file.empty() ? std::string(kDefaultPrincipalsFile) : opts.principals_file;
  // The process's signal context: Ctrl+C or SIGTERM ends a read that waits.
  auto principals = daemonlib::GetPrincipals(cmd.Context().Task(), path, opts.username);
  if (!principals) {
    logger::Error(principals.error().What());
    EndProcess(1);
  }
  // An unlisted user, an empty list and a missing file come back as an empty result, not an error,
  // so they print this one line and exit with 0.
  if (principals->empty()) std::cout << "\n";
  for (const auto& principal : *principals) std::cout << principal << "\n";
  std::cout.flush();
  return {};
}

}  // namespace korvel::cli::cmd::authdaemon
