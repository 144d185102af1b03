// The exit-node probe against real HTTP servers on loopback.
#include "engine/internal/exitnode/ping.h"

#include <gtest/gtest.h>

#include "engine/internal/exitnode/http_responder_test_support.h"
#include "lib/task/thread_limit_test_support.h"

namespace korvel::engine::internal::exitnode {
namespace {

using namespace std::chrono_literals;

// The slowest server probed under this limit answers after 20 ms, so 300 ms leaves room for a slow
// machine and still ends a failing test soon.
const PingOptions kShort{.request_timeout = 300ms};

// The weight is half the ID, which keeps it different from node to node: node 2 weighs 1.0, the
// figure its expected result carries.
ExitNode Node(int64_t id, std::string endpoint, bool previous = false) {
  return {.ID = id, .Name = "node-" + std::to_string(id), .Endpoint = std::move(endpoint), .Weight = 0.5 * id,
          .WasPreviouslyConnected = previous};
}

TEST(ProbeAddressTest, CompletesSchemeAndPath) {
  struct Case {
    std::string endpoint, url;
  } cases[] = {
      {"198.18.0.1:8080", "http://198.18.0.1:8080/ping"},
      {"exit.example", "http://exit.example/ping"},
      {"https://exit.example/", "https://exit.example/ping"},
      {"http://exit.example//", "http://exit.example/ping"},
      {"http://exit.example/ping", "http://exit.example/ping"},
      {"http://exit.example/ping/", "http://exit.example/ping/ping"},
      {"https://exit.example/base", "https://exit.example/base/ping"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProbeAddress(c.endpoint), c.url) << c.endpoint;
}

TEST(PingExitNodesTest, EmptyListGivesNoResults) {
  EXPECT_TRUE(PingExitNodes(task::Context::Background(), {}, "", false, kShort).empty());
}

TEST(PingExitNodesTest, SingleCandidateOrPreferredEndpointIsChosenWithoutARequest) {
  HttpResponder a, b;
  // Only the second node is marked as previously connected, so a result that lost the flag or came
  // from the first node would differ from chosen_second.
  const ExitNode first = Node(1, a.HostPort()), second = Node(2, b.HostPort(), true);
  // The latency is 0 because nothing was measured, and the weight is 0.5 * 2.
  const ExitNodePingResult chosen_second{.ExitNodeID = 2, .LatencyMs = 0, .Weight = 1.0, .Name = "node-2",
                                         .Endpoint = b.HostPort(), .WasPreviouslyConnected = true};

  auto only = PingExitNodes(task::Context::Background(), {second}, "", false, kShort);
  EXPECT_EQ(only, std::vector{chosen_second});
  auto preferred = PingExitNodes(task::Context::Background(), {first, second}, b.HostPort(), false, kShort);
  EXPECT_EQ(preferred, std::vector{chosen_second});
  // A preferred endpoint that is not offered falls back to the first.
  auto fallback = PingExitNodes(task::Context::Background(), {first, second}, "198.18.0.9:1", false, kShort);
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].ExitNodeID, 1);
  // Checked after all three calls, so none of the shortcuts, the fallback included, may have sent
  // a request to either server.
  EXPECT_TRUE(a.RequestLines().empty());
  EXPECT_TRUE(b.RequestLines().empty());
  // The text is compared whole, which fixes the order of the members, writes the weight 1.0 as 1
  // and leaves no member for an empty error.
  EXPECT_EQ(json::Dump(ToJson(only)),
            R"([{"exitNodeId":2,"latencyMs":0,"weight":1,"exitNodeName":"node-2","endpoint":")" + b.HostPort() +
                R"(","wasPreviouslyConnected":true}])");
}

