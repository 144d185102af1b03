// libFuzzer target for control messages from the server: the envelope as
// the read loop parses it, the debug and send forms of its data, and the
// data decoded into each record the handlers decode. Built by
// fuzz/CMakeLists.txt.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/internal/exitnode/exit_node.h"
#include "engine/internal/holepunch/exit_node.h"
#include "engine/peers/peer_messages.h"
#include "engine/peers/site_config.h"
#include "engine/websocket/message.h"

namespace korvel::engine {
namespace {

template <class Record>
void DecodeAs(const json::OrderedJson& data) {
  Record record;
  (void)peers::Decode(data, {}, record);
}

}  // namespace
}  // namespace korvel::engine

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel::engine;
  auto message = websocket::ParseMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  // What a parsed message turns into must parse again, to the same envelope.
  auto again = websocket::ParseMessage(websocket::EncodeMessage(*message, true));
  if (!again || again->Type != message->Type || again->ConfigVersion != message->ConfigVersion) std::abort();
  (void)websocket::RedactedText(message->Data);

  const korvel::json::OrderedJson record_data(message->Data);
  DecodeAs<peers::PeerRemove>(record_data);
  DecodeAs<peers::PeerAdd>(record_data);
  DecodeAs<peers::RemovePeerData>(record_data);
  DecodeAs<peers::UpdatePeerData>(record_data);
  DecodeAs<peers::RelayPeerData>(record_data);
  DecodeAs<peers::UnRelayPeerData>(record_data);
  DecodeAs<peers::LocalPeerAckData>(record_data);
  peers::SiteConfig site;
  (void)peers::DecodeSiteConfig(record_data, {}, site);
  (void)internal::exitnode::DecodeExitNodeData(record_data);
  (void)internal::holepunch::DecodeExitNode(record_data);
  return 0;
}
