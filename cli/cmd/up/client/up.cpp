/*
 * Takes a tunnel start from parsed flags to a running engine, either in this process or in a
 * detached child that runs the same executable again. The pre-run gathers the secrets into one
 * options record and validates it; the run callback shares that record, settles endpoint and
 * credentials, asks the server for its health and only then starts anything. The child passes
 * through the same pre-run and run, told apart by KORVEL_SUBPROCESS=1, and picks up what the
 * launch left for it in variables and files. A failed start comes back as an error, while a
 * nonzero status ends the process directly.
 */
#include "cli/cmd/up/client/up.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "cli/cmd/up/client/client_log.h"
#include "cli/cmd/up/client/engine_run.h"
#include "cli/cmd/up/client/launch.h"
#include "cli/cmd/up/client/options.h"
#include "cli/cmd/up/client/secret_file.h"
#include "cli/cmd/up/client/startup_screen.h"
#include "cli/internal/api/client.h"
#include "cli/internal/config/accounts.h"
#include "cli/internal/config/context.h"
#include "cli/internal/logger/logger.h"
#include "cli/internal/utils/end_process.h"
#include "cli/internal/tunnel/client.h"
#include "cli/internal/utils/credentials.h"
#include "cli/internal/utils/secret_input.h"
#include "lib/fsutil/user_files.h"
#include "lib/text/utf8.h"

extern char** environ;

