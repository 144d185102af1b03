/*
 * Decodes DNS messages into ldns packets, reads their fields, and builds encoded replies from
 * local data. Both reply methods go through LocalReply, which fills in the header and question
 * first and then runs their callback to add answers; the callbacks read the question back from the
 * reply, so that order matters. Ownership follows the ldns rule that a pushed record belongs to
 * the packet only if the push succeeds.
 */
#include "engine/dns/dns_message.h"

#include <cstdlib>
#include <functional>

// Last: ldns's headers define macros (true, false) that break later C++ headers.
// First: without it ldns defines true and false as 1 and 0, which every
// later line (of a unity batch too) would take as integers.
#include <stdbool.h>
#include <ldns/ldns.h>

namespace korvel::engine::dns {
namespace {

// In seconds, so a resolver may keep a local answer for five minutes.
constexpr uint32_t kLocalTTL = 300;

struct RRFree {
  void operator()(ldns_rr* rr) const { ldns_rr_free(rr); }
};
using RRPtr = std::unique_ptr<ldns_rr, RRFree>;

// ldns allocates the encoded bytes with malloc; they are copied into the vector and released here,
// so callers never handle ldns memory.
Result<std::vector<uint8_t>> Pack(const ldns_pkt* packet) {
  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_status status = ldns_pkt2wire(&wire, packet, &size);
  if (status != LDNS_STATUS_OK) return Failf("{}", ldns_get_errorstr_by_id(status));
  std::vector<uint8_t> out(wire, wire + size);
  std::free(wire);
  return out;
}

// An answer record owned by the question's name as it was written.
RRPtr Answer(const ldns_rr* question, ldns_rr_type type, ldns_rdf* data) {
  RRPtr rr(ldns_rr_new());
  // Cloned because the question keeps its own name and each record frees the one it holds.
  ldns_rr_set_owner(rr.get(), ldns_rdf_clone(ldns_rr_owner(question)));
  ldns_rr_set_type(rr.get(), type);
  ldns_rr_set_class(rr.get(), LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr.get(), kLocalTTL);
  // The record stores this pointer and frees it with itself, so the caller must not free data
  // afterwards.
  ldns_rr_push_rdf(rr.get(), data);
  return rr;
}

}  // namespace

// Defined here because the header only forward-declares the packet type.
void DNSMessage::Free::operator()(ldns_struct_pkt* packet) const { ldns_pkt_free(packet); }

Result<DNSMessage> DNSMessage::Parse(std::span<const uint8_t> wire) {
  ldns_pkt* packet = nullptr;
  ldns_status status = ldns_wire2pkt(&packet, wire.data(), wire.size());
  if (status != LDNS_STATUS_OK) {
    if (packet != nullptr) ldns_pkt_free(packet);
    return Failf("{}", ldns_get_errorstr_by_id(status));
  }
  return DNSMessage(packet);
}

uint16_t DNSMessage::Id() const { return ldns_pkt_id(packet_.get()); }
bool DNSMessage::IsResponse() const { return ldns_pkt_qr(packet_.get()); }
// Opcode and response code are four-bit header fields, so the narrowing loses nothing.
uint8_t DNSMessage::Opcode() const { return static_cast<uint8_t>(ldns_pkt_get_opcode(packet_.get())); }
uint8_t DNSMessage::Rcode() const { return static_cast<uint8_t>(ldns_pkt_get_rcode(packet_.get())); }

size_t DNSMessage::QuestionCount() const {
  const ldns_rr_list* questions = ldns_pkt_question(packet_.get());
  return questions == nullptr ? 0 : ldns_rr_list_rr_count(questions);
}

std::optional<Question> DNSMessage::FirstQuestion() const {
  if (QuestionCount() == 0) return std::nullopt;
  const ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(packet_.get()), 0);
  char* text = ldns_rdf2str(ldns_rr_owner(q));
  if (text == nullptr) return std::nullopt;
  // Copies the text into the Question, so the ldns string can be freed right after.
  Question question{text, static_cast<uint16_t>(ldns_rr_get_type(q)), static_cast<uint16_t>(ldns_rr_get_class(q))};
  std::free(text);
  return question;
}

