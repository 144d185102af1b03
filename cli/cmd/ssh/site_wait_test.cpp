// The site wait against a fake engine on a unix socket, with the 15 s, 30 s
// and 500 ms of the real schedule scaled down.
#include "cli/cmd/ssh/site_wait.h"

#include <gtest/gtest.h>

#include "tests/fixtures/paths/temp_dir.h"
#include "tests/fixtures/portal/fake_portal.h"

namespace korvel::cli::cmd::ssh {
namespace {

using korvel::testing::Answer;
using korvel::testing::FakePortal;
using nlohmann::json;
using namespace std::chrono_literals;

// With 20 ms between polls, a phase of 300 ms has room for about 15 of them, enough for the cases
// that need three or four.
constexpr SiteWaitTimes kQuickWaits{.find = 300ms, .connect = 300ms, .poll = 20ms};

// With no peers the key is left out altogether, so Status({}) plays an engine that has no sites
// yet.
json Status(json peers) {
  json status = {{"connected", true}, {"registered", true}};
  if (!peers.empty()) status["peers"] = std::move(peers);
  return status;
}
json Peer(int id, bool connected) { return {{"siteId", id}, {"name", "site"}, {"connected", connected}}; }

// The members depend on their order: the directory gives the socket its path, and the fake engine
// is set up on that path before the client is made for it. Destruction runs the other way, so the
// directory goes last.
class FakeEngine : public ::testing::Test {
 protected:
  int StatusReads() {
    int n = 0;
    for (const auto& r : engine_.Requests()) n += r.path == "/status" ? 1 : 0;
    return n;
  }