namespace korvel::cli::cmd::up::client {

using cmdline::Command;
using std::chrono::seconds;

namespace {

// The comparison is exact, and an unset variable matches nothing, not even an empty value. With
// KORVEL_SUBPROCESS=0 the process is therefore no background child.
bool EnvIs(const char* name, std::string_view value) {
  const char* set = std::getenv(name);
  return set != nullptr && std::string_view(set) == value;
}

bool IsBackgroundChild() { return EnvIs("KORVEL_SUBPROCESS", "1"); }

}  // namespace

std::string TakeObfuscationKeyFromEnvironment(bool as_root) {
  const char* key = std::getenv(kObfuscationKeyEnv);
  // Copied before the removal below, because getenv's pointer leads into the environment itself.
  // An unset variable and an empty one both give an empty key.
  std::string taken = key != nullptr ? key : "";
  // Root's children (tools, the watchdog, whatever a tool starts) must not
  // inherit it; the engine gets it in its settings.
  if (as_root) ::unsetenv(kObfuscationKeyEnv);
  return taken;
}

namespace {

// Reports a failure as the user sees it and hands the error back.
std::unexpected<Error> Report(Error error, std::string_view line) {
  // The line goes in as an argument, not as the format, so braces in a server's message or a path
  // are printed as they are.
  logger::Error("{}", line);
  return Fail(std::move(error));
}

// Only the logged line carries the login hint; the error handed back stays bare. A user without an
// account sees "Error: not logged in. Run `korvel login` to login" and then "Error: not logged
// in".
std::unexpected<Error> LoginFailure(const Error& error) {
  return Report(error, fmt::format("Error: {}. Run `korvel login` to login", error.What()));
}

// What the detached launch and the engine run need of the checks.
struct Credentials {
  std::string endpoint;
  std::string id;
  std::string secret;
  // True when id and secret come from the stored account. It decides whether the launch writes the
  // secret to a file or lets the child read the store.
  bool account_mode = true;
};

// The engine inside this process: attached mode and the background child.
Status RunEngineInProcess(const task::Context& signals, const ClientUpCmdOpts& opts, const Credentials& credentials,
                          config::AccountStore& store, const std::string& log_file) {
  // The record is copied, so the change to upstream_dns below leaves the caller's options alone.
  // KORVEL_CREDENTIALS_FROM_KEYRING=1 turns account mode on even where an id or secret was given.
  EngineRunInput input{.opts = opts,
                       .endpoint = credentials.endpoint,
                       .id = credentials.id,
                       .secret = credentials.secret,
                       .account_mode = credentials.account_mode || EnvIs("KORVEL_CREDENTIALS_FROM_KEYRING", "1"),
                       .log_file = log_file,
                       .obfuscation_key = opts.obfuscation_key,
                       .background_child = IsBackgroundChild()};
  input.opts.upstream_dns = NormaliseUpstreamDNS(opts.upstream_dns);
  // Comes before RunEngine, so that a log file that cannot be opened ends the child before an
  // engine exists. Attached mode and an empty path skip this step.
  if (IsBackgroundChild() && !log_file.empty()) {
    if (Status opened = SetupLogFile(log_file, fsutil::InvokerIdentity()); !opened) {
      return Report(opened.error(), fmt::format("Error: failed to setup log file: {}", opened.error().What()));
    }
  }
  // Credentials carries no session token, so account mode reads it from the store here. With
  // explicit credentials user_token is left unset.
  if (input.account_mode) {
    auto account = store.ActiveAccount();
    if (!account) {
      return Report(account.error(), fmt::format("Failed to get session token: {}", account.error().What()));
    }
    input.user_token = account->SessionToken;
  }
  // A named record: g++ 12 at -O2 takes the defaulted temporary's strings for
  // uninitialised.
  EngineRunOptions defaults;
  auto status = RunEngine(signals, input, std::move(defaults));
  // An error goes back to the caller, a nonzero status ends the process here, and 0 is success.
  if (!status) return Fail(status.error());
  // After an authentication failure the process ends with status 1, its last
  // line the logged failure (the framework would print it once more).
  if (*status != 0) utils::EndProcess(*status);
  return {};
}

// The launch and its screen; the status the process ends with.
Result<int> LaunchDetached(Command& cmd, const ClientUpCmdOpts& opts, const Credentials& credentials,
                           const std::vector<std::string>& positional, const std::string& log_file) {
  const task::Context& ctx = cmd.Context().Task();
  auto executable = proc::ExecutablePath();
  if (!executable) {
    return Report(executable.error(),
                  fmt::format("Error: failed to get executable path: {}", executable.error().What()));
  }
  // These stay apart from the environment copied further down: a KORVEL_SUBPROCESS=0 of the user's
  // own must not outvote the mark, or the child would launch again instead of running the engine.
  ShellExports exports = {{"KORVEL_SUBPROCESS", "1"}};
  // Removed on every path out; by then a child that runs has taken them, and
  // one that never started must not find them later.
  SecretFiles secret_files;
  // In account mode the child only learns that it should use the store. In explicit mode the id
  // travels in its arguments and the secret in a file, of which the environment shows just the
  // path.
  if (credentials.account_mode) {
    exports.emplace_back("KORVEL_CREDENTIALS_FROM_KEYRING", "1");
  } else {
    auto written = WriteSecretFile(credentials.secret);
    if (!written) {
      return Report(written.error(),
                    fmt::format("Error: failed to start detached process: {}", written.error().What()));
    }
    // Added as soon as it is written, so that a later failure, such as the key file's below, still
    // removes it.
    secret_files.Add(*written);
    exports.emplace_back(kSecretFileEnv, *written);
  }
  // sudo drops the key from the environment, and the pre-run took it out of
  // ours; it travels in a file as the secret does.
  if (!opts.obfuscation_key.empty()) {
    auto written = WriteSecretFile(opts.obfuscation_key);
    if (!written) {
      return Report(written.error(),
                    fmt::format("Error: failed to start detached process: {}", written.error().What()));
    }
    secret_files.Add(*written);
    exports.emplace_back(kObfuscationKeyFileEnv, *written);
  }
  // The endpoint passed on is the settled one, not the flag: in account mode without --endpoint
  // the child is started with the account's host.
  DetachedLaunch launch{
      .executable = *executable,
      .args = ChildArguments(cmd.Flags(), opts, credentials.endpoint, credentials.id, credentials.account_mode,
                             positional),
      .exports = std::move(exports),
      .as_root = geteuid() == 0,
  };
  for (char** e = environ; *e != nullptr; ++e) launch.env.emplace_back(*e);
  // What the log holds from before is not this child's.
  const tui::LogPosition log_start = tui::LogEnd(log_file);
  auto child = RunDetached(ctx, launch);
  if (!child) {
    const LaunchFailure& failure = child.error();
    // What sudo said (a refusal, a wrong password) is for the user.
    if (!failure.said.empty()) logger::Error("{}", failure.said);
    const char* what = failure.kind == LaunchFailure::kStartFailed ? "failed to start detached process"
                                                                    : "failed to start subprocess";
    return Report(failure.error, fmt::format("Error: {}: {}", what, failure.error.What()));
  }
  // Returning removes the secret files, and without a screen nothing else gives the child time to
  // read them, so each one is awaited first. A wait that fails ends the waiting for the rest, and
  // the status is 0 all the same. With no files, as in account mode without a key, this returns at
  // once.
  if (opts.silent) {
    for (const std::string& path : secret_files.paths()) {
      if (!AwaitSecretTaken(ctx, path, kSecretTakeTimeout)) break;
    }
    return 0;
  }
  // The secret files last as long as the screen does, which leaves the child that time to take
  // them.
  return RunStartupScreen(ctx, {.log_file = log_file, .log_start = log_start, .http_addr = opts.http_addr}, **child);
}

}  // namespace

std::unique_ptr<Command> ClientUpCmd() {
  // The flags hold plain pointers into this record, so KeepAlive ties its life to the command's.
  // Both callbacks share it too, which is how the run sees the secrets the pre-run filled in.
  auto opts = std::make_shared<ClientUpCmdOpts>();
  auto up = std::make_unique<Command>("client");
  up->KeepAlive(opts);
  up->SetShort("启动客户端网络连接");
  up->SetLong("建立客户端网络隧道连接。");
  DefineUpFlags(up->Flags(), *opts);
  up->SetPreRun([opts](Command& cmd, const std::vector<std::string>&) { return ClientUpPreRun(cmd, *opts); });
  up->SetRun([opts](Command& cmd, const std::vector<std::string>& args) { return ClientUpMain(cmd, *opts, args); });
  return up;
}

void DefineUpFlags(cmdline::FlagSet& flags, ClientUpCmdOpts& opts_record) {
  // Each flag is bound to a field's address and written when the command line is parsed, after
  // this function has returned; the record must outlive the flag set.
  ClientUpCmdOpts* opts = &opts_record;
  flags.StringVar(&opts->id, "id", 0, "", "Client ID (optional, will use user info if not provided)");
  flags.StringVar(&opts->secret, "secret", 0, "", "Client secret (optional, will use user info if not provided)");
  flags.StringVar(&opts->secret_file, "secret-file", 0, "",
                  "Read the client secret from this `path` instead of --secret (- for standard input)");
  flags.StringVar(&opts->endpoint, "endpoint", 0, "", "Client endpoint (required if not logged in)");
  // Parsing takes any integer; the range is checked in the pre-run, where 68 to 9232 pass and 0 or
  // 100000 stop the command.
  flags.IntVar(&opts->mtu, "mtu", 0, 1280, "Maximum transmission unit");
  flags.StringVar(&opts->dns, "netstack-dns", 0, "",
                  "DNS `server` to use for Netstack. This handles DNS resolution outside of the upstream servers.");
  flags.StringVar(&opts->interface_name, "interface-name", 0, "korvel", "Interface `name`");
  flags.StringVar(&opts->log_level, "log-level", 0, "info", "Log level");
  flags.StringVar(&opts->http_addr, "http-addr", 0, "", "HTTP address for API server");
  flags.DurationVar(&opts->ping_interval, "ping-interval", 0, seconds(5), "Ping `interval`");
  flags.DurationVar(&opts->ping_timeout, "ping-timeout", 0, seconds(5), "Ping `timeout`");
  flags.BoolVar(&opts->holepunch, "holepunch", 0, true, "Enable holepunching");
  flags.StringVar(&opts->tls_client_cert, "tls-client-cert", 0, "", "TLS client certificate `path`");
  flags.BoolVar(&opts->override_dns, "override-dns", 0, true,
                "When enabled, the client uses custom DNS servers to resolve internal resources and aliases. This "
                "overrides your system's default DNS settings. Queries that cannot be resolved as a Korvel resource "
                "will be forwarded to your configured Upstream DNS Server.");
  flags.BoolVar(&opts->tunnel_dns, "tunnel-dns", 0, false,
                "When enabled, DNS queries are routed through the tunnel for remote resolution. To ensure queries are "
                "tunneled correctly, you must define the DNS server as a Korvel resource and enter its address as an "
                "Upstream DNS Server.");
  flags.StringSliceVar(&opts->upstream_dns, "upstream-dns", 0, {},
                       "List of DNS servers to use for external DNS resolution if overriding system DNS");
  // An empty list is not final: ApplyMatchDomainsDefault may still fill it from the configuration
  // before the launch.
  flags.StringSliceVar(&opts->match_domains, "match-domains", 0, {},
                       "List of FQDN wildcard patterns (e.g. *.corp.internal) checked against local records and "
                       "upstream DNS. Queries for non-matching domains go directly to the system DNS servers. "
                       "Default: match all domains, or the value from the configuration if set");
  flags.BoolVar(&opts->prefer_local_routes, "prefer-local-routes", 0, false,
                "Add tunnel routes with a high metric so overlapping local/connected routes take precedence (default "
                "false)");
  flags.BoolVar(&opts->attached, "attach", 0, false,
                "Run in attached (foreground) mode, (default: detached (background) mode)");
  // Validation refuses this together with --attach.
  flags.BoolVar(&opts->silent, "silent", 0, false, "Disable TUI and run silently when detached");
}

void IgnoreSigpipeInBackgroundChild() {
  // An ignored signal stays ignored across exec, so this also holds for programs the child starts,
  // unless it is reset for them.
  if (IsBackgroundChild()) ::signal(SIGPIPE, SIG_IGN);
}

Status ClientUpPreRun(Command& cmd, ClientUpCmdOpts& opts) {
  // The detached launch hands the secret of explicit mode over in a file.
  if (const char* file = std::getenv(kSecretFileEnv); IsBackgroundChild() && file != nullptr && opts.secret.empty()) {
    // Taking the file also removes it, so it can be read only once. A file with mode 0644 is
    // refused, as others could read it, and the child stops here.
    auto secret = TakeSecretFile(file);
    if (!secret) return Fail(Wrap(secret.error(), "failed to read the device secret"));
    opts.secret = std::move(*secret);
  }
  if (const char* file = std::getenv(kObfuscationKeyFileEnv); IsBackgroundChild() && file != nullptr) {
    auto key = TakeSecretFile(file);
    if (!key) return Fail(Wrap(key.error(), "failed to read the obfuscation key"));
    opts.obfuscation_key = std::move(*key);
  }
  // A key from the hand-over file comes first. This has to happen in the pre-run, before
  // LaunchDetached copies the environment for the child.
  if (opts.obfuscation_key.empty()) opts.obfuscation_key = TakeObfuscationKeyFromEnvironment(geteuid() == 0);
  // Changed tells a secret typed on the command line from one that arrived in a file; only the
  // typed one is warned about and checked here. The warning comes first, so it appears even when
  // the value is then refused, as "S3cret " is for its trailing space.
  if (cmd.Flags().Changed("secret")) {
    logger::Warning("up: --secret on the command line can be read by other local users; use --secret-file instead");
    if (Status checked = utils::CheckSecret(opts.secret); !checked) {
      return Fail(Wrap(checked.error(), "invalid --secret"));
    }
  }
  // Sent as it is given: bytes that are not UTF-8 would reach the server rewritten.
  if (!text::IsValidUtf8(opts.id)) return Failf("invalid --id: is not valid UTF-8");
  if (!opts.secret_file.empty()) {
    if (!opts.secret.empty()) return Failf("--secret and --secret-file cannot be used together");
    // Under sudo the path is the invoking user's to name: read with their rights.
    auto secret = utils::ReadSecretInput(cmd.Context().Task(), opts.secret_file, fsutil::InvokerIdentity());
    if (!secret) return Fail(Wrap(secret.error(), "failed to read --secret-file"));
    // From here on the source of the secret no longer matters.
    opts.secret = std::move(*secret);
  }
  auto configuration = config::ConfigFromContext(cmd.Context());
  // Waits until every source has filled the record: before --secret-file is read, a valid --id
  // would seem to lack its secret.
  if (Status valid = ValidateUpOptions(cmd.Flags(), opts, configuration.get()); !valid) return valid;
  // Must choose the path just as ClientUpMain does, or the check would look at a different file
  // from the one written.
  const std::string log_file = configuration ? configuration->log_file : config::DefaultLogPath();
  return CheckLogFileIsNoStore(log_file,
                               StoreFiles(configuration.get(), config::AccountStoreFromContext(cmd.Context()).get()));
}

Status ClientUpMain(Command& cmd, ClientUpCmdOpts& opts, const std::vector<std::string>& args) {
  const task::Context& ctx = cmd.Context().Task();
  auto store = config::AccountStoreFromContext(cmd.Context());
  auto configuration = config::ConfigFromContext(cmd.Context());
  auto portal = api::FromContext(cmd.Context());
  // Must precede the launch, because the child's arguments are built from this list. With *.corp
  // in the configuration and no flag, the child gets --match-domains *.corp.
  ApplyMatchDomainsDefault(cmd.Flags(), opts, configuration.get());

  // An engine told to listen on --http-addr answers only there.
  if (tunnel::NewClient().IsRunning(&ctx) ||
      (!opts.http_addr.empty() && tunnel::Client::AtAddress(opts.http_addr).IsRunning(&ctx))) {
    Error running = MakeError("a client is already running");
    return Report(running, fmt::format("Error: {}", running.What()));
  }

  // Account mode needs both to be empty. The child of an explicit launch reaches the same answer,
  // since its pre-run has already put the handed-over secret into the record.
  Credentials credentials{.endpoint = opts.endpoint, .account_mode = opts.id.empty() && opts.secret.empty()};
  // A given --endpoint wins over the account's host. Explicit mode never borrows that host, so
  // without the flag it ends at the next check.
  if (credentials.endpoint.empty() && credentials.account_mode) {
    auto account = store->ActiveAccount();
    if (!account) return LoginFailure(account.error());
    credentials.endpoint = account->Host;
  }
  if (credentials.endpoint.empty()) {
    Error missing = MakeError("endpoint is required");
    logger::Error("Error: {}", missing.What());
    logger::Info("Please login with a host or provide the --endpoint flag.");
    return Fail(std::move(missing));
  }

  std::shared_ptr<api::Client> health_client = portal;
  // An explicit start may have no account behind it, so it gets a client of its own for the
  // settled endpoint.
  if (!credentials.account_mode) {
    auto made = api::InitClient(credentials.endpoint, "",
                                configuration ? configuration->session_cookie_name : std::string());
    if (!made) {
      return Report(made.error(),
                    fmt::format("Error: failed to create API client for health check: {}", made.error().What()));
    }
    health_client = std::make_shared<api::Client>(std::move(*made));
  }
  // There are two ways to fail: the request itself, whose error is kept as the cause, or an answer
  // that reports ill health, which has no cause to add.
  if (auto healthy = health_client->CheckHealth(ctx); !healthy || !*healthy) {
    Error down = healthy ? MakeError("the server appears to be down")
                         : Wrap(healthy.error(), "the server appears to be down");
    logger::Error("Error: {}", down.What());
    logger::Info("Please check that the server is running and accessible.");
    return Fail(std::move(down));
  }

  if (credentials.account_mode) {
    auto account = store->ActiveAccount();
    if (!account) return LoginFailure(account.error());
    auto changed = utils::EnsureDeviceCredentials(ctx, *portal, *account);
    if (!changed) {
      return Report(changed.error(), fmt::format("Failed to ensure device credentials: {}", changed.error().What()));
    }
    // Saved before the launch, because an account-mode child is given no credentials and loads
    // them from the store. An account that did not change causes no write.
    if (*changed) {
      if (auto updated = store->UpdateActiveAccount(*account); !updated) {
        return Report(updated.error(),
                      fmt::format("Failed to update account in store: {}", updated.error().What()));
      }
      if (auto saved = store->Save(); !saved) {
        return Report(saved.error(), fmt::format("Failed to save accounts to store: {}", saved.error().What()));
      }
    }
    // Guards the two dereferences that follow.
    if (!account->DeviceCredentials) return Failf("the active account has no device credentials");
    credentials.id = account->DeviceCredentials->ID;
    credentials.secret = account->DeviceCredentials->Secret;
  } else {
    credentials.id = opts.id;
    credentials.secret = opts.secret;
  }

  const std::string log_file = configuration ? configuration->log_file : config::DefaultLogPath();
  // The background child must turn off here even without --attach, or it would launch a child of
  // its own, and that one another.
  if (opts.attached || IsBackgroundChild()) return RunEngineInProcess(ctx, opts, credentials, *store, log_file);
  // An interrupt is not an error here: it comes back as status 130 and leaves through EndProcess.
  auto status = LaunchDetached(cmd, opts, credentials, args, log_file);
  if (!status) return Fail(status.error());
  // Its temporary files are gone by now.
  if (*status != 0) utils::EndProcess(*status);
  return {};
}

}  // namespace korvel::cli::cmd::up::client
