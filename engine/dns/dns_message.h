// DNS messages as the proxy needs them, over ldns. ldns stays inside the .cpp:
// its headers define macros that break later C++ headers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/dns/dns_records.h"
#include "lib/errors/errors.h"

struct ldns_struct_pkt;

namespace korvel::engine::dns {

inline constexpr uint8_t kOpcodeQuery = 0;

struct Question {
  std::string name;  // presentation form, as the sender spelled it ("HOST.Corp.example.")
  uint16_t type = 0;
  uint16_t klass = 0;
};

// One decoded message. Moving only; not thread-safe.
class DNSMessage {
 public:
  // Fails for anything ldns does not decode completely.
  static Result<DNSMessage> Parse(std::span<const uint8_t> wire);

  uint16_t Id() const;
  bool IsResponse() const;
  uint8_t Opcode() const;
  uint8_t Rcode() const;
  size_t QuestionCount() const;
  std::optional<Question> FirstQuestion() const;

  // The reply a local record gives to this query: same id and opcode, QR and
  // AA set, RD and CD copied, RA clear, NOERROR, the first question only and no
  // EDNS record. One A or AAAA answer per address (by the query type), owner
  // name spelled as asked, class IN, TTL 300; none when the list is empty.
  Result<std::vector<uint8_t>> AddressReply(const std::vector<IPBytes>& addresses) const;
  // As AddressReply with one PTR answer pointing at target.
  Result<std::vector<uint8_t>> PTRReply(const std::string& target) const;

  // Whether this message answers query: QR set, the same id, and the same
  // question section (names compared without regard to case).
  bool IsReplyTo(const DNSMessage& query) const;

 private:
  struct Free {
    void operator()(ldns_struct_pkt* packet) const;
  };
  explicit DNSMessage(ldns_struct_pkt* packet) : packet_(packet) {}
  Result<std::vector<uint8_t>> LocalReply(const std::function<Status(ldns_struct_pkt*)>& add_answers) const;

  std::unique_ptr<ldns_struct_pkt, Free> packet_;
};

// "A", "AAAA", "MX"; empty for a type without a mnemonic.
std::string TypeMnemonic(uint16_t type);

}  // namespace korvel::engine::dns
