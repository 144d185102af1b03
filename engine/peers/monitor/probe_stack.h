// The probe network stack of the path monitor: a private userspace IPv4 stack
// that owns the primary tunnel address (and, while an exit node is set, the exit
// node's tunnel address) and is not attached to the host.
//
// What it sends goes to the middle device as if read from the TUN interface, so
// WireGuard carries it like any user packet. Of what WireGuard delivers, the
// stack's rule takes only packets that match the full tuple of one of its open
// endpoints (UDP: source address and port, and the local port; ICMP: echo reply
// from the endpoint's remote address with its identifier); everything else goes
// on to the TUN interface untouched. Local ports are reserved on the host (see
// lib/netstack/port_allocator.h), so no host program loses datagrams to a probe.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "engine/device/middle_device.h"
#include "lib/errors/errors.h"
#include "lib/netstack/stack.h"
#include "lib/task/group.h"

namespace korvel::engine::peers::monitor {

inline constexpr netstack::NICID kProbeNIC = 1;

struct ProbeStackOptions {
  size_t queue_size = 256;
  uint32_t mtu = 1420;
};

class ProbeStack : public std::enable_shared_from_this<ProbeStack> {
  struct Private {};

 public:
  static std::shared_ptr<ProbeStack> New(std::shared_ptr<device::MiddleDevice> middle,
                                         ProbeStackOptions options = {});
  ProbeStack(Private, std::shared_ptr<device::MiddleDevice> middle, ProbeStackOptions options);
  ~ProbeStack();
  ProbeStack(const ProbeStack&) = delete;
  ProbeStack& operator=(const ProbeStack&) = delete;

  // Builds the stack on local_ip (a bare IPv4 address), registers the rule for it
  // on the middle device and starts the packet sender. Called once.
  Status Init(const std::string& local_ip);

  // A further address of the stack (a bare IPv4 address, with prefix length
  // 32) and the stack's rule for it, after any rule others have for it.
  // Returns the rule's handle, for RemoveAddress.
  Result<device::RuleHandle> AddAddress(const std::string& ip);
  // Removes the rule by its handle (never another owner's rule of the same
  // address) and the address.
  void RemoveAddress(const std::string& ip, device::RuleHandle rule);

  // The rule handler for an address the stack owns: true when the packet was
  // taken into the stack.
  bool HandlePacket(std::span<uint8_t> packet);

  // A UDP connection from the local address to address ("host:port"; a host name
  // goes through the system resolver). The network argument is not used: the
  // connection is always UDP.
  Result<netstack::UDPEndpoint> Dial(std::string_view network, std::string_view address);

  // The stack, for the echoes of the exit-node monitor; null before Init and after
  // Close.
  std::shared_ptr<netstack::Stack> Stack() const;
  const std::string& LocalIP() const { return local_ip_; }

  // Stops the sender, closes the link and the stack; open endpoints then fail.
  // The middle-device rule stays and takes nothing. Idempotent.
  void Close();

 private:
  void RunPacketSender(const task::Context& ctx);
  device::RuleHandle AddRuleFor(const netstack::Address& address);

  const std::shared_ptr<device::MiddleDevice> middle_;
  const ProbeStackOptions options_;
  std::string local_ip_;  // written once by Init, before the stack is handed out
  std::shared_ptr<netstack::LinkEndpoint> ep_;
  task::TaskGroup sender_;
  mutable std::mutex stack_mu_;  // guards stack_; leaf lock, held only to read or swap it
  std::shared_ptr<netstack::Stack> stack_;
};

}  // namespace korvel::engine::peers::monitor
