// One ICMP echo through the probe stack: the exit-node check, and the
// in-tunnel testers' fallback when their UDP echo gets no answer.
#pragma once

#include <chrono>
#include <string>

#include "engine/peers/monitor/probe_stack.h"
#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::engine::peers::monitor {

// An echo request (identifier from the endpoint, sequence 1, data
// "korvelping") from local to destination, both bare IPv4 addresses the
// stack owns or routes. The round-trip time, or an error: "ping to %s timed
// out" after timeout, the context's error when it ends first.
Result<std::chrono::nanoseconds> PingFrom(const ProbeStack* stack, const task::Context& ctx,
                                          const std::string& destination, const std::string& local,
                                          std::chrono::nanoseconds timeout);

}  // namespace korvel::engine::peers::monitor
