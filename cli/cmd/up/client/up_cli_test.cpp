// up as users run it: the korvel binary with a temporary HOME. Everything
// that reaches the engine's fixed socket runs in a private mount namespace
// with its own /run, where a stub stands for the background child: it
// records the detached launch and does what the test says instead of
// starting an engine.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/cmd/testing/run_korvel.h"
#include "cli/cmd/up/client/launch.h"
#include "cli/cmd/up/client/secret_file.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/proc/proc.h"
#include "tests/fixtures/namespace/private_mounts.h"
#include "tests/fixtures/paths/temp_dir.h"
#include "tests/fixtures/portal/fake_portal.h"
#include "tests/fixtures/tmux/tmux_session.h"
#include "tests/fixtures/ports/refused_port.h"

namespace korvel::cli::cmd::up::client {
namespace {

namespace fs = std::filesystem;
using cmd::testing::RunKorvel;
using cmd::testing::TempHome;
using korvel::testing::FakePortal;
using korvel::testing::TmuxSession;
using Strings = std::vector<std::string>;

constexpr char kEngineSocket[] = "/run/korvel.sock";
const std::map<std::string, std::string> kEnv = {{"KORVEL_DISABLE_UPDATE_CHECK", "1"}};
constexpr int kNoTmux = 77;
const std::string kSecretWarning =
    "up: --secret on the command line can be read by other local users; use --secret-file instead\n";

// A file holding the secret, for --secret-file.
std::string SecretFile(const TempHome& home, const std::string& secret) {
  const std::string path = home.path() + "/device-secret";
  std::ofstream(path) << secret << "\n";
  return path;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The value of name in the output of env(1), or empty.
std::string EnvValue(const std::string& env, const std::string& name) {
  const std::string key = name + "=";
  for (size_t start = 0; start < env.size();) {
    size_t end = env.find('\n', start);
    if (end == std::string::npos) end = env.size();
    if (env.compare(start, key.size(), key) == 0) return env.substr(start + key.size(), end - start - key.size());
    start = end + 1;
  }
  return "";
}

// Failures of a check inside the namespace's child, printed there and
// turned into its exit status.
class Checks {
 public:
  void Expect(bool ok, const std::string& what) {
    if (!ok) failures_ += "  " + what + "\n";
  }
  void Equal(const std::string& got, const std::string& want, const std::string& what) {
    Expect(got == want, what + ": got [" + got + "], want [" + want + "]");
  }
  int Status() const {
    if (failures_.empty()) return 0;
    std::cerr << "failed checks:\n" << failures_;
    return 1;
  }

 private:
  std::string failures_;
};

// The child side of the namespace. The launch starts the program's own file
// again; here a stub is bound over that file, and the korvel under test is
// started through a descriptor of the real one opened before (its own file
// is still the real one). The stub records the launch (its arguments,
// environment, standard input and output, session, and the secret files it
// names, taken as the background child takes them), then runs what the test
// gave it (ChildDoes) and waits, keeping its standard error, until this
// process ends.
class Sandbox {
 public:
  Sandbox() : real_(::open(cmd::testing::KorvelPath().c_str(), O_RDONLY | O_CLOEXEC)) {
    korvel_ = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(real_.get());
    const std::string dir = dir_.path();
    std::ofstream(dir_.Path("child")) << "#!/usr/bin/dash\n"
                                         "printf '%s\\0' \"$@\" > " << dir << "/argv.tmp\n"
                                         "env > " << dir << "/launch.env\n"
                                         "stdio=$(readlink /proc/$$/fd/0 /proc/$$/fd/1)\n"
                                         "echo \"$stdio\" > " << dir << "/stdio\n"
                                         "cut -d' ' -f6 /proc/$$/stat > " << dir << "/session\n"
                                         "echo $$ > " << dir << "/pid\n"
                                         "for kind in DEVICE_SECRET OBFUSCATION_KEY; do\n"
                                         "  eval f=\\${KORVEL_${kind}_FILE:-}\n"
                                         "  if [ -n \"$f\" ]; then\n"
                                         "    /usr/bin/cp \"$f\" " << dir << "/$kind\n"
                                         "    /usr/bin/stat -c %a \"$f\" > " << dir << "/$kind.mode\n"
                                         "    /usr/bin/rm -f \"$f\"\n"
                                         "  fi\n"
                                         "done\n"
                                         "/usr/bin/mv " << dir << "/argv.tmp " << dir << "/launch.argv\n"
                                         "if [ -f " << dir << "/does ]; then . " << dir << "/does; fi\n"
                                         "exec /usr/bin/tail --pid=" << getpid() << " -f /dev/null\n";
    chmod(dir_.Path("child").c_str(), 0755);
    bound_ = real_ && ::mount(dir_.Path("child").c_str(), cmd::testing::KorvelPath().c_str(), nullptr, MS_BIND,
                              nullptr) == 0;
  }

  // False when the stub could not be put in place (the body fails).
  bool ok() const { return bound_; }
  // The korvel under test, for Run and shell lines.
  const std::string& korvel() const { return korvel_; }
  cmd::testing::ProcessResult Korvel(const Strings& args, const TempHome& home,
                                     const std::map<std::string, std::string>& env) const {
    return cmd::testing::Run(korvel_, args, home, env);
  }
  // Shell commands the stub runs (dash, "$@" its arguments) after its records.
  void ChildDoes(const std::string& commands) const { std::ofstream(dir_.Path("does")) << commands << "\n"; }

  bool Launched() const { return fs::exists(dir_.Path("launch.argv")); }
  // Waits until the stub has made its records.
  bool WaitForLaunch() const {
    for (int i = 0; i < 2000 && !Launched(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Launched();
  }
  // The child's arguments after its program.
  Strings Arguments() const {
    const std::string data = ReadText(dir_.Path("launch.argv"));
    Strings words;
    for (size_t start = 0, end; (end = data.find('\0', start)) != std::string::npos; start = end + 1) {
      words.push_back(data.substr(start, end - start));
    }
    return words;
  }
  std::string LaunchEnv() const { return ReadText(dir_.Path("launch.env")); }
  // Its standard input and output, one target a line.
  std::string Stdio() const { return ReadText(dir_.Path("stdio")); }
  // Whether it leads a session of its own.
  bool OwnSession() const { return ReadText(dir_.Path("session")) == ReadText(dir_.Path("pid")); }
  // The secret file the launch named, as the stub found it.
  std::string Secret() const { return ReadText(dir_.Path("DEVICE_SECRET")); }
  std::string SecretMode() const { return ReadText(dir_.Path("DEVICE_SECRET.mode")); }
  std::string ObfuscationKey() const { return ReadText(dir_.Path("OBFUSCATION_KEY")); }
  const std::string& dir() const { return dir_.path(); }

 private:
  test_paths::TempDir dir_{"korvel-up-test-"};
  fsutil::UniqueFd real_;
  std::string korvel_;
  bool bound_ = false;
};

// Runs body in the namespace; the test skips without root or tmux (when
// the body says it needs it).
#define RUN_IN_SANDBOX(body)                                                                            \
  do {                                                                                                  \
    auto outcome = korvel::testing::RunWithPrivateMounts({}, [&] {                                    \
      Sandbox sandbox;                                                                                  \
      if (!sandbox.ok()) return 9;                                                                      \
      Checks checks;                                                                                    \
      if (int code = body(sandbox, checks); code != 0) return code;                                    \
      return checks.Status();                                                                           \
    });                                                                                                 \
    if (!outcome.skip_reason.empty()) GTEST_SKIP() << outcome.skip_reason;                             \
    if (outcome.exit_code == kNoTmux) GTEST_SKIP() << "tmux is not installed";                         \
    EXPECT_EQ(outcome.exit_code, 0);                                                                    \
  } while (false)

void WriteAccounts(const TempHome& home, const std::string& host) {
  fs::create_directories(home.path() + "/.config/korvel");
  nlohmann::json store = {
      {"activeUserId", "7"},
      {"accounts",
       {{"7", {{"userId", "7"}, {"host", host}, {"email", "ann@example.com"}, {"sessionToken", "sess-1"}}}}}};
  std::ofstream(home.path() + "/.config/korvel/accounts.json") << store.dump();
  fs::permissions(home.path() + "/.config/korvel/accounts.json", fs::perms::owner_read | fs::perms::owner_write);
}

// A healthy portal and a logged-in account that gets device credentials.
void ServeLoggedInAccount(FakePortal& portal, const TempHome& home) {
  portal.Route("GET", "/healthz", {.status = 200});
  portal.RouteJson("GET", "/api/client/profile", {{"code", 0}, {"data", {{"clientId", 42}}}});
  WriteAccounts(home, portal.base_url());
}

TEST(UpCliTest, PreRunErrorsReachTheUserOnce) {
  TempHome home;
  struct Case {
    Strings args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"up", "--secret", "s"}, kSecretWarning + "Error: --id and --secret must be provided together\n"},
      {{"up", "--id", "a", "--secret", "s", "--secret-file", "-"},
       kSecretWarning + "Error: --secret and --secret-file cannot be used together\n"},
      {{"up", "--id", "a", "--secret-file", home.path() + "/none"},
       "Error: failed to read --secret-file: open " + home.path() + "/none: no such file or directory\n"},
      {{"up", "--id", "a", "--secret-file", "-"}, "Error: failed to read --secret-file: is empty\n"},
      {{"up", "--attach", "--silent"}, "Error: --silent and --attached options conflict\n"},
      {{"up", "--upstream-dns", "1.1.1.1,x"}, "Error: upstream-dns[1]: must be a valid IP address, got \"x\"\n"},
  };
  for (const auto& c : cases) {
    auto result = RunKorvel(c.args, home, kEnv);
    EXPECT_EQ(result.status, 1) << c.err;
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
}

// A secret the portal can never accept (white space left at an end, a blank
// file, a control character) is refused before anything is sent or launched,
// with what is wrong and never the secret.
TEST(UpCliTest, ASecretThatCanNeverMatchIsRefused) {
  // In parentheses: the case table's commas would split the macro argument.
  RUN_IN_SANDBOX(([](Sandbox& sandbox, Checks& checks) {
    TempHome home;
    FakePortal portal;
    if (!portal.ok()) return 10;
    portal.Route("GET", "/healthz", {.status = 200});
    const std::string file = home.path() + "/device-secret";
    const std::pair<std::string, std::string> cases[] = {
        {"s3cret\n\n", "ends with white space"},
        {"  s3cret  \n", "begins with white space"},
        {"\ts3cret", "begins with white space"},
        {"s3cret\t\n", "ends with white space"},
        {"  \n", "holds only white space"},
        {"", "is empty"},
        {"s3\x1b[2Jcret\n", "holds a control character"},
        {"s3cret\xff\n", "is not valid UTF-8"},
    };
    for (const auto& [content, fault] : cases) {
      std::ofstream(file, std::ios::trunc) << content;
      auto result = sandbox.Korvel({"up", "--id", "dev-1", "--secret-file", file, "--endpoint", portal.base_url()}, home, kEnv);
      checks.Expect(result.status == 1, fault + ": status 1");
      checks.Equal(result.err, "Error: failed to read --secret-file: " + fault + "\n", fault);
      checks.Equal(result.out, "", fault + ": nothing on standard output");
    }
    checks.Expect(portal.Requests().empty(), "nothing was sent to the portal");
    checks.Expect(!sandbox.Launched(), "nothing was launched");
    return 0;
  }));
}

// A secret given inline (a flag, the environment) is judged by the rule of
// secret files, in every command that takes one: refused before anything is
// sent, served or launched, with the fault and never the value.
TEST(UpCliTest, InlineSecretsAreJudgedAsSecretFilesAre) {
  RUN_IN_SANDBOX(([](Sandbox& sandbox, Checks& checks) {
    TempHome home;
    FakePortal portal;
    if (!portal.ok()) return 10;
    portal.Route("GET", "/healthz", {.status = 200});
    const Strings up = {"up", "--endpoint", portal.base_url(), "--id"};
    const std::string psk_warning =
        "auth-daemon: --pre-shared-key on the command line can be read by other local users; set the "
        "AUTH_DAEMON_PRE_SHARED_KEY environment variable instead\n";
    struct Case {
      Strings args;
      std::string value;  // the secret, absent from every output
      std::map<std::string, std::string> env;
      std::string err;
    };
    auto with = [](Strings args, const Strings& more) {
      args.insert(args.end(), more.begin(), more.end());
      return args;
    };
    const std::string secret_error = kSecretWarning + "Error: invalid --secret: ";
    const std::string psk_error = psk_warning + "Error: invalid --pre-shared-key: ";
    const std::string env_error = "Error: invalid AUTH_DAEMON_PRE_SHARED_KEY: ";
    const Strings apply = {"apply", "-f", home.path() + "/none.yaml", "--endpoint", portal.base_url(), "--api-key"};
    const std::vector<Case> cases = {
        {with(up, {"dev-1", "--secret", " S "}), " S ", {}, secret_error + "begins with white space\n"},
        {with(up, {"dev-1", "--secret", "S3cret "}), "S3cret ", {}, secret_error + "ends with white space\n"},
        {with(up, {"dev-1", "--secret", "S3\ncret"}), "S3\ncret", {}, secret_error + "holds a control character\n"},
        {with(up, {"dev-1", "--secret", "S3\x1b[2Jcret"}), "S3\x1b[2Jcret", {},
         secret_error + "holds a control character\n"},
        {with(up, {"dev-1", "--secret", "S3\tcret"}), "S3\tcret", {}, secret_error + "holds a control character\n"},
        {with(up, {"dev-1", "--secret", "S3cret\xff"}), "S3cret\xff", {}, secret_error + "is not valid UTF-8\n"},
        {with(up, {"dev-\xff", "--secret", "S3cret"}), "S3cret", {},
         kSecretWarning + "Error: invalid --id: is not valid UTF-8\n"},
        {{"auth-daemon", "--pre-shared-key", " K3y"}, " K3y", {}, psk_error + "begins with white space\n"},
        {{"auth-daemon", "--pre-shared-key", "K3y\x7f"}, "K3y\x7f", {}, psk_error + "holds a control character\n"},
        {{"auth-daemon"}, "K3y\n", {{"AUTH_DAEMON_PRE_SHARED_KEY", "K3y\n"}}, env_error + "ends with white space\n"},
        {{"auth-daemon"}, "K3\ty", {{"AUTH_DAEMON_PRE_SHARED_KEY", "K3\ty"}},
         env_error + "holds a control character\n"},
        {with(apply, {"id.s3cret "}), "id.s3cret ", {}, "Error: invalid --api-key: ends with white space\n"},
        {with(apply, {"id.s3\x1b]cret"}), "id.s3\x1b]cret", {},
         "Error: invalid --api-key: holds a control character\n"},
    };
    for (const Case& c : cases) {
      auto env = kEnv;
      env.insert(c.env.begin(), c.env.end());
      auto result = sandbox.Korvel(c.args, home, env);
      checks.Expect(result.status == 1, c.err + ": status 1, got " + std::to_string(result.status));
      checks.Equal(result.err, c.err, "refusal");
      checks.Equal(result.out, "", c.err + ": nothing on standard output");
      checks.Expect(result.out.find(c.value) == std::string::npos && result.err.find(c.value) == std::string::npos,
                    c.err + ": the value is not shown");
    }
    checks.Expect(portal.Requests().empty(), "nothing was sent to the portal");
    checks.Expect(!sandbox.Launched(), "nothing was launched");
    return 0;
  }));
}

// A FIFO given as --secret-file: read when its writer comes, and a wait for
// one ends on Ctrl+C or SIGTERM.
TEST(UpCliTest, ASecretFileThatIsAFifo) {
  TempHome home;
  auto substituted = cmd::testing::Run(
      "/bin/bash", {"-c", "exec \"$KORVEL\" up --id a --secret-file <(printf b)"}, home,
      {{"KORVEL_DISABLE_UPDATE_CHECK", "1"}, {"KORVEL", cmd::testing::KorvelPath()}});
  EXPECT_EQ(substituted.status, 1);
  EXPECT_EQ(substituted.err, "Error: endpoint is required\nError: endpoint is required\n") << "the secret was read";

  const std::string fifo = home.path() + "/secret-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::string err_path = home.path() + "/err";
    fsutil::UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto child = proc::Spawn(
        proc::Command{.program = cmd::testing::KorvelPath(),
                      .args = {"up", "--id", "a", "--secret-file", fifo},
                      .env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "KORVEL_DISABLE_UPDATE_CHECK=1"}},
        {.err = err.get()});
    ASSERT_TRUE(child) << child.error().What();
    // Until it waits in poll(2) for the writer that never comes.
    const std::string syscall = "/proc/" + std::to_string(child->pid()) + "/syscall";
    for (int i = 0; i < 2000 && !ReadText(syscall).starts_with("7 "); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(child->Signal(signal));
    auto ended = child->Wait(std::chrono::seconds(20));
    if (!ended || !*ended) {
      (void)child->Signal(SIGKILL);
      (void)child->Wait(std::chrono::milliseconds(-1));
      FAIL() << "up still waits for the FIFO";
    }
    EXPECT_EQ((*ended)->code, 130);
    EXPECT_EQ(ReadText(err_path), fmt::format("Error: failed to read --secret-file: received signal {}\n",
                                              signal == SIGINT ? "INT" : "TERM"));
  }
}

TEST(UpCliTest, ChecksBeforeTheLaunch) {
  RUN_IN_SANDBOX([](Sandbox& sandbox, Checks& checks) {
    TempHome home;
    auto not_logged_in = sandbox.Korvel({"up"}, home, kEnv);
    checks.Expect(not_logged_in.status == 1, "not logged in: status 1");
    checks.Equal(not_logged_in.err, "Error: not logged in. Run `korvel login` to login\nError: not logged in\n",
                 "not logged in");

    const std::string secret = SecretFile(home, "b");
    auto no_endpoint = sandbox.Korvel({"up", "--id", "a", "--secret-file", secret}, home, kEnv);
    checks.Expect(no_endpoint.status == 1, "no endpoint: status 1");
    checks.Equal(no_endpoint.err, "Error: endpoint is required\nError: endpoint is required\n", "no endpoint");
    checks.Equal(no_endpoint.out, "Please login with a host or provide the --endpoint flag.\n", "no endpoint hint");

    auto down = sandbox.Korvel({"up", "--id", "a", "--secret-file", secret, "--endpoint", korvel::testing::RefusedLoopbackURL()}, home, kEnv);
    checks.Expect(down.status == 1, "server down: status 1");
    checks.Expect(down.err.rfind("Error: the server appears to be down: server unreachable: ", 0) == 0,
                  "server down: " + down.err);
    checks.Equal(down.out, "Please check that the server is running and accessible.\n", "server down hint");

    FakePortal engine(kEngineSocket);
    if (!engine.ok()) return 10;
    engine.RouteJson("GET", "/health", {{"status", "ok"}});
    auto running =
        sandbox.Korvel({"up", "--id", "a", "--secret-file", secret, "--endpoint", korvel::testing::RefusedLoopbackURL()}, home, kEnv);
    checks.Expect(running.status == 1, "already running: status 1");
    checks.Equal(running.err, "Error: a client is already running\nError: a client is already running\n",
                 "already running");
    checks.Expect(!sandbox.Launched(), "nothing was launched");
    return 0;
  });
}

TEST(UpCliTest, SilentExplicitLaunchPassesTheSecretInAPrivateFile) {
  RUN_IN_SANDBOX([](Sandbox& sandbox, Checks& checks) {
    TempHome home;
    FakePortal portal;
    if (!portal.ok()) return 10;
    portal.Route("GET", "/healthz", {.status = 200});
    auto result = sandbox.Korvel({"up", "--silent", "--id", "dev-1", "--secret-file", SecretFile(home, "top s3cret"),
                                  "--endpoint", portal.base_url(), "--mtu", "1400", "--match-domains", "*.corp,it's",
                                  "extra arg"},
                                 home, kEnv);
    checks.Expect(result.status == 0, "status 0, got " + std::to_string(result.status) + ": " + result.err);
    checks.Equal(result.out + result.err, "", "no output");
    checks.Expect(sandbox.Arguments() == Strings{"up", "client", "--id", "dev-1", "--endpoint", portal.base_url(),
                                                 "--mtu", "1400", "--match-domains", "*.corp,it's", "extra arg"},
                  "arguments: " + ::testing::PrintToString(sandbox.Arguments()));
    const std::string env = sandbox.LaunchEnv();
    checks.Expect(env.find("s3cret") == std::string::npos, "the secret is not in the environment");
    checks.Expect(env.find("KORVEL_SUBPROCESS=1\n") != std::string::npos, "the child's mark: " + env);
    const std::string secret_file = EnvValue(env, kSecretFileEnv);
    checks.Expect(!secret_file.empty(), "the secret file is named: " + env);
    checks.Equal(sandbox.Secret(), "top s3cret", "the secret file");
    checks.Equal(sandbox.SecretMode(), "600\n", "the file's mode");
    checks.Expect(!fs::exists(fs::path(secret_file).parent_path()), "the secret's folder is gone once up returns");
    checks.Expect(env.find("HOME=" + home.path() + "\n") != std::string::npos, "the child gets our environment");
    // Detached: a session of its own, and nothing of ours but its standard
    // error, the pipe up watches it through.
    checks.Expect(sandbox.OwnSession(), "the child leads a session of its own");
    checks.Equal(sandbox.Stdio(), "/dev/null\n/dev/null\n", "standard input and output");
    return 0;
  });
}

TEST(UpCliTest, AccountModeStoresDeviceCredentialsAndLaunchesWithoutThem) {
  RUN_IN_SANDBOX([](Sandbox& sandbox, Checks& checks) {
    TempHome home;
    FakePortal portal;
    if (!portal.ok()) return 10;
    ServeLoggedInAccount(portal, home);
    home.WriteConfig(R"({"up": {"override_dns": false, "match_domains_dns": ["*.corp"]}})");
    // A variable of the user's own does not outvote the child's mark.
    auto env = kEnv;
    env["KORVEL_SUBPROCESS"] = "0";
    auto result = sandbox.Korvel({"up", "--silent"}, home, env);
    checks.Expect(result.status == 0, "status 0, got " + std::to_string(result.status) + ": " + result.err);
    std::ifstream in(home.path() + "/.config/korvel/accounts.json");
    auto store = nlohmann::json::parse(in, nullptr, false);
    checks.Expect(
        store["accounts"]["7"]["deviceCredentials"] == nlohmann::json({{"id", "client-42"}, {"secret", "sess-1"}}),
        "stored credentials: " + store.dump());
    checks.Expect(sandbox.WaitForLaunch(), "launched");
    checks.Expect(sandbox.Arguments() == Strings{"up", "client", "--endpoint", portal.base_url(), "--match-domains",
                                                 "*.corp"},
                  "arguments: " + ::testing::PrintToString(sandbox.Arguments()));
    const std::string launched = sandbox.LaunchEnv();
    checks.Equal(EnvValue(launched, "KORVEL_SUBPROCESS"), "1", "the child's mark");
    checks.Equal(EnvValue(launched, "KORVEL_CREDENTIALS_FROM_KEYRING"), "1", "account mode");
    checks.Expect(launched.find("sess-1") == std::string::npos, "no credentials in the environment");
    return 0;
  });
}

// As root the obfuscation key leaves the environment once read: the
// background child gets it in a file, as the secret travels.
TEST(UpCliTest, AsRootTheObfuscationKeyTravelsInAFileNotTheEnvironment) {
  RUN_IN_SANDBOX([](Sandbox& sandbox, Checks& checks) {
    TempHome home;
    FakePortal portal;
    if (!portal.ok()) return 10;
    ServeLoggedInAccount(portal, home);
    auto env = kEnv;
    const std::string key = "00112233445566778899aabbccddeeff";
    env["KORVEL_OBFUSCATION_KEY"] = key;
    auto result = sandbox.Korvel({"up", "--silent"}, home, env);
    checks.Expect(result.status == 0, "status 0, got " + std::to_string(result.status) + ": " + result.err);
    const std::string launched = sandbox.LaunchEnv();
    checks.Expect(launched.find("KORVEL_OBFUSCATION_KEY=") == std::string::npos,
                  "the key is not in the child's environment");
    checks.Expect(launched.find(key) == std::string::npos, "the key is nowhere in it");
    checks.Expect(!EnvValue(launched, kObfuscationKeyFileEnv).empty(), "the key file: " + launched);
    checks.Equal(sandbox.ObfuscationKey(), key, "the key file's content");
    return 0;
  });
}

// What the engine would refuse only once it runs (or never, waiting) is
// refused before anything is asked or launched, naming the valid range.
TEST(UpCliTest, FlagsTheEngineCannotTakeStopUpBeforeAnythingStarts) {
  RUN_IN_SANDBOX(([](Sandbox& sandbox, Checks& checks) {
    TempHome home;
    FakePortal portal;
    if (!portal.ok()) return 10;
    portal.Route("GET", "/healthz", {.status = 200});
    const Strings up = {"up", "--silent", "--id", "dev-1", "--secret-file", SecretFile(home, "s3cret")};
    const std::pair<Strings, std::string> cases[] = {
        {{"--mtu", "0"}, "mtu: must be between 68 and 9232, got 0"},
        {{"--mtu", "-5"}, "mtu: must be between 68 and 9232, got -5"},
        {{"--mtu", "100000"}, "mtu: must be between 68 and 9232, got 100000"},
        {{"--log-level", "loud"}, "log-level: must be one of debug, info, warn, error, fatal, got \"loud\""},
        {{"--upstream-dns", "1.1.1.1:99999"}, "upstream-dns[0]: port must be between 1 and 65535, got \"99999\""},
        {{"--netstack-dns", "1.1.1.1:abc"}, "netstack-dns: port must be between 1 and 65535, got \"abc\""},
        {{"--interface-name", "../x"},
         "interface-name: invalid interface name \"../x\": only letters, digits, \"_\", \".\" and \"-\" are allowed"},
    };
    auto refused = [&](Strings args, const std::string& error, const std::string& endpoint) {
      args.insert(args.begin(), up.begin(), up.end());
      args.insert(args.end(), {"--endpoint", endpoint});
      auto result = sandbox.Korvel(args, home, kEnv);
      checks.Expect(result.status == 1, error + ": status 1, got " + std::to_string(result.status));
      checks.Equal(result.err, "Error: " + error + "\n", "refusal");
      checks.Equal(result.out, "", error + ": nothing on standard output");
    };
    for (const auto& [args, error] : cases) refused(args, error, portal.base_url());
    refused({}, "endpoint: must be an http:// or https:// address with a host, got \"ftp://x\"", "ftp://x");
    checks.Expect(portal.Requests().empty(), "nothing was sent to the portal");
    checks.Expect(!sandbox.Launched(), "nothing was launched");

    // The edges of the ranges are the engine's too: the launch goes on.
    Strings edges = up;
    edges.insert(edges.end(), {"--endpoint", portal.base_url(), "--mtu", "9232", "--log-level", "WARN",
                               "--upstream-dns", "1.1.1.1:65535", "--interface-name", "wg.corp_0-1"});
    auto launched = sandbox.Korvel(edges, home, kEnv);
    checks.Expect(launched.status == 0, "edges: status 0, got " + std::to_string(launched.status) + ": " +
                                            launched.err);
    checks.Expect(sandbox.WaitForLaunch(), "the edges were launched");
    return 0;
  }));
}

// The background child and the DNS watchdog append to the log file as root:
// a log file that is one of the stores, under any name, is refused before
// anything is asked or launched, and the file stays as it was.
TEST(UpCliTest, ALogFileThatIsAStoreIsRefusedBeforeTheLaunch) {
  RUN_IN_SANDBOX(([](Sandbox& sandbox, Checks& checks) {
    TempHome home;
    FakePortal portal;
    if (!portal.ok()) return 10;
    portal.Route("GET", "/healthz", {.status = 200});
    WriteAccounts(home, portal.base_url());
    const std::string dir = home.path() + "/.config/korvel";
    const std::string accounts = dir + "/accounts.json";
    const std::string config = dir + "/config.json";
    const std::string cache = dir + "/korvel-update-check.json";
    std::ofstream(cache) << "{}";
    fs::create_symlink(accounts, home.path() + "/log-link");
    fs::create_hard_link(accounts, home.path() + "/log-hard-link");
    fs::create_directory_symlink(dir, home.path() + "/folder-link");
    const std::string stored = ReadText(accounts);
    struct Case {
      std::string log_file;
      std::string is;  // what the refusal names
      bool from_env = false;  // KORVEL_LOG_FILE rather than config.json
    };
    const std::string store = "the account store (" + accounts + ")";
    const std::vector<Case> cases = {
        {accounts, store},
        {dir + "/../korvel/./accounts.json", store},
        {dir + "//accounts.json", store},
        {home.path() + "/log-link", store},
        {home.path() + "/log-hard-link", store},
        {home.path() + "/folder-link/accounts.json", store},
        {accounts + ".lock", "the account store's lock file (" + accounts + ".lock)"},
        {config, "the configuration file (" + config + ")"},
        {config + ".lock", "the configuration file's lock file (" + config + ".lock)"},
        {cache, "the update-check cache (" + cache + ")"},
        {accounts, store, true},
    };
    const Strings up = {"up", "--silent", "--id", "dev-1", "--secret-file", SecretFile(home, "s3cret"),
                        "--endpoint", portal.base_url()};
    for (const Case& c : cases) {
      auto env = kEnv;
      if (c.from_env) {
        env["KORVEL_LOG_FILE"] = c.log_file;
        home.WriteConfig("{}");
      } else {
        home.WriteConfig(nlohmann::json({{"log_file", c.log_file}}).dump());
      }
      auto result = sandbox.Korvel(up, home, env);
      const std::string what = c.log_file + (c.from_env ? " (KORVEL_LOG_FILE)" : "");
      checks.Expect(result.status == 1, what + ": status 1, got " + std::to_string(result.status));
      checks.Equal(result.err, "Error: invalid log_file \"" + c.log_file + "\": it is " + c.is + "\n", what);
      checks.Equal(result.out, "", what + ": nothing on standard output");
    }
    checks.Equal(ReadText(accounts), stored, "the account store");
    checks.Expect(portal.Requests().empty(), "nothing was sent to the portal");
    checks.Expect(!sandbox.Launched(), "nothing was launched");

    // A log file of its own beside them is the user's to choose.
    home.WriteConfig(nlohmann::json({{"log_file", dir + "/client.log"}}).dump());
    auto launched = sandbox.Korvel(up, home, kEnv);
    checks.Expect(launched.status == 0, "own log file: status 0: " + launched.err);
    checks.Expect(sandbox.WaitForLaunch(), "own log file: launched");
    return 0;
  }));
}

// The shared pre-run may write (here: a cached release announced) before
// up's own code runs, to a command that is gone by then: the background
// child goes on and ends with its own status, not with SIGPIPE.
TEST(UpCliTest, TheChildIgnoresSigpipeBeforeTheSharedPreRunWrites) {
  RUN_IN_SANDBOX(([](Sandbox& sandbox, Checks& checks) {
    TempHome home;
    home.WriteCachedRelease("v9.0.0");
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return 10;
    fsutil::UniqueFd gone(ends[0]);
    fsutil::UniqueFd err(ends[1]);
    gone.Reset();  // the command has gone
    auto child = proc::Spawn(
        proc::Command{.program = sandbox.korvel(),
                      .args = {"up", "client", "--endpoint", korvel::testing::RefusedLoopbackURL()},
                      .env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "KORVEL_SUBPROCESS=1",
                              "KORVEL_VERSIONS_URL=" + korvel::testing::RefusedLoopbackURL() + "/version.json"}},
        {.err = err.get()});
    if (!child) return 11;
    auto ended = child->Wait(std::chrono::seconds(60));
    checks.Expect(ended && *ended, "the child ended");
    if (ended && *ended) {
      checks.Expect((*ended)->signal == 0, "not ended by signal " + std::to_string((*ended)->signal));
      checks.Expect((*ended)->code == 1, "its own status 1 (the server is down), got " +
                                             std::to_string((*ended)->code));
    }
    return 0;
  }));
}

// The background child's side of the secret file: its pre-run sees --id and
// --secret together, and the file is gone.
TEST(UpCliTest, TheChildTakesTheSecretFromTheFile) {
  RUN_IN_SANDBOX([](Sandbox& sandbox, Checks& checks) {
    TempHome home;
    auto file = WriteSecretFile("s");
    if (!file) return 10;
    auto env = kEnv;
    env["KORVEL_SUBPROCESS"] = "1";
    env[kSecretFileEnv] = *file;
    // A dead endpoint: the child stops at the health check, long before any engine.
    auto result = sandbox.Korvel({"up", "client", "--id", "a", "--endpoint", korvel::testing::RefusedLoopbackURL()}, home, env);
    checks.Expect(result.err.rfind("Error: the server appears to be down", 0) == 0, "got: " + result.err);
    checks.Expect(!fs::exists(fs::path(*file).parent_path()), "the secret folder is removed");

    auto open = WriteSecretFile("s");
    if (!open) return 11;
    chmod(open->c_str(), 0644);
    env[kSecretFileEnv] = *open;
    auto refused = sandbox.Korvel({"up", "client", "--id", "a", "--endpoint", korvel::testing::RefusedLoopbackURL()}, home, env);
    checks.Equal(refused.err,
                 "Error: failed to read the device secret: " + *open + " is readable or writable by others\n",
                 "refused");
    RemoveSecretFile(*open);
    return 0;
  });
}

// A portal that is up, an engine that is not running yet when up checks and
// then reports status, and a client log file with two lines.
struct StartupScene {
  StartupScene() : engine(kEngineSocket) {
    portal.Route("GET", "/healthz", {.status = 200});
    std::ofstream(log) << "old line\nEngine starting\n";
    home.WriteConfig(nlohmann::json({{"log_file", log}}).dump());
  }
  bool ok() const { return portal.ok() && engine.ok(); }
  // A null status: nothing answers.
  void ScriptEngine(const nlohmann::json& status) {
    engine.Reset();
    if (status.is_null()) return;
    engine.Route("GET", "/health", {.status = 404, .times = 1});
    engine.RouteJson("GET", "/health", {{"status", "ok"}});
    engine.RouteJson("GET", "/status", status);
    engine.RouteJson("POST", "/exit", {{"status", "shutdown initiated"}});
  }
  int Exits() {
    int exits = 0;
    for (const auto& request : engine.Requests()) exits += request.path == "/exit";
    return exits;
  }

