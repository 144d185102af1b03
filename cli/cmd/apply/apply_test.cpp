// The apply command in process against a fake portal: paths, names, the two
// ways to authenticate and the order of the errors.
#include "cli/cmd/apply/apply.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/internal/api/client.h"
#include "cli/internal/config/accounts.h"
#include "cli/internal/logger/logger.h"
#include "cli/internal/logger/string_writer.h"
#include "lib/text/strings.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::cmd::apply {
namespace {

using cmdline::Command;
using korvel::testing::FakePortal;
using nlohmann::json;
using Sent = std::vector<std::pair<std::string, std::string>>;

std::string Header(const korvel::testing::RecordedRequest& request, std::string_view name) {
  for (auto it = request.headers.begin(); it != request.headers.end(); ++it) {
    if (text::ToLowerAscii(it.key()) == text::ToLowerAscii(name)) return it.value().get<std::string>();
  }
  return "<none>";
}

// Runs the command inside the test process, with the client and account store placed in its
// context by hand. The logger is shared by the whole process, so SetUp redirects it and TearDown
// has to put it back.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(portal_.ok());
    portal_.Route("POST", "/api/blueprint/apply", {.body = R"({"code":0,"data":{"executionId":7}})"});
    // The pid keeps test processes running side by side out of each other's folder. Tests within
    // one process reuse the name, which is why TearDown removes the folder.
    dir_ = std::filesystem::temp_directory_path() / ("korvel-apply-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    out_ = std::make_shared<logger::StringWriter>();
    logger::GetLogger().SetOutput(out_, std::make_shared<logger::StringWriter>());
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    logger::GetLogger().SetOutput(logger::NewFdWriter(1), logger::NewFdWriter(2));
  }

  std::string File(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name) << content;
    return (dir_ / name).string();
  }

  // `korvel apply <args>` on a tree holding only apply; logged in as u1 on
  // the fake portal unless logged_in is false.
  Status Execute(std::vector<std::string> args, bool logged_in = true) {
    Command root("korvel");
    root.AddCommand(ApplyCommand());
    // The account lives in memory alone; the path names no real file, so the login of whoever runs
    // the tests plays no part.
    auto store = std::make_shared<config::AccountStore>("/nonexistent/accounts.json");
    if (logged_in) {
      config::Account account;
      account.UserID = "u1";
      account.Host = portal_.base_url();
      account.SessionToken = "user-token";
      store->Accounts["u1"] = account;
      store->ActiveUserID = "u1";
    }
    auto client = api::InitClient(logged_in ? portal_.base_url() : "", logged_in ? "user-token" : "", "");
    cmdline::CommandContext ctx = api::WithAPIClient(cmdline::CommandContext(), std::make_shared<api::Client>(*client));
    // Both the API client and the account store must be in the context, since choosing a client
    // asks for each of them.
    root.SetContext(config::WithAccountStore(ctx, store));
    std::ostringstream ignored;
    root.SetOut(&ignored);
    root.SetErr(&ignored);
    // Execute takes the arguments after the program name, so the subcommand goes first.
    args.insert(args.begin(), "apply");
    return root.Execute(args);
  }

  // The (remark, content) of every apply the portal received.
  std::vector<std::pair<std::string, std::string>> Applied() {
    std::vector<std::pair<std::string, std::string>> applied;
    for (const auto& request : portal_.Requests()) {
      if (request.path != "/api/blueprint/apply") continue;
      json body = json::parse(request.body);
      applied.emplace_back(body.value("remark", "<none>"), body.value("content", "<none>"));
    }
    return applied;
  }

  FakePortal portal_;
  std::filesystem::path dir_;
  std::shared_ptr<logger::StringWriter> out_;
};

TEST_F(ApplyTest, EachPathOnceInOrder) {
  const std::string a = File("a.yaml", "kind: a\n");
  const std::string b = File("Prod.YAML", "kind: b\n");
  // The positional paths are added after the -f ones, giving a, a, b, a, and the repeats drop out
  // to leave a, b.
  ASSERT_TRUE(Execute({"-f", a, "-f", a, b, a}));
  // The extension is recognised in upper case too, while the name keeps its own case: Prod.YAML
  // becomes "Prod".
  EXPECT_EQ(Applied(), (Sent{{"a", "kind: a\n"}, {"Prod", "kind: b\n"}}));
  EXPECT_EQ(out_->text(), "Successfully applied blueprint: " + a + "\nSuccessfully applied blueprint: " + b + "\n");

  const auto request = portal_.Requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(Header(request, "Authorization"), "Bearer user-token");
}

TEST_F(ApplyTest, PatternsExpandInSortedOrderAndJoinTheDuplicateCheck) {
  const std::string b = File("blueprint-b.yaml", "b");
  File("blueprint-a.yaml", "a");
  File("other.yaml", "o");
  // A comma is part of the path, not a separator.
  ASSERT_TRUE(Execute({"-f", b, "--file", (dir_ / "blueprint-*.yaml").string()}));
  EXPECT_EQ(Applied(), (Sent{{"blueprint-b", "b"}, {"blueprint-a", "a"}}));
}