  test_paths::TempDir dir_{"korvel-engine-"};
  std::string socket_ = dir_.Path("korvel.sock");
  FakePortal engine_{socket_};
  tunnel::Client client_{socket_, 2s};
  task::Context ctx_ = task::Context::Background();
};

// The 0 is dropped and the second 4 stays, while sign data left at its defaults gives an empty
// list.
TEST(SiteList, SiteIdFirstThenNonZeroSiteIds) {
  api::SignSSHKeyData data;
  data.SiteID = 4;
  data.SiteIDs = {0, 7, 4};
  EXPECT_EQ(SiteList(data), (std::vector<int64_t>{4, 7, 4}));
  EXPECT_TRUE(SiteList(api::SignSSHKeyData{}).empty());
}

TEST_F(FakeEngine, FindSites) {
  struct Case {
    const char* name;
    std::vector<std::pair<json, int>> answers;  // status, times (0: lasting)
    std::vector<int64_t> sites;
    bool found;
    bool connected;
  };
  // In "found late" three empty answers are followed by a lasting one, so the fourth poll finds
  // site 7 after about 60 ms, well within the 300 ms. In "other sites only" site 8 is connected,
  // yet it was not asked for and must not count.
  const Case cases[] = {
      {"connected at once", {{Status({{"7", Peer(7, true)}}), 0}}, {7}, true, true},
      {"listed but not connected", {{Status({{"7", Peer(7, false)}}), 0}}, {7}, true, false},
      {"one of several connected", {{Status({{"3", Peer(3, false)}, {"7", Peer(7, true)}}), 0}}, {3, 7}, true, true},
      {"found late", {{Status({}), 3}, {Status({{"7", Peer(7, true)}}), 0}}, {7}, true, true},
      {"other sites only", {{Status({{"8", Peer(8, true)}}), 0}}, {7}, false, false},
      {"never found", {{Status({}), 0}}, {7}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the lasting answer of the case before, which would otherwise serve this one too.
    engine_.Reset();
    for (const auto& [status, times] : c.answers) {
      engine_.Route("GET", "/status", Answer{.body = status.dump(), .times = times});
    }
    auto start = task::Clock::now();
    auto found = FindSites(ctx_, client_, c.sites, kQuickWaits);
    // An assertion and not an expectation, because the lines below read the value or the error
    // that this result decides between.
    ASSERT_EQ(bool(found), c.found);
    if (c.found) {
      EXPECT_EQ(found->connected, c.connected);
    } else {
      EXPECT_EQ(found.error().What(), "no sites were added to the connection; the JIT connect request may have failed");
      // A failure must use up the whole find time; giving up after the first empty poll would show
      // here.
      EXPECT_GE(task::Clock::now() - start, kQuickWaits.find);
    }
  }
}

TEST_F(FakeEngine, FailedStatusReadsCountAsEmptyPolls) {
  engine_.Route("GET", "/status", Answer{.status = 500, .body = "down", .times = 2});
  engine_.RouteJson("GET", "/status", Status({{"7", Peer(7, true)}}));
  auto found = FindSites(ctx_, client_, {7}, kQuickWaits);
  ASSERT_TRUE(found);
  // Two reads answered with 500 and the good one that ends the wait.
  EXPECT_EQ(StatusReads(), 3);
}

TEST_F(FakeEngine, PollUntilConnected) {
  engine_.Route("GET", "/status", Answer{.body = Status({{"7", Peer(7, false)}}).dump(), .times = 3});
  engine_.RouteJson("GET", "/status", Status({{"7", Peer(7, true)}}));
  EXPECT_TRUE(PollUntilConnected(ctx_, client_, {7}, task::Clock::now() + 2s, 10ms));
  // Three answers with the site unconnected, then the one that reports it connected.
  EXPECT_EQ(StatusReads(), 4);

  // Only the found set counts.
  engine_.Reset();
  engine_.RouteJson("GET", "/status", Status({{"7", Peer(7, false)}, {"8", Peer(8, true)}}));
  auto start = task::Clock::now();
  EXPECT_FALSE(PollUntilConnected(ctx_, client_, {7}, start + 200ms, 10ms));
  EXPECT_GE(task::Clock::now() - start, 200ms);
}

TEST_F(FakeEngine, CancelledContextEndsBothPhases) {
  engine_.RouteJson("GET", "/status", Status({}));
  task::Context ctx = task::Context::Background().WithCancel();
  ctx.Cancel();
  // The default times of 15 s and more apply here, so an ignored cancellation would show as a long
  // wait and a different error. As no site is listed, FindSites gets as far as its sleep, which
  // reports the cancelled context.
  auto found = FindSites(ctx, client_, {7}, SiteWaitTimes{});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().What(), "context canceled");
  EXPECT_FALSE(PollUntilConnected(ctx, client_, {7}, task::Clock::now() + 30s, 500ms));
}

TEST_F(FakeEngine, ConnectedOnTheFirstPollNeedsNoScreen) {
  // Standard input is no terminal here: a screen would fail with "spinner error".
  engine_.RouteJson("GET", "/status", Status({{"7", Peer(7, true)}}));
  EXPECT_TRUE(WaitForAnySiteConnection(ctx_, client_, {7}, kQuickWaits));
}

TEST(ConnectSpinnerModel, MessagesAndView) {
  ConnectSpinnerModel model;
  EXPECT_FALSE(model.Init().after.empty());
  EXPECT_EQ(model.View(), "⣾  Connecting...\n");
  // Success is a quit with both flags still false, which is how WaitForAnySiteConnection
  // recognises it.
  EXPECT_TRUE(model.Update(term::Msg::Custom(ConnectSpinnerModel::kSiteConnectedMsg)).quit);
  EXPECT_FALSE(model.timed_out() || model.canceled());

  EXPECT_TRUE(model.Update(term::Msg::Custom(ConnectSpinnerModel::kSiteConnectTimedOutMsg)).quit);
  EXPECT_TRUE(model.timed_out());

  ConnectSpinnerModel keyed;
  // An ordinary key such as q goes to the spinner and leaves the screen open.
  EXPECT_FALSE(keyed.Update(term::Msg::KeyPress(term::Key{.type = term::KeyType::kRunes, .text = "q"})).quit);
  EXPECT_TRUE(keyed.Update(term::Msg::KeyPress(term::Key{.type = term::KeyType::kCtrlC})).quit);
  EXPECT_TRUE(keyed.canceled());

  keyed.SetColorMode(term::ColorMode::kBasic);
  // No tick has arrived, so the first frame is still shown. Basic colour 6 becomes the foreground
  // code 30 + 6 = 36, and the reset comes before the text, which stays uncoloured.
  EXPECT_EQ(keyed.View(), "\x1b[36m⣾ \x1b[0m Connecting...\n");
}

}  // namespace
}  // namespace korvel::cli::cmd::ssh
