#include "lib/wireguard/udp_segment.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/fsutil/unique_fd.h"

namespace korvel::wireguard {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> Datagrams(const std::vector<size_t>& sizes) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < sizes.size(); ++i) out.emplace_back(sizes[i], static_cast<uint8_t>(i + 1));
  return out;
}

std::vector<std::span<const uint8_t>> Spans(const std::vector<Bytes>& datagrams) {
  return {datagrams.begin(), datagrams.end()};
}

TEST(SegmentedBatchTest, RunsOfEqualSizesShareAMessage) {
  struct Case {
    std::string name;
    std::vector<size_t> sizes;
    bool segment;
    std::vector<size_t> messages;  // datagrams per message
  };
  std::vector<size_t> many(70, 100);
  std::vector<size_t> large(50, 1452 * 2);
  const std::vector<Case> cases = {
      {"equal", {1452, 1452, 1452}, true, {3}},
      {"a shorter one closes the run", {1452, 1452, 600, 1452, 1452}, true, {3, 2}},
      {"a longer one starts a new run", {600, 1452, 1452}, true, {1, 2}},
      {"segmentation off", {1452, 1452, 1452}, false, {1, 1, 1}},
      {"at most 64 datagrams", many, true, {64, 6}},
      {"at most 64 KiB", large, true, {22, 22, 6}},
      {"empty datagrams go alone", {0, 0, 32}, true, {1, 1, 1}},
      {"nothing", {}, true, {}},
  };
  SegmentedBatch batch;
  sockaddr_storage address{};
  for (const Case& c : cases) {
    const auto datagrams = Datagrams(c.sizes);
    const auto spans = Spans(datagrams);
    batch.Plan(spans, address, sizeof(sockaddr_in), c.segment);
    EXPECT_EQ(batch.MessageSizes(), c.messages) << c.name;
  }
}

// A receiving socket and a sending one on loopback, and whether the sender
// may segment.
struct Loopback {
  fsutil::UniqueFd receiver{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  fsutil::UniqueFd sender{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  sockaddr_storage address{};  // the receiver's
  socklen_t address_length = sizeof(sockaddr_in);
  UdpSegmentation segmentation;

  bool Open() {
    if (!receiver || !sender) return false;
    const int buffer = 4 << 20;
    ::setsockopt(receiver.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof in;
    if (::bind(receiver.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
        ::getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&in), &length) != 0) {
      return false;
    }
    std::memcpy(&address, &in, sizeof in);
    segmentation.Probe(sender.get());
    return true;
  }
};

// Over loopback the kernel cuts segmented messages back into the datagrams
// that were planned: same sizes, same bytes, same order.
TEST(SegmentedBatchTest, DatagramsArriveAsSent) {
  Loopback loop;
  ASSERT_TRUE(loop.Open());
  if (!loop.segmentation.enabled()) GTEST_SKIP() << "the kernel has no UDP_SEGMENT";
  std::vector<size_t> sizes(40, 1452);
  sizes.push_back(77);
  sizes.push_back(148);
  sizes.push_back(148);
  const auto datagrams = Datagrams(sizes);
  const auto spans = Spans(datagrams);
  SegmentedBatch batch;
  batch.Plan(spans, loop.address, loop.address_length, true);
  ASSERT_EQ(batch.MessageSizes(), (std::vector<size_t>{41, 2}));
  ASSERT_TRUE(batch.Send(loop.sender.get(), 0, loop.segmentation, [] { return false; }));
  EXPECT_TRUE(loop.segmentation.enabled());
  for (size_t i = 0; i < datagrams.size(); ++i) {
    pollfd fd{loop.receiver.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&fd, 1, 10000), 1) << "datagram " << i;
    Bytes got(65536);
    const ssize_t n = ::recv(loop.receiver.get(), got.data(), got.size(), 0);
    ASSERT_GE(n, 0);
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, datagrams[i]) << "datagram " << i;
  }
}

