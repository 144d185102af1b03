// The exit-node monitor of the path monitor: while an exit node is set, an
// ICMP echo from the client's address in the exit node's network to the exit
// node's server address, through the tunnel, every exitNodeInterval; the
// result becomes the local API's exit-node status.
#include "engine/internal/logger/logger.h"
#include "engine/peers/monitor/icmp_echo.h"
#include "engine/peers/monitor/peer_monitor.h"

namespace korvel::engine::peers::monitor {
namespace {

namespace logger = internal::logger;
using std::chrono::nanoseconds;

}  // namespace

// Swaps the target under exitNodeMu_, then stops the old task, moves the tunnel address on the
// probe stack and starts a new task. The two mutexes are taken one after the other, not nested,
// and neither is held during the stack calls.
void PeerMonitor::SetExitNode(const std::string& serverIP, const std::string& tunnelIP) {
  std::string oldTunnelIP;
  device::RuleHandle oldRule = 0;
  std::shared_ptr<task::TaskGroup> oldTask;
  // The guard lives only as long as this if statement, so mu_ is free again before exitNodeMu_ is
  // taken.
  if (std::lock_guard lock(mu_); closed_) return;
  {
    std::lock_guard lock(exitNodeMu_);
    if (exitNodeTask_ && exitNodeServerIP_ == serverIP && exitNodeTunnelIP_ == tunnelIP) return;
    oldTunnelIP = exitNodeTunnelIP_;
    oldTask = std::move(exitNodeTask_);
    exitNodeServerIP_ = serverIP;
    exitNodeTunnelIP_ = tunnelIP;
    // The rule belongs to the address: a change of server alone keeps both, and oldRule stays 0.
    if (oldTunnelIP != tunnelIP) oldRule = std::exchange(exitNodeRule_, 0);
  }
  // The replaced task sees its context end and stops after its current try.
  if (oldTask) oldTask->Stop();

  std::shared_ptr<ProbeStack> stack;
  std::string localIP;
  {
    std::lock_guard lock(mu_);
    stack = stack_;
    localIP = localIP_;
  }
  // The primary address is never removed here, even if the old exit node used it, because the
  // stack needs it for itself.
  if (!oldTunnelIP.empty() && oldTunnelIP != tunnelIP && oldTunnelIP != localIP && stack) {
    stack->RemoveAddress(oldTunnelIP, oldRule);
  }
  if (tunnelIP != oldTunnelIP && tunnelIP != localIP) {
    // The primary address is the stack's own, with its rule already there.
    Result<device::RuleHandle> rule = stack ? stack->AddAddress(tunnelIP) : Failf("netstack not initialized");
    if (!rule) {
      logger::Error("Failed to register exit node tunnel address {}: {}", tunnelIP, rule.error().What());
    } else {
      std::lock_guard lock(exitNodeMu_);
      exitNodeRule_ = *rule;
    }
  }
  logger::Info("Started exit node connectivity monitor for {} (via {})", serverIP, tunnelIP);

  auto task = std::make_shared<task::TaskGroup>();
  std::weak_ptr<PeerMonitor> weak = weak_from_this();
  // The task holds a weak reference until it starts, so a pending task does not keep the monitor
  // alive. Once it runs, self holds the monitor until RunExitNodeMonitor returns.
  task->Go([weak, serverIP, tunnelIP](const task::Context& ctx) {
    if (auto self = weak.lock()) self->RunExitNodeMonitor(ctx, serverIP, tunnelIP);
  });
  std::lock_guard lock(exitNodeMu_);
  // Another SetExitNode or ClearExitNode may have run since the swap above. The task is filed only
  // if the target is still this one and no other task has taken the place.
  if (exitNodeServerIP_ == serverIP && exitNodeTunnelIP_ == tunnelIP && !exitNodeTask_) {
    exitNodeTask_ = std::move(task);
  } else {
    // Replaced or cleared meanwhile.
    task->Stop();
  }
}

// Moves the whole exit node state out under the lock, so a second call finds no task and no
// address and leaves the stack alone.
void PeerMonitor::ClearExitNode() {
  std::string tunnelIP;
  device::RuleHandle rule = 0;
  std::shared_ptr<task::TaskGroup> task;
  {
    std::lock_guard lock(exitNodeMu_);
    task = std::move(exitNodeTask_);
    tunnelIP = std::exchange(exitNodeTunnelIP_, "");
    exitNodeServerIP_.clear();
    rule = std::exchange(exitNodeRule_, 0);
  }
  if (task) task->Stop();
  if (!tunnelIP.empty()) {
    std::shared_ptr<ProbeStack> stack;
    std::string localIP;
    {
      std::lock_guard lock(mu_);
      stack = stack_;
      localIP = localIP_;
    }
    // As in SetExitNode, the primary address stays on the stack.
    if (tunnelIP != localIP && stack) stack->RemoveAddress(tunnelIP, rule);
  }
  if (apiServer_) apiServer_->ClearExitNodeStatus();
  logger::Info("Stopped exit node connectivity monitor");
}

void PeerMonitor::RunExitNodeMonitor(const task::Context& ctx, const std::string& serverIP,
                                     const std::string& tunnelIP) {
  auto next = std::chrono::steady_clock::now();
  while (!ctx.Done()) {
    CheckExitNode(ctx, serverIP, tunnelIP);
    // A ticker: a tick missed during a long check starts the next one at once.
    next += options_.exitNodeInterval;
    // Limits how much is caught up. With a 5 s interval and a check that ends at 8 s, next stays
    // at 5 s and the following check starts at once, with the one after it due at 10 s. If the
    // check ends at 12 s, next is more than an interval behind and restarts from 12 s, so missed
    // ticks do not pile up.
    if (const auto now = std::chrono::steady_clock::now(); next < now - options_.exitNodeInterval) next = now;
    if (ctx.WaitUntil(next)) return;
  }
}

// The first reply settles the status. The node is reported as down only after every attempt has
// failed: with 3 attempts of 2 s each, a silent node takes about 6 s.
void PeerMonitor::CheckExitNode(const task::Context& ctx, const std::string& serverIP, const std::string& tunnelIP) {
  for (int attempt = 1; attempt <= options_.exitNodePingAttempts; ++attempt) {
    Result<nanoseconds> rtt = PingExitNode(ctx, serverIP, tunnelIP, options_.exitNodePingTimeout);
    if (rtt) {
      if (apiServer_) apiServer_->SetExitNodeStatus(true, *rtt, serverIP);
      return;
    }
    logger::Debug("Exit node ping attempt {}/{} to {} failed: {}", attempt, options_.exitNodePingAttempts, serverIP,
                  rtt.error().What());
    // A cancelled check leaves without a status, so a task being replaced does not report its
    // interrupted ping as a node that is down.
    if (ctx.Done()) return;
  }
  if (apiServer_) apiServer_->SetExitNodeStatus(false, nanoseconds::zero(), serverIP);
}

Result<nanoseconds> PeerMonitor::PingExitNode(const task::Context& ctx, const std::string& destination,
                                              const std::string& local, nanoseconds timeout) {
  // The copied pointer keeps the stack alive through the ping, which waits without holding mu_.
  std::shared_ptr<ProbeStack> stack;
  {
    std::lock_guard lock(mu_);
    stack = stack_;
  }
  return PingFrom(stack.get(), ctx, destination, local, timeout);
}

// Reads address and stack under one lock so that they match. Unlike PingExitNode it does not wait
// for the reply, which goes to onReply.
Result<EchoHandle> PeerMonitor::PingTunnelIP(const std::string& destination, EchoReply onReply) {
  std::string local;
  std::shared_ptr<ProbeStack> stack;
  {
    std::lock_guard lock(mu_);
    local = localIP_;
    stack = stack_;
  }
  if (local.empty()) return Failf("local tunnel IP not initialized");
  return SendEcho(stack.get(), destination, local, std::move(onReply));
}

}  // namespace korvel::engine::peers::monitor
