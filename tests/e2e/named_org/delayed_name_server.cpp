/*
 * Answers DNS questions over UDP from one worker thread that both receives and sends. The
 * constructor normalises the names, binds the socket and starts the thread only once the bind has
 * succeeded. Each datagram is answered as it arrives, then held in a queue until its delay has
 * passed, so one late reply doesn't hold up reading the next question. Callers on other threads
 * see the progress through atomic counters and a map under a mutex.
 */
#include "tests/e2e/named_org/delayed_name_server.h"

#include "tests/e2e/named_org/another_machine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <vector>

// First: without it ldns defines true and false as 1 and 0, which every
// later line (of a unity batch too) would take as integers.
#include <stdbool.h>
#include <ldns/ldns.h>

namespace korvel::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A finished answer held back until `due`, with the address it goes to.
struct Reply {
  Clock::time_point due;
  sockaddr_storage peer;
  socklen_t peer_length;
  std::vector<uint8_t> wire;
};

std::string Lower(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The answer to one query datagram, empty for one that is none; `asked`
// gets the name it asks about.
std::vector<uint8_t> Answer(const uint8_t* data, size_t size, const std::map<std::string, std::string>& names,
                            std::string& asked) {
  // Bytes that don't parse, or a packet without exactly one question, leave both the result and
  // `asked` empty.
  ldns_pkt* query = nullptr;
  if (ldns_wire2pkt(&query, data, size) != LDNS_STATUS_OK) return {};
  std::vector<uint8_t> bytes;
  ldns_rr_list* questions = ldns_pkt_question(query);
  if (questions != nullptr && ldns_rr_list_rr_count(questions) == 1) {
    ldns_rr* question = ldns_rr_list_rr(questions, 0);
    char* owner = ldns_rdf2str(ldns_rr_owner(question));
    const std::string name = Lower(owner);
    std::free(owner);
    asked = name;
    auto known = names.find(name);
    ldns_pkt* reply = ldns_pkt_new();
    ldns_pkt_set_id(reply, ldns_pkt_id(query));
    ldns_pkt_set_qr(reply, true);
    ldns_pkt_set_rd(reply, true);
    ldns_pkt_set_ra(reply, true);
    ldns_pkt_set_rcode(reply, known == names.end() ? LDNS_RCODE_NXDOMAIN : LDNS_RCODE_NOERROR);
    // The reply gets its own copy, as freeing each packet frees the records in it.
    ldns_pkt_push_rr(reply, LDNS_SECTION_QUESTION, ldns_rr_clone(question));
    // A known name asked for another type, such as AAAA, gets NOERROR with no records: the name
    // exists but has no such address. NXDOMAIN would deny the name as a whole.
    if (known != names.end() && ldns_rr_get_type(question) == LDNS_RR_TYPE_A) {
      const std::string line = name + " 60 IN A " + known->second;
      ldns_rr* rr = nullptr;
      if (ldns_rr_new_frm_str(&rr, line.c_str(), 0, nullptr, nullptr) == LDNS_STATUS_OK) {
        ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER, rr);
      }
    }
    uint8_t* wire = nullptr;
    size_t length = 0;
    if (ldns_pkt2wire(&wire, reply, &length) == LDNS_STATUS_OK) {
      bytes.assign(wire, wire + length);
      std::free(wire);
    }
    ldns_pkt_free(reply);
  }
  ldns_pkt_free(query);
  return bytes;
}

}  // namespace

DelayedNameServer::DelayedNameServer(std::map<std::string, std::string> names, std::chrono::milliseconds delay,
                                     std::set<std::string> silent)
    : names_([&] {
        // ldns prints names with a final dot, so the keys need one too: "Site-1.corp.test" is
        // stored as "site-1.corp.test.".
        std::map<std::string, std::string> qualified;
        for (auto& [name, address] : names) {
          qualified.emplace(Lower(name + "."), address);
        }
        return qualified;
      }()),
      silent_([&] {
        std::set<std::string> qualified;
        for (const std::string& name : silent) qualified.insert(Lower(name + "."));
        return qualified;
      }()),
      delay_(delay),
      socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  // On failure the socket is reset, which is what ok() reports, and no thread starts.
  if (socket_.get() < 0 || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    socket_.Reset();
    return;
  }
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

DelayedNameServer::~DelayedNameServer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<Clock::time_point> DelayedNameServer::FirstAsked(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto found = first_asked_.find(Lower(name + "."));
  if (found == first_asked_.end()) return std::nullopt;
  return found->second;
}

void DelayedNameServer::Serve(std::stop_token stop) {
  realtime_ = RunAsAnotherMachine();
  // Every reply waits the same delay: the queue is in due order.
  std::deque<Reply> waiting;
  while (!stop.stop_requested()) {
    // Caps the sleep, so a stop request is noticed within about 20 ms even when nothing arrives.
    int wait_ms = 20;
    if (!waiting.empty()) {
      // Rounded up: with 3.2 ms left it waits 4, where rounding down would wake early and then
      // spin on zero waits. An overdue reply gives 0, one 50 ms away gives 20.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(waiting.front().due - Clock::now());
      wait_ms = static_cast<int>(std::clamp<long>(left.count(), 0, 20));
    }
    pollfd pfd{socket_.get(), POLLIN, 0};
    (void)::poll(&pfd, 1, wait_ms);
    // Reads until the non-blocking socket has nothing left, so a burst is queued in one pass.
    for (;;) {
      uint8_t buffer[4096];
      Reply reply{};
      reply.peer_length = sizeof reply.peer;
      ssize_t n = ::recvfrom(socket_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&reply.peer),
                             &reply.peer_length);
      if (n <= 0) break;
      ++questions_;
      std::string asked;
      reply.wire = Answer(buffer, static_cast<size_t>(n), names_, asked);
      if (!asked.empty()) {
        // try_emplace keeps the time of the first question when a name is asked about again.
        std::lock_guard lock(mu_);
        first_asked_.try_emplace(asked, Clock::now());
      }
      // Checked after the question is counted and its time noted, so silent names show up in both;
      // the reply built for them is dropped.
      if (silent_.contains(asked)) {
        ++silent_questions_;
        continue;
      }
      if (reply.wire.empty()) continue;
      reply.due = Clock::now() + delay_;
      waiting.push_back(std::move(reply));
    }
    // One reading serves the whole pass; a reply that falls due during the sends goes out in the
    // next round, whose poll then doesn't wait.
    const auto now = Clock::now();
    while (!waiting.empty() && waiting.front().due <= now) {
      const Reply& reply = waiting.front();
      (void)::sendto(socket_.get(), reply.wire.data(), reply.wire.size(), 0,
                     reinterpret_cast<const sockaddr*>(&reply.peer), reply.peer_length);
      waiting.pop_front();
    }
  }
}

}  // namespace korvel::e2e
