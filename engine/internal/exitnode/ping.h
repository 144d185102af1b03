// The latency probe of the exit nodes that the control server offers while
// the engine registers: three timed HTTP requests to each node's "/ping",
// one after another, with a few nodes probed side by side.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "engine/internal/exitnode/exit_node.h"
#include "lib/task/context.h"

namespace korvel::engine::internal::exitnode {

struct PingOptions {
  // Per request: connecting, TLS, sending and the reply's headers.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(5)};
  // Nodes probed at once, the others queued in list order: the threads
  // stay few however many nodes are offered. A node that never answers
  // takes three time-outs; a newer offer cancels a probe that still runs.
  size_t concurrency = 4;
};

// "host:port" -> "http://host:port/ping"; an address ending in "/ping" is kept.
std::string ProbeAddress(const std::string& endpoint);

// Drops the last previously connected result when another result measured a
// latency above 0 without error; the others keep their order.
void ExcludePreviouslyConnected(std::vector<ExitNodePingResult>& results);

// One result per candidate, in the order of the list; never fails. A single
// candidate, or a preferred endpoint, is chosen without a request. With
// exclude_previous the previously connected candidate is dropped when
// another one measured a latency. A cancelled context ends the probe early:
// the remaining attempts fail with the context's error. Nodes are probed on
// threads of their own, or here when the system refuses every thread.
std::vector<ExitNodePingResult> PingExitNodes(const task::Context& ctx, const std::vector<ExitNode>& nodes,
                                              const std::string& preferred_endpoint, bool exclude_previous,
                                              const PingOptions& options = {});

}  // namespace korvel::engine::internal::exitnode
