// The exit-node offer through the fake control server: the engine probes
// real HTTP servers on loopback and registers again with their latencies.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/client/client_test_support.h"
#include "engine/internal/exitnode/http_responder_test_support.h"

namespace korvel::engine::client {
namespace {

using namespace std::chrono_literals;
using internal::exitnode::HttpAnswer;
using internal::exitnode::HttpResponder;
using json::Json;

// Drives the engine's answer to an exit-node offer from outside: a test starts a run, waits for
// the first registration, sends an offer through the fake control server, and then reads what
// arrived there, what the log holds and which requests reached the loopback nodes. The chain id
// ties these together, since an offer carrying one is taken only while it matches the pending ping
// request. The first registration counts as one message in the expected totals, so "1 + 4" means
// that one plus the repeats of one accepted offer.
class ExitNodeOfferTest : public EngineTest {
 protected:
  EngineOptions OfferOptions() {
    EngineOptions options = FastOptions();
    options.ping_request_interval = 10s;  // one request, so its stop is visible
    // Four sends 20ms apart are over in roughly 80ms, so a test that then sleeps 150ms or more
    // would see a fifth.
    options.register_interval = 20ms;
    options.register_max_sends = 4;
    // Bounds each request to a silent node, so a probe that has to fail still ends quickly. Tests
    // that need a probe to stay under way raise it.
    options.exit_node_ping.request_timeout = 300ms;
    return options;
  }
  // Blocks until the first ping request has reached the server, then returns its chain id. The
  // engine clears the pending id when it takes a matching offer, so the value is good for one
  // offer.
  std::string PingChainId() {
    WaitFor("messages", 1, "client/ping/request");
    return Messages("client/ping/request")[0]["data"]["chainId"];
  }
  // Counts the engine's own log lines rather than the server's messages, so requests still in
  // transit are included. It depends on the wording of that log line, including the comma after
  // the type.
  static size_t SentPingRequests() {
    const auto lines = LogCapture::Get().Lines();
    return std::ranges::count_if(
        lines, [](const std::string& line) { return line.contains("Sending message: client/ping/request,"); });
  }
  Status Offer(Json nodes, const std::string& chain_id) {
    return Server().Send({{"type", "client/ping/exit-nodes"}, {"data", {{"exitNodes", nodes}, {"chainId", chain_id}}}});
  }
};

TEST_F(ExitNodeOfferTest, ProbesTheOfferAndRepeatsTheRegistrationWithTheResults) {
  HttpResponder slow({.delay = 50ms});
  HttpResponder silent({.kind = HttpAnswer::kSilent});
  MakeEngine(BaseConfig(), OfferOptions());
  StartRun();
  WaitFor("messages", 1, "client/wg/register");
  const std::string chain_id = PingChainId();
  Json nodes = Json::array({
      {{"exitNodeId", 1}, {"exitNodeName", "slow"}, {"endpoint", slow.HostPort()}, {"weight", 1.5},
       {"wasPreviouslyConnected", true}},
      {{"exitNodeId", 2}, {"exitNodeName", "dead"}, {"endpoint", "http://" + silent.HostPort() + "/"}, {"weight", 2}},
  });
  // Both nodes go into one offer because a single node would not be measured at all.
  ASSERT_TRUE(Offer(nodes, chain_id));
  WaitFor("messages", 1 + 4, "client/wg/register");
  // About seven register intervals, enough for a fifth repeat to show if the send limit did not
  // hold.
  std::this_thread::sleep_for(150ms);
  Json registrations = Messages("client/wg/register");
  ASSERT_EQ(registrations.size(), 5u) << "the first form, then at most four repeats";

  Json second = registrations[1]["data"];
  EXPECT_FALSE(second.contains("backwardsCompatible"));
  EXPECT_EQ(second["userToken"], kUserToken);
  // The registration is built anew when the probe ends, so it has a chain id of its own. The
  // repeats below resend that one message, hence the same id and results in each.
  EXPECT_NE(second["chainId"], registrations[0]["data"]["chainId"]);
  for (size_t i = 2; i < registrations.size(); ++i) EXPECT_EQ(registrations[i]["data"], second);

  Json results = second["pingResults"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["exitNodeId"], 1);
  // The responder holds each answer back for 50ms, so a smaller latency could not have been
  // measured.
  EXPECT_GE(results[0]["latencyMs"].get<int64_t>(), 50);
  EXPECT_FALSE(results[0].contains("error"));
  EXPECT_EQ(results[0]["weight"], 1.5);
  EXPECT_EQ(results[0]["exitNodeName"], "slow");
  EXPECT_EQ(results[0]["wasPreviouslyConnected"], true);
  EXPECT_EQ(results[1]["exitNodeId"], 2);
  // A node that failed stays in the results with latency 0 and an error text, so 0 alone does not
  // mean a fast node.
  EXPECT_EQ(results[1]["latencyMs"], 0);
  EXPECT_EQ(results[1]["endpoint"], "http://" + silent.HostPort() + "/");
  EXPECT_NE(results[1]["error"].get<std::string>().find("/ping\""), std::string::npos) << results[1];
  EXPECT_EQ(slow.RequestLines().size(), 3u);

  // The answered ping request stopped; the same offer again is stale.
  EXPECT_EQ(Messages("client/ping/request").size(), 1u);
  // Taking the first offer emptied the pending id, so the same id no longer matches and the
  // handler returns before it touches the registration slot.
  ASSERT_TRUE(Offer(nodes, chain_id));
  ASSERT_TRUE(Eventually([] { return LogCapture::Get().Contains("Discarding duplicate/stale"); }));
  EXPECT_EQ(Messages("client/wg/register").size(), 5u);
}

TEST_F(ExitNodeOfferTest, OfferWithoutChainIdIsAlwaysTakenAndASingleNodeIsNotProbed) {
  HttpResponder node;
  MakeEngine(BaseConfig(), OfferOptions());
  StartRun();
  WaitFor("messages", 1, "client/wg/register");
  Json one = Json::array({{{"exitNodeId", 9}, {"exitNodeName", "only"}, {"endpoint", node.HostPort()}}});
  // An empty chain id skips the comparison with the pending one, which is why the identical offer
  // is accepted a second time below.
  ASSERT_TRUE(Offer(one, ""));
  WaitFor("messages", 1 + 4, "client/wg/register");
  ASSERT_TRUE(Offer(one, ""));
  // The first offer has used up its four sends by now, so the second adds exactly four more: 1 + 4
  // + 4 = 9, and index 8 is the last.
  WaitFor("messages", 1 + 8, "client/wg/register");
  // Compares the whole result: weight and the previous-connection flag were left out of the offer
  // and come back as 0 and false, and there is no error entry although nothing was measured.
  EXPECT_EQ(Messages("client/wg/register")[8]["data"]["pingResults"],
            Json::parse(R"([{"exitNodeId":9,"latencyMs":0,"weight":0,"exitNodeName":"only","endpoint":")" +
                        node.HostPort() + R"(","wasPreviouslyConnected":false}])"));
  EXPECT_TRUE(node.RequestLines().empty());
}

