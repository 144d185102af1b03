// libFuzzer target for the DNS proxy's input handling: the wildcard matcher,
// reverse-name parsing, the packet intake into the proxy's stack, and the local
// answer built from a query. The first byte picks the part; the rest is its
// input. Built and run by scripts/fuzz (fuzz/CMakeLists.txt).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "engine/dns/dns_message.h"
#include "engine/dns/dns_records.h"
#include "engine/dns/names.h"
#include "engine/dns/packet_intake.h"
#include "lib/netstack/stack.h"

namespace korvel::engine::dns {
namespace {

const DNSRecordStore& Store() {
  static const std::unique_ptr<DNSRecordStore> store = [] {
    auto s = std::make_unique<DNSRecordStore>();
    IPBytes v4 = {10, 0, 0, 5}, v6(16, 0);
    v6[0] = 0xfd;
    v6[15] = 1;
    (void)s->AddRecord("app.corp", v4, 5);
    (void)s->AddRecord("app.corp", v6, 5);
    (void)s->AddRecord("*.dev.corp", v4, 6);
    (void)s->AddRecord("h?st.example", v4, 0);
    return s;
  }();
  return *store;
}

// The local-answer path of a query: decode, look up, build the reply. A reply
// that does not answer the query's first question, or carries more than that
// question (a query may carry several), is a fault.
void AnswerLocally(std::span<const uint8_t> datagram) {
  auto query = DNSMessage::Parse(datagram);
  if (!query || query->IsResponse()) return;
  auto q = query->FirstQuestion();
  if (!q) return;
  (void)MatchWildcard("*.corp.", NormalizeName(q->name));
  Result<std::vector<uint8_t>> reply = Fail(Error("none"));
  if (q->type == kTypePTR) {
    auto target = Store().GetPTRRecord(q->name);
    if (!target) return;
    reply = query->PTRReply(*target);
  } else if (q->type == kTypeA || q->type == kTypeAAAA) {
    auto addresses = Store().GetRecords(q->name, q->type);
    if (!addresses) return;
    reply = query->AddressReply(*addresses);
  } else {
    return;
  }
  if (!reply) return;
  auto parsed = DNSMessage::Parse(*reply);
  if (!parsed || !parsed->IsResponse() || parsed->Id() != query->Id() || parsed->QuestionCount() != 1) std::abort();
  auto answered = parsed->FirstQuestion();
  if (!answered || answered->type != q->type || answered->klass != q->klass ||
      NormalizeName(answered->name) != NormalizeName(q->name)) {
    std::abort();
  }
}

// The proxy's stack with its listener, as Start makes them.
struct Intake {
  Intake() : link(std::make_shared<netstack::LinkEndpoint>(256, 1420)) {
    auto address = netstack::Address::V4({198, 18, 64, 1});
    if (!stack.CreateNIC(1, link) || !stack.AddAddress(1, netstack::Prefix(address, 32))) std::abort();
    auto l = stack.ListenUDP({1, address, 53});
    if (!l) std::abort();
    listener.emplace(std::move(*l));
    listener->SetReadDeadline(std::chrono::steady_clock::time_point{});  // never wait
  }
  std::shared_ptr<netstack::LinkEndpoint> link;
  netstack::Stack stack;
  std::optional<netstack::UDPEndpoint> listener;
};

void FuzzPacket(std::span<const uint8_t> packet) {
  static Intake intake;
  if (!TakeDNSPacket(*intake.link, packet)) return;
  std::vector<uint8_t> buffer(4096);
  while (auto received = intake.listener->ReadFrom(buffer)) AnswerLocally(std::span(buffer).first(received->size));
}

}  // namespace
}  // namespace korvel::engine::dns

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel::engine::dns;
  if (size == 0) return 0;
  std::span<const uint8_t> input(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  switch (data[0] % 4) {
    case 0: {
      size_t split = text.find('\n');
      std::string_view pattern = text.substr(0, split);
      std::string_view name = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
      bool matched = MatchWildcard(pattern, name);
      if (pattern == "*" && !matched) std::abort();
      if (pattern == name && pattern.find_first_of("*?") == std::string_view::npos && !matched) std::abort();
      break;
    }
    case 1:
      if (auto ip = ReverseDNSToIP(text); ip && !ip->IsValid()) std::abort();
      break;
    case 2:
      FuzzPacket(input);
      break;
    default:
      AnswerLocally(input);
  }
  return 0;
}