// Each case fails before the portal is called, although the user is logged in. The last two also
// show that the flags are checked before the file: one.yaml exists and missing.yaml does not, yet
// both give the same error.
TEST_F(ApplyTest, PathErrorsSendNothing) {
  File("one.yaml", "1");
  File("two.yaml", "2");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string stars = (dir_ / "*.json").string();
  const std::string unclosed = (dir_ / "[ab.yaml").string();
  const Case cases[] = {
      {{"-f", stars}, "no files matched pattern \"" + stars + "\""},
      {{"-f", unclosed}, "invalid glob pattern \"" + unclosed + "\": syntax error in pattern"},
      {{"-f", (dir_ / "*.yaml").string(), "-n", "both"},
       "--name cannot be used when multiple blueprint files match; the name is derived from each filename instead"},
      {{"-f", (dir_ / ".yaml").string()},
       (dir_ / ".yaml").string() + ": name must be between 1-255 characters"},
      {{"-f", "-"}, "-: name is required when using --file -"},
      {{"-f", (dir_ / "one.yaml").string(), "--api-key", "id.secret"},
       "integration API mode requires both --api-key and --endpoint"},
      {{"-f", (dir_ / "missing.yaml").string(), "--endpoint", "https://portal.example"},
       "integration API mode requires both --api-key and --endpoint"},
  };
  // Removing the extension from ".yaml" leaves an empty name, which is refused. The file exists,
  // so the error cannot come from a failed read.
  File(".yaml", "x");
  for (const Case& c : cases) {
    // Adds the expected error to any failure message, which tells the cases of the loop apart.
    SCOPED_TRACE(c.error);
    Status st = Execute(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.error);
  }
  EXPECT_TRUE(Applied().empty());
}

TEST_F(ApplyTest, ReadErrorsComeBeforeTheMissingLogin) {
  const std::string missing = (dir_ / "missing.yaml").string();
  // With no account and no file, the file error has to win; the second call has a readable file
  // and so gets as far as the login check.
  Status unreadable = Execute({"-f", missing}, false);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().What(),
            missing + ": failed to read blueprint file: open " + missing + ": no such file or directory");
  const std::string ok = File("ok.yaml", "x");
  Status logged_out = Execute({"-f", ok}, false);
  ASSERT_FALSE(logged_out);
  EXPECT_EQ(logged_out.error().What(), ok + ": not logged in");
  EXPECT_TRUE(portal_.Requests().empty());
}

// The shared client has neither host nor token here, so the request can reach the portal solely
// through --endpoint and the key. The name given with -n takes the place of "site", and the key is
// sent as the bearer token.
TEST_F(ApplyTest, IntegrationKeyNeedsNoLogin) {
  const std::string file = File("site.yml", "region: {{ env.KORVEL_APPLY_TEST_REGION }}\n");
  ::setenv("KORVEL_APPLY_TEST_REGION", "eu-1", 1);
  ASSERT_TRUE(Execute({"-f", file, "--api-key", "id.secret", "--endpoint", portal_.base_url(), "-n", "Site A"}, false));
  ::unsetenv("KORVEL_APPLY_TEST_REGION");
  EXPECT_EQ(Applied(), (Sent{{"Site A", "region: eu-1\n"}}));
  const auto request = portal_.Requests().front();
  EXPECT_EQ(request.path, "/api/blueprint/apply");
  EXPECT_EQ(Header(request, "Authorization"), "Bearer id.secret");
}

TEST_F(ApplyTest, StopsAtTheFirstRefusalAndKeepsWhatWasApplied) {
  const std::string first = File("1.yaml", "1");
  const std::string second = File("2.yaml", "2");
  const std::string third = File("3.yaml", "3");
  // Each of these routes answers a single request: the first file is accepted and the second
  // refused with status 400.
  portal_.Route("POST", "/api/blueprint/apply", {.body = R"({"code":0})", .times = 1});
  portal_.Route("POST", "/api/blueprint/apply",
                {.status = 400, .body = R"({"code":40001,"message":"unknown resource kind"})", .times = 1});
  Status st = Execute({"-f", first, "-f", second, "-f", third});
  ASSERT_FALSE(st);
  // The message is built from the inside out: the portal's own text, then the failed step, then
  // the path added by ApplyMain.
  EXPECT_EQ(st.error().What(), second + ": failed to apply blueprint: unknown resource kind");
  // The count takes in the refused request, so 2 means one file applied and one turned down.
  EXPECT_EQ(Applied().size(), 2u) << "the third file is not sent";
  EXPECT_EQ(out_->text(), "Successfully applied blueprint: " + first + "\n");
}

}  // namespace
}  // namespace korvel::cli::cmd::apply