TEST_F(ExitNodeOfferTest, EmptyOrUnreadableOfferStopsThePingRequestAndRegistersNoMore) {
  EngineOptions options = OfferOptions();
  // Short enough that a ping request sender left running would show itself within the sleep below.
  options.ping_request_interval = 30ms;
  MakeEngine(BaseConfig(), std::move(options));
  StartRun();
  WaitFor("messages", 1, "client/wg/register");
  // The handler stops the ping request before it looks at the data, so even an offer with no nodes
  // ends the repetition.
  ASSERT_TRUE(Offer(Json::array(), PingChainId()));
  ASSERT_TRUE(Eventually([] { return LogCapture::Get().Contains("No exit nodes provided"); }));
  // Counted where the engine sends, not where the server has read: a request
  // sent before the stop may still be on its way. One the writer took before
  // the stop may even be sent after it, but no further one.
  const size_t before_stop = SentPingRequests();
  std::this_thread::sleep_for(150ms);  // five intervals of a sender that went on
  const size_t sent = SentPingRequests();
  EXPECT_LE(sent, before_stop + 1);
  EXPECT_TRUE(Eventually([&] { return Messages("client/ping/request").size() == sent; }));

  // No chain id is needed here: decoding fails before the id would be compared.
  ASSERT_TRUE(Server().Send({{"type", "client/ping/exit-nodes"}, {"data", {{"exitNodes", "many"}}}}));
  ASSERT_TRUE(Eventually([] { return LogCapture::Get().Contains("Error unmarshaling exit node data: exitNodes: expected an array, found a string"); }));
  EXPECT_EQ(Messages("client/wg/register").size(), 1u);
}

TEST_F(ExitNodeOfferTest, StoppingTheRunEndsAProbeUnderWay) {
  HttpResponder silent({.kind = HttpAnswer::kSilent});
  EngineOptions options = OfferOptions();
  // Longer than the 3s allowed for the stop below, so a stop that waited for the requests to time
  // out would fail the test.
  options.exit_node_ping.request_timeout = 5s;
  Client& engine = MakeEngine(BaseConfig(), std::move(options));
  StartRun();
  WaitFor("messages", 1, "client/wg/register");
  Json nodes = Json::array({{{"exitNodeId", 1}, {"endpoint", silent.HostPort()}},
                            {{"exitNodeId", 2}, {"endpoint", silent.HostPort()}}});
  ASSERT_TRUE(Offer(nodes, ""));
  // The stop must come while requests are open; otherwise it would prove nothing about ending a
  // probe.
  ASSERT_TRUE(Eventually([&] { return silent.RequestLines().size() == 2; })) << "both nodes at once";
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine.StopTunnel());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(Messages("client/wg/register").size(), 1u);
}

