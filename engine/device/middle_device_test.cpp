/*
 * Drives a MiddleDevice from both sides: FakeTun plays the kernel, while Reader and Writes supply
 * buffers as WireGuard would. Tests push packets into the fake and read them through the rules, or
 * write through the device and look at what the fake recorded. A handler that returns true
 * consumes the packet; one that returns false lets it go on. The last test puts a real kernel TUN
 * device in a network namespace behind the middle device, to check a write that is retried after a
 * replacement.
 */
#include "engine/device/middle_device.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "lib/netstack/checksum.h"
#include "lib/netstack/packet.h"
#include "lib/netstack/testing/addresses.h"
#include "lib/task/group.h"
#include "tests/fixtures/netns/netns.h"

namespace korvel::engine::device {
namespace {

using namespace std::chrono_literals;
using netstack::Address;
using Bytes = std::vector<uint8_t>;

using netstack::testing::A;

// The payload must fit one packet of 1500 bytes, because front() takes the first packet of the
// encoded list and ignores the rest.
Bytes UDPPacket(const char* dst, std::string_view payload, const char* src = "198.18.0.1") {
  Bytes data(payload.begin(), payload.end());
  auto h = netstack::EncodeUDPHeader(A(src), 1000, A(dst), 2000, data);
  return netstack::EncodeIPPackets(A(src), A(dst), netstack::kProtocolUDP, 1, h, data, 1500)->front();
}
// 28 is the 20-byte IPv4 header without options plus the 8-byte UDP header. The packet must be at
// least that long, and must start at its IP header, with no room before it.
std::string Payload(std::span<const uint8_t> packet) {
  return std::string(packet.begin() + 28, packet.end());
}

// An in-memory kernel TUN device: Read hands out the batches queued with Push,
// Write records what it gets.
class FakeTun final : public wireguard::TunDevice {
 public:
  // The batch size is what BatchSize reports; it does not limit Push.
  explicit FakeTun(size_t batch = 1) : batch_(batch) {}
  // Destruction closes too, so closed_flag turns true even for a device that is dropped without a
  // Close call.
  ~FakeTun() override { (void)Close(); }

  // One pushed batch is what one Read returns, so it must not hold more packets than the reader
  // passes buffers. All waiters share cv_, each with its own condition, hence notify_all.
  void Push(std::vector<Bytes> batch) {
    std::lock_guard lock(mu_);
    inbound_.push_back(std::move(batch));
    cv_.notify_all();
  }
  std::vector<Bytes> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  bool WaitWritten(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return written_.size() >= n; });
  }
  // Shared, so a test can look after the device is gone.
  std::shared_ptr<std::atomic<bool>> closed_flag = std::make_shared<std::atomic<bool>>(false);
  size_t Pending() {
    std::lock_guard lock(mu_);
    return inbound_.size();
  }
  // Waits until Read has taken every queued batch.
  bool WaitDrained() {
    std::unique_lock lock(mu_);
    // An empty queue means Read has taken the last batch, not that the batch has already come out
    // of the middle device.
    return cv_.wait_for(lock, 5s, [&] { return inbound_.empty(); });
  }

  int File() override { return -1; }
  Result<size_t> Read(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes,
                      size_t offset) override {
    std::unique_lock lock(mu_);
    // Close wins over queued batches: once closed_ is set, Read fails even if packets are still
    // waiting.
    cv_.wait(lock, [&] { return closed_ || !inbound_.empty(); });
    if (closed_) return Fail(Error("file already closed", ErrorCode::kClosed));
    auto batch = std::move(inbound_.front());
    inbound_.pop_front();
    // WaitDrained may be waiting for this pop to empty the queue.
    cv_.notify_all();
    for (size_t i = 0; i < batch.size(); ++i) {
      std::copy(batch[i].begin(), batch[i].end(), buffers[i].begin() + static_cast<long>(offset));
      sizes[i] = batch[i].size();
    }
    return batch.size();
  }
  Result<size_t> Write(std::span<const std::span<uint8_t>> buffers, size_t offset) override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error("file already closed", ErrorCode::kClosed));
    // Each packet is copied without its header room, so tests can compare it directly with the
    // bytes they built, whatever later happens to the buffer.
    for (auto b : buffers) written_.emplace_back(b.begin() + static_cast<long>(offset), b.end());
    cv_.notify_all();
    return buffers.size();
  }
  Result<int> MTU() override { return 1420; }
  Result<std::string> Name() override { return std::string("fake0"); }
  wireguard::TunEvents& Events() override { return events_; }
  Status Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      *closed_flag = true;
      cv_.notify_all();
    }
    events_.Close();
    return {};
  }
  size_t BatchSize() const override { return batch_; }

 private:
  const size_t batch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<Bytes>> inbound_;
  std::vector<Bytes> written_;
  bool closed_ = false;
  wireguard::TunEvents events_;
};