TEST(PingExitNodesTest, MeasuresEachCandidateInOrderAndReportsTheLastFailure) {
  // Three replies of about 60 ms, any status; two of three with a failure between.
  HttpResponder slow({.status = 500, .delay = 60ms});
  // The list scripts the first two requests and the third gets the default answer: 40 ms, a closed
  // connection, 40 ms.
  HttpResponder flaky({.delay = 40ms}, {{.delay = 40ms}, {.kind = HttpAnswer::kClose}});
  HttpResponder silent({.kind = HttpAnswer::kSilent});
  HttpResponder fast;

  const auto started = std::chrono::steady_clock::now();
  // The silent node costs about 9 s, three requests of 3 s each, while the limit stays far above
  // the 60 ms of the slowest server that answers.
  auto results = PingExitNodes(
      task::Context::Background(),
      {Node(1, slow.HostPort()), Node(2, "http://" + flaky.HostPort() + "/"), Node(3, silent.HostPort()),
       Node(4, fast.HostPort() + "/ping")},
      "", false, {.request_timeout = 3s});  // only the silent node waits it out, three times
  // A latency in milliseconds is no more than the whole probe took, however
  // slowly the machine answered.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(results.size(), 4u);

  EXPECT_EQ(results[0].ExitNodeID, 1);
  // Status 500 still counts as an answer: the probe measures the round trip, not the health of the
  // page.
  EXPECT_GE(results[0].LatencyMs, 60);
  EXPECT_LE(results[0].LatencyMs, took);
  EXPECT_EQ(results[0].Error, "");
  EXPECT_EQ(slow.RequestLines(), std::vector<std::string>(3, "GET /ping HTTP/1.1"));

  EXPECT_EQ(results[1].Endpoint, "http://" + flaky.HostPort() + "/");
  // With the failure counted as a third sample of 0 ms the mean would be about 80 / 3 = 27 ms and
  // miss this bound.
  EXPECT_GE(results[1].LatencyMs, 40);  // the mean of the two answers only
  EXPECT_LE(results[1].LatencyMs, took);
  EXPECT_EQ(results[1].Error, "");
  EXPECT_EQ(flaky.RequestLines().size(), 3u);

  // A node with no answer at all reports 0 ms, so the error, not the latency, tells it from a very
  // fast node.
  EXPECT_EQ(results[2].LatencyMs, 0);
  EXPECT_EQ(silent.RequestLines().size(), 3u);
  EXPECT_NE(results[2].Error.find("Get \"http://" + silent.HostPort() + "/ping\""), std::string::npos)
      << results[2].Error;

  // An endpoint that already ends in "/ping" is probed as it is.
  EXPECT_LE(results[3].LatencyMs, took);
  EXPECT_EQ(results[3].Error, "");
  EXPECT_EQ(fast.RequestLines(), std::vector<std::string>(3, "GET /ping HTTP/1.1"));
}

TEST(PingExitNodesTest, ExcludesThePreviousNodeOnlyWhenAnotherMeasured) {
  // The 20 ms delay keeps this node's latency above 0. A reply within a millisecond could be
  // reported as 0 ms, which does not count as measured when the previous node is to be excluded.
  HttpResponder measured({.delay = 20ms}), previous;
  auto excluded = PingExitNodes(task::Context::Background(),
                                {Node(1, previous.HostPort(), true), Node(2, measured.HostPort())}, "", true, kShort);
  ASSERT_EQ(excluded.size(), 1u);
  EXPECT_EQ(excluded[0].ExitNodeID, 2);
  auto without_flag = PingExitNodes(task::Context::Background(),
                                    {Node(1, previous.HostPort(), true), Node(2, measured.HostPort())}, "", false,
                                    kShort);
  EXPECT_EQ(without_flag.size(), 2u);
}

// The previous node goes only if some other node has a latency above 0; a 0 ms result without an
// error is not enough. In the last case nodes 1 and 3 are both previous and node 2 took 40 ms, so
// the later one, 3, is dropped, while 1 and the failed 4 stay: {1, 2, 4}.
TEST(ExcludePreviouslyConnectedTest, KeepsThePreviousNodeUnlessAnotherMeasured) {
  auto result = [](int64_t id, int64_t latency, std::string error, bool previous) {
    return ExitNodePingResult{.ExitNodeID = id, .LatencyMs = latency, .Error = std::move(error),
                              .WasPreviouslyConnected = previous};
  };
  struct Case {
    std::string name;
    std::vector<ExitNodePingResult> in;
    std::vector<int64_t> kept;
  } cases[] = {
      {"others failed", {result(1, 0, "refused", false), result(2, 30, "", true)}, {1, 2}},
      {"others measured 0 ms", {result(1, 0, "", false), result(2, 30, "", true)}, {1, 2}},
      {"no previous node", {result(1, 10, "", false), result(2, 30, "", false)}, {1, 2}},
      {"last previous goes, order kept",
       {result(1, 5, "", true), result(2, 40, "", false), result(3, 5, "", true), result(4, 0, "x", false)},
       {1, 2, 4}},
  };
  for (Case& c : cases) {
    // The list is changed in place, which is why the loop takes its cases by non-const reference.
    ExcludePreviouslyConnected(c.in);
    std::vector<int64_t> kept;
    for (const auto& r : c.in) kept.push_back(r.ExitNodeID);
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

TEST(PingExitNodesTest, CancelledContextEndsTheProbeAtOnce) {
  HttpResponder silent({.kind = HttpAnswer::kSilent});
  task::Context ctx = task::Context::Background().WithCancel();
  // Cancelled before the call: a probe that ignored the context would wait 60 s on its first
  // request, far past the 10 s allowed below.
  ctx.Cancel();
  auto start = std::chrono::steady_clock::now();
  auto results = PingExitNodes(ctx, {Node(1, silent.HostPort()), Node(2, silent.HostPort())}, "", false,
                               {.request_timeout = 60s});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Cancelling does not shorten the list. Each node still gets its entry, with an error and no
  // latency.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[1].Error, "");
  EXPECT_EQ(results[1].LatencyMs, 0);
}

// Nodes that never answer hold their probes: as many requests are open at
// once as the concurrency allows, not one and not every node's.
TEST(PingExitNodesTest, ProbesABoundedNumberOfNodesSideBySide) {
  HttpResponder silent({.kind = HttpAnswer::kSilent});
  std::vector<ExitNode> nodes;
  for (int64_t id = 1; id <= 6; ++id) nodes.push_back(Node(id, silent.HostPort()));
  task::Context ctx = task::Context::Background().WithCancel();
  std::vector<ExitNodePingResult> results;
  // The call blocks until the context is cancelled, so it needs a thread of its own. That thread
  // writes results, which may be read only after the join.
  std::thread probe([&] { results = PingExitNodes(ctx, nodes, "", false, {.request_timeout = 60s, .concurrency = 3}); });
  // Waits at most 2000 * 5 ms = 10 s for the first three requests to arrive.
  for (int i = 0; i < 2000 && silent.RequestLines().size() < 3; ++i) std::this_thread::sleep_for(5ms);
  // Gives a fourth request time to show up; without the pause the count could be 3 merely because
  // the next one was still on its way.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(silent.RequestLines().size(), 3u);
  // Must come before the join, or the held requests would keep the thread for their full 60 s.
  ctx.Cancel();
  probe.join();
  ASSERT_EQ(results.size(), 6u);
  // Results follow the order of the input, whichever probe ended first.
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].ExitNodeID, static_cast<int64_t>(i) + 1);
}