  TempHome home;
  FakePortal portal;
  FakePortal engine;
  std::string log = home.path() + "/client.log";
};

// The start-up screen on a real terminal.
struct ScreenCase {
  std::string name;
  nlohmann::json status;  // null: no engine answers
  std::string child;      // what the background child does; empty: it runs on
  std::string key;        // sent once the screen shows its status
  std::vector<std::string> want;
  int exit_code;
  int exits;  // POST /exit requests the engine gets
};

TEST(UpCliTest, StartupScreenOnATerminal) {
  const std::vector<ScreenCase> cases = {
      {"connected",
       {{"connected", true}, {"registered", true}},
       "",
       "",
       {"old line", "Status: Connected", "Client interface created successfully"},
       0,
       0},
      // No tunnel is left: the command failed, as an interrupted one does.
      // The engine here runs in another process than the child, as another
      // command's would: it is shown but never stopped, and the child is.
      {"ctrl-c", {{"connected", false}, {"registered", false}}, "", "C-c", {"Client process killed"}, 130, 0},
      {"engine error before registration",
       {{"connected", false}, {"registered", false}, {"error", {{"code", "X"}, {"message", "token refused"}}}},
       "",
       "",
       {"Connection error: token refused", "Error: connection failed: token refused"},
       1,
       0},
      // A child that runs but is slow keeps the screen waiting.
      {"a child that never answers", nullptr, "", "C-c", {"Status: Starting", "Client process killed"}, 130, 0},
      // One that ended never will: its first error is the command's.
      {"a child that ended before it answered",
       nullptr,
       "echo 'failed to create /x: permission denied' >&2\n"
       "echo 'Error: failed to setup log file: failed to open log file: permission denied' >&2\n"
       "echo 'Error: failed to open log file: permission denied' >&2\n"
       "exit 1",
       "",
       {"Client process ended: failed to setup log file: failed to open log file: permission denied",
        "Error: client process ended: failed to setup log file: failed to open log file: permission denied"},
       1,
       0},
  };
  RUN_IN_SANDBOX([&cases](Sandbox& sandbox, Checks& checks) {
    if (!korvel::testing::HaveTmux()) return kNoTmux;
    StartupScene scene;
    if (!scene.ok()) return 10;
    for (const auto& c : cases) {
      scene.ScriptEngine(c.status);
      sandbox.ChildDoes(c.child);
      TmuxSession tmux("env -i HOME=" + ShellQuote(scene.home.path()) +
                       " PATH=/usr/bin:/bin TERM=xterm-256color KORVEL_DISABLE_UPDATE_CHECK=1 " +
                       ShellQuote(sandbox.korvel()) + " up --id a --secret b --endpoint " +
                       scene.portal.base_url());
      checks.Expect(tmux.WaitFor("Starting up client..."), c.name + ": header\n" + tmux.Screen());
      // A child that ended at once may end the screen before its first log read.
      if (c.child.empty()) checks.Expect(tmux.WaitFor("Engine starting"), c.name + ": log lines\n" + tmux.Screen());
      if (!c.key.empty()) {
        checks.Expect(tmux.WaitFor("Status: Starting"), c.name + ": status\n" + tmux.Screen());
        tmux.Keys(c.key);
      }
      checks.Expect(tmux.WaitFor("EXIT=" + std::to_string(c.exit_code)), c.name + ": exit\n" + tmux.Screen());
      for (const auto& text : c.want) {
        checks.Expect(tmux.Screen().find(text) != std::string::npos, c.name + ": want " + text + "\n" + tmux.Screen());
      }
      checks.Expect(scene.Exits() == c.exits, c.name + ": /exit requests " + std::to_string(scene.Exits()));
    }
    return 0;
  });
}

TEST(UpCliTest, PlainStartupOutputWithoutATerminal) {
  RUN_IN_SANDBOX(([](Sandbox& sandbox, Checks& checks) {
    StartupScene scene;
    if (!scene.ok()) return 10;
    scene.ScriptEngine({{"connected", true}, {"registered", true}});
    const Strings up = {"up", "--id", "a", "--secret", "b", "--endpoint", scene.portal.base_url()};
    auto result = sandbox.Korvel(up, scene.home, kEnv);
    checks.Expect(result.err.rfind(kSecretWarning, 0) == 0, "the warning: " + result.err);
    checks.Expect(result.status == 0, "status 0: " + result.err);
    checks.Expect(result.out.rfind("Starting up client...\n", 0) == 0, "header: " + result.out);
    checks.Expect(result.out.find("\nEngine starting\n") != std::string::npos, "log line: " + result.out);
    checks.Expect(result.out.find("\nStatus: Connected\nClient interface created successfully\n") != std::string::npos,
                  "end: " + result.out);
    checks.Expect(result.out.find('\x1b') == std::string::npos, "no escape sequences: " + result.out);

    // Without a terminal Ctrl+C is SIGINT: the child is stopped, not the
    // engine of another process, and the command ends as an interrupted one.
    scene.ScriptEngine({{"connected", false}, {"registered", false}});
    auto started = cmd::testing::Start(sandbox.korvel(), up, scene.home, kEnv);
    if (!started) return 11;
    for (int i = 0; i < 4000 && started->Out().find("Status: Starting\n") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    checks.Expect(started->child.Signal(SIGINT).has_value(), "SIGINT sent");
    auto ended = started->child.Wait(std::chrono::seconds(30));
    checks.Expect(ended && *ended && (*ended)->code == 130, "status 130: " + started->Out() + started->Err());
    checks.Expect(started->Out().ends_with("Status: Starting\nClient process killed\n"), "end: " + started->Out());
    checks.Expect(scene.Exits() == 0, "/exit requests " + std::to_string(scene.Exits()));
    return 0;
  }));
}

// The first copy that sudo runs starts the background child proper, as a
// root launch does, and ends at once: sudo, which waits for its command,
// must not stay in the user's session.
TEST(UpCliTest, TheFirstCopyUnderSudoHandsOverAndEnds) {
  RUN_IN_SANDBOX(([](Sandbox& sandbox, Checks& checks) {
    TempHome home;
    auto env = kEnv;
    env["KORVEL_SUBPROCESS"] = "1";
    env["KORVEL_SUBPROCESS_HANDOVER"] = "1";
    sandbox.ChildDoes("echo 'the child speaks' >&2");
    const Strings args = {"up", "client", "--endpoint", korvel::testing::RefusedLoopbackURL(), "it's x"};
    auto first = cmd::testing::Start(sandbox.korvel(), args, home, env);
    if (!first) return 10;
    auto ended = first->child.Wait(std::chrono::seconds(30));
    checks.Expect(ended && *ended && (*ended)->code == 0, "the first copy ends with 0: " + first->Err());
    checks.Expect(sandbox.WaitForLaunch(), "the child was started");
    checks.Expect(sandbox.Arguments() == args,
                  "arguments: " + ::testing::PrintToString(sandbox.Arguments()));
    const std::string launched = sandbox.LaunchEnv();
    checks.Equal(EnvValue(launched, "KORVEL_SUBPROCESS"), "1", "the child's mark");
    checks.Expect(launched.find("KORVEL_SUBPROCESS_HANDOVER") == std::string::npos, "the hand-over is not passed on");
    checks.Expect(sandbox.OwnSession(), "the child leads a session of its own");
    checks.Equal(sandbox.Stdio(), "/dev/null\n/dev/null\n", "standard input and output");
    // Its standard error is the first copy's: the launching command's pipe.
    for (int i = 0; i < 2000 && first->Err().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    checks.Equal(first->Err(), "the child speaks\n", "the child's standard error");
    return 0;
  }));
}

}  // namespace
}  // namespace korvel::cli::cmd::up::client
