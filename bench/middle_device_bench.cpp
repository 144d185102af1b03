// Packets per second through a TUN read/write loop, either on the bare kernel
// TUN device or through the middle device with ten rules installed. Driven by
// bench/middle_device.sh, which runs it as root in a fresh network namespace.
//
//   middle_device_bench bare|middle [seconds] [payload bytes]
//
// A sender floods UDP datagrams from 198.18.0.1 to 198.18.0.2, which the kernel
// routes into the TUN interface. The loop, standing in for WireGuard, reads each
// packet, swaps its addresses and ports (the checksums stay valid) and writes it
// back, so the kernel delivers it to the sender's own socket. The figure is the
// number of packets the loop moved per second; a receiver drains the socket and
// its count shows the packets really came back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/device/middle_device.h"
#include "engine/internal/logger/logger.h"
#include "engine/internal/network/netlink.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/wireguard/tun.h"

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

constexpr const char* kInterface = "kbench0";
constexpr uint16_t kPort = 40000;
constexpr size_t kOffset = 16;
constexpr size_t kBatch = 32;
constexpr int kMtu = 1500;

int Usage() {
  std::fprintf(stderr, "usage: middle_device_bench bare|middle [seconds] [payload bytes]\n");
  return 2;
}

sockaddr_in V4Socket(const char* address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  return sa;
}

// The kernel adds no route for the address's subnet (the engine routes it
// itself, through its route checks), so the loop routes it as the engine does.
Status ConfigureInterface() {
  namespace netlink = engine::internal::network::netlink;
  const auto address = *netstack::Prefix::Parse("198.18.0.1/24");
  auto index = netlink::LinkIndexByName(kInterface);
  if (!index) return Fail(index.error());
  if (auto added = netlink::AddAddress(*index, address); !added) return added;
  if (auto up = netlink::SetLinkUp(*index); !up) return up;
  return netlink::AddRoute({.destination = address.Masked(), .link_index = *index});
}

// Turns a packet towards 198.18.0.2 into its answer: addresses and ports swap
// places, which leaves the IP and UDP checksums as they are.
void Reflect(std::span<uint8_t> packet) {
  if (packet.size() < 28 || packet[0] != 0x45) return;
  std::swap_ranges(packet.begin() + 12, packet.begin() + 16, packet.begin() + 16);
  std::swap_ranges(packet.begin() + 20, packet.begin() + 22, packet.begin() + 22);
}

// Ten rules of the kind the engine installs: eight for other addresses, and one
// each for the loop's two destinations that look at the packet and pass it on.
// The matching ones come last, so every packet walks the whole list.
void InstallRules(engine::device::MiddleDevice& middle) {
  for (int i = 1; i <= 8; ++i) {
    auto address = netstack::Address::V4({198, 18, 1, static_cast<uint8_t>(i)});
    middle.AddRule(address, [](std::span<uint8_t>) { return true; });
  }
  auto passes = [](std::span<uint8_t> packet) { return packet[9] == 1; };  // ICMP only; the flood is UDP
  middle.AddRule(*netstack::Address::Parse("198.18.0.2"), passes, engine::device::Direction::kOutbound);
  middle.AddRule(*netstack::Address::Parse("198.18.0.1"), passes, engine::device::Direction::kInbound);
}

void Flood(int fd, size_t payload, const std::atomic<bool>& stop) {
  sockaddr_in to = V4Socket("198.18.0.2", 9);
  std::vector<uint8_t> data(payload, 0x5a);
  iovec iov{data.data(), data.size()};
  std::vector<mmsghdr> messages(kBatch);
  for (auto& m : messages) {
    m.msg_hdr.msg_name = &to;
    m.msg_hdr.msg_namelen = sizeof to;
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  // A full transmit queue of the TUN interface drops or refuses datagrams; the
  // flood only has to keep the loop busy.
  while (!stop.load(std::memory_order_relaxed)) (void)::sendmmsg(fd, messages.data(), kBatch, 0);
}

void Drain(int fd, std::atomic<uint64_t>& received, const std::atomic<bool>& stop) {
  std::vector<std::vector<uint8_t>> storage(kBatch, std::vector<uint8_t>(2048));
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> messages(kBatch);
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i] = {storage[i].data(), storage[i].size()};
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  while (!stop.load(std::memory_order_relaxed)) {
    int n = ::recvmmsg(fd, messages.data(), kBatch, 0, nullptr);  // the receive time-out ends a wait
    if (n > 0) received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
}

// Reads and writes back until the device closes, counting packets moved.
// Offers as many buffers per read as the device's batch size, as WireGuard
// does: the middle device drops what a read brings beyond the caller's buffers.
void Loop(wireguard::TunDevice& device, std::atomic<uint64_t>& moved) {
  const size_t batch = device.BatchSize();
  std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(kOffset + 2048));
  std::vector<std::span<uint8_t>> spans(storage.begin(), storage.end());
  std::vector<size_t> sizes(batch);
  std::vector<std::span<uint8_t>> packets;
  while (true) {
    auto n = device.Read(spans, sizes, kOffset);
    if (!n) return;
    packets.clear();
    for (size_t i = 0; i < *n; ++i) {
      Reflect(spans[i].subspan(kOffset, sizes[i]));
      packets.push_back(spans[i].first(kOffset + sizes[i]));
    }
    if (packets.empty()) continue;
    if (!device.Write(packets, kOffset)) return;
    moved.fetch_add(packets.size(), std::memory_order_relaxed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view mode = argv[1];
  if (mode != "bare" && mode != "middle") return Usage();
  const double seconds = argc > 2 ? std::stod(argv[2]) : 3.0;
  const size_t payload = argc > 3 ? std::stoul(argv[3]) : 64;
  engine::internal::logger::GetLogger().SetLevel(engine::internal::logger::LogLevel::kWarn);

  auto tun = wireguard::CreateTUN(kInterface, kMtu);
  if (!tun) {
    std::fprintf(stderr, "%s\n", tun.error().What().c_str());
    return 1;
  }
  if (auto configured = ConfigureInterface(); !configured) {
    std::fprintf(stderr, "failed to configure %s: %s\n", kInterface, configured.error().What().c_str());
    return 1;
  }
  std::shared_ptr<wireguard::TunDevice> device;
  if (mode == "middle") {
    auto middle = engine::device::MiddleDevice::NewMiddleDevice(std::move(*tun));
    InstallRules(*middle);
    device = std::move(middle);
  } else {
    device = std::move(*tun);
  }

  fsutil::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in local = V4Socket("198.18.0.1", kPort);
  if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("failed to bind the flood socket");
    return 1;
  }
  int buffer = 4 << 20;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  timeval wait{0, 200000};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> moved{0};
  std::atomic<uint64_t> received{0};
  std::thread loop([&] { Loop(*device, moved); });
  std::thread drain([&] { Drain(socket.get(), received, stop); });
  std::thread flood([&] { Flood(socket.get(), payload, stop); });

  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
  const uint64_t moved_before = moved.load();
  const uint64_t received_before = received.load();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t moved_count = moved.load() - moved_before;
  const uint64_t received_count = received.load() - received_before;

  stop = true;
  flood.join();
  (void)device->Close();
  loop.join();
  drain.join();

  std::printf("%s: %.0f packets/s moved, %.0f packets/s received\n", std::string(mode).c_str(),
              static_cast<double>(moved_count) / elapsed, static_cast<double>(received_count) / elapsed);
  if (received_count == 0) {
    std::fprintf(stderr, "no packet came back through the loop\n");
    return 1;
  }
  return 0;
}
