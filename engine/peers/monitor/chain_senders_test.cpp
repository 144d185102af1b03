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

}  // namespace
}  // namespace korvel::engine::peers::monitor