// Segmented sends read back coalesced come out as the datagrams that were
// sent, in order and with their sender, also when the buffers run out in the
// middle of a message; a datagram too large for its buffer is dropped alone.
TEST(CoalescedReadsTest, CutsMessagesBackIntoTheDatagramsSent) {
  Loopback loop;
  ASSERT_TRUE(loop.Open());
  if (!loop.segmentation.enabled()) GTEST_SKIP() << "the kernel has no UDP_SEGMENT";
  if (!CoalescedReads::Enable(loop.receiver.get())) GTEST_SKIP() << "the kernel has no UDP_GRO";
  constexpr size_t kBufferSize = 2000;
  std::vector<size_t> sizes(40, 1452);
  sizes.push_back(77);
  for (size_t size : {148, 148, 148, 3000, 100, 100}) sizes.push_back(size);
  const auto datagrams = Datagrams(sizes);
  const auto spans = Spans(datagrams);
  SegmentedBatch batch;
  batch.Plan(spans, loop.address, loop.address_length, true);
  ASSERT_TRUE(batch.Send(loop.sender.get(), 0, loop.segmentation, [] { return false; }));
  std::vector<Bytes> expected;
  for (const Bytes& datagram : datagrams) {
    if (datagram.size() <= kBufferSize) expected.push_back(datagram);
  }
  sockaddr_in sender{};
  socklen_t length = sizeof sender;
  ASSERT_EQ(::getsockname(loop.sender.get(), reinterpret_cast<sockaddr*>(&sender), &length), 0);

  CoalescedReads reads;
  std::vector<Bytes> got;
  std::vector<Bytes> storage(7, Bytes(kBufferSize));
  std::vector<std::span<uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<size_t> lengths(buffers.size());
  std::vector<Endpoint> endpoints(buffers.size());
  while (got.size() < expected.size()) {
    auto n = reads.Receive(loop.receiver.get(), buffers, lengths, endpoints);
    ASSERT_TRUE(n);
    if (*n == 0) {
      pollfd fd{loop.receiver.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&fd, 1, 10000), 1) << "after " << got.size() << " datagrams";
      continue;
    }
    for (size_t i = 0; i < *n; ++i) {
      got.emplace_back(storage[i].begin(), storage[i].begin() + static_cast<std::ptrdiff_t>(lengths[i]));
      EXPECT_EQ(endpoints[i].Port(), ntohs(sender.sin_port));
    }
  }
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(reads.Pending());
}

// More datagrams waiting than one read takes: a Receive with room for all of
// them reads on until the socket is empty, so a short batch tells the caller
// nothing more is waiting, and the next call finds none. A unix datagram pair
// queues each write at once, so what waits is known.
TEST(CoalescedReadsTest, ReadsOnUntilTheBuffersAreFullOrNothingWaits) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  fsutil::UniqueFd receiver(pair[0]), sender(pair[1]);
  const size_t waiting = CoalescedReads::kMessages + 4;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < waiting; ++i) sizes.push_back(100 + i);
  const auto datagrams = Datagrams(sizes);
  for (const Bytes& datagram : datagrams) {
    ASSERT_EQ(::send(sender.get(), datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
  }

  CoalescedReads reads;
  std::vector<Bytes> storage(2 * CoalescedReads::kMessages, Bytes(2000));
  std::vector<std::span<uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<size_t> lengths(buffers.size());
  std::vector<Endpoint> endpoints(buffers.size());
  auto n = reads.Receive(receiver.get(), buffers, lengths, endpoints);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, waiting);
  for (size_t i = 0; i < waiting; ++i) {
    EXPECT_EQ(Bytes(storage[i].begin(), storage[i].begin() + static_cast<std::ptrdiff_t>(lengths[i])), datagrams[i])
        << "datagram " << i;
  }
  n = reads.Receive(receiver.get(), buffers, lengths, endpoints);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

}  // namespace
}  // namespace korvel::wireguard