// Reads like WireGuard's TUN reader: a batch of buffers with 16 bytes of room.
struct Reader {
  // The spans point into storage, so a copied Reader would still read into the original's buffers.
  // Each buffer takes packets of up to 2032 bytes after the 16 bytes of room.
  explicit Reader(size_t n = 4) : storage(n, Bytes(2048)), sizes(n) {
    for (auto& s : storage) spans.emplace_back(s);
  }
  Result<size_t> Read(MiddleDevice& dev) { return dev.Read(spans, sizes, 16); }
  // The view is valid for packets the last Read counted, until the next Read overwrites the
  // buffer.
  std::span<const uint8_t> Packet(size_t i) const { return std::span(storage[i]).subspan(16, sizes[i]); }
  std::vector<Bytes> storage;
  std::vector<std::span<uint8_t>> spans;
  std::vector<size_t> sizes;
};

// Buffers as WireGuard's receive side hands them over: 16 bytes of room, then the packet.
struct Writes {
  // The spans point into storage, which must outlive the call they are passed to. A temporary
  // Writes inside a Write call is enough, as it lives until the end of the full expression.
  explicit Writes(const std::vector<Bytes>& packets) {
    for (const auto& p : packets) {
      Bytes b(16, 0);
      b.insert(b.end(), p.begin(), p.end());
      storage.push_back(std::move(b));
    }
    for (auto& s : storage) spans.emplace_back(s);
  }
  std::vector<Bytes> storage;
  std::vector<std::span<uint8_t>> spans;
};

// The middle device owns the fake and tun merely borrows it, so tun must not be used after dev is
// closed or given another device.
struct Fixture {
  explicit Fixture(size_t batch = 1) {
    auto fake = std::make_unique<FakeTun>(batch);
    tun = fake.get();
    dev = MiddleDevice::NewMiddleDevice(std::move(fake));
  }
  FakeTun* tun;
  std::shared_ptr<MiddleDevice> dev;
};

TEST(MiddleDeviceTest, ReadFiltersABatchAndKeepsEveryBufferOnce) {
  Fixture f(4);
  f.dev->AddRule(A("198.18.0.2"), [](std::span<uint8_t>) { return true; });
  // The rule takes "two", and the last payload is dropped as a magic datagram: its 15-character
  // prefix and 8 digits make 23 bytes.
  f.tun->Push({UDPPacket("198.18.0.5", "one"), UDPPacket("198.18.0.2", "two"),
               UDPPacket("198.18.0.5", "three"), UDPPacket("198.18.0.5", "KORVEL_TEST_REQ12345678")});
  Reader r;
  std::vector<uint8_t*> before;
  for (auto& s : r.spans) before.push_back(s.data());
  auto n = r.Read(*f.dev);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 2u);
  EXPECT_EQ(Payload(r.Packet(0)), "one");
  // "three" was read into slot 2 and moves down to slot 1, so the survivors fill the first slots
  // without gaps and in order.
  EXPECT_EQ(Payload(r.Packet(1)), "three");
  for (size_t i = 0; i < r.spans.size(); ++i) EXPECT_EQ(r.spans[i].data(), before[i]);
}

