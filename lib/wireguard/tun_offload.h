// Segmentation offloads of the kernel TUN device (IFF_VNET_HDR): every frame
// read or written starts with a virtio-net header, and one frame may carry a
// TCP or UDP "super-packet" of up to 64 KiB that the kernel did not cut into
// MTU-sized packets (GSO), or that it will cut itself (GRO on our side).
//
// The device above sees single packets only: a read super-packet is split into
// the packets the kernel would have sent without offloads (full checksums),
// and the packets of one TCP flow in a write batch are joined into
// super-packets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/errors/errors.h"

namespace korvel::wireguard::offload {

// struct virtio_net_hdr (linux/virtio_net.h), in the host's byte order as TUN
// uses it without TUNSETVNETLE/BE.
inline constexpr size_t kVirtioNetHdrSize = 10;
inline constexpr uint8_t kNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcpV4 = 1;
inline constexpr uint8_t kGsoTcpV6 = 4;
inline constexpr uint8_t kGsoUdpL4 = 5;
inline constexpr uint8_t kGsoEcn = 0x80;

struct VirtioNetHdr {
  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;

  static VirtioNetHdr Decode(std::span<const uint8_t, kVirtioNetHdrSize> bytes);
  void Encode(std::span<uint8_t, kVirtioNetHdrSize> bytes) const;
};

// The packets one read frame stands for. Checks the layout once; Write then
// cannot read outside the frame.
class Segments {
 public:
  // frame: the header and the packet behind it, as read. Errors name what is
  // malformed ("bad GSO frame: ...").
  static Result<Segments> Parse(std::span<const uint8_t> frame);

  size_t Count() const { return count_; }
  // The length of packet index.
  size_t Length(size_t index) const;
  // Writes packet index (< Count()) into out, which holds at least
  // Length(index) bytes, with its IP and TCP/UDP checksums complete; returns
  // the length.
  size_t Write(size_t index, std::span<uint8_t> out) const;

 private:
  std::span<const uint8_t> packet_;
  VirtioNetHdr hdr_;
  size_t l4_ = 0;       // offset of the TCP/UDP header
  size_t headers_ = 0;  // IP and TCP/UDP header bytes copied into each packet
  size_t segment_ = 0;  // payload bytes per packet (the last may hold fewer)
  size_t count_ = 1;
  uint32_t ip_sum_ = 0;         // IPv4 header words but length, ID and checksum
  uint32_t transport_sum_ = 0;  // pseudo-header and transport words every packet shares
};

// The most IP and TCP header bytes a joined frame starts with: IPv6 (a joined
// IPv4 packet has no options) and the longest TCP header.
inline constexpr size_t kMaxJoinedHeaders = 40 + 60;

// A packet to write: either one packet of the batch as it is, or several
// consecutive packets of one flow joined: `headers` (hdr.hdr_len bytes, the
// first packet's headers rewritten for the whole), then the data of each
// packet behind its own headers.
struct WriteFrame {
  VirtioNetHdr hdr;
  std::vector<size_t> packets;  // indices into the batch, in order
  std::array<uint8_t, kMaxJoinedHeaders> headers{};  // joined frames only
};

// What the kernel accepts in written frames (TUNSETOFFLOAD granted).
struct CoalesceOptions {
  bool tcp = false;  // TSO4 and TSO6 with CSUM
};

// Plans the frames for a batch of single packets: the packets of one TCP flow
// in order, which the kernel's GRO would join, share a frame whose headers
// are the first packet's with the lengths, IPv4 header checksum and the
// pseudo-header checksum the kernel completes. The packets themselves are
// never changed, so a write that fails can hand them on as they came. A
// flow's packets stay in their order. Packets whose checksum is wrong, or that
// carry anything beyond plain data (TCP flags other than ACK and a final PSH,
// IP options, fragments), and all UDP, are written alone; a packet whose
// window, urgent pointer, reserved bits or options differ from the first
// one's starts a frame of its own.
std::vector<WriteFrame> Coalesce(std::span<const std::span<const uint8_t>> packets, CoalesceOptions options);

}  // namespace korvel::wireguard::offload
