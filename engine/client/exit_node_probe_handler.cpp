// "client/ping/exit-nodes": the control server answers the ping request with
// exit nodes to probe; the engine measures them and registers again with
// the results until the server answers with "client/wg/connect".
#include <fmt/format.h>

#include "engine/client/client.h"
#include "engine/client/senders.h"
#include "engine/internal/logger/logger.h"

namespace korvel::engine::client {

namespace logger = internal::logger;
namespace exitnode = internal::exitnode;

namespace {

// The results as Go's "%+v" prints them.
std::string DescribeResults(const std::vector<exitnode::ExitNodePingResult>& results) {
  std::string out = "[";
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    if (i > 0) out += ' ';
    out += fmt::format("{{ExitNodeID:{} LatencyMs:{} Weight:{} Error:{} Name:{} Endpoint:{} WasPreviouslyConnected:{}}}",
                       r.ExitNodeID, r.LatencyMs, r.Weight, r.Error, r.Name, r.Endpoint, r.WasPreviouslyConnected);
  }
  return out + "]";
}

}  // namespace

void Client::HandlePingExitNodes(websocket::Client& channel, const websocket::WSMessage& message,
                                 const TunnelConfig& run, const task::Context& tunnel_ctx) {
  logger::Debug("Received exit node ping request");
  {
    std::lock_guard lock(peer_send_.mu);
    StopSender(peer_send_.ping_request);
  }

  if (!tunnel_running_.load()) {
    logger::Debug("Tunnel is no longer running, skipping exit node ping");
    return;
  }

  Result<exitnode::ExitNodeData> data = exitnode::DecodeExitNodeData(json::OrderedJson(message.Data));
  if (!data) {
    logger::Error("Error unmarshaling exit node data: {}", data.error());
    return;
  }

  if (!data->ChainID.empty()) {
    std::lock_guard lock(peer_send_.mu);
    if (data->ChainID != peer_send_.pending_ping_chain_id) {
      logger::Debug("Discarding duplicate/stale client/ping/exit-nodes (chainId={}, expected={})", data->ChainID,
                    peer_send_.pending_ping_chain_id);
      return;
    }
    peer_send_.pending_ping_chain_id.clear();
  }

  if (data->ExitNodes.empty()) {
    logger::Info("No exit nodes provided");
    return;
  }

  // On the read task: no other control message is handled until this ends.
  // The run's context ends it early when the run stops meanwhile.
  std::vector<exitnode::ExitNodePingResult> results =
      exitnode::PingExitNodes(tunnel_ctx, data->ExitNodes, "", false, options_.exit_node_ping);
  if (tunnel_ctx.Done()) {
    logger::Debug("Tunnel stopped during exit node ping, not registering");
    return;
  }

  nlohmann::json registration = RegistrationMessage(run);
  logger::Debug("Sending registration message to server with public key: {}, relay: {}, pingResults: {}",
                registration["publicKey"].get<std::string>(), registration["relay"].get<bool>(),
                DescribeResults(results));
  registration["pingResults"] = nlohmann::json(exitnode::ToJson(results));
  websocket::PeriodicSender sender = channel.SendMessageInterval(
      "client/wg/register", std::move(registration), options_.register_interval, options_.register_max_sends,
      websocket::SenderKind::kEssential);

  // A run that stopped during the probe has already stopped its senders, so
  // this one must not outlive it. An earlier offer's sender is stopped: two
  // registrations repeating at once would register the device twice.
  bool stopped;
  {
    std::lock_guard lock(peer_send_.mu);
    stopped = tunnel_ctx.Done();
    if (!stopped) {
      StopSender(peer_send_.register_sender);
      peer_send_.register_sender = sender;
    }
  }
  if (stopped) sender.stop();
}

}  // namespace korvel::engine::client