// The pump reads ahead into buffers that earlier reads emptied: a batch still
// queued keeps its packets, and a shorter packet in a reused buffer is read at
// its own length.
TEST(MiddleDeviceTest, ReadAheadBatchesKeepTheirPacketsWhileBuffersAreReused) {
  Fixture f(2);
  const auto expect_batch = [&](std::string_view first, std::string_view second) {
    // A new Reader for each batch starts with zeroed buffers, so bytes left by an earlier read
    // cannot pass for the expected ones.
    Reader r;
    auto n = r.Read(*f.dev);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 2u);
    EXPECT_EQ(Payload(r.Packet(0)), first);
    EXPECT_EQ(Payload(r.Packet(1)), second);
  };
  // Buffers emptied by a whole round of reads are first available in the second round, so one
  // round would not test reuse fully.
  for (int round = 0; round < 3; ++round) {
    const std::string tag = std::to_string(round);
    // Six batches fit in the read-ahead queue of 16, so the pump can take them all while nobody
    // reads. With more than the queue holds, WaitDrained could time out.
    for (int batch = 0; batch < 6; ++batch) {
      const std::string name = tag + "-" + std::to_string(batch);
      f.tun->Push({UDPPacket("198.18.0.5", name + " a longer first packet"), UDPPacket("198.18.0.5", name)});
    }
    // Every batch is read ahead before the first Read.
    ASSERT_TRUE(f.tun->WaitDrained());
    for (int batch = 0; batch < 6; ++batch) {
      const std::string name = tag + "-" + std::to_string(batch);
      expect_batch(name + " a longer first packet", name);
    }
  }
}

TEST(MiddleDeviceTest, MagicPacketsAreDroppedOnBothPathsFromTwentyThreeBytes) {
  Fixture f;
  // The two payloads sit on either side of the limit: 15 characters of prefix plus 7 digits make
  // 22 bytes and pass, while 15 plus 8 make 23 and are dropped.
  Bytes passes = UDPPacket("198.18.0.5", "KORVEL_TEST_REQ1234567");
  Bytes dropped = UDPPacket("198.18.0.5", "KORVEL_TEST_RSP12345678");
  f.tun->Push({dropped});
  f.tun->Push({passes});
  Reader r;
  auto first = r.Read(*f.dev);
  ASSERT_TRUE(first);
  // A batch whose packets were all dropped still ends the Read, with a count of 0. Callers must
  // take 0 as success and read again, not as the end of the device.
  EXPECT_EQ(*first, 0u);
  auto second = r.Read(*f.dev);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 1u);

  Writes w({dropped, passes});
  auto written = f.dev->Write(w.spans, 16);
  ASSERT_TRUE(written);
  // The count covers the dropped packet as well, so the caller does not see a short write,
  // although one packet reached the kernel side.
  EXPECT_EQ(*written, 2u);
  ASSERT_EQ(f.tun->Written().size(), 1u);
  EXPECT_EQ(f.tun->Written()[0], passes);
}

TEST(MiddleDeviceTest, WriteOfConsumedPacketsReachesNothing) {
  Fixture f;
  std::atomic<int> seen{0};
  // The comma expression counts the call and then returns true, which consumes the packet.
  f.dev->AddRule(A("198.18.0.1"), [&](std::span<uint8_t>) { return ++seen, true; });
  Writes w({UDPPacket("198.18.0.1", "a"), UDPPacket("198.18.0.1", "b"), Bytes()});
  w.spans[2] = std::span(w.storage[2]);  // no bytes after the offset: dropped as empty
  auto written = f.dev->Write(w.spans, 16);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 3u);
  // Three buffers were handled but the handler ran twice: the empty one has no destination to
  // match and never gets to a rule.
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(f.tun->Written().empty());
  // WriteToTun goes around the rules.
  ASSERT_TRUE(f.dev->WriteToTun(Writes({UDPPacket("198.18.0.1", "c")}).spans, 16));
}