// However many nodes an offer names, each is probed, a few at a time.
TEST(PingExitNodesTest, EveryOfferedNodeIsProbed) {
  HttpResponder fast;
  std::vector<ExitNode> nodes;
  for (int64_t id = 1; id <= 40; ++id) nodes.push_back(Node(id, fast.HostPort()));
  auto results = PingExitNodes(task::Context::Background(), nodes, "", false, {.request_timeout = 5s});
  ASSERT_EQ(results.size(), 40u);
  for (const ExitNodePingResult& result : results) EXPECT_EQ(result.Error, "") << result.ExitNodeID;
  // 40 nodes at three requests each, all counted by the one server they share.
  EXPECT_EQ(fast.RequestLines().size(), 120u);
}

// A host out of threads: every node is probed on the calling thread.
TEST(PingExitNodesTest, RefusedThreadsProbeOnTheCallingThread) {
  // The thread limit is set in a child so that it does not reach the other tests. The lambda's
  // return value is the child's outcome: 0 is success, and each other number names the check that
  // failed.
  task::testing::ExpectChildSucceeds([] {
    HttpResponder a({.delay = 20ms}), b;  // their threads are the child's own
    // Only after the responders exist, since they need threads of their own to answer.
    if (!task::testing::LimitThreads(0)) return 1;
    auto results = PingExitNodes(task::Context::Background(), {Node(1, a.HostPort()), Node(2, b.HostPort())}, "",
                                 false, kShort);
    if (results.size() != 2) return 2;
    if (!results[0].Error.empty() || results[0].LatencyMs < 20 || !results[1].Error.empty()) return 3;
    return a.RequestLines().size() == 3 && b.RequestLines().size() == 3 ? 0 : 4;
  });
}

TEST(DecodeExitNodeDataTest, ReadsTheOfferAndRejectsWrongKinds) {
  // "extra" is a member the decoder does not know and must pass over, and the whole number 2 must
  // be accepted as a weight.
  auto data = DecodeExitNodeData(json::OrderedJson::parse(
      R"({"exitNodes":[{"exitNodeId":7,"exitNodeName":"sh","endpoint":"198.18.0.1:80","weight":2,
          "wasPreviouslyConnected":true,"extra":1}],"chainId":"abc"})"));
  ASSERT_TRUE(data) << data.error().What();
  EXPECT_EQ(data->ChainID, "abc");
  ASSERT_EQ(data->ExitNodes.size(), 1u);
  EXPECT_EQ(data->ExitNodes[0], (ExitNode{7, "sh", "198.18.0.1:80", 2.0, true}));

  auto wrong = DecodeExitNodeData(json::OrderedJson::parse(R"({"exitNodes":[{"weight":"heavy"}]})"));
  ASSERT_FALSE(wrong);
  // The message gives the path to the bad member, list index included, and both the expected and
  // the found kind.
  EXPECT_EQ(wrong.error().What(), "exitNodes[0].weight: expected a number, found a string");
}

}  // namespace
}  // namespace korvel::engine::internal::exitnode
