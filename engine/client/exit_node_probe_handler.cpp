// "client/ping/exit-nodes": the control server answers the ping request with
// exit nodes to probe; the engine measures them and registers again with
// the results until the server answers with "client/wg/connect".
//
// The probe can take minutes, so it runs on a task of its own: the control
// channel's reader goes on with the next message at once.
#include <fmt/format.h>

#include <mutex>

#include "engine/client/client.h"
#include "engine/client/senders.h"
#include "engine/internal/logger/logger.h"
#include "lib/text/quote.h"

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
                       r.ExitNodeID, r.LatencyMs, r.Weight, text::EscapeControls(r.Error),
                       text::EscapeControls(r.Name), text::EscapeControls(r.Endpoint), r.WasPreviouslyConnected);
  }
  return out + "]";
}

// The registration that answers one offer, from the moment the offer is
// taken: first the probe, then the periodic sender of its results. It sits
// in the registration's slot as one sender, so whatever stops the slot (a
// newer offer, "client/wg/connect", Close) ends the probe too, and a
// reconnection sees a registration under way.
struct OfferRegistration {
  explicit OfferRegistration(task::Context ctx) : probe(std::move(ctx)) {}

  const task::Context probe;  // cancelled by the stop
  // After peer_send_.mu, before the control channel's locks: held while the
  // sender starts, so no send starts after a stop has returned.
  std::mutex mu;
  bool stopped = false;
  bool probing = true;
  websocket::PeriodicSender sender;

  // What the slot holds: a stop and a running test, as the slots' users need.
  static websocket::PeriodicSender Slot(const std::shared_ptr<OfferRegistration>& offer) {
    return {
        .stop =
            [offer] {
              websocket::PeriodicSender sender;
              {
                std::lock_guard lock(offer->mu);
                offer->stopped = true;
                sender = std::exchange(offer->sender, {});
              }
              offer->probe.Cancel();
              if (sender.stop) sender.stop();
            },
        .running =
            [offer] {
              std::lock_guard lock(offer->mu);
              return !offer->stopped && (offer->probing || SenderRunning(offer->sender));
            },
    };
  }
};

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
      logger::Debug("Discarding duplicate/stale client/ping/exit-nodes (chainId={}, expected={})",
                    text::EscapeControls(data->ChainID), peer_send_.pending_ping_chain_id);
      return;
    }
    peer_send_.pending_ping_chain_id.clear();
  }

  if (data->ExitNodes.empty()) {
    logger::Info("No exit nodes provided");
    return;
  }

  // The channel of this run, held by the task only while it starts the sender.
  std::weak_ptr<websocket::Client> run_channel;
  if (std::shared_ptr<websocket::Client> current = Channel(); current.get() == &channel) run_channel = current;
  auto offer = std::make_shared<OfferRegistration>(tunnel_ctx.WithCancel());
  {
    // An earlier offer's registration, probe or sender, is stopped: two
    // registrations repeating at once would register the device twice. Close
    // stops what is in the slot; an offer taken after it would outlive the run.
    std::lock_guard lock(peer_send_.mu);
    if (tunnel_ctx.Done()) return;
    StopSender(peer_send_.register_sender);
    peer_send_.register_sender = OfferRegistration::Slot(offer);
  }

  const size_t offered = data->ExitNodes.size();
  auto probe = [this, offer, nodes = std::move(data->ExitNodes), run, tunnel_ctx, run_channel](bool measure) {
    std::vector<exitnode::ExitNodePingResult> results;
    if (measure) {
      results = exitnode::PingExitNodes(offer->probe, nodes, "", false, options_.exit_node_ping);
    } else {
      for (const exitnode::ExitNode& node : nodes) {
        results.push_back({.ExitNodeID = node.ID, .Weight = node.Weight, .Error = "not probed: no thread to probe on",
                           .Name = node.Name, .Endpoint = node.Endpoint,
                           .WasPreviouslyConnected = node.WasPreviouslyConnected});
      }
    }
    if (offer->probe.Done()) {
      if (tunnel_ctx.Done()) {
        logger::Debug("Tunnel stopped during exit node ping, not registering");
      } else {
        logger::Debug("Exit node ping stopped, not registering");
      }
      std::lock_guard lock(offer->mu);
      offer->probing = false;
      return;
    }

    nlohmann::json registration = RegistrationMessage(run);
    logger::Debug("Sending registration message to server with public key: {}, relay: {}, pingResults: {}",
                  registration["publicKey"].get<std::string>(), registration["relay"].get<bool>(),
                  DescribeResults(results));
    registration["pingResults"] = nlohmann::json(exitnode::ToJson(results));
    std::shared_ptr<websocket::Client> channel = run_channel.lock();
    std::lock_guard lock(offer->mu);
    offer->probing = false;
    if (offer->stopped || !channel) return;
    offer->sender = channel->SendMessageInterval("client/wg/register", std::move(registration),
                                                 options_.register_interval, options_.register_max_sends,
                                                 websocket::SenderKind::kEssential);
  };
  if (tasks_.Go([probe](const task::Context&) { probe(true); })) return;
  // Without a thread the reader must not wait for the nodes: the server
  // hears of them at once, unmeasured.
  logger::Error("Not probing {} exit nodes: no thread could be started", offered);
  probe(false);
}

}  // namespace korvel::engine::client
