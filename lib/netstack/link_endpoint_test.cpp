/*
 * Checks the queue limit, the ways a blocked read ends and the span in which inbound packets are
 * delivered. Two tests block the main thread in ReadOutbound while a helper thread acts after 20
 * ms, so the waiting path is exercised too. Each test builds its own endpoint and shares nothing
 * with the others.
 */
#include "lib/netstack/link_endpoint.h"

#include <thread>

#include <gtest/gtest.h>

namespace korvel::netstack {
namespace {

using namespace std::chrono_literals;

TEST(LinkEndpointTest, OutboundQueueIsBounded) {
  LinkEndpoint link(2, 1420);
  EXPECT_TRUE(link.WriteOutbound(Packet{0x0800, {1}}));
  EXPECT_TRUE(link.WriteOutbound(Packet{0x0800, {2}}));
  EXPECT_FALSE(link.WriteOutbound(Packet{0x0800, {3}}));
  EXPECT_EQ(link.OutboundQueued(), 2u);
  EXPECT_EQ(link.TryReadOutbound()->data, std::vector<uint8_t>{1});
  EXPECT_EQ(link.ReadOutbound(task::Context::Background())->data, std::vector<uint8_t>{2});
  EXPECT_FALSE(link.TryReadOutbound());
}

TEST(LinkEndpointTest, ReadOutboundEndsWithItsContext) {
  LinkEndpoint link(4, 1420);
  auto ctx = task::Context::Background().WithCancel();
  // Declared after link and ctx, so its destructor joins the thread before either of them is
  // destroyed.
  std::jthread cancel([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(link.ReadOutbound(ctx));
  // A context that is already done does not wait at all, even with packets queued.
  link.WriteOutbound(Packet{0x0800, {1}});
  EXPECT_FALSE(link.ReadOutbound(ctx));
  EXPECT_EQ(link.OutboundQueued(), 1u);
}

TEST(LinkEndpointTest, CloseWakesReadersAndKeepsQueuedPacketsForDraining) {
  LinkEndpoint link(4, 1420);
  link.WriteOutbound(Packet{0x0800, {1}});
  EXPECT_TRUE(link.ReadOutbound(task::Context::Background()));
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    link.WriteOutbound(Packet{0x0800, {2}});
    link.Close();
  });
  // The reader may wake between the write and the close or after both; it gets packet 2 either
  // way.
  auto first = link.ReadOutbound(task::Context::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, std::vector<uint8_t>{2});
  closer.join();
  // After the join the endpoint is surely closed and drained, so this read returns at once.
  EXPECT_FALSE(link.ReadOutbound(task::Context::Background()));
  EXPECT_FALSE(link.WriteOutbound(Packet{0x0800, {3}}));
}

TEST(LinkEndpointTest, InjectInboundReachesTheAttachedDispatcherOnly) {
  LinkEndpoint link(4, 1420);
  int seen = 0;
  link.InjectInbound(0x0800, std::vector<uint8_t>{1});
  EXPECT_TRUE(link.Attach([&](uint16_t protocol, std::span<const uint8_t> packet) {
    EXPECT_EQ(protocol, 0x0800);
    seen += static_cast<int>(packet.size());
  }));
  EXPECT_FALSE(link.Attach([](uint16_t, std::span<const uint8_t>) {}));
  link.InjectInbound(0x0800, std::vector<uint8_t>{1, 2});
  link.Close();
  link.InjectInbound(0x0800, std::vector<uint8_t>{1, 2, 3});
  // Only the 2-byte packet counts: the 1-byte one came before Attach, the 3-byte one after Close.
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace korvel::netstack
