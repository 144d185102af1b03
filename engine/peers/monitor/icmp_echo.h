// ICMP echoes through the probe stack: the exit-node check, and the in-tunnel
// testers' fallback when their UDP echo gets no answer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "engine/peers/monitor/probe_stack.h"
#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::engine::peers::monitor {

// An echo in flight; dropping it closes its endpoint, and it ends.
using EchoHandle = std::shared_ptr<void>;
// The round-trip time of the echo's reply, or the error that ended it.
using EchoReply = std::function<void(Result<std::chrono::nanoseconds>)>;

// Sends an echo request (identifier from the endpoint, sequence 1, data
// "korvelping") from local to destination, both bare IPv4 addresses the
// stack owns or routes, and returns at once. onReply is called at most once,
// on the thread that delivers the reply or closes the stack, and must not
// block; there is no time-out but the caller's dropping the handle.
Result<EchoHandle> SendEcho(const ProbeStack* stack, const std::string& destination, const std::string& local,
                            EchoReply onReply);

// One echo, waited for: the round-trip time, or an error: "ping to %s timed
// out" after timeout, the context's error when it ends first.
Result<std::chrono::nanoseconds> PingFrom(const ProbeStack* stack, const task::Context& ctx,
                                          const std::string& destination, const std::string& local,
                                          std::chrono::nanoseconds timeout);

}  // namespace korvel::engine::peers::monitor
