/*
 * Moves packets between a test and the device through in-memory queues, and builds and reads the
 * UDP packets used for it. Injected packets wait in one queue until Read copies them out, and
 * Write fills a second queue for the test. On the network side, Send hands each buffer to Deliver,
 * which finds the target's inbox by address and port, runs the filter and pushes the datagram; the
 * receive function made by Open pops it.
 */
#include "lib/wireguard/testing/channel.h"

#include <algorithm>
#include <utility>
#include <cstring>

namespace korvel::wireguard::testing {

ChannelTun::ChannelTun(std::string name, int mtu, size_t batch_size)
    : name_(std::move(name)), batch_size_(batch_size), mtu_(mtu) {
  events_.TryPush(TunEvent::kUp);
}

void ChannelTun::SetMtu(int mtu) {
  // The value is stored before the event is queued, so a reader that reacts to the event by
  // calling MTU gets the new one.
  mtu_ = mtu;
  events_.TryPush(TunEvent::kMtuUpdate);
}

// Blocks for the first packet only, then takes what is already queued, one per buffer. A count
// below buffers.size() therefore means that the queue ran empty.
Result<size_t> ChannelTun::Read(std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes, size_t offset) {
  if (closed_) return Fail(MakeError("file already closed", ErrorCode::kClosed));
  auto first = to_device_.Pop();
  if (!first) return Fail(MakeError("file already closed", ErrorCode::kClosed));
  size_t count = 0;
  std::optional<Bytes> packet = std::move(first);
  while (packet && count < buffers.size()) {
    // A packet that does not fit behind offset is dropped and its buffer is used for the next one,
    // so the result can be 0.
    if (packet->size() + offset <= buffers[count].size()) {
      std::memcpy(buffers[count].data() + offset, packet->data(), packet->size());
      sizes[count] = packet->size();
      ++count;
    }
    packet = count < buffers.size() ? to_device_.Pop(std::chrono::milliseconds(0)) : std::nullopt;
  }
  // A packet is still in hand here only when buffers is empty, since the loop stops popping once
  // the last buffer is filled.
  if (packet) to_device_.Push(std::move(*packet));
  return count;
}

Result<size_t> ChannelTun::Write(std::span<const std::span<uint8_t>> buffers, size_t offset) {
  if (closed_) return Fail(MakeError("file already closed", ErrorCode::kClosed));
  for (auto buffer : buffers) {
    // The first offset bytes are header room and are cut off. A buffer with nothing behind them is
    // skipped but still counted in the result.
    if (buffer.size() > offset) from_device_.Push(Bytes(buffer.begin() + static_cast<ptrdiff_t>(offset), buffer.end()));
  }
  return buffers.size();
}

Result<int> ChannelTun::MTU() { return mtu_.load(); }

Status ChannelTun::Close() {
  if (closed_.exchange(true)) return {};
  // Wakes a Read blocked in Pop. from_device_ stays open, so the test can still collect packets
  // written earlier.
  to_device_.Close();
  events_.Close();
  return {};
}

std::shared_ptr<ChannelBind> ChannelNetwork::NewBind(IpAddress address) {
  return std::make_shared<ChannelBind>(shared_from_this(), address);
}

void ChannelNetwork::SetFilter(Filter filter) {
  std::unique_lock lock(mu_);
  std::shared_ptr<const Filter> replaced =
      std::exchange(filter_, filter ? std::make_shared<const Filter>(std::move(filter)) : nullptr);
  // Each Deliver under way holds its own reference, so a count of 1 means that none is left, and
  // new ones already pick up the new filter. A filter must not call SetFilter itself: its own
  // running call would keep the count above 1 forever.
  filter_returned_.wait(lock, [&] { return replaced == nullptr || replaced.use_count() == 1; });
}

Result<uint16_t> ChannelNetwork::Attach(const IpAddress& address, uint16_t port,
                                        std::shared_ptr<Channel<Datagram>> inbox) {
  std::lock_guard lock(mu_);
  if (port == 0) {
    while (binds_.contains({address, next_port_})) ++next_port_;
    // The number moves on after each use, so a port just released is not handed straight to the
    // next bind.
    port = next_port_++;
  } else if (binds_.contains({address, port})) {
    return Fail(Wrap(ErrnoError(EADDRINUSE), "failed to bind"));
  }
  binds_[{address, port}] = Attached{std::move(inbox)};
  return port;
}

void ChannelNetwork::Detach(const Endpoint& endpoint) {
  std::lock_guard lock(mu_);
  binds_.erase({endpoint.Address(), endpoint.Port()});
}

Status ChannelNetwork::Deliver(const Endpoint& from, const Endpoint& to, Bytes datagram) {
  std::shared_ptr<Channel<Datagram>> inbox;
  std::shared_ptr<const Filter> filter;
  {
    std::lock_guard lock(mu_);
    filter = filter_;
    auto it = binds_.find({to.Address(), to.Port()});
    if (it != binds_.end()) inbox = it->second.inbox;
  }
  if (filter) {
    // Runs without mu_, so a filter may itself send through the network, and a slow one does not
    // hold up other senders.
    const bool pass = (*filter)(from, to, datagram);
    {
      std::lock_guard lock(mu_);
      // The reference is dropped under mu_ because SetFilter checks the count under it; otherwise
      // the drop and its notification could fall between that check and the wait, and the wake-up
      // would be lost.
      filter.reset();
    }
    filter_returned_.notify_all();
    if (!pass) return {};
  }
  // With no bind at the target the datagram vanishes and the sender still gets success, as with
  // UDP.
  if (inbox) inbox->Push(Datagram{std::move(datagram), from});
  return {};
}

ChannelBind::ChannelBind(std::shared_ptr<ChannelNetwork> network, IpAddress address)
    : network_(std::move(network)), address_(address) {}

ChannelBind::~ChannelBind() { Close(); }

Result<Bind::Opened> ChannelBind::Open(uint16_t port) {
  auto inbox = std::make_shared<Channel<Datagram>>();
  auto actual = network_->Attach(address_, port, inbox);
  if (!actual) return Fail(actual.error());
  {
    std::lock_guard lock(mu_);
    inbox_ = inbox;
    local_ = Endpoint(address_, *actual);
  }
  Opened opened;
  opened.port = *actual;
  opened.receivers.push_back(
      [inbox](std::span<const std::span<uint8_t>> buffers, std::span<size_t> sizes,
              std::span<Endpoint> endpoints) -> Result<size_t> {
        auto first = inbox->Pop();
        // Datagrams queued before Close are still handed out; the error comes once the closed
        // inbox is empty.
        if (!first) return Fail(MakeError("use of closed network connection", ErrorCode::kClosed));
        size_t count = 0;
        std::optional<Datagram> datagram = std::move(first);
        while (datagram && count < buffers.size()) {
          if (datagram->data.size() <= buffers[count].size()) {
            std::memcpy(buffers[count].data(), datagram->data.data(), datagram->data.size());
            sizes[count] = datagram->data.size();
            endpoints[count] = datagram->from;
            ++count;
          }
          datagram = count < buffers.size() ? inbox->Pop(std::chrono::milliseconds(0)) : std::nullopt;
        }
        if (datagram) inbox->Push(std::move(*datagram));
        return count;
      });
  return opened;
}

Status ChannelBind::Close() {
  std::shared_ptr<Channel<Datagram>> inbox;
  Endpoint local;
  {
    std::lock_guard lock(mu_);
    // Moving the inbox out leaves null behind, so a second Close, such as the destructor's, does
    // nothing. The endpoint is copied before it is cleared because Detach needs it.
    inbox = std::move(inbox_);
    local = local_;
    local_ = Endpoint();
  }
  if (inbox) {
    network_->Detach(local);
    inbox->Close();
  }
  return {};
}

Status ChannelBind::Send(std::span<const std::span<const uint8_t>> buffers, const Endpoint& endpoint) {
  // Read once, so the whole batch carries one source endpoint even if Close runs meanwhile.
  Endpoint local = LocalEndpoint();
  if (!local.IsValid()) return Fail(MakeError("use of closed network connection", ErrorCode::kClosed));
  for (auto buffer : buffers) {
    if (auto status = network_->Deliver(local, endpoint, Bytes(buffer.begin(), buffer.end())); !status) return status;
  }
  return {};
}

Endpoint ChannelBind::LocalEndpoint() const {
  std::lock_guard lock(mu_);
  return local_;
}

namespace {

// The Internet checksum: big-endian 16-bit words are added, an odd last byte counts as a high
// half, and carries are folded back in. For example, a sum of 0x1fffe folds to 0xffff, and its
// complement is 0.
uint16_t Checksum(const uint8_t* data, size_t length, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < length; i += 2) sum += uint32_t{data[i]} << 8 | data[i + 1];
  if (length & 1) sum += uint32_t{data[length - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void PutUdp(uint8_t* udp, std::string_view payload) {
  const size_t length = 8 + payload.size();
  udp[0] = 0x30;
  udp[1] = 0x39;  // source port 12345
  udp[2] = 0x00;
  udp[3] = 0x35;  // destination port 53
  udp[4] = static_cast<uint8_t>(length >> 8);
  udp[5] = static_cast<uint8_t>(length);
  udp[6] = udp[7] = 0;  // no checksum: the tests only carry the bytes
  std::memcpy(udp + 8, payload.data(), payload.size());
}

}  // namespace

Bytes MakeIpv4Udp(const IpAddress& source, const IpAddress& destination, std::string_view payload) {
  const size_t total = 20 + 8 + payload.size();
  Bytes packet(total, 0);
  packet[0] = 0x45;
  packet[2] = static_cast<uint8_t>(total >> 8);
  packet[3] = static_cast<uint8_t>(total);
  packet[8] = 64;
  packet[9] = 17;
  std::memcpy(&packet[12], source.Bytes().data(), 4);
  std::memcpy(&packet[16], destination.Bytes().data(), 4);
  // Bytes 10 and 11, the checksum field, must still be zero while the header is summed.
  const uint16_t checksum = Checksum(packet.data(), 20);
  packet[10] = static_cast<uint8_t>(checksum >> 8);
  packet[11] = static_cast<uint8_t>(checksum);
  PutUdp(&packet[20], payload);
  return packet;
}

Bytes MakeIpv6Udp(const IpAddress& source, const IpAddress& destination, std::string_view payload) {
  const size_t payload_length = 8 + payload.size();
  Bytes packet(40 + payload_length, 0);
  packet[0] = 0x60;
  // Unlike IPv4's total length, this field leaves out the 40-byte header: a 5-byte text gives 13
  // here in a 53-byte packet.
  packet[4] = static_cast<uint8_t>(payload_length >> 8);
  packet[5] = static_cast<uint8_t>(payload_length);
  packet[6] = 17;
  packet[7] = 64;
  std::memcpy(&packet[8], source.Bytes().data(), 16);
  std::memcpy(&packet[24], destination.Bytes().data(), 16);
  PutUdp(&packet[40], payload);
  return packet;
}

std::string UdpPayload(const Bytes& packet) {
  if (packet.empty()) return "";
  size_t header = 0;
  if (packet[0] >> 4 == 4 && packet.size() >= 28 && packet[9] == 17) header = 20;
  if (packet[0] >> 4 == 6 && packet.size() >= 48 && packet[6] == 17) header = 40;
  if (header == 0) return "";
  // The UDP length counts its own 8-byte header, hence the lower bound below. Bytes past that
  // length, such as padding, are left out of the result.
  const size_t length = size_t{packet[header + 4]} << 8 | packet[header + 5];
  if (length < 8 || header + length > packet.size()) return "";
  return std::string(packet.begin() + static_cast<ptrdiff_t>(header + 8),
                     packet.begin() + static_cast<ptrdiff_t>(header + length));
}

}  // namespace korvel::wireguard::testing
