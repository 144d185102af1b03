#include "engine/peers/monitor/chain_senders.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace korvel::engine::peers::monitor {
namespace {

// The path monitor files a new chain for each relay or local request: one of
// the same kind for the site under another chain stops, so a site never has
// two senders of one kind repeating.
TEST(ChainSendersTest, OneSenderPerSiteAndType) {
  ChainSenders table({"all", "one {}", "none {}"});
  std::map<std::string, int> stopped;
  auto stop = [&](std::string chain) { return [&stopped, chain] { ++stopped[chain]; }; };
  table.File("a", 7, "client/wg/relay", stop("a"));
  table.File("b", 7, "client/wg/relay", stop("b"));
  EXPECT_EQ(stopped, (std::map<std::string, int>{{"a", 1}}));
  EXPECT_FALSE(table.Contains("a"));
  EXPECT_EQ(table.ChainOf(7, "client/wg/relay"), "b");
  table.File("c", 7, "client/wg/unrelay", stop("c"));
  table.File("d", 8, "client/wg/relay", stop("d"));
  table.File("d", 8, "client/wg/relay", stop("d2"));  // the same chain again replaces its sender
  EXPECT_EQ(stopped, (std::map<std::string, int>{{"a", 1}, {"d", 1}}));
  EXPECT_EQ(table.Size(), 3u);
}

// The control channel may refuse a sender (its stop is empty): the site's
// running request of that type goes on, under its chain, and stays in reach
// of the server's answer and of the site's removal.
TEST(ChainSendersTest, ARefusedSenderLeavesTheRunningOne) {
  ChainSenders table({"all", "one {}", "none {}"});
  std::map<std::string, int> stopped;
  auto stop = [&](std::string chain) { return [&stopped, chain] { ++stopped[chain]; }; };
  ASSERT_TRUE(table.File("running", 7, "client/wg/relay", stop("running")));
  EXPECT_FALSE(table.File("refused", 7, "client/wg/relay", {}));
  EXPECT_FALSE(table.File("running", 7, "client/wg/relay", {})) << "not even under its own chain";
  EXPECT_TRUE(stopped.empty());
  EXPECT_FALSE(table.Contains("refused"));
  EXPECT_EQ(table.ChainOf(7, "client/wg/relay"), "running");
  ASSERT_TRUE(table.File("local", 7, "client/wg/local", stop("local")));
  ASSERT_TRUE(table.File("other", 8, "client/wg/relay", stop("other")));
  table.StopSite(7);
  EXPECT_EQ(stopped, (std::map<std::string, int>{{"local", 1}, {"running", 1}}));
  EXPECT_EQ(table.ChainOf(7, "client/wg/relay"), std::nullopt);
  EXPECT_EQ(table.ChainOf(8, "client/wg/relay"), "other");
  table.Cancel("");
  EXPECT_EQ(stopped["other"], 1);
  EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
}  // namespace korvel::engine::peers::monitor