Result<std::vector<uint8_t>> DNSMessage::LocalReply(const std::function<Status(ldns_pkt*)>& add_answers) const {
  const ldns_pkt* query = packet_.get();
  std::unique_ptr<ldns_pkt, Free> reply(ldns_pkt_new());
  // Refusing a query without a question also makes index 0 valid below and in the callbacks.
  if (!reply || QuestionCount() == 0) return Failf("cannot build a reply");
  ldns_pkt_set_id(reply.get(), ldns_pkt_id(query));
  ldns_pkt_set_qr(reply.get(), true);
  ldns_pkt_set_opcode(reply.get(), ldns_pkt_get_opcode(query));
  // For other opcodes both flags stay clear, as in a new packet.
  if (ldns_pkt_get_opcode(query) == LDNS_PACKET_QUERY) {
    ldns_pkt_set_rd(reply.get(), ldns_pkt_rd(query));
    ldns_pkt_set_cd(reply.get(), ldns_pkt_cd(query));
  }
  ldns_pkt_set_aa(reply.get(), true);
  ldns_pkt_set_ra(reply.get(), false);
  ldns_pkt_set_rcode(reply.get(), LDNS_RCODE_NOERROR);
  // A clone, since query and reply each free their records; sharing one would free it twice.
  ldns_rr* question = ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(query), 0));
  if (question == nullptr || !ldns_pkt_push_rr(reply.get(), LDNS_SECTION_QUESTION, question)) {
    if (question != nullptr) ldns_rr_free(question);
    return Failf("cannot copy the question");
  }
  if (auto added = add_answers(reply.get()); !added) return Fail(added.error());
  return Pack(reply.get());
}

Result<std::vector<uint8_t>> DNSMessage::AddressReply(const std::vector<IPBytes>& addresses) const {
  return LocalReply([&](ldns_pkt* reply) -> Status {
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(reply), 0);
    const bool v4 = ldns_rr_get_type(question) == LDNS_RR_TYPE_A;
    for (const auto& ip : addresses) {
      ldns_rdf* data = nullptr;
      // The last four bytes are the address in both forms: offset 0 of 4 bytes, offset 12 of 16.
      if (v4) {
        // A stored IPv4 address may be in its 16-byte mapped form.
        data = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, ip.data() + (ip.size() - 4));
      } else {
        // Four-byte addresses cannot fill an AAAA record and are left out, so a list with one
        // 4-byte and one 16-byte entry gives a single answer.
        if (ip.size() != 16) continue;
        data = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, 16, ip.data());
      }
      if (data == nullptr) return Failf("cannot build an address record");
      RRPtr rr = Answer(question, v4 ? LDNS_RR_TYPE_A : LDNS_RR_TYPE_AAAA, data);
      if (!ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER, rr.get())) return Failf("cannot add an answer");
      // Given up only after the push succeeded; on the failure path above, rr still owns the
      // record and frees it.
      rr.release();
    }
    return {};
  });
}

Result<std::vector<uint8_t>> DNSMessage::PTRReply(const std::string& target) const {
  return LocalReply([&](ldns_pkt* reply) -> Status {
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(reply), 0);
    ldns_rdf* data = ldns_dname_new_frm_str(target.c_str());
    if (data == nullptr) return Failf("invalid PTR target {}", target);
    RRPtr rr = Answer(question, LDNS_RR_TYPE_PTR, data);
    if (!ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER, rr.get())) return Failf("cannot add an answer");
    rr.release();
    return {};
  });
}

bool DNSMessage::IsReplyTo(const DNSMessage& query) const {
  // Equal counts make every index below valid in both lists. Two messages without questions match
  // on the id alone.
  if (!IsResponse() || Id() != query.Id() || QuestionCount() != query.QuestionCount()) return false;
  const ldns_rr_list* mine = ldns_pkt_question(packet_.get());
  const ldns_rr_list* theirs = ldns_pkt_question(query.packet_.get());
  for (size_t i = 0; i < QuestionCount(); ++i) {
    // Questions are compared by position, so the same questions in another order do not match.
    const ldns_rr* a = ldns_rr_list_rr(mine, i);
    const ldns_rr* b = ldns_rr_list_rr(theirs, i);
    if (ldns_rr_get_type(a) != ldns_rr_get_type(b) || ldns_rr_get_class(a) != ldns_rr_get_class(b) ||
        ldns_dname_compare(ldns_rr_owner(a), ldns_rr_owner(b)) != 0) {
      return false;
    }
  }
  return true;
}

std::string TypeMnemonic(uint16_t type) {
  const ldns_rr_descriptor* descriptor = ldns_rr_descript(type);
  // For a type it does not know ldns returns a general descriptor without a name, hence the second
  // test. Descriptors are static data and are not freed.
  if (descriptor == nullptr || descriptor->_name == nullptr) return "";
  return descriptor->_name;
}

}  // namespace korvel::engine::dns
