// Provisioning against the real useradd, usermod, chpasswd, visudo and sudo,
// each test in a private mount namespace whose /etc and /home are overlays
// and whose /run is a tmpfs, so the host's accounts never change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/internal/authdaemon/server.h"
#include "cli/internal/authdaemon/sudoers.h"
#include "lib/proc/proc.h"
#include "lib/text/strings.h"
#include "tests/fixtures/namespace/private_mounts.h"

namespace korvel::cli::authdaemon {
namespace {

namespace fs = std::filesystem;

// The scratch directory sits on the private /run tmpfs. InPrivateHost makes it before the body
// runs, so helpers such as NewCAKey work only inside a body.
constexpr const char* kScratch = "/run/authd-test";
constexpr const char* kCAFile = "/etc/ssh/ca.pem";
constexpr const char* kPrincipals = "/run/auth-daemon/principals";

// Runs body in a private host; a failed check inside fails the test.
void InPrivateHost(const std::function<void()>& body) {
  // The checks of the body come down to one number: 1 when any check of the current test has
  // failed, 0 otherwise. A fatal ASSERT returns only from the body, so the HasFailure line still
  // runs after it, and the comparison with exit_code below turns the number back into a failure of
  // the test.
  auto outcome = korvel::testing::RunWithPrivateMounts({.tmpfs_run = true, .overlays = {"/etc", "/home"}}, [&] {
    fs::create_directories(kScratch);
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  // GTEST_SKIP returns from this function, so the exit code of a body that could not run is not
  // judged.
  if (!outcome.skip_reason.empty()) GTEST_SKIP() << outcome.skip_reason;
  EXPECT_EQ(outcome.exit_code, 0) << "a check failed inside the private host (see above)";
}

// Runs a system program and returns its trimmed output; a failure is a test failure.
std::string Sh(const std::string& program, std::vector<std::string> args) {
  // The fixed PATH also finds the sbin tools, and LC_ALL=C keeps program messages in English,
  // whatever the environment of the test run. Tests compare the trimmed result directly: "1000\n"
  // from id becomes "1000".
  proc::Command command{
      .program = program, .args = std::move(args), .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}};
  auto run = proc::Run(task::Context::Background(), command, {.combine_output = true});
  EXPECT_TRUE(run.status) << program << ": " << run.out;
  return std::string(text::TrimSpace(run.out));
}

// A file that is missing or cannot be opened reads as an empty string, so a caller who must tell
// missing from empty has to check with fs::exists.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat looks at a link itself, not at its target. The mask drops the file type and keeps the
// permission, setuid, setgid and sticky bits: 0100440 for a regular file becomes 0440. A missing
// path gives 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A missing path gives the largest uid_t and not 0, because 0 would pass for a file owned by root.
uid_t Owner(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The user's groups, sorted.
std::vector<std::string> Groups(const std::string& user) {
  // id prints the primary group first and the others in an order the tests should not depend on,
  // hence the sort: "alice sudo dev" becomes alice, dev, sudo.
  std::vector<std::string> groups;
  std::istringstream words(Sh("id", {"-Gn", user}));
  for (std::string word; words >> word;) groups.push_back(word);
  std::sort(groups.begin(), groups.end());
  return groups;
}

// For an unknown user id prints a message instead of a number, and std::stoul then throws.
uid_t Uid(const std::string& user) { return static_cast<uid_t>(std::stoul(Sh("id", {"-u", user}))); }

// Makes a fresh key pair and returns the public half, one line with its newline. Both old files go
// first because ssh-keygen asks before it overwrites a key, and a question would stall the test;
// fs::remove accepts a missing file.
std::string NewCAKey() {
  std::string file = std::string(kScratch) + "/ca";
  fs::remove(file);
  fs::remove(file + ".pub");
  Sh("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "test-ca", "-f", file});
  return Read(file + ".pub");
}

// Directory iteration has no fixed order, so the names are sorted by byte value, which puts
// "90-korvel-alice" before "README" in the expected lists.
std::vector<std::string> SudoersEntries() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("/etc/sudoers.d")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Goes through NewServer, so the configuration has to pass its checks. The port only needs to be
// in 1..65535, as no test here calls Run; the tests call ProcessConnection directly. With force
// on, a CA file with other content is replaced.
std::unique_ptr<Server> MakeServer(bool random_password = false, HostPaths host = {}) {
  Config cfg;
  cfg.port = 22123;
  cfg.preshared_key = "k";
  cfg.ca_cert_path = kCAFile;
  cfg.force = true;
  cfg.principals_file_path = kPrincipals;
  cfg.generate_random_password = random_password;
  auto server = NewServer(cfg, {.host = std::move(host)});
  EXPECT_TRUE(server);
  return std::move(*server);
}

// The principal is derived from the name, "alice" giving "alice-cert". It is built from
// request.username because user has already been moved from at that point.
ConnectionRequest Request(std::string user, std::string mode, std::vector<std::string> commands = {},
                          bool homedir = false, std::vector<std::string> groups = {}) {
  ConnectionRequest request;
  request.username = std::move(user);
  request.nice_id = request.username + "-cert";
  request.metadata = {std::move(mode), std::move(commands), homedir, std::move(groups)};
  return request;
}

// Covers every step for an account that does not exist yet. The group list holds "dev" twice with
// stray blanks and one empty entry, and must come down to a single dev membership; sudo is added
// by mode "full".
TEST(Provisioning, NewUserWithHomeGroupsAndFullSudo) {
  InPrivateHost([] {
    Sh("groupadd", {"dev"});
    auto server = MakeServer();
    ConnectionRequest request = Request("alice", "full", {}, true, {" dev", "dev ", ""});
    std::string ca = NewCAKey();
    // The extra newlines around the key must be gone from the CA file, which is compared below
    // with the bare key and its single final newline.
    request.ca_cert = "\n" + ca + "\n\n";
    ConnectionOutcome outcome = server->ProcessConnection(task::Context::Background(), request);
    EXPECT_EQ(outcome.kind, ConnectionOutcome::Kind::kDone) << outcome.cause;

    std::string passwd = Sh("getent", {"passwd", "alice"});
    // The shell is the last field of a passwd line, so the text after the last colon is compared.
    EXPECT_EQ(passwd.substr(passwd.rfind(':') + 1), "/bin/bash");
    EXPECT_EQ(Groups("alice"), (std::vector<std::string>{"alice", "dev", "sudo"}));
    EXPECT_TRUE(fs::is_directory("/home/alice"));
    EXPECT_EQ(Owner("/home/alice"), Uid("alice"));
    EXPECT_EQ(Read("/home/alice/.bashrc"), Read("/etc/skel/.bashrc"));

    EXPECT_EQ(Read("/etc/sudoers.d/90-korvel-alice"),
              "# Created by Korvel auth-daemon\nalice ALL=(ALL) NOPASSWD:ALL\n");
    EXPECT_EQ(Mode("/etc/sudoers.d/90-korvel-alice"), 0440u);
    EXPECT_EQ(Owner("/etc/sudoers.d/90-korvel-alice"), 0u);
    EXPECT_EQ(SudoersEntries(), (std::vector<std::string>{"90-korvel-alice", "README"})) << "a temporary file was left";
    // sudo prints rules in its own form, with a blank after "NOPASSWD:", so the text searched for
    // differs from the text in the file. Asking sudo proves that it really reads the file.
    EXPECT_NE(Sh("sudo", {"-l", "-U", "alice"}).find("(ALL) NOPASSWD: ALL"), std::string::npos);

    EXPECT_EQ(Read(kCAFile), ca);
    EXPECT_EQ(Mode(kCAFile), 0644u);
    // The principals file maps the account name to a list that holds the name itself and the
    // certificate's principal.
    EXPECT_EQ(Read(kPrincipals), "{\n  \"alice\": [\n    \"alice\",\n    \"alice-cert\"\n  ]\n}\n");
    // useradd leaves the account without a password.
    EXPECT_EQ(Sh("getent", {"shadow", "alice"}).substr(6, 1), "!");
  });
}

// Without a sudo group, mode "full" has to fall back to wheel. Groups are removed and added in the
// private /etc only, and before the request, since the group is picked from what the host has.
TEST(Provisioning, FullSudoUsesWheelOnHostsWithoutSudoGroup) {
  InPrivateHost([] {
    Sh("groupdel", {"sudo"});
    Sh("groupadd", {"wheel"});
    Sh("groupadd", {"dev"});
    auto server = MakeServer();
    auto outcome = server->ProcessConnection(task::Context::Background(), Request("bob", "full", {}, false, {"dev"}));
    EXPECT_EQ(outcome.kind, ConnectionOutcome::Kind::kDone) << outcome.cause;
    EXPECT_EQ(Groups("bob"), (std::vector<std::string>{"bob", "dev", "wheel"}));
    EXPECT_FALSE(fs::exists("/home/bob")) << "useradd -M made a home";
  });
}

// One account passes through several requests, and each block starts from the state the one before
// it left. Groups and rules must end up as the latest request says, not pile up.
TEST(Provisioning, ExistingUserIsReconciled) {
  InPrivateHost([] {
    Sh("groupadd", {"dev"});
    Sh("useradd", {"-m", "-G", "dev", "carol"});
    auto server = MakeServer();
    auto ctx = task::Context::Background();

    // This request names no groups, so dev from the useradd call is dropped while mode "full"
    // brings in sudo.
    auto full = server->ProcessConnection(ctx, Request("carol", "full"));
    EXPECT_EQ(full.kind, ConnectionOutcome::Kind::kDone) << full.cause;
    EXPECT_EQ(Groups("carol"), (std::vector<std::string>{"carol", "sudo"}));

    // "commands" with no command drops the rules; no groups and no "full" drop every supplementary group.
    auto none = server->ProcessConnection(ctx, Request("carol", "commands"));
    EXPECT_EQ(none.kind, ConnectionOutcome::Kind::kDone) << none.cause;
    EXPECT_FALSE(fs::exists("/etc/sudoers.d/90-korvel-carol"));
    EXPECT_EQ(Groups("carol"), std::vector<std::string>{"carol"});

    // The blank entry is skipped and the leading blank of the first command is trimmed, so three
    // entries give two rules, in the order of the request.
    auto restricted = server->ProcessConnection(
        ctx, Request("carol", "commands", {" /usr/bin/systemctl restart nginx", " ", "/usr/bin/id"}));
    EXPECT_EQ(restricted.kind, ConnectionOutcome::Kind::kDone) << restricted.cause;
    EXPECT_EQ(Read("/etc/sudoers.d/90-korvel-carol"),
              "# Created by Korvel auth-daemon (restricted commands)\n"
              "carol ALL=(ALL) NOPASSWD: /usr/bin/systemctl restart nginx\n"
              "carol ALL=(ALL) NOPASSWD: /usr/bin/id\n");
    std::string rules = Sh("sudo", {"-l", "-U", "carol"});
    EXPECT_NE(rules.find("(ALL) NOPASSWD: /usr/bin/systemctl restart nginx"), std::string::npos) << rules;
    EXPECT_NE(rules.find("(ALL) NOPASSWD: /usr/bin/id"), std::string::npos) << rules;
    // Listing the commands is not enough: a leftover unrestricted rule would still allow
    // everything, so its absence is checked as well.
    EXPECT_EQ(rules.find("NOPASSWD: ALL"), std::string::npos) << rules;

    // Blank-only commands fail and leave no rules at all; another mode removes them.
    ASSERT_TRUE(ConfigurePasswordlessSudo(ctx, "/etc/sudoers.d", "carol"));
    // The rules file written just before gives this request something to remove. Blank commands
    // are skipped by CheckConnectionRequest, so the outcome is kFailed from the sudo step and not
    // kRefused; an empty list, as used above, is kDone.
    auto blank = server->ProcessConnection(ctx, Request("carol", "commands", {" ", ""}));
    EXPECT_EQ(blank.kind, ConnectionOutcome::Kind::kFailed);
    EXPECT_EQ(blank.cause, "configure sudo commands for carol: no valid sudo commands");
    EXPECT_FALSE(fs::exists("/etc/sudoers.d/90-korvel-carol"));
    EXPECT_EQ(Sh("sudo", {"-l", "-U", "carol"}).find("NOPASSWD: ALL"), std::string::npos);
    ASSERT_TRUE(ConfigurePasswordlessSudo(ctx, "/etc/sudoers.d", "carol"));
    // A mode that is neither "full" nor "commands" is not an error; it means no sudo rules.
    auto other = server->ProcessConnection(ctx, Request("carol", "nothing"));
    EXPECT_EQ(other.kind, ConnectionOutcome::Kind::kDone) << other.cause;
    EXPECT_FALSE(fs::exists("/etc/sudoers.d/90-korvel-carol"));
  });
}

// useradd -M records a home path in passwd without making the directory, so the account exists and
// its home does not. The request must make it, fill it from the skeleton and give it to the user.
TEST(Provisioning, MissingHomeOfAnExistingUserIsMade) {
  InPrivateHost([] {
    Sh("useradd", {"-M", "dave"});
    auto server = MakeServer();
    auto outcome = server->ProcessConnection(task::Context::Background(), Request("dave", "", {}, true));
    EXPECT_EQ(outcome.kind, ConnectionOutcome::Kind::kDone) << outcome.cause;
    EXPECT_EQ(Mode("/home/dave"), 0755u);
    EXPECT_EQ(Owner("/home/dave"), Uid("dave"));
    EXPECT_EQ(Mode("/home/dave/.profile"), 0644u);
    EXPECT_EQ(Owner("/home/dave/.profile"), Uid("dave"));
  });
}

// Links planted in a home are never followed: nothing outside the home is
// written or changes owner, existing files keep their content.
TEST(Provisioning, SkeletonCopyNeverFollowsLinksInTheHome) {
  InPrivateHost([] {
    // A skeleton of its own lets the test place each kind of entry: plain files, nested
    // directories and a link to a file outside the skeleton. It reaches the server through
    // HostPaths below.
    std::string skel = std::string(kScratch) + "/skel";
    fs::create_directories(skel + "/.config");
    fs::create_directories(skel + "/sub/deeper");
    std::ofstream(skel + "/.bashrc") << "skel bashrc\n";
    std::ofstream(skel + "/.profile") << "skel profile\n";
    std::ofstream(skel + "/.new") << "new file\n";
    std::ofstream(skel + "/.config/app.conf") << "app\n";
    std::ofstream(skel + "/sub/deeper/file") << "deep\n";
    std::ofstream(std::string(kScratch) + "/shared") << "shared\n";
    fs::create_symlink(std::string(kScratch) + "/shared", skel + "/.linked");

    Sh("useradd", {"-M", "erin"});
    fs::create_directories("/home/erin");
    Sh("chown", {"erin:erin", "/home/erin"});
    // The home gets one conflict of each kind: a regular file with other content, a link to a
    // directory where the skeleton has a directory, and a link to a file where the skeleton has a
    // file. Both links lead to root's files in /etc.
    std::ofstream("/home/erin/.bashrc") << "mine\n";
    fs::create_directories("/etc/target-dir");
    std::ofstream("/etc/target-file") << "root's\n";
    fs::create_symlink("/etc/target-dir", "/home/erin/.config");
    fs::create_symlink("/etc/target-file", "/home/erin/.profile");

    auto server = MakeServer(false, {.skel_dir = skel});
    auto outcome = server->ProcessConnection(task::Context::Background(), Request("erin", "", {}, true));
    // The link at .config makes the copy report a failure, yet the checks below show that the
    // entries without a conflict were still copied.
    EXPECT_EQ(outcome.kind, ConnectionOutcome::Kind::kFailed);
    EXPECT_NE(outcome.cause.find("mkdir /home/erin/.config: not a directory"), std::string::npos) << outcome.cause;

    uid_t erin = Uid("erin");
    EXPECT_EQ(Read("/home/erin/.bashrc"), "mine\n");
    EXPECT_EQ(Read("/home/erin/.new"), "new file\n");
    EXPECT_EQ(Mode("/home/erin/.new"), 0644u);
    EXPECT_EQ(Owner("/home/erin/.new"), erin);
    EXPECT_EQ(Read("/home/erin/.linked"), "shared\n") << "a link in the skeleton is copied as its content";
    EXPECT_FALSE(fs::is_symlink("/home/erin/.linked"));
    EXPECT_EQ(Read("/home/erin/sub/deeper/file"), "deep\n");
    EXPECT_EQ(Mode("/home/erin/sub"), 0755u);
    EXPECT_EQ(Owner("/home/erin/sub"), erin);
    EXPECT_EQ(Owner("/home/erin/sub/deeper/file"), erin);

    // The link is left in place, and its target gains no app.conf and keeps its owner. Content and
    // owner are checked apart, since a chown through a link would leave the content the same.
    EXPECT_TRUE(fs::is_symlink("/home/erin/.config"));
    EXPECT_TRUE(fs::is_empty("/etc/target-dir"));
    EXPECT_EQ(Owner("/etc/target-dir"), 0u);
    EXPECT_EQ(Read("/etc/target-file"), "root's\n");
    EXPECT_EQ(Owner("/etc/target-file"), 0u);
  });
}

TEST(Provisioning, RefusedInputsChangeNothing) {
  InPrivateHost([] {
    std::string ca = NewCAKey();
    auto server = MakeServer();
    auto ctx = task::Context::Background();
    // The accepted request fills the CA file, the principals file and the sudoers directory first,
    // so a refused request that removed or rewrote any of them would show up.
    ConnectionRequest seed = Request("grace", "full");
    seed.ca_cert = ca;
    ASSERT_EQ(server->ProcessConnection(ctx, seed).kind, ConnectionOutcome::Kind::kDone);

    // Joins the contents of the account, CA, principals and sudoers files and the names in /home
    // into one string. Equal strings mean that no account, rule, key or home was added, changed or
    // lost; modes and owners are not part of it.
    auto snapshot = [] {
      std::string state;
      for (const char* file : {"/etc/passwd", "/etc/group", "/etc/shadow", kCAFile, kPrincipals}) state += Read(file);
      for (const auto& name : SudoersEntries()) state += name + "=" + Read("/etc/sudoers.d/" + name);
      for (const auto& entry : fs::directory_iterator("/home")) state += entry.path().string() + "\n";
      return state;
    };
    std::string before = snapshot();

    struct Case {
      std::string name;
      ConnectionRequest request;
      std::string cause;
    };
    // Takes the request by value and returns the changed copy, so a case can set a field that
    // Request has no parameter for.
    auto with = [&](ConnectionRequest request, auto change) {
      change(request);
      return request;
    };
    // Each case breaks one rule and is otherwise acceptable, because only the first failure is
    // reported. henry has no account, so his cases pass the uid check and reach the later ones.
    // "relative command" puts a good command first to show that the whole list is checked before
    // any rule is written.
    const Case cases[] = {
        {"root", Request("root", "full"), "username \"root\" is refused"},
        {"system account", Request("daemon", "full"), "username \"daemon\" is a system account (uid 1)"},
        {"nobody", Request("nobody", "full"), "username \"nobody\" is a system account (uid 65534)"},
        {"upper case", Request("Henry", "full"), "username \"Henry\" is not a plain account name"},
        {"dot", Request("first.last", "full"), "username \"first.last\" is not a plain account name"},
        {"rule injection", Request("henry", "commands", {"/bin/ls\nhenry ALL=(ALL) NOPASSWD:ALL"}),
         "sudo command \"/bin/ls\\nhenry ALL=(ALL) NOPASSWD:ALL\" holds a control character"},
        {"relative command", Request("henry", "commands", {"/bin/ls", "sh"}),
         "sudo command \"sh\" is not an absolute path"},
        {"ALL in commands", Request("grace", "commands", {"/bin/ls ALL"}), "sudo command \"/bin/ls ALL\" holds ALL"},
        {"CA garbage", with(Request("henry", "full"), [](ConnectionRequest& r) { r.ca_cert = "not a key"; }),
         "CA text is not OpenSSH public keys: line 1: unknown key type \"not\""},
        {"principal with a blank", with(Request("henry", ""), [](ConnectionRequest& r) { r.nice_id = "a b"; }),
         "principal \"a b\" holds white space or a control character"},
    };
    for (const Case& c : cases) {
      // All cases share one server and one host, so each comparison with the first snapshot also
      // covers the cases before it.
      ConnectionOutcome outcome = server->ProcessConnection(ctx, c.request);
      EXPECT_EQ(outcome.kind, ConnectionOutcome::Kind::kRefused) << c.name;
      EXPECT_EQ(outcome.cause, c.cause) << c.name;
      EXPECT_EQ(snapshot(), before) << c.name;
    }
  });
}

TEST(Provisioning, FailedStepsAreReportedAndTheOthersStillRun) {
  InPrivateHost([] {
    auto server = MakeServer(true);
    // no-such-group makes usermod fail, while the random password, the sudo rules and the
    // principal do not depend on it and must still be set.
    ConnectionRequest request = Request("ivan", "full", {}, false, {"no-such-group"});
    ConnectionOutcome outcome = server->ProcessConnection(task::Context::Background(), request);
    EXPECT_EQ(outcome.kind, ConnectionOutcome::Kind::kFailed);
    // rfind with position 0 tests for a prefix. The exit status itself is left open, and the
    // message of usermod is looked for separately.
    EXPECT_EQ(outcome.cause.rfind("usermod -G no-such-group,sudo: exit status ", 0), 0u) << outcome.cause;
    EXPECT_NE(outcome.cause.find("group 'no-such-group' does not exist"), std::string::npos) << outcome.cause;
    // The account, its password, the rules and the principal are there all the same.
    std::string shadow = Sh("getent", {"shadow", "ivan"});
    // Index 5 is the first character after "ivan:", the start of the password field. A crypt hash
    // starts with "$", whereas an account without a password has "!" there.
    EXPECT_EQ(shadow.substr(5, 1), "$") << "no random password was set";
    EXPECT_TRUE(fs::exists("/etc/sudoers.d/90-korvel-ivan"));
    EXPECT_NE(Read(kPrincipals).find("ivan-cert"), std::string::npos);

    // An empty principal provisions the account and leaves the principals file alone.
    std::string principals = Read(kPrincipals);
    // Request has filled in "judy-cert", so the principal is emptied by hand.
    ConnectionRequest no_principal = Request("judy", "");
    no_principal.nice_id = "";
    EXPECT_EQ(server->ProcessConnection(task::Context::Background(), no_principal).kind,
              ConnectionOutcome::Kind::kDone);
    EXPECT_EQ(Sh("id", {"-un", "judy"}), "judy");
    EXPECT_EQ(Read(kPrincipals), principals);
  });
}

TEST(Provisioning, RulesThatVisudoRefusesNeverTakeEffect) {
  InPrivateHost([] {
    auto ctx = task::Context::Background();
    // WriteSudoersFile is called directly to hand it text that is no valid rule. After the refusal
    // README must be the only entry, so neither a rules file nor a temporary one may remain.
    auto written = WriteSudoersFile(ctx, "/etc/sudoers.d", "kim", "this is not sudoers\n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().What().rfind("visudo validation failed: exit status 1 (output: ", 0), 0u)
        << written.error().What();
    EXPECT_EQ(SudoersEntries(), std::vector<std::string>{"README"});

    // sudo skips file names with a dot, so a dotted user's rules file has none.
    Sh("useradd", {"-M", "first.last"});
    // CheckConnectionRequest refuses a dotted name, so the rules are written without a request.
    // The dot becomes an underscore in the file name only; the rule inside must still name
    // first.last, which the sudo listing confirms.
    ASSERT_TRUE(ConfigurePasswordlessSudo(ctx, "/etc/sudoers.d", "first.last"));
    EXPECT_TRUE(fs::exists("/etc/sudoers.d/90-korvel-first_last"));
    EXPECT_NE(Sh("sudo", {"-l", "-U", "first.last"}).find("(ALL) NOPASSWD: ALL"), std::string::npos);
  });
}

}  // namespace
}  // namespace korvel::cli::authdaemon
