// The decisions that need no host: names, sudo commands, rules texts,
// groups, login.defs, the request record and the key check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/internal/authdaemon/accounts.h"
#include "cli/internal/authdaemon/connection_request.h"
#include "cli/internal/authdaemon/key_check.h"
#include "cli/internal/authdaemon/sudoers.h"
#include "lib/proc/proc.h"

namespace korvel::cli::authdaemon {
namespace {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place and returns a pointer into the same buffer,
    // so the pattern has to be a writable string; path_ takes its own copy before the pattern goes
    // out of scope.
    std::string pattern = (std::filesystem::temp_directory_path() / "authd-checks-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string path = path_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // caller can read the file at once. Writing the same name again replaces the old content.
    std::ofstream(path) << content;
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Pins the edges of the rule: 32 characters pass and 33 fail, an underscore may lead but a digit
// or hyphen may not, and a trailing newline is refused rather than overlooked at the end of the
// text.
TEST(AccountName, OnlyPlainNames) {
  for (std::string name : std::vector<std::string>{"alice", "_svc", "a", "bob-2", "j_doe", std::string(32, 'x')}) {
    EXPECT_TRUE(IsPlainAccountName(name)) << name;
  }
  for (std::string name : std::vector<std::string>{"", "Alice", "1alice", "-alice", "first.last", "al ice", "alice\n",
                                                   "a:b", "a/b", "alice$", "ä", std::string(33, 'x')}) {
    EXPECT_FALSE(IsPlainAccountName(name)) << name;
  }
}

// ALL is refused only as a word of its own: "/usr/bin/ALLOW" passes while "/bin/cat ALL" does not.
// The wildcard in "journalctl -u *" is accepted.
TEST(SudoCommand, OnlyAbsolutePathsWithoutSeparators) {
  for (std::string command :
       std::vector<std::string>{"/usr/bin/systemctl restart nginx", "/bin/ls", "/usr/bin/journalctl -u *",
                                "/usr/bin/ALLOW", "/opt/tool --all"}) {
    EXPECT_TRUE(ValidateSudoCommand(command)) << command;
  }
  struct Case {
    std::string command;
    std::string error;
  };
  // The texts also fix which reason wins when several apply. The command with a newline holds ":",
  // "=" and ALL too, yet is reported for its control character, and a bare "ALL" is reported as
  // not absolute. Quoted commands appear escaped, so a newline shows as \n and one backslash as
  // two.
  const Case refused[] = {
      {"ls", "sudo command \"ls\" is not an absolute path"},
      {"ALL", "sudo command \"ALL\" is not an absolute path"},
      {"!/bin/sh", "sudo command \"!/bin/sh\" is not an absolute path"},
      {"/bin/ls\nalice ALL=(ALL) NOPASSWD:ALL",
       "sudo command \"/bin/ls\\nalice ALL=(ALL) NOPASSWD:ALL\" holds a control character"},
      {"/bin/ls\t-l", "sudo command \"/bin/ls\\t-l\" holds a control character"},
      {"/bin/ls, /bin/sh", "sudo command \"/bin/ls, /bin/sh\" holds \",\""},
      {"/bin/ls : /bin/sh", "sudo command \"/bin/ls : /bin/sh\" holds \":\""},
      {"/bin/env X=1", "sudo command \"/bin/env X=1\" holds \"=\""},
      {"/bin/ls \\", "sudo command \"/bin/ls \\\\\" holds \"\\\\\""},
      {"/bin/cat ALL", "sudo command \"/bin/cat ALL\" holds ALL"},
  };
  for (const Case& c : refused) {
    auto checked = ValidateSudoCommand(c.command);
    ASSERT_FALSE(checked) << c.command;
    EXPECT_EQ(checked.error().What(), c.error);
  }
}

TEST(SudoRules, TheTwoForms) {
  EXPECT_EQ(FullRightsRules("alice"), "# Created by Korvel auth-daemon\nalice ALL=(ALL) NOPASSWD:ALL\n");
  // Four entries give two rules: blank ones are dropped, the others are trimmed and each gets its
  // own line.
  auto restricted = RestrictedRules("alice", {" /bin/ls ", "", "  ", "/usr/bin/systemctl restart nginx"});
  ASSERT_TRUE(restricted);
  EXPECT_EQ(*restricted,
            "# Created by Korvel auth-daemon (restricted commands)\n"
            "alice ALL=(ALL) NOPASSWD: /bin/ls\n"
            "alice ALL=(ALL) NOPASSWD: /usr/bin/systemctl restart nginx\n");
  // With nothing but blanks the result is an error, not a text that holds the header alone.
  auto none = RestrictedRules("alice", {" ", ""});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "no valid sudo commands");
}

// sudo skips files in an included directory whose names contain a dot, so rules for "first.last"
// would be silently ignored if the dot were kept.
TEST(SudoRules, FileNameHasNoDot) {
  EXPECT_EQ(SudoersFileName("alice"), "90-korvel-alice");
  EXPECT_EQ(SudoersFileName("first.last"), "90-korvel-first_last");
}

TEST(Groups, DesiredGroupsTrimAndDeduplicate) {
  TempDir dir;
  std::string debian = dir.Write("group-debian", "root:x:0:\nsudo:x:27:\nwheel:x:10:\n");
  std::string wheel_only = dir.Write("group-wheel", "root:x:0:\nwheel:x:10:\n");
  struct Case {
    std::string name;
    AccountRequest request;
    std::string group_file;
    std::vector<std::string> want;
  };
  // The first mention of a group keeps its place, so b, a, b gives b, a. Full rights append one
  // admin group at the end unless it is already listed: sudo where the group file has it, even
  // beside wheel, and wheel where only that exists. An unreadable group file falls back to sudo.
  const Case cases[] = {
      {"full adds sudo", {.sudo_mode = "full", .groups = {"dev", " dev ", ""}}, debian, {"dev", "sudo"}},
      {"wheel without sudo", {.sudo_mode = "full", .groups = {" dev"}}, wheel_only, {"dev", "wheel"}},
      {"listed once", {.sudo_mode = "full", .groups = {"sudo", "ops"}}, debian, {"sudo", "ops"}},
      {"no file means sudo", {.sudo_mode = "full"}, dir.path() + "/missing", {"sudo"}},
      {"commands add no group", {.sudo_mode = "commands", .groups = {"b", "a", "b"}}, debian, {"b", "a"}},
      {"nothing", {.sudo_mode = "none", .groups = {" ", ""}}, debian, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(DesiredGroups(c.request, c.group_file), c.want) << c.name;
}

TEST(LoginDefs, UidRange) {
  TempDir dir;
  struct Case {
    std::string content;
    uid_t min, max;
  };
  // Values may be hexadecimal: 0x7530 is 30000. A commented line and the longer name SYS_UID_MIN
  // must not be taken for UID_MIN, and a missing or negative value leaves the default of 1000 or
  // 60000.
  const Case cases[] = {
      {"UID_MIN\t\t\t 1000\nUID_MAX\t\t\t60000\n", 1000, 60000},
      {"# UID_MIN 5\nUID_MIN 500\nSYS_UID_MIN 100\nUID_MAX 0x7530\n", 500, 30000},
      {"UID_MIN\nUID_MAX -1\n", 1000, 60000},
      {"", 1000, 60000},
  };
  for (const Case& c : cases) {
    UidRange range = ReadUidRange(dir.Write("login.defs", c.content));
    EXPECT_EQ(range.min, c.min) << c.content;
    EXPECT_EQ(range.max, c.max) << c.content;
  }
  UidRange missing = ReadUidRange(dir.path() + "/none");
  EXPECT_EQ(missing.min, 1000u);
}

TEST(ConnectionRequestRecord, DecodesAsGoDoes) {
  auto full = DecodeConnectionRequest(R"({"caCert":"ssh-ed25519 AAAA","niceId":"n1","username":"alice",
      "metadata":{"sudoMode":"commands","sudoCommands":["/bin/ls"],"homedir":true,"groups":["dev"]},"extra":1})");
  ASSERT_TRUE(full) << full.error().What();
  EXPECT_EQ(full->ca_cert, "ssh-ed25519 AAAA");
  EXPECT_EQ(full->nice_id, "n1");
  EXPECT_EQ(full->username, "alice");
  EXPECT_EQ(full->metadata.sudo_mode, "commands");
  EXPECT_EQ(full->metadata.sudo_commands, std::vector<std::string>{"/bin/ls"});
  EXPECT_TRUE(full->metadata.homedir);
  EXPECT_EQ(full->metadata.groups, std::vector<std::string>{"dev"});

  // Keys in another letter case still match, and a null metadata or caCert is accepted and leaves
  // the defaults.
  auto folded = DecodeConnectionRequest(R"({"USERNAME":"bob","niceid":"x","metadata":null,"caCert":null})");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->username, "bob");
  EXPECT_EQ(folded->nice_id, "x");

  auto null_body = DecodeConnectionRequest("null");
  ASSERT_TRUE(null_body);
  EXPECT_EQ(null_body->username, "");

  // The first two are not complete JSON, the next two are valid JSON but no object, and the rest
  // hold a wrong kind in a member, down to a single list item.
  for (std::string bad :
       std::vector<std::string>{"", "{", "[]", "7", R"({"username":5})", R"({"metadata":{"homedir":"yes"}})",
                                R"({"metadata":{"groups":"dev"}})", R"({"metadata":{"sudoCommands":[1]}})"}) {
    EXPECT_FALSE(DecodeConnectionRequest(bad)) << bad;
  }
}

HttpRequest WithHeaders(std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest request;
  request.headers = std::move(headers);
  return request;
}

TEST(KeyCheck, PresentedKey) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  // A key is trimmed, and one that is blank after trimming counts as absent, so the second header
  // gets its turn. The word "Bearer" must match exactly although header names match in any case.
  const Case cases[] = {
      {"bearer", {{"Authorization", "Bearer  k1 "}}, "k1"},
      {"header name in any case", {{"authorization", "Bearer k1"}}, "k1"},
      {"x-preshared-key", {{"X-Preshared-Key", " k2 "}}, "k2"},
      {"bearer wins", {{"Authorization", "Bearer k1"}, {"X-Preshared-Key", "k2"}}, "k1"},
      {"blank bearer falls back", {{"Authorization", "Bearer    "}, {"X-Preshared-Key", "k2"}}, "k2"},
      {"other scheme falls back", {{"Authorization", "Basic k1"}, {"X-Preshared-Key", "k2"}}, "k2"},
      {"scheme is case-sensitive", {{"Authorization", "bearer k1"}}, ""},
      {"none", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PresentedKey(WithHeaders(c.headers)), c.want) << c.name;
}

TEST(KeyCheck, MatchesOnlyTheKey) {
  PresharedKey key("s3cret");
  EXPECT_TRUE(key.Matches("s3cret"));
  // The explicit length of 7 keeps the trailing NUL in the string; a comparison that stopped at
  // the NUL would wrongly accept it.
  for (std::string other : std::vector<std::string>{"", "s3cre", "s3crett", "S3cret", std::string("s3cret\0", 7)}) {
    EXPECT_FALSE(key.Matches(other)) << other;
  }
}

// A downgrade from full rights whose new rules cannot be installed leaves no
// rules behind. The rules folder is a temporary one; visudo only checks files.
TEST(SudoRules, AFailedDowngradeRemovesTheOldRules) {
  if (!proc::LookPath("visudo", proc::kTrustedSearchPath)) GTEST_SKIP() << "visudo is not installed";
  TempDir dir;
  const auto ctx = task::Context::Background();
  struct Case {
    std::string name;
    std::vector<std::string> commands;
    std::string cause;
  };
  // The two cases fail at different stages: blank commands yield no rules text at all, while
  // "bin/ls" gets as far as visudo, which refuses a relative path.
  const Case cases[] = {
      {"blank commands", {" ", ""}, "configure sudo commands for carol: no valid sudo commands"},
      {"commands visudo refuses", {"bin/ls"}, "configure sudo commands for carol: visudo validation failed: "},
  };
  for (const Case& c : cases) {
    // Each round installs full rights first, so that there is an old rules file for the downgrade
    // to remove.
    ASSERT_TRUE(ConfigurePasswordlessSudo(ctx, dir.path(), "carol")) << c.name;
    ASSERT_TRUE(std::filesystem::exists(dir.path() + "/90-korvel-carol"));
    Problems problems;
    ApplySudoRights(ctx, dir.path(), "carol", "commands", c.commands, problems);
    ASSERT_EQ(problems.causes().size(), 1u) << c.name << ": " << problems.Summary();
    // rfind with position 0 tests for a prefix, since the text after it comes from visudo itself.
    EXPECT_EQ(problems.causes()[0].rfind(c.cause, 0), 0u) << c.name << ": " << problems.Summary();
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/90-korvel-carol")) << c.name;
    // Counting the entries also catches a temporary file left under another name.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0) << c.name << ": a file was left";
  }
}

}  // namespace
}  // namespace korvel::cli::authdaemon