// Exit nodes that never answer: the probe holds them for minutes, while the
// reader handles the next message at once; a newer offer replaces the probe,
// and only its results are registered.
TEST_F(ExitNodeOfferTest, AProbeUnderWayHoldsNoOtherMessageAndANewerOfferReplacesIt) {
  HttpResponder silent({.kind = HttpAnswer::kSilent});
  HttpResponder fast;
  EngineOptions options = OfferOptions();
  // No request can time out within the waits of this test, so the silent node's count stays at one
  // request per node unless the probe goes on to another attempt.
  options.exit_node_ping.request_timeout = 60s;
  Client& engine = MakeEngine(BaseConfig(), std::move(options));
  StartRun();
  WaitFor("messages", 1, "client/wg/register");
  Json dead = Json::array();
  for (int id = 1; id <= 3; ++id) dead.push_back({{"exitNodeId", id}, {"endpoint", silent.HostPort()}});
  ASSERT_TRUE(Offer(dead, PingChainId()));
  ASSERT_TRUE(Eventually([&] { return silent.RequestLines().size() == 3; }, 20s)) << "the nodes probed side by side";

  // An unrelated message with a visible effect: the error can appear in the status only once the
  // reader has got past the offer.
  ASSERT_TRUE(Server().Send({{"type", "client/error"}, {"data", {{"code", "NEXT"}, {"message", "handled"}}}}));
  ASSERT_TRUE(Eventually([&] { return engine.LocalAPI().GetStatus().Error.has_value(); }, 20s));
  EXPECT_EQ(silent.RequestLines().size(), 3u) << "the probe is still under way";
  EXPECT_EQ(Messages("client/wg/register").size(), 1u);

  // The pending chain id went with the first offer, so this one is sent without an id. Taking it
  // stops whatever holds the registration slot, here the probe of nodes 1 to 3.
  ASSERT_TRUE(Offer(Json::array({{{"exitNodeId", 9}, {"endpoint", fast.HostPort()}},
                                 {{"exitNodeId", 10}, {"endpoint", fast.HostPort()}}}),
                    ""));
  WaitFor("messages", 1 + 4, "client/wg/register");
  std::this_thread::sleep_for(200ms);
  Json registrations = Messages("client/wg/register");
  ASSERT_EQ(registrations.size(), 5u);
  // Starts at 1 because the first registration predates both offers. Ids 9 and 10 in each later
  // one show that nothing of the replaced probe was sent.
  for (size_t i = 1; i < registrations.size(); ++i) {
    Json results = registrations[i]["data"]["pingResults"];
    ASSERT_EQ(results.size(), 2u) << results;
    EXPECT_EQ(results[0]["exitNodeId"], 9);
    EXPECT_EQ(results[1]["exitNodeId"], 10);
  }
  // The replaced probe notices its end on its own thread, maybe after the new one registered.
  EXPECT_TRUE(Eventually([] { return LogCapture::Get().Contains("Exit node ping stopped, not registering"); }, 20s));
  EXPECT_EQ(silent.RequestLines().size(), 3u) << "the replaced probe made no further attempt";
}

// The server's connect answers the registration: a probe still under way
// ends and registers nothing.
TEST_F(ExitNodeOfferTest, AConnectMessageEndsAProbeUnderWay) {
  HttpResponder silent({.kind = HttpAnswer::kSilent});
  EngineOptions options = OfferOptions();
  options.exit_node_ping.request_timeout = 60s;
  MakeEngine(BaseConfig(), std::move(options));
  StartRun();
  WaitFor("messages", 1, "client/wg/register");
  ASSERT_TRUE(Offer(Json::array({{{"exitNodeId", 1}, {"endpoint", silent.HostPort()}},
                                 {{"exitNodeId", 2}, {"endpoint", silent.HostPort()}}}),
                    PingChainId()));
  ASSERT_TRUE(Eventually([&] { return silent.RequestLines().size() == 2; }, 20s));
  // Data that does not decode: the handler stops the registration first and
  // builds nothing.
  ASSERT_TRUE(Server().Send({{"type", "client/wg/connect"}, {"data", "none"}}));
  // This wording is logged only when the probe was cancelled while the run itself went on; a
  // stopped tunnel logs a different line. So it was the connect message that ended the probe.
  ASSERT_TRUE(Eventually([] { return LogCapture::Get().Contains("Exit node ping stopped, not registering"); }, 20s));
  // Five register intervals, time for a registration sent in spite of the stop to arrive.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Messages("client/wg/register").size(), 1u);
  // Still one request per node: the cancelled probe did not try again.
  EXPECT_EQ(silent.RequestLines().size(), 2u);
}

}  // namespace
}  // namespace korvel::engine::client
