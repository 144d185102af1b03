// Address lookups sent to one DNS server over UDP.
#pragma once

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/internal/util/host_port.h"
#include "lib/errors/errors.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::engine::internal::util {

// One address of an answer: 4 bytes for IPv4, 16 for IPv6.
struct IPAddress {
  std::vector<uint8_t> bytes;
  bool IsIPv4() const { return bytes.size() == 4; }
  // An IPv4 address, also one mapped into IPv6, in dotted form; else RFC 5952 text.
  std::string ToString() const;
  // The address as IPv4 when it is one or an IPv4-mapped IPv6 address.
  bool As4(IPAddress* out) const;
};

// How long one query waits for its reply and how often it is sent, and
// whether a server may be asked at all. The attempts are short so that a
// server that never answers costs a lookup a few seconds, not the bound of
// whoever waits for it; a reply to an earlier attempt still counts.
class ServerExchange;
class ServerSockets;

struct LookupOptions {
  std::chrono::milliseconds timeout{1000};
  int attempts = 3;
  // Fails for a server that must not be asked now (the engine's: one the
  // kernel would route into the tunnel); that server is not sent to. Unset:
  // every server may be asked.
  std::function<Status(const std::string& server)> check_server;
  // No attempt waits past it: the lookup then fails as timed out. Unset: the
  // attempts alone bound it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The sockets the queries go out on and their replies come back on,
  // shared with the other lookups of their owner. Unset: sockets of the
  // lookup's own.
  std::shared_ptr<ServerSockets> sockets;
};

// The UDP sockets of many exchanges, waited on through one descriptor, as a
// resolver library keeps them: one socket connected to each server at a
// time, which a bounded number of exchanges share over its life (so a source
// port serves no more than those), each exchange telling its replies by its
// query ids. A lookup that goes unanswered then holds a place in a table,
// not a descriptor, and a thread waits on any number of lookups.
//
// One thread: the owner's. Its exchanges keep it alive.
class ServerSockets {
 public:
  ServerSockets();
  ~ServerSockets();
  ServerSockets(const ServerSockets&) = delete;
  ServerSockets& operator=(const ServerSockets&) = delete;

  // Readable while any socket holds a datagram: an epoll descriptor.
  int fd() const { return epoll_.get(); }
  // Takes, without waiting, what reached the sockets, at most a few
  // datagrams from each, and hands each to the exchange it answers; a
  // stream of datagrams to one socket then holds up no other.
  void Read();

 private:
  friend class ServerExchange;
  struct Socket;
  // A socket to `server` with room for one more exchange; ids are given by Join.
  Result<std::shared_ptr<Socket>> Take(const std::string& server, const SocketAddress& address);
  // Reads up to `limit` datagrams off the socket, handing each to the
  // exchange it answers, and its error to every exchange on it.
  void ReadSocket(std::shared_ptr<Socket> socket, int limit);
  // Files the exchange under two free consecutive ids of the socket; returns the first.
  uint16_t Join(Socket& socket, ServerExchange* exchange);
  // Takes the exchange off the socket; a socket left without any closes.
  void Leave(const std::shared_ptr<Socket>& socket, uint16_t id);
  // Hands the socket's error to every exchange on it; after a refusal no
  // new exchange joins it.
  void Failed(std::shared_ptr<Socket> socket, int error);

  fsutil::UniqueFd epoll_;
  std::map<std::string, std::shared_ptr<Socket>> current_;  // by server: the one new exchanges join
  std::map<int, std::shared_ptr<Socket>> open_;  // by descriptor: every socket with exchanges
};

// Asks `server` (an IP literal and a port, "1.2.3.4:53" or "[::1]:53") for the
// A and AAAA records of `host`, following CNAMEs in the answers. Replies are
// taken only from the server, with the query's id and question. The addresses
// come A answers first, in answer order. NXDOMAIN, a server failure code, a
// malformed reply or no reply after every attempt are errors ("lookup <host>
// on <server>: <reason>"), and so is the refusal of options.check_server,
// unchanged; NOERROR answers to both queries without an address are an empty
// list. An attempt that ends with one query answered asks the other again;
// when the attempts are over with one still unanswered, the other's
// addresses are the result, and without any it fails as unanswered.
Result<std::vector<IPAddress>> LookupHostOnServer(const std::string& host, const std::string& server,
                                                  const LookupOptions& options = {});

// LookupHostOnServer a step at a time, so that one thread can wait on many:
// the owner waits until fd() is readable, then calls Read, or until Due(),
// then calls Expire; Finished() tells when Outcome() is final.
class ServerExchange {
 public:
  // Checks the server, opens a socket connected to it and sends the first
  // attempt; a failure to do so finishes the exchange at once.
  ServerExchange(std::string host, std::string server, LookupOptions options);
  ~ServerExchange();
  ServerExchange(const ServerExchange&) = delete;
  ServerExchange& operator=(const ServerExchange&) = delete;

  bool Finished() const { return outcome_.has_value(); }
  // What the replies are waited on through (its sockets'); -1 once finished.
  int fd() const;
  // When the attempt under way runs out.
  std::chrono::steady_clock::time_point Due() const { return due_; }
  // Takes what reached the sockets, without waiting (ServerSockets::Read).
  void Read();
  // Ends an attempt that has run out, once what reached its socket by then
  // is read: sends the next one, or finishes.
  void Expire();
  // As LookupHostOnServer returns it; only once Finished.
  const Result<std::vector<IPAddress>>& Outcome() const { return *outcome_; }
  // Whether it finished because every attempt went without any reply (not
  // cut short by the deadline).
  bool Unanswered() const { return unanswered_; }
  // Whether an attempt of it ran out unanswered.
  bool Lingering() const { return attempt_ > 1; }

 private:
  friend class ServerSockets;
  struct Queries;  // the A and the AAAA query, and the name they ask
  // Takes a socket to the server with room and two ids on it, written into
  // the queries; a failure finishes the exchange.
  bool Attach();
  void SendAttempt();
  void Finish();
  Result<std::vector<IPAddress>> Failed(const std::string& reason) const;
  // A datagram its socket got under one of its ids.
  void Offer(const uint8_t* data, size_t size);
  // Its socket's error: ECONNREFUSED when nothing listens there, which ends
  // the attempt under way.
  void SocketFailed(int error);
  // Takes its ids off its socket.
  void Leave();

  const std::string host_;
  const std::string server_;
  SocketAddress address_;  // the server's
  LookupOptions options_;  // its sockets always set
  std::unique_ptr<Queries> queries_;
  std::shared_ptr<ServerSockets::Socket> socket_;  // set while it waits for replies
  uint16_t id_ = 0;  // the A query's; the AAAA query's is the next
  int attempt_ = 0;
  std::string lastError_ = "i/o timeout";
  std::chrono::steady_clock::time_point due_{};
  bool unanswered_ = false;
  std::optional<Result<std::vector<IPAddress>>> outcome_;
};

// Waits out a step-wise lookup (ServerExchange, UpstreamLookup) on the
// calling thread.
template <typename Lookup>
void RunToEnd(Lookup& lookup) {
  using Clock = std::chrono::steady_clock;
  while (!lookup.Finished()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(lookup.Due() - Clock::now());
    pollfd pfd{lookup.fd(), POLLIN, 0};
    int ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) {
      lookup.Read();
    } else if (ready < 0 || Clock::now() >= lookup.Due()) {
      lookup.Expire();
    }
  }
}

}  // namespace korvel::engine::internal::util
