/*
 * Measures how fast the offered exit nodes answer over HTTP. PingExitNodes either picks one node
 * without a request or runs Probe for each node in a task group; Probe averages the attempts made
 * by TimedGet, and Convert turns the outcome into the result sent back. Tasks share the vector of
 * results without a lock, because each one writes only its own slot and the vector is filled
 * before the first task starts.
 */
#include "engine/internal/exitnode/ping.h"

#include <algorithm>
#include <optional>

#include "engine/internal/logger/logger.h"
#include "engine/internal/network/route_guard.h"
#include "lib/http/http.h"
#include "lib/task/group.h"
#include "lib/text/quote.h"

namespace korvel::engine::internal::exitnode {

namespace {

constexpr int kAttempts = 3;

// Latency stays in nanoseconds until Convert, so the mean is taken before anything is truncated.
struct NodeResult {
  ExitNode Node;
  std::chrono::nanoseconds Latency{0};
  std::optional<Error> Err;
};

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
// Without the size check the subtraction would wrap for a short text and substr would throw.
bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The time until the reply's headers; any reply counts, whatever its status.
Result<std::chrono::nanoseconds> TimedGet(const task::Context& ctx, const std::string& url,
                                          const PingOptions& options) {
  using Clock = std::chrono::steady_clock;
  http::Request request;
  request.url = url;
  request.connect_timeout = options.request_timeout;
  request.timeout = options.request_timeout;
  // A ping through the tunnel would measure the tunnel, and loop there.
  request.check_address = network::CheckDestination;
  std::optional<Clock::time_point> replied;
  request.on_headers = [&](long, const http::Headers&) { replied = Clock::now(); };
  // The body is left unread: the first piece of it ends the transfer.
  request.on_data = [](std::string_view) -> Status { return Fail(Error("body not read")); };
  const Clock::time_point start = Clock::now();
  Result<http::Response> response = http::Do(ctx, request);
  // Tested before the error on purpose: on_data fails the transfer at the first body bytes, so a
  // good reply with a body also comes back as an error from Do.
  if (replied) return *replied - start;
  if (!response) return Fail(response.error());
  return Clock::now() - start;
}

NodeResult Probe(const task::Context& ctx, const ExitNode& node, const PingOptions& options) {
  const std::string url = ProbeAddress(node.Endpoint);
  NodeResult result{.Node = node};
  std::chrono::nanoseconds sum{0};
  int successes = 0;
  std::optional<Error> last_error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Result<std::chrono::nanoseconds> elapsed = TimedGet(ctx, url, options);
    if (!elapsed) {
      // The address is the server's, and the error quotes it.
      logger::Warn("Failed to ping exit node {} ({}) attempt {}: {}", node.ID, text::EscapeControls(url), attempt,
                   text::EscapeControls(elapsed.error().What()));
      last_error = elapsed.error();
      continue;
    }
    ++successes;
    sum += *elapsed;
  }
  if (successes > 0) {
    // Failed attempts do not count in the mean: 10 ms, a failure and 14 ms give 24 / 2 = 12 ms,
    // and the result carries no error.
    result.Latency = sum / successes;
  } else {
    result.Err = std::move(last_error);
  }
  return result;
}

// Integer division cuts off the fraction, so 12,900,000 ns is reported as 12 ms.
ExitNodePingResult Convert(const NodeResult& r) {
  return {
      .ExitNodeID = r.Node.ID,
      .LatencyMs = r.Latency.count() / 1'000'000,
      .Weight = r.Node.Weight,
      .Error = r.Err ? r.Err->What() : std::string(),
      .Name = r.Node.Name,
      .Endpoint = r.Node.Endpoint,
      .WasPreviouslyConnected = r.Node.WasPreviouslyConnected,
  };
}

}  // namespace

// Finds the last previously connected entry, then looks for another one with a usable latency.
// With the previous node at 20 ms and another at 35 ms the previous one goes, although it is
// faster; had the other one failed, the list would stay as it is.
void ExcludePreviouslyConnected(std::vector<ExitNodePingResult>& results) {
  int previous = -1;
  for (size_t i = 0; i < results.size(); ++i)
    if (results[i].WasPreviouslyConnected) previous = static_cast<int>(i);
  if (previous < 0) return;
  bool other_measured = false;
  for (size_t i = 0; i < results.size(); ++i) {
    if (static_cast<int>(i) != previous && results[i].LatencyMs > 0 && results[i].Error.empty()) other_measured = true;
  }
  if (!other_measured) return;
  results.erase(results.begin() + previous);
  logger::Info("Excluding previously connected exit node from ping results due to other available nodes");
}

std::string ProbeAddress(const std::string& endpoint) {
  std::string url = endpoint;
  if (!StartsWith(url, "http://") && !StartsWith(url, "https://")) url = "http://" + url;
  if (!EndsWith(url, "/ping")) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/ping";
  }
  return url;
}

std::vector<ExitNodePingResult> PingExitNodes(const task::Context& ctx, const std::vector<ExitNode>& nodes,
                                              const std::string& preferred_endpoint, bool exclude_previous,
                                              const PingOptions& options) {
  if (nodes.empty()) return {};

  // Returning here also bypasses exclude_previous, so a lone candidate is kept even if it was
  // connected before.
  if (nodes.size() == 1 || !preferred_endpoint.empty()) {
    // The first node stands when no endpoint equals the preferred one. The comparison uses the
    // endpoint text as received, and the first of several equal ones wins.
    const ExitNode* chosen = &nodes.front();
    for (const ExitNode& node : nodes) {
      if (node.Endpoint == preferred_endpoint) {
        chosen = &node;
        break;
      }
    }
    logger::Debug("Only one exit node available, using it directly: {}", chosen->Endpoint);
    return {Convert({.Node = *chosen})};
  }

  // A probe overwrites its node's result; one that never ran or threw keeps this.
  std::vector<NodeResult> measured;
  measured.reserve(nodes.size());
  // All slots exist before a task runs, so assigning by index never moves the vector under another
  // thread.
  for (const ExitNode& node : nodes) measured.push_back({.Node = node, .Err = Error("the probe did not finish")});
  {
    // At least 1, so a concurrency of 0 still lets the probes run.
    task::TaskGroup group(ctx, std::max<size_t>(options.concurrency, 1));
    for (size_t i = 0; i < nodes.size(); ++i) {
      // The index is captured by value because the loop moves on while the probe runs; the
      // references stay valid because Wait comes before the end of this block.
      const auto probe = [&measured, &nodes, &options, i](const task::Context& c) {
        measured[i] = Probe(c, nodes[i], options);
      };
      if (group.Go(probe)) continue;
      logger::Error("Probing exit node {} on the calling thread: no thread could be started", nodes[i].ID);
      // Blocks the loop until this node is done, and uses the caller's context in place of the
      // group's.
      probe(ctx);
    }
    group.Wait();
  }

  std::vector<ExitNodePingResult> results;
  results.reserve(nodes.size());
  for (const NodeResult& r : measured) results.push_back(Convert(r));
  // Works on the converted list, since it judges by whole milliseconds and the error text.
  if (exclude_previous) ExcludePreviouslyConnected(results);
  return results;
}

}  // namespace korvel::engine::internal::exitnode