TEST(MiddleDeviceTest, ARuleSeesOnlyThePathsItWasAddedFor) {
  Fixture f;
  std::vector<std::string> seen;  // Read and Write run on this thread one after the other
  auto note = [&](std::string name) {
    // Returning false leaves the packet to the next rule, so one packet can be noted by several.
    // The handler sees the packet without header room, or Payload would cut at the wrong place.
    return [&seen, name](std::span<uint8_t> p) { return seen.push_back(name + " " + Payload(p)), false; };
  };
  f.dev->AddRule(A("198.18.0.1"), note("outbound"), Direction::kOutbound);
  f.dev->AddRule(A("198.18.0.1"), note("inbound"), Direction::kInbound);
  f.dev->AddRule(A("198.18.0.1"), note("both"));

  f.tun->Push({UDPPacket("198.18.0.1", "read")});
  Reader r;
  auto n = r.Read(*f.dev);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  ASSERT_TRUE(f.dev->Write(Writes({UDPPacket("198.18.0.1", "write")}).spans, 16));
  // On each path the matching rules run in the order they were added, and the rule without a
  // direction runs on both.
  EXPECT_EQ(seen, (std::vector<std::string>{"outbound read", "both read", "inbound write", "both write"}));
}

// Two owners of one address: removing one rule by its handle leaves the other.
TEST(MiddleDeviceTest, ARuleRemovedByItsHandleLeavesTheOthersOfItsAddress) {
  Fixture f;
  std::vector<std::string> seen;
  auto note = [&](std::string name) { return [&seen, name](std::span<uint8_t>) { return seen.push_back(name), false; }; };
  const RuleHandle first = f.dev->AddRule(A("198.18.0.1"), note("first"));
  const RuleHandle second = f.dev->AddRule(A("198.18.0.1"), note("second"));
  EXPECT_NE(first, second);
  f.dev->RemoveRule(second);
  // Handles start at 1, so 0 belongs to no rule and this call must leave "first" in place.
  f.dev->RemoveRule(RuleHandle{0});
  ASSERT_TRUE(f.dev->Write(Writes({UDPPacket("198.18.0.1", "x")}).spans, 16));
  EXPECT_EQ(seen, (std::vector<std::string>{"first"}));
}

TEST(MiddleDeviceTest, RulesCanRewriteAndChangeTheRuleList) {
  Fixture f;
  // The handler keeps the device alive through self while the device keeps the handler, a cycle
  // that ends when the handler removes its own rule. If it never ran, neither would be freed.
  auto self = f.dev;
  // The handler rewrites the payload in place and removes itself.
  f.dev->AddRule(A("198.18.0.1"), [self](std::span<uint8_t> p) {
    p[p.size() - 1] = 'X';
    // This changes the list while Write is walking it. The walk goes on over its own snapshot,
    // which also keeps this running handler alive, and the new list applies from the next Write.
    self->RemoveRule(A("198.18.0.1"));
    self->AddRule(A("198.18.0.7"), [](std::span<uint8_t>) { return true; });
    return false;
  });
  f.dev->AddRule(A("198.18.0.3"), [](std::span<uint8_t>) { return true; });
  Writes w({UDPPacket("198.18.0.1", "abc")});
  ASSERT_TRUE(f.dev->Write(w.spans, 16));
  ASSERT_TRUE(f.dev->Write(Writes({UDPPacket("198.18.0.1", "abc")}).spans, 16));
  ASSERT_TRUE(f.dev->Write(Writes({UDPPacket("198.18.0.7", "x"), UDPPacket("198.18.0.3", "y")}).spans, 16));
  auto written = f.tun->Written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(Payload(written[0]), "abX");
  EXPECT_EQ(Payload(written[1]), "abc");
}

