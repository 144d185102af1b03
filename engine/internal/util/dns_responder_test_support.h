// A small DNS responder on a loopback UDP socket for the lookup tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <vector>

// First: without it ldns defines true and false as 1 and 0, which every
// later line (of a unity batch too) would take as integers.
#include <stdbool.h>
#include <ldns/ldns.h>

namespace korvel::engine::internal::util::testing {

struct Answer {
  ldns_pkt_rcode rcode = LDNS_RCODE_NOERROR;
  // Zone-file lines: "host.test. 60 IN A 192.0.2.1".
  std::vector<std::string> records;
  bool silent = false;  // never reply
  // Runs on the responder's thread before the reply goes out: the lookup
  // stays in flight while it runs, and so do the queries behind it.
  std::function<void()> before_reply;
  // No reply: a stream of datagrams to the asker from the server's own
  // address (replies of other ids), from a few threads, until StopFlooding.
  bool flood = false;
  // The first this many queries of the name and type get no reply, as if
  // lost on the way; the later ones are answered.
  int lost = 0;
};

// Every query is taken off the socket at once by a thread of its own and
// answered in the order it came by another, so that an answer held up (or
// slowed by the machine) never has the kernel drop the queries behind it;
// dropped() tells whether it did all the same.
class DNSResponder {
 public:
  // Binds UDP on `ip`:`port` (port 0: any free one); ok() tells whether it worked.
  explicit DNSResponder(const std::string& ip = "127.0.0.1", uint16_t port = 0);
  ~DNSResponder();

  bool ok() const { return fd_ >= 0; }
  std::string address() const;
  uint16_t port() const { return port_; }

  // Answers for one (name, type); names are given fully qualified in lower case.
  void Set(const std::string& name, ldns_rr_type type, Answer answer);
  // Answer for every question not Set.
  void SetDefault(Answer answer);
  // Queries that reached it.
  int queries() const { return queries_.load(); }
  // Queries the kernel dropped at its full receive buffer: not asked, as
  // far as the tests can tell.
  uint32_t dropped() const;
  // The source ports its queries came from.
  std::set<uint16_t> askers() const;
  // Whether a flood runs.
  bool flooding() const { return flooders_running_.load() > 0; }
  // Ends the floods and waits for their threads.
  void StopFlooding();
  // What the kernel sends when nothing listens on a port, as if this
  // responder's were closed to a datagram from `asker_port` on its address:
  // an ICMP port unreachable quoting it. Needs a raw socket (root).
  bool SendPortUnreachable(uint16_t asker_port) const;

 private:
  struct Query {
    std::vector<uint8_t> bytes;
    sockaddr_storage peer;
    socklen_t length;
  };
  void Receive();
  void Serve();
  void Reply(const Query& query);
  void Flood(std::vector<uint8_t> datagram, sockaddr_storage asker, socklen_t length);

  int fd_ = -1;
  std::string ip_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  mutable std::mutex mu_;  // guards answers_, default_ and askers_
  std::map<std::pair<std::string, int>, Answer> answers_;
  Answer default_{LDNS_RCODE_NXDOMAIN, {}, false};
  std::set<uint16_t> askers_;
  std::map<std::pair<std::string, int>, int> asked_;  // by name and type; the answering thread's
  std::mutex queue_mu_;  // guards queue_
  std::condition_variable queue_cv_;
  std::deque<Query> queue_;  // taken off the socket, not answered yet
  std::thread receiver_;
  std::thread thread_;
  std::atomic<bool> stop_flooding_{false};
  std::atomic<int> flooders_running_{0};
  std::vector<std::thread> flooders_;  // started by the responder's thread
};

}  // namespace korvel::engine::internal::util::testing
