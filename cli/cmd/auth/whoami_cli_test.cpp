// `korvel whoami` against the fake portal: what the user sees of the
// portal's replies, however large or odd.
#include <filesystem>

#include <gtest/gtest.h>

#include "cli/cmd/testing/run_korvel.h"
#include "cli/internal/logger/logger.h"
#include "lib/fsutil/atomic_file.h"
#include "lib/json/json.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::cmd::auth {
namespace {

using cmd::testing::ProcessResult;
using cmd::testing::TempHome;

class WhoamiCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { portal_ = std::make_unique<korvel::testing::FakePortal>(); }
  static void TearDownTestSuite() { portal_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(portal_->ok());
    portal_->Reset();
    portal_->Route("GET", "/healthz", {.status = 200});
    std::filesystem::create_directories(home_.path() + "/.config/korvel");
    ASSERT_TRUE(fsutil::WriteFileAtomic(home_.path() + "/.config/korvel/accounts.json",
                                        R"({"activeUserId": "7", "accounts": {"7": {"userId": "7", "host": ")" +
                                            portal_->base_url() + R"(", "name": "Ann", "sessionToken": "tok-7"}}})"));
  }

  ProcessResult Whoami(int status, const std::string& body) {
    portal_->Route("GET", "/api/user/profile", {.status = status, .body = body});
    return cmd::testing::RunKorvel({"whoami"}, home_, {{"KORVEL_DISABLE_UPDATE_CHECK", "1"}, {"NO_COLOR", "1"}});
  }

  static inline std::unique_ptr<korvel::testing::FakePortal> portal_;
  TempHome home_;
};

// A refusal whose message is a megabyte: the warning keeps the console
// logger's budget, as the client log of a detached run does.
TEST_F(WhoamiCliTest, AHugeRefusalIsCut) {
  const std::string message(1 << 20, 'm');
  ProcessResult r = Whoami(401, R"({"code": 401, "message": ")" + message + R"("})");
  EXPECT_EQ(r.status, 0);
  const std::string shown = "Failed to fetch user data: " + message;
  const std::size_t kept = logger::kMaxMessageBytes;
  EXPECT_EQ(r.err, shown.substr(0, kept) + " [... " + std::to_string(shown.size() - kept) + " bytes cut]\n");
}

// Numbers the profile cannot hold: one in a member the program ignores never
// fails the reply; one beyond 64 bits where an integer is read says so.
TEST_F(WhoamiCliTest, NumbersOutOfRangeInTheProfile) {
  struct Case {
    const char* name;
    std::string body;
    std::string out_has;
    std::string err;
  } cases[] = {
      {"beyond a double in an ignored member", R"({"code": 0, "data": {"id": 7, "username": "ann", "score": 1e400}})",
       "Status: logged in\n", ""},
      {"beyond 64 bits in the id", R"({"code": 0, "data": {"id": 123456789012345678901234}})", "",
       "Failed to fetch user data: failed to unmarshal response data: data.id: expected an integer, found a number out "
       "of range\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = Whoami(200, c.body);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << c.name << ": " << r.out;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

// levels of {"x": ...} around 1.
std::string Nested(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += R"({"x":)";
  return text + "1" + std::string(levels, '}');
}

// Under `ulimit -s 1024` a reply nested as deep as the parser allows is
// copied and walked without a crash, and a deeper one is refused.
TEST_F(WhoamiCliTest, DeepRepliesNeitherCrashOnASmallStackNorPassTheCap) {
  portal_->Route("GET", "/api/user/profile",
                 {.body = R"({"code": 0, "data": {"id": 7, "username": "ann", "extra": )" +
                          Nested(json::kMaxNestingDepth - 2) + "}}"});
  const std::map<std::string, std::string> env = {{"KORVEL_DISABLE_UPDATE_CHECK", "1"}, {"NO_COLOR", "1"}};
  ProcessResult within = cmd::testing::RunKorvelWithStack(1 << 20, {"whoami"}, home_, env);
  EXPECT_EQ(within.status, 0) << within.err;
  EXPECT_EQ(within.err, "");
  EXPECT_NE(within.out.find("Status: logged in\n"), std::string::npos) << within.out;

  portal_->Route("GET", "/api/user/profile",
                 {.body = R"({"code": 0, "data": {"id": 7, "extra": )" + Nested(9990) + "}}"});
  ProcessResult deeper = cmd::testing::RunKorvelWithStack(1 << 20, {"whoami"}, home_, env);
  EXPECT_EQ(deeper.status, 0) << deeper.err;
  EXPECT_NE(deeper.err.find("expected at most 128 levels of nesting, found more\n"), std::string::npos) << deeper.err;
  EXPECT_NE(deeper.out.find("Status: logged in (using cached account data)\n"), std::string::npos) << deeper.out;
}

// A bidi override or mark in a name would show the rest of the line reversed.
TEST_F(WhoamiCliTest, ReorderingCharactersInTheProfileShowEscaped) {
  struct Case {
    std::string data;
    std::string shown;
  } cases[] = {
      {R"("fullname": "Ann\u202eGNP.exe\u2066\u2028x")", R"(User: Ann\u202eGNP.exe\u2066\u2028x)"},
      {R"("email": "ann\u200f@\u061cexample.com\u200e")", R"(User: ann\u200f@\u061cexample.com\u200e)"},
  };
  for (const Case& c : cases) {
    ProcessResult r = Whoami(200, R"({"code": 0, "data": {"id": 7, )" + c.data + "}}");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.shown + "\n"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace korvel::cli::cmd::auth