TEST(MiddleDeviceTest, InjectionQueueHoldsAHundredPackets) {
  MiddleDevice dev;
  dev.AddDevice(std::make_unique<FakeTun>());
  // Packets 0 to 99 fill the queue and packet 100 finds it full. The newest packet is lost, not
  // the oldest, so the reads below start at 0.
  for (int i = 0; i < 101; ++i) dev.InjectOutbound(UDPPacket("198.18.0.5", std::to_string(i)));
  Reader r;
  for (int i = 0; i < 100; ++i) {
    auto n = r.Read(dev);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 1u);
    EXPECT_EQ(Payload(r.Packet(0)), std::to_string(i));
  }
  // The 101st was dropped: nothing is left, so a read now waits until Close.
  std::jthread closer([&] {
    // The pause lets the read below start waiting first. If Close came earlier, the read would
    // fail in the same way, so the result does not depend on timing.
    std::this_thread::sleep_for(30ms);
    (void)dev.Close();
  });
  auto last = r.Read(dev);
  ASSERT_FALSE(last);
  EXPECT_TRUE(last.error().Is(ErrorCode::kClosed));
  EXPECT_EQ(last.error().What(), "EOF");
}

TEST(MiddleDeviceTest, InjectedPacketsThatDoNotFitAreDropped) {
  Fixture f;
  // 3000 bytes exceed the 2032 that a Reader buffer has after its room. Such a packet costs the
  // reader an empty read, not an error.
  f.dev->InjectOutbound(Bytes(3000, 0x45));
  Reader r;
  auto n = r.Read(*f.dev);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(MiddleDeviceTest, DownEventsStayBehind) {
  auto fake = std::make_unique<FakeTun>();
  auto* tun = fake.get();
  auto dev = MiddleDevice::NewMiddleDevice(std::move(fake));
  // kDown goes in first, so if it were forwarded it would be the first event popped below.
  tun->Events().Push(wireguard::TunEvent::kDown);
  tun->Events().Push(wireguard::TunEvent::kUp);
  tun->Events().Push(wireguard::TunEvent::kMtuUpdate);
  EXPECT_EQ(dev->Events().PopFor(5s), wireguard::TunEvent::kUp);
  EXPECT_EQ(dev->Events().PopFor(5s), wireguard::TunEvent::kMtuUpdate);
  EXPECT_FALSE(dev->Events().PopFor(30ms));
}

TEST(MiddleDeviceTest, EverythingEndsAfterClose) {
  auto fake = std::make_unique<FakeTun>();
  // The flag is taken before the fake is moved away, because the fake itself may be gone when it
  // is checked.
  auto tun_closed = fake->closed_flag;
  auto dev = MiddleDevice::NewMiddleDevice(std::move(fake));
  EXPECT_EQ(*dev->MTU(), 1420);
  EXPECT_EQ(*dev->Name(), "fake0");
  ASSERT_TRUE(dev->Close());
  ASSERT_TRUE(dev->Close());
  EXPECT_TRUE(*tun_closed);
  Reader r;
  EXPECT_TRUE(r.Read(*dev).error().Is(ErrorCode::kClosed));
  EXPECT_TRUE(dev->Write(Writes({UDPPacket("198.18.0.5", "x")}).spans, 16).error().Is(ErrorCode::kClosed));
  EXPECT_TRUE(dev->WriteToTun(Writes({UDPPacket("198.18.0.5", "x")}).spans, 16).error().Is(ErrorCode::kClosed));
  EXPECT_TRUE(dev->MTU().error().Is(ErrorCode::kClosed));
  EXPECT_TRUE(dev->Name().error().Is(ErrorCode::kClosed));
  dev->InjectOutbound(UDPPacket("198.18.0.5", "x"));
  // Pop has no time limit, so its return without an event shows that the event queue was closed as
  // well.
  EXPECT_FALSE(dev->Events().Pop());
  auto late = std::make_unique<FakeTun>();
  auto late_closed = late->closed_flag;
  dev->AddDevice(std::move(late));
  // A device that arrives after Close is closed at once, so its owner need not check first whether
  // the middle device is still open.
  EXPECT_TRUE(*late_closed);
}

TEST(MiddleDeviceTest, WaitsForADeviceAndReplacesThePreviousOne) {
  MiddleDevice dev;
  // Without a device BatchSize answers 1 at once, whereas MTU waits for a device to come.
  EXPECT_EQ(dev.BatchSize(), 1u);
  std::atomic<int> mtu{0};
  std::jthread waiter([&] { mtu = *dev.MTU(); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(mtu, 0);
  auto first = std::make_unique<FakeTun>();
  auto first_closed = first->closed_flag;
  dev.AddDevice(std::move(first));
  // The join makes sure the waiter has stored its result before mtu is compared.
  waiter.join();
  EXPECT_EQ(mtu, 1420);
  auto second = std::make_unique<FakeTun>();
  auto* second_tun = second.get();
  dev.AddDevice(std::move(second));
  // The previous device is already closed when AddDevice returns; no waiting is needed here.
  EXPECT_TRUE(*first_closed);
  ASSERT_TRUE(dev.Write(Writes({UDPPacket("198.18.0.5", "x")}).spans, 16));
  EXPECT_EQ(second_tun->Written().size(), 1u);
  second_tun->Push({UDPPacket("198.18.0.5", "from the second")});
  Reader r;
  // The packet can come through only if the second device got a pump of its own.
  auto n = r.Read(dev);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(Payload(r.Packet(0)), "from the second");
}

TEST(MiddleDeviceTest, ConcurrentWritesReadsAndRuleChanges) {
  Fixture f;
  std::atomic<bool> stop{false};
  task::TaskGroup group;
  group.Go([&](const task::Context&) {
    Reader r;
    // The loop has no stop check: it ends when Close makes Read fail.
    while (r.Read(*f.dev)) {
    }
  });
  for (int t = 0; t < 3; ++t) {
    group.Go([&](const task::Context&) {
      while (!stop) {
        (void)f.dev->Write(Writes({UDPPacket("198.18.0.1", "w"), UDPPacket("198.18.0.2", "w")}).spans, 16);
        f.dev->InjectOutbound(UDPPacket("198.18.0.2", "i"));
      }
    });
  }
  group.Go([&](const task::Context&) {
    while (!stop) {
      // The writers send to this same address, so their packets meet the rule at times and miss it
      // at others. No counts are checked; the test is that every task ends.
      f.dev->AddRule(A("198.18.0.1"), [](std::span<uint8_t>) { return true; });
      f.dev->RemoveRule(A("198.18.0.1"));
    }
  });
  // The kernel device goes with Close: what feeds it directly ends first.
  task::TaskGroup feeder;
  feeder.Go([&](const task::Context&) {
    while (!stop) {
      // The limit keeps the fake's queue from growing without end when the feeder outruns the
      // pump.
      if (f.tun->Pending() < 64) f.tun->Push({UDPPacket("198.18.0.1", "r")});
      std::this_thread::yield();
    }
  });
  std::this_thread::sleep_for(200ms);
  stop = true;
  feeder.Wait();
  (void)f.dev->Close();
  // This wait must follow Close, since the reader in this group would otherwise never finish.
  group.Wait();
}

// A TCP data segment of one flow as a stack without offloads sends it: ACK,
// full checksums, the kind of packet a kernel device with offloads joins.
Bytes TCPSegment(uint32_t seq, size_t length) {
  // The fill byte is the low byte of seq, 232 for 1000, 56 for 2360 and 136 for 3720, so swapped
  // or mixed segments show up in a comparison.
  Bytes payload(length, static_cast<uint8_t>(seq));
  std::array<uint8_t, 20> header{};
  netstack::WriteBE16(header, 0, 40000);
  netstack::WriteBE16(header, 2, 5201);
  netstack::WriteBE16(header, 4, static_cast<uint16_t>(seq >> 16));
  netstack::WriteBE16(header, 6, static_cast<uint16_t>(seq));
  header[11] = 1;
  // The upper four bits give the header length in 32-bit words: 5 words are the 20 bytes of a
  // header without options.
  header[12] = 5 << 4;
  header[13] = 0x10;
  netstack::WriteBE16(header, 14, 502);
  Bytes packet = std::move(netstack::EncodeIPPackets(A("198.18.0.1"), A("198.18.0.2"), netstack::kProtocolTCP, 7,
                                                     header, payload, 1500)
                               ->front());
  const size_t tcp_length = packet.size() - 20;
  // These four bytes end the TCP pseudo-header: a zero, the protocol and the TCP length. For 1360
  // bytes of payload the length is 1380, stored as 0x05 0x64.
  const uint8_t tail[4] = {0, netstack::kProtocolTCP, static_cast<uint8_t>(tcp_length >> 8),
                           static_cast<uint8_t>(tcp_length)};
  // Bytes 12 to 19 of the IPv4 header are the two addresses, which begin the pseudo-header. The
  // checksum field is still zero while the segment is summed, as the algorithm requires; its place
  // is 20 + 16 = 36.
  uint32_t sum = netstack::ChecksumAdd(netstack::ChecksumAdd(0, std::span(packet).subspan(12, 8)), tail);
  netstack::WriteBE16(packet, 36, netstack::ChecksumFinish(netstack::ChecksumAdd(sum, std::span(packet).subspan(20))));
  return packet;
}

// A kernel TUN device that is replaced while it writes: the write reaches the
// kernel, then the middle device gets its next device and this write fails,
// as a write racing a device change does.
class ReplacedWhileWriting final : public wireguard::TunDevice {
 public:
  ReplacedWhileWriting(std::unique_ptr<wireguard::TunDevice> kernel, std::function<void()> replace)
      : kernel_(std::move(kernel)), replace_(std::move(replace)) {}
  int File() override { return kernel_->File(); }
  Result<size_t> Read(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes, size_t offset) override {
    return kernel_->Read(buffers, sizes, offset);
  }
  Result<size_t> Write(std::span<const std::span<uint8_t>> buffers, size_t offset) override {
    (void)kernel_->Write(buffers, offset);
    // This adds the next device from inside this device's own Write, which works because the
    // middle device holds no device lock while writing.
    replace_();
    // kClosed tells the middle device that the device was closed under it, which leads to another
    // try; the caller should not see this failure.
    return Fail(Error("file already closed", ErrorCode::kClosed));
  }
  Result<int> MTU() override { return kernel_->MTU(); }
  Result<std::string> Name() override { return kernel_->Name(); }
  wireguard::TunEvents& Events() override { return kernel_->Events(); }
  Status Close() override { return kernel_->Close(); }
  size_t BatchSize() const override { return kernel_->BatchSize(); }

 private:
  std::unique_ptr<wireguard::TunDevice> kernel_;
  std::function<void()> replace_;
};

// The write retried on the next device carries the packets as they came: the
// kernel device's joined frame did not rewrite the first packet's headers.
TEST(MiddleDeviceTest, AWriteRetriedOnTheNextDeviceCarriesThePacketsAsTheyCame) {
  if (auto reason = korvel::testing::NamespaceTestsUnavailable()) GTEST_SKIP() << *reason;
  korvel::testing::TestNamespace ns;
  ASSERT_TRUE(ns.ok());
  ns.Run([] {
    auto kernel = wireguard::CreateTUN("kretry0", 1500);
    ASSERT_TRUE(kernel) << kernel.error().What();
    MiddleDevice dev;
    auto next = std::make_unique<FakeTun>();
    FakeTun* next_tun = next.get();
    // The callback moves next away, so it can serve for one replacement. next_tun is taken
    // beforehand to reach the fake afterwards.
    dev.AddDevice(std::make_unique<ReplacedWhileWriting>(std::move(*kernel), [&] { dev.AddDevice(std::move(next)); }));
    // Each sequence number is the previous one plus 1360, so the segments follow on without a gap
    // and the kernel device can join them.
    const std::vector<Bytes> segments = {TCPSegment(1000, 1360), TCPSegment(2360, 1360), TCPSegment(3720, 1360)};
    Writes writes(segments);
    auto written = dev.Write(writes.spans, 16);
    ASSERT_TRUE(written) << written.error().What();
    EXPECT_EQ(*written, segments.size());
    // Whole packets are compared, so a length or checksum changed by the joining would fail here
    // even with the payload intact.
    EXPECT_EQ(next_tun->Written(), segments);
  });
}

}  // namespace
}  // namespace korvel::engine::device
